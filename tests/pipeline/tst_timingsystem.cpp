// Timestamping end to end on the simulated system (timingrig.h). The calibrations
// must recover the simulator's true delay-line lengths, phase offsets and coarse offsets; a lost
// sync clock ends the run with "ERROR"; master and slave raw runs started together both keep
// every line; a timer-image run hands its frames and live images to the merger's thread.
#include "phaseoffsets.h"
#include "timingrig.h"
#include "usbdatamerger.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>

namespace {

using namespace timingrig;

// First bin above three quarters of the way from the floor to the peak.
int risingEdge(const QList<int> &h)
{
    const int max = *std::max_element(h.cbegin(), h.cend());
    const int min = *std::min_element(h.cbegin() + 1, h.cend());
    const int level = (3 * max + min) / 4;
    for (int j = 0; j < h.size(); ++j)
        if (h[j] > level)
            return j;
    return -1;
}

} // namespace

class TestTimingSystem : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString previousDir;

    QString savePath() const { return dir.path() + QLatin1Char('/'); }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        qRegisterMetaType<long double>("long double");
        qRegisterMetaType<USB::timing_config>("USB::timing_config");
        QVERIFY(dir.isValid());
        previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path())); // the phase-offset files go here
    }
    void cleanupTestCase() { QDir::setCurrent(previousDir); }

    void lengthCalibration_data();
    void lengthCalibration();
    void overlongDelayLine_data();
    void overlongDelayLine();
    void fineAlignment();
    void coarseAlignment();
    void lostSyncClock_data();
    void lostSyncClock();
    void masterAndSlaveRawRuns();
    void timerImageRun();
};

void TestTimingSystem::lengthCalibration_data()
{
    QTest::addColumn<QString>("hardware");
    QTest::newRow("150 and 170 pixels") << QString();
    QTest::newRow("160 pixels each") << QStringLiteral("hw_version = 0\n");
}

void TestTimingSystem::lengthCalibration()
{
    QFETCH(QString, hardware);
    System sys(world({}, hardware.toStdString()), savePath());
    QVERIFY(sys.bringUp());
    QVERIFY(sys.calibrateLength());
    for (Side &s : sys.side) {
        const int n = s.pixels();
        QCOMPARE(s.data->pixelCount(), n);
        QVERIFY(s.data->calibrationValid());
        // Every group's line, the reference line and the marker line, to the tap.
        for (int slot = 0; slot <= n + 1; ++slot) {
            const int truth = s.model().channelTaps(slot == n + 1 ? 225 : slot);
            QVERIFY2(s.data->tapCount(slot) == truth,
                     qPrintable(QStringLiteral("%1 slot %2: %3 taps, true %4")
                                    .arg(QString::fromStdString(s.name))
                                    .arg(slot)
                                    .arg(s.data->tapCount(slot))
                                    .arg(truth)));
        }
    }
}

// The board may have a delay line longer than the host accepts (up to the 254 taps its words
// can carry): that board's length calibration fails, the other's completes.
void TestTimingSystem::overlongDelayLine_data()
{
    QTest::addColumn<QString>("master");
    QTest::newRow("first group 194 taps") << QStringLiteral("tdc.line_taps = 194\n");
    QTest::newRow("every line 254 taps")
        << QStringLiteral("tdc.line_taps_min = 254\ntdc.line_taps_max = 254\n");
}

void TestTimingSystem::overlongDelayLine()
{
    QFETCH(QString, master);
    System sys(world(master.toStdString()), savePath());
    QVERIFY(sys.bringUp());
    QVERIFY(sys.run(record(1, 50), [](const Side &s) { return !s.calibration.isEmpty(); }));
    QVERIFY(sys.side[0].model().channelTaps(0) > 193);
    QCOMPARE(sys.side[0].calibration.first(), QStringList{"TDC length calibration failed"});
    QVERIFY(!sys.side[0].data->calibrationValid());
    QCOMPARE(sys.side[1].calibration.first(), QStringList{"TDC length calibration completed"});
}

