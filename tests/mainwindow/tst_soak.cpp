// A soak of the whole program on the simulated boards: both boards stream timestamps in a
// continuous run, then scan in a live scan, each for KESTRIX_SOAK_SECONDS (default 6), while
// the resident memory, the blocks waiting in the workers' queues, the open files and the
// threads are sampled four times a second. Every block arrives, in order, and is decoded; the
// queues stay short; memory, files and threads do not grow. KESTRIX_SOAK_CSV names a file for
// the samples, KESTRIX_SOAK_PLOT a PNG file for the memory curve (scripts/soak writes both).
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "procstats.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "usbdatahandler.h"
#include "usbtdchandler.h"
#include "windowtest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScopeGuard>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using windowtest::drain;

// Blocks of one board on their way from the device link to the data handler, and the batches
// of timestamps from the data handler to the TDC handler.
struct Flow
{
    std::atomic<qint64> blocksOut{0}, blocksIn{0};
    std::atomic<qint64> batchesOut{0}, batchesIn{0};
    std::atomic<int> lastPack{-1};
    std::atomic<int> gaps{0};
    std::atomic<int> errors{0};
};

struct Sample
{
    double seconds;
    int phase; // 0 timestamps, 1 scanning
    qint64 rssKiB;
    int files;
    int threads;
    qint64 blocksWaiting;
    qint64 batchesWaiting;
};

qint64 median(std::vector<qint64> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("KESTRIX_NONINTERACTIVE", "1");
        windowtest::installLog();
    }
    void cleanupTestCase() { window.reset(); }
    void timestampsThenScanning();

private:
    bool bringUp();
    void watch(bool master);
    void sample(int phase);
    // Runs a phase for the soak's time, sampling; false when it did not start.
    bool runPhase(int phase, QAbstractButton *start, QAbstractButton *readyButton);
    // Checks that a phase's second half grew in nothing.
    void checkFlat(int phase);
    void writeResults() const;
    Ui::MainWindow *ui() const { return window->form(); }

    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;
    std::array<Flow, 2> flow; // master, slave
    std::vector<Sample> samples;
    QElapsedTimer clock;
    int seconds = 6;
};

bool TestSoak::bringUp()
{
    // Boards with room for a few seconds of their stream: the soak is about the host's memory,
    // files and threads, and a sanitizer build on a loaded machine can leave the reading thread
    // off its core for longer than the usual buffer lasts (the board then loses its sync clock,
    // as a real one would; the timing tests cover that).
    simtest::loadWorld(
        "[board.master]\ntdc.buffer_mib = 256\n[board.slave]\ntdc.buffer_mib = 256\n");
    testsupport::useSettledSettings();
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.resize(1600, 1000);
    w.show();
    if (!QTest::qWaitFor([&w] { return pagesEnabled(w); }, 30000) || !w.tdcEnabled)
        return false;
    emit w.startSetVDDEnable(true);
    emit w.startSetVOP(w.breakdownVoltage + 3.0);
    emit w.startSetVOPEnable(true);
    emit w.startSetSavePath(dir.path() + QLatin1Char('/'));
    drain(w.usbMaster);
    drain(w.usbSlave);
    w.enableButtons();
    return QTest::qWaitFor([&w] { return w.laserClockFrequency > 0; }, 10000);
}

// Counts each board's blocks as the device link sends them (in its thread) and as the data
// handler has taken them (behind the block, in the handler's thread), and the same for the
// batches from the data handler to the TDC handler.
void TestSoak::watch(bool master)
{
    MainWindow &w = *window;
    Flow &f = flow[master ? 0 : 1];
    USB *usb = master ? w.usbMaster : w.usbSlave;
    USBdatahandler *data = master ? w.dataHandlerMaster : w.dataHandlerSlave;
    USBtdchandler *tdc = master ? w.tdcHandlerMaster : w.tdcHandlerSlave;
    auto sent = [&f](int packnr) {
        const int last = f.lastPack.exchange(packnr);
        if (packnr != 0 && packnr != last + 1)
            ++f.gaps;
        ++f.blocksOut;
    };
    connect(
        usb,
        &USB::transferTimestampingData,
        usb,
        [sent](QByteArray, int, int packnr, USB::timing_config) { sent(packnr); },
        Qt::DirectConnection);
    connect(
        usb,
        &USB::transferScanningData,
        usb,
        [sent](QByteArray, int, int packnr, USB::counting_config) { sent(packnr); },
        Qt::DirectConnection);
    connect(usb, &USB::transferTimestampingData, data, [&f] { ++f.blocksIn; });
    connect(usb, &USB::transferScanningData, data, [&f] { ++f.blocksIn; });
    connect(
        data,
        &USBdatahandler::transferTimestamp,
        data,
        [&f] { ++f.batchesOut; },
        Qt::DirectConnection);
    connect(data, &USBdatahandler::transferTimestamp, tdc, [&f] { ++f.batchesIn; });
    for (auto signal :
         {&USBdatahandler::errorScan, &USBdatahandler::errorClock, &USBdatahandler::errorStream})
        connect(data, signal, this, [&f] { ++f.errors; });
}

