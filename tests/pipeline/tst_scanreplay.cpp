// A replayed scanning stream (the simulator's scan_replay_frames) through the master's device
// link and its data handler: every frame decodes to the images of the frame it repeats of the
// same scan made without replay, across block seams and from one scan of a live series to the
// next, and the frames come faster than the scan's own pace.
#include "records.h"
#include "usbdatahandler.h"
#include "usbtest.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTest>

#include <memory>
#include <string>

namespace {

// 1200 records of 152 bytes: a frame is longer than a block, so repeats begin inside blocks.
constexpr int kX = 40;
constexpr int kY = 30;
constexpr double kDwellUs = 200;
constexpr int kReplayFrames = 2;

using Frame = QList<QImage>; // the per-pixel images and the sum image

// Runs scans of `frames` frames one after the other on the master of the loaded system and
// returns each scan's decoded frames; `ms` gets each scan's time.
QList<QList<Frame>> scans(const QList<int> &frames, QList<qint64> *ms = nullptr)
{
    QList<QList<Frame>> out;
    usbtest::Board b(true);
    USBdatahandler handler(true);
    QObject::connect(
        b.usb.get(), &USB::initComplete, &handler, &USBdatahandler::processInitComplete);
    QObject::connect(
        b.usb.get(), &USB::transferScanningData, &handler, &USBdatahandler::processScanningData);
    int errors = 0;
    QObject::connect(&handler, &USBdatahandler::errorScan, [&errors](bool) { ++errors; });
    QObject::connect(&handler,
                     &USBdatahandler::transferScanningFrame,
                     [&out](QList<QImage> images, QList<int>, int frame, bool valid) {
                         QVERIFY(valid);
                         QCOMPARE(frame, out.last().size());
                         out.last().append(images);
                     });
    if (!b.open())
        return {};
    b.usb->setVDDEnable(true);
    {
        ksim::Bench &bench = simtest::board("master")->bench();
        std::lock_guard lock(bench.mutex());
        bench.sensor.vdd = {true, true};
        bench.sensor.vopEnabled = true;
        bench.sensor.vopCode = 74;
    }
    for (int n : frames) {
        out.append(QList<Frame>());
        QSignalSpy finished(b.usb.get(), &USB::finishScanning);
        QElapsedTimer timer;
        timer.start();
        b.usb->countingRun = true;
        b.usb->getScanningIntensityMeasurement(records::scan(kX, kY, n, kDwellUs));
        if (ms)
            ms->append(timer.elapsed());
        if (finished.size() != 1 || errors != 0)
            return {};
    }
    return out;
}

} // namespace

class TestScanReplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<USB::counting_config>(); }

    void replayedFramesDecodeAsTheScanWithoutReplay()
    {
        const std::string world = "[world]\nseed = 11\n[board.master]\n";
        simtest::loadWorld(world);
        const QList<QList<Frame>> plain = scans({kReplayFrames});
        QCOMPARE(plain.size(), 1);
        const QList<Frame> &made = plain[0];
        QCOMPARE(made.size(), kReplayFrames);
        // Fresh photons in every frame: a repeat cannot match by chance.
        QVERIFY(made[0] != made[1]);
        QVERIFY(made[0].last() != QImage(made[0].last().size(), made[0].last().format()));

        simtest::loadWorld(world + "scan_replay_frames = " + std::to_string(kReplayFrames) + "\n");
        QList<qint64> ms;
        // A scan that repeats the made frames three times, then the next scan of a live series
        // (kept frames, ending inside a repeat).
        const QList<QList<Frame>> replayed = scans({3 * kReplayFrames, kReplayFrames + 1}, &ms);
        QCOMPARE(replayed.size(), 2);
        QCOMPARE(replayed[0].size(), 3 * kReplayFrames);
        QCOMPARE(replayed[1].size(), kReplayFrames + 1);
        for (int s = 0; s < 2; ++s) {
            for (int f = 0; f < replayed[s].size(); ++f) {
                const Frame &got = replayed[s][f];
                const Frame &want = made[f % kReplayFrames];
                QCOMPARE(got.size(), want.size());
                for (int i = 0; i < got.size(); ++i)
                    QVERIFY2(got[i] == want[i],
                             qPrintable(
                                 QStringLiteral("scan %1 frame %2 image %3").arg(s).arg(f).arg(i)));
            }
        }
        // Served as fast as the link carries it: well before six frames of 1200 dwells.
        const qint64 paceMs = qint64(3 * kReplayFrames * kX * kY * kDwellUs / 1000);
        QVERIFY2(ms[0] < paceMs * 3 / 4, qPrintable(QString::number(ms[0])));
    }
};

QTEST_GUILESS_MAIN(TestScanReplay)
#include "tst_scanreplay.moc"