void TestTimingSystem::fineAlignment()
{
    // Enough light for every pixel's histogram edge to stand out of the counting noise.
    System sys(world({}, {}, 40000), savePath());
    QVERIFY(sys.bringUp());
    QVERIFY(sys.calibrateLength());

    QVERIFY(
        sys.run(histogramRecord(2, 1000), [](const Side &s) { return !s.alignment.isEmpty(); }));
    for (Side &s : sys.side) {
        const int n = s.pixels();
        QCOMPARE(s.alignment.first().first(), QStringLiteral("Alignment procedure completed"));
        QCOMPARE(s.alignment.first().size(), n + 1);
        QList<int> offsets;
        QVERIFY(phaseoffsets::read(s.master, n, &offsets));
        // Each offset puts the pixel's rising edge at one tenth of the period: the bin it
        // moves there is the bin of the true phase, or one of its neighbours (the edge is the
        // bin before the first one above three quarters of the peak).
        for (int i = 0; i < n; ++i) {
            const double phase = s.model().phaseOffsetPs(i);
            const int trueBin = int(std::floor(phase / kStepPs));
            const int movedBin = (offsets[i] + kBins / 10 * kStepPs) / kStepPs % kBins;
            const int apart
                = std::abs((trueBin - movedBin + kBins + kBins / 2) % kBins - kBins / 2);
            QVERIFY2(apart <= 1,
                     qPrintable(QStringLiteral("%1 pixel %2: phase %3 ps, offset %4 ps")
                                    .arg(QString::fromStdString(s.name))
                                    .arg(i)
                                    .arg(phase)
                                    .arg(offsets[i])));
        }
    }

    // With the offsets loaded, a measured decay rises in the same bin on every pixel.
    for (Side &s : sys.side)
        QMetaObject::invokeMethod(s.data, "loadAlignment", Qt::QueuedConnection);
    USB::timing_config conf = histogramRecord(0, 1000);
    conf.stream_mode = 3;
    QVERIFY(sys.run(conf, [](const Side &s) { return !s.tdcTimers.isEmpty(); }));
    for (Side &s : sys.side) {
        const int n = s.pixels();
        QCOMPARE(s.tdcTimers.first().last(), QStringLiteral("DONE"));
        const QList<QByteArray> rows = s.stream.split('\n');
        QVERIFY(rows.size() >= n + 1);
        QVERIFY(rows[0].startsWith(s.master ? "master,0,100," : "slave,0,100,"));
        QList<int> edges;
        for (int i = 0; i < n; ++i) {
            QList<int> h;
            for (const QByteArray &v : rows[i + 1].split(','))
                h.append(v.toInt());
            QCOMPARE(h.size(), kBins);
            edges.append(risingEdge(h));
        }
        // Every pixel's decay rises where its loaded offset moved the true phase: in the bin of
        // the onset or, the onset being smeared by the timing jitter, one of the next two. And
        // all of them within four bins, where the raw phases spread over 40.
        QList<int> offsets;
        QVERIFY(phaseoffsets::read(s.master, n, &offsets));
        for (int i = 0; i < n; ++i) {
            const double moved
                = std::fmod(s.model().phaseOffsetPs(i) - offsets[i] + 2 * kPeriodPs, kPeriodPs);
            const int onsetBin = int(moved / kStepPs);
            QVERIFY2(edges[i] >= onsetBin && edges[i] <= onsetBin + 2,
                     qPrintable(QStringLiteral("%1 pixel %2: rising edge in bin %3, onset %4 ps")
                                    .arg(QString::fromStdString(s.name))
                                    .arg(i)
                                    .arg(edges[i])
                                    .arg(moved)));
        }
        const auto [lo, hi] = std::minmax_element(edges.cbegin(), edges.cend());
        QVERIFY2(*lo >= 24 && *hi <= 27,
                 qPrintable(QStringLiteral("%1: rising edges in bins %2 to %3")
                                .arg(QString::fromStdString(s.name))
                                .arg(*lo)
                                .arg(*hi)));
    }
}

void TestTimingSystem::coarseAlignment()
{
    System sys(world(), savePath());
    QVERIFY(sys.bringUp());
    QVERIFY(sys.calibrateLength());
    QVERIFY(sys.run(record(3, 1), [](const Side &s) { return !s.dataTimers.isEmpty(); }));
    for (Side &s : sys.side) {
        QCOMPARE(s.dataTimers, QList<QStringList>{{"TDC coarse alignment completed"}});
        for (int i = 0; i < s.pixels(); ++i)
            QCOMPARE(s.data->coarseOffset(i), s.model().coarseOffsetPeriods(i));
    }
}

void TestTimingSystem::lostSyncClock_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("sync input silent for 3 ms")
        << QStringLiteral("fault.tdc_sync_gap_at_ms = 400\nfault.tdc_sync_gap_ms = 3\n");
    QTest::newRow("sync frequency jumps by 30 %")
        << QStringLiteral("fault.tdc_sync_jump_at_ms = 400\nfault.tdc_sync_jump_factor = 1.3\n");
}

void TestTimingSystem::lostSyncClock()
{
    // The master loses its sync clock in a continuous run, well after both runs have begun
    // (a handler clears the clock error when its run begins); only the window's reaction ends
    // the runs. No light: a slow host must not lose stream data (and with it the slave's clock)
    // while the master's loss is still being decoded.
    QFETCH(QString, fault);
    System sys(world(fault.toStdString(), {}, 0), savePath());
    QVERIFY(sys.bringUp());
    QVERIFY(sys.calibrateLength());
    USB::timing_config conf = histogramRecord(0, 10);
    conf.continuous = true;
    QVERIFY(sys.run(conf, [](const Side &s) { return !s.tdcTimers.isEmpty(); }));
    QCOMPARE(sys.side[0].clockLost, 1);
    QCOMPARE(sys.side[1].clockLost, 0);
    for (Side &s : sys.side) {
        QCOMPARE(s.tdcTimers, QList<QStringList>{{"ERROR"}});
        QVERIFY(s.dataTimers.isEmpty());
        auto board = simtest::board(s.name);
        std::lock_guard lock(board->mutex());
        QCOMPARE(board->engine<ksim::TdcEngine>()->stats().stopWords, 1);
    }
}