void TestSoak::sample(int phase)
{
    qint64 blocks = 0, batches = 0;
    for (const Flow &f : flow) {
        blocks = std::max(blocks, f.blocksOut.load() - f.blocksIn.load());
        batches = std::max(batches, f.batchesOut.load() - f.batchesIn.load());
    }
    samples.push_back({clock.elapsed() / 1000.0,
                       phase,
                       procstats::residentKiB(),
                       procstats::openFilesBesideEventLoops(),
                       procstats::threadsBesidePool(),
                       blocks,
                       batches});
}

bool TestSoak::runPhase(int phase, QAbstractButton *start, QAbstractButton *readyButton)
{
    start->click();
    if (readyButton->isEnabled())
        return false;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [this, phase] { sample(phase); });
    sampler.start(250);
    const bool endedEarly
        = QTest::qWaitFor([readyButton] { return readyButton->isEnabled(); }, seconds * 1000);
    sampler.stop();
    if (endedEarly) {
        qWarning() << "The run ended by itself after" << clock.elapsed() / 1000.0 << "s";
        return false;
    }
    start->click(); // stop
    return QTest::qWaitFor([readyButton] { return readyButton->isEnabled(); }, 60000);
}

void TestSoak::checkFlat(int phase)
{
    std::vector<Sample> s;
    for (const Sample &x : samples)
        if (x.phase == phase)
            s.push_back(x);
    QVERIFY2(s.size() >= 8, "too few samples");
    // The second quarter (the run under way) against the last one.
    const size_t half = s.size() / 2;
    const auto maxOver = [&](size_t from, size_t to, auto field) {
        qint64 m = 0;
        for (size_t i = from; i < to; ++i)
            m = std::max<qint64>(m, field(s[i]));
        return m;
    };
    const auto files = [](const Sample &x) { return qint64(x.files); };
    const auto threads = [](const Sample &x) { return qint64(x.threads); };
    const size_t quarter = s.size() / 4;
    const qint64 filesEarly = maxOver(quarter, half, files);
    const qint64 filesLate = maxOver(s.size() - quarter, s.size(), files);
    const qint64 threadsEarly = maxOver(quarter, half, threads);
    const qint64 threadsLate = maxOver(s.size() - quarter, s.size(), threads);
    QVERIFY2(filesLate <= filesEarly + 2,
             qPrintable(QStringLiteral("open files %1 then %2: %3")
                            .arg(filesEarly)
                            .arg(filesLate)
                            .arg(procstats::openFileNames().join(QLatin1Char(' ')))));
    QVERIFY2(threadsLate <= threadsEarly + 2,
             qPrintable(QStringLiteral("threads %1 then %2").arg(threadsEarly).arg(threadsLate)));
    // The queues hold a few blocks at most (each a MiB of timestamps or a scanning block).
    for (const Sample &x : s) {
        QVERIFY2(x.blocksWaiting <= 32,
                 qPrintable(QStringLiteral("%1 blocks waiting").arg(x.blocksWaiting)));
        QVERIFY2(x.batchesWaiting <= 256,
                 qPrintable(QStringLiteral("%1 batches waiting").arg(x.batchesWaiting)));
    }
    // Memory: the second quarter against the last one. Under a sanitizer the curve grows by
    // design (see procstats.h); there it is only recorded.
    std::vector<qint64> early, late;
    for (size_t i = s.size() / 4; i < half; ++i)
        early.push_back(s[i].rssKiB);
    for (size_t i = s.size() - s.size() / 4; i < s.size(); ++i)
        late.push_back(s[i].rssKiB);
    const qint64 grown = median(late) - median(early);
    qInfo() << "phase" << phase << "memory" << median(early) << "->" << median(late) << "KiB";
    if (procstats::residentMemoryMeaningful())
        QVERIFY2(grown < 16 * 1024 + median(early) / 20,
                 qPrintable(QStringLiteral("memory grew by %1 KiB").arg(grown)));
}