void TestTimingSystem::masterAndSlaveRawRuns()
{
    System sys(world(), savePath());
    QVERIFY(sys.bringUp());
    QVERIFY(sys.calibrateLength());
    USB::timing_config conf = record(0, 300);
    conf.raw = true;
    for (int round = 0; round < 2; ++round) {
        QVERIFY(sys.run(conf, [](const Side &s) { return !s.tdcTimers.isEmpty(); }));
        const QString folder
            = savePath() + QStringLiteral("data/tdc/Run%1/").arg(round, 3, 10, QLatin1Char('0'));
        for (Side &s : sys.side) {
            QCOMPARE(s.tdcTimers.size(), 1);
            QCOMPARE(s.tdcTimers.first().last(), "Data saved in '" + folder + "'");
            QFile file(folder + (s.master ? "data_master000.txt" : "data_slave000.txt"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray text = file.readAll();
            QVERIFY(text.endsWith('\n'));
            QCOMPARE(text.count('\n'), s.lineEntries.load());
            QVERIFY(s.lineEntries.load() > 100000); // the light was seen
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    }
}

void TestTimingSystem::timerImageRun()
{
    // Scanning clocks of 6 frames a second, 5 x 3 dwells each: a run of 2.5 s sends about 15
    // frames of timer images and a live sum image every 100 ms from each board, which the
    // merger (in a thread of its own, as in the program) streams and shows.
    constexpr int x = 5, y = 3;
    std::string ini = world({}, {}, 5000);
    ini += "frame_hz = 6\nline_hz = 18\ndwell_hz = 90\n";

    // Received in this thread; read only after every worker thread was joined.
    QList<QByteArray> streams;
    int liveImages = 0;
    std::array<std::atomic<int>, 2> liveSums{0, 0}; // handed to the merger by each board
    QList<QStringList> joined;
    {
        System sys(ini, savePath());
        QVERIFY(sys.bringUp());
        QVERIFY(sys.calibrateLength());
        QList<int> maps[2];
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < sys.side[b].pixels(); ++i)
                maps[b].append(b * sys.side[0].pixels() + i);
        USBdatamerger *merger = sys.merger;
        QMetaObject::invokeMethod(merger,
                                  "setPixMap",
                                  Qt::QueuedConnection,
                                  Q_ARG(QList<int>, maps[0]),
                                  Q_ARG(QList<int>, maps[1]));
        QMetaObject::invokeMethod(merger, "clearTimers", Qt::QueuedConnection);
        for (Side &s : sys.side) {
            std::atomic<int> *count = &liveSums[s.master ? 0 : 1];
            QObject::connect(
                s.tdc,
                &USBtdchandler::transferTimersLive,
                s.tdc,
                [count](QImage, int, int, bool, USB::timing_config) { count->fetch_add(1); },
                Qt::DirectConnection);
        }
        QObject::connect(merger, &USBdatamerger::resultStream, this, [&streams](QByteArray bytes) {
            streams.append(bytes);
        });
        QObject::connect(merger,
                         &USBdatamerger::resultImage,
                         this,
                         [&liveImages](int mode, QImage, int) { liveImages += mode == 1; });

        USB::timing_config conf = record(0, 2500);
        conf.tdc_enable = true;
        conf.image = true;
        conf.stream_mode = 3;
        conf.x_elements = x;
        conf.y_elements = y;
        QVERIFY(sys.run(conf, [](const Side &s) { return !s.tdcTimers.isEmpty(); }));
        QVERIFY(QTest::qWaitFor([&] { return !sys.joined.isEmpty(); }, 20000));
        joined = sys.joined;
    }

    // The last joined line counts the frames both boards completed; each went out as one
    // stream per pixel, every byte of it a count or (the row padding) zero.
    QCOMPARE(joined.size(), 1);
    const int frames = joined.first().last().toInt();
    QVERIFY2(frames >= 10, qPrintable(joined.first().join(QLatin1Char('|'))));
    QCOMPARE(streams.size(), qsizetype(frames) * 320);
    const int bpl = int(QImage(x, y, QImage::Format_Grayscale16).bytesPerLine());
    qint64 counted = 0;
    for (const QByteArray &bytes : std::as_const(streams)) {
        QCOMPARE(bytes.size(), qsizetype(bpl) * y);
        for (int r = 0; r < y; ++r) {
            for (int c = 2 * x; c < bpl; ++c)
                QCOMPARE(int(bytes[r * bpl + c]), 0);
            for (int c = 0; c < x; ++c)
                counted += reinterpret_cast<const quint16 *>(bytes.constData() + r * bpl)[c];
        }
    }
    QVERIFY(counted > 0);
    // Live sums every 100 ms from each board; the merger shows those of a common frame and the
    // last image at the end.
    QVERIFY2(liveSums[0] >= 5 && liveSums[1] >= 5,
             qPrintable(QStringLiteral("%1 %2").arg(liveSums[0].load()).arg(liveSums[1].load())));
    QVERIFY(liveImages >= 1);
}

QTEST_GUILESS_MAIN(TestTimingSystem)
#include "tst_timingsystem.moc"