void TestSoak::writeResults() const
{
    const QString csvPath = qEnvironmentVariable("KESTRIX_SOAK_CSV");
    if (!csvPath.isEmpty()) {
        QFile csv(csvPath);
        if (csv.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            csv.write("seconds,phase,rss_kib,open_files,threads,blocks_waiting,batches_waiting\n");
            for (const Sample &x : samples)
                csv.write(QStringLiteral("%1,%2,%3,%4,%5,%6,%7\n")
                              .arg(x.seconds, 0, 'f', 2)
                              .arg(x.phase ? "scanning" : "timestamps")
                              .arg(x.rssKiB)
                              .arg(x.files)
                              .arg(x.threads)
                              .arg(x.blocksWaiting)
                              .arg(x.batchesWaiting)
                              .toLatin1());
        }
    }
    const QString plotPath = qEnvironmentVariable("KESTRIX_SOAK_PLOT");
    if (plotPath.isEmpty() || samples.empty())
        return;
    // Resident memory over time: the timestamping phase in blue, the scanning phase in red.
    const int width = 900, height = 360, margin = 50;
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double tMax = std::max(samples.back().seconds, 1.0);
    qint64 mMax = 0;
    for (const Sample &x : samples)
        mMax = std::max(mMax, x.rssKiB);
    const double yMax = double(mMax) / 1024.0 * 1.15;
    auto at = [&](const Sample &x) {
        return QPointF(margin + x.seconds / tMax * (width - 2 * margin),
                       height - margin - x.rssKiB / 1024.0 / yMax * (height - 2 * margin));
    };
    p.setPen(Qt::black);
    p.drawRect(margin, margin, width - 2 * margin, height - 2 * margin);
    for (int i = 0; i <= 4; ++i) {
        const double mib = yMax * i / 4;
        const double y = height - margin - double(i) / 4 * (height - 2 * margin);
        p.drawText(QRectF(0, y - 8, margin - 4, 16),
                   Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(mib, 'f', 0));
        const double t = tMax * i / 4;
        const double x = margin + double(i) / 4 * (width - 2 * margin);
        p.drawText(QRectF(x - 30, height - margin + 4, 60, 16),
                   Qt::AlignHCenter,
                   QString::number(t, 'f', 0) + QStringLiteral(" s"));
    }
    p.drawText(QRectF(margin, 8, width - 2 * margin, 30),
               Qt::AlignCenter,
               QStringLiteral("Resident memory (MiB): timestamps (blue), then scanning (red)"));
    for (size_t i = 1; i < samples.size(); ++i) {
        p.setPen(QPen(samples[i].phase ? Qt::red : Qt::blue, 2));
        if (samples[i].phase == samples[i - 1].phase)
            p.drawLine(at(samples[i - 1]), at(samples[i]));
    }
    p.end();
    img.save(plotPath);
}

void TestSoak::timestampsThenScanning()
{
    seconds = std::max(2, qEnvironmentVariableIntValue("KESTRIX_SOAK_SECONDS"));
    if (!qEnvironmentVariableIsSet("KESTRIX_SOAK_SECONDS"))
        seconds = 6;
    QVERIFY(dir.isValid());
    QVERIFY(bringUp());
    MainWindow &w = *window;
    watch(true);
    watch(false);
    clock.start();
    const auto results = qScopeGuard([this] { writeResults(); });

    // The length calibration that timestamping needs, then a continuous run of histograms.
    ui()->tabWidget->setCurrentIndex(4);
    ui()->start_Timers->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Counters->isEnabled(), 60000);
    QVERIFY(w.tdcAligned);
    ui()->box_TimersHist->click();
    ui()->set_TimersHistStep->setValue(100);
    ui()->set_TimersIntegrationTime->setValue(0);
    for (Flow &f : flow)
        f.lastPack = -1;
    QVERIFY(runPhase(0, ui()->start_Timers, ui()->start_Counters));
    QCOMPARE(w.timersModel->stringList().value(0), QStringLiteral("Read complete"));
    for (const Flow &f : flow)
        QVERIFY(f.blocksOut.load() > seconds); // about ten a second

    // A live scan of 16 x 16 points at 200 us, repeated until stopped.
    ui()->tabWidget->setCurrentIndex(2);
    ui()->box_CountersScanning->click();
    ui()->set_CountersXelements->setValue(16);
    ui()->set_CountersYelements->setValue(16);
    ui()->set_CountersIntegrationTimeScanning->setValue(200);
    ui()->box_CountersLive->setChecked(true);
    const qint64 blocksBefore = flow[0].blocksOut.load();
    QVERIFY(runPhase(1, ui()->start_Counters, ui()->start_Timers));
    QVERIFY(flow[0].blocksOut.load() > blocksBefore);

    for (const Flow &f : flow) {
        QCOMPARE(f.gaps.load(), 0);
        QCOMPARE(f.errors.load(), 0);
        QCOMPARE(f.blocksIn.load(), f.blocksOut.load()); // every block was decoded
    }
    checkFlat(0);
    checkFlat(1);
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
