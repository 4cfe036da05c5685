// Timestamping end to end on the simulated system: both boards' device links, data handlers
// and TDC handlers in threads of their own, wired as the program wires them. The calibrations
// must recover the simulator's true delay-line lengths, phase offsets and coarse offsets; a lost
// sync clock ends the run with "ERROR"; master and slave raw runs started together both keep
// every line.
#include "phaseoffsets.h"
#include "simtest.h"
#include "tdcengine.h"
#include "usb.h"
#include "usbdatahandler.h"
#include "usbtdchandler.h"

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

namespace {

constexpr double kPeriodPs = 25000; // 40 MHz laser
constexpr int kBins = 250;
constexpr int kStepPs = 100;

// Both boards unthrottled, laser-synchronous light on every pixel, no emission lines.
std::string world(const std::string &master = {}, const std::string &both = {},
                  int lightCps = 20000)
{
    return "[board.master]\nvdd_allowed_delay_ms = 0\nbandwidth_mib_s = 0\n" + both + master
           + "[board.slave]\nbandwidth_mib_s = 0\n" + both + "[bench]\nlight_cps = "
           + std::to_string(lightCps) + "\nlines =\nhot_pixels =\n";
}

USB::timing_config record(int mode, double ms)
{
    USB::timing_config c;
    c.tdc_mode = mode;
    c.integration_time = ms;
    c.sync_period_ps = kPeriodPs;
    c.sync_divider = 32;
    c.raw = false;
    return c;
}

USB::timing_config histogramRecord(int mode, double ms)
{
    USB::timing_config c = record(mode, ms);
    c.histogram = true;
    c.hist_bins = kBins;
    c.hist_step_ps = kStepPs;
    return c;
}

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

// The window's side of a run start: one signal, queued to both device links.
class RunStarter : public QObject
{
    Q_OBJECT

signals:
    void start(USB::timing_config conf);
};

// One board's three workers, each in its thread, and what they reported to the test thread.
struct Side
{
    USB *usb = nullptr;
    USBdatahandler *data = nullptr;
    USBtdchandler *tdc = nullptr;
    std::array<QThread, 3> threads;
    std::string name;
    bool master = true;

    int initCount = 0;
    bool initOk = false;
    int clockLost = 0;
    QList<QStringList> dataTimers, calibration, tdcTimers, alignment;
    QByteArray stream;
    // Timestamps handed to the TDC handler that become raw lines (counted on the data
    // handler's thread).
    std::atomic<qint64> lineEntries{0};

    int pixels() const
    {
        return simtest::board(name)->engine<ksim::TdcEngine>()->model().pixelCount();
    }
    const ksim::TdcModel &model() const
    {
        return simtest::board(name)->engine<ksim::TdcEngine>()->model();
    }
    void clearResults()
    {
        dataTimers.clear();
        calibration.clear();
        tdcTimers.clear();
        alignment.clear();
        stream.clear();
        lineEntries = 0;
        clockLost = 0;
    }
};

class System
{
public:
    System(const std::string &ini, const QString &savePath)
    {
        simtest::loadWorld(ini);
        for (int i = 0; i < 2; ++i) {
            Side &s = side[i];
            s.master = i == 0;
            s.name = s.master ? "master" : "slave";
            s.usb = new USB(true, s.master, s.master ? "2231000M01" : "2231000S01", &ready);
            s.data = new USBdatahandler(s.master);
            s.tdc = new USBtdchandler(s.master);
            s.tdc->setSavePath(savePath);
            wire(s);
            s.usb->moveToThread(&s.threads[0]);
            s.data->moveToThread(&s.threads[1]);
            s.tdc->moveToThread(&s.threads[2]);
            QObject::connect(&s.threads[0], &QThread::started, s.usb, &USB::open);
            for (QThread &t : s.threads)
                QObject::connect(&t, &QThread::finished,
                                 [this] { threadsFinished.fetch_add(1); });
        }
        // The workers' threads have their event dispatchers (made before `started`) before any
        // device link posts to them; the flag makes that order visible to the thread sanitizer.
        for (Side &s : side) {
            for (int t : {1, 2}) {
                QObject::connect(&s.threads[size_t(t)], &QThread::started,
                                 [this] { workersStarted.fetch_add(1); });
                s.threads[size_t(t)].start();
            }
        }
        workersRunning = QTest::qWaitFor([&] { return workersStarted.load() == 4; }, 10000);
        for (Side &s : side)
            s.threads[0].start();
    }

    // All threads end before any worker is deleted: a TDC handler may still be working through
    // batches of its data handler's last run. The counter of finished threads makes that order
    // visible to the thread sanitizer.
    ~System()
    {
        for (Side &s : side)
            s.usb->timingRun = false;
        for (Side &s : side) {
            for (QThread &t : s.threads) {
                t.quit();
                t.wait();
            }
        }
        while (threadsFinished.load() < 6)
            QThread::yieldCurrentThread();
        for (Side &s : side) {
            delete s.tdc;
            delete s.data;
            delete s.usb;
        }
    }

    // Waits for both bring-ups, then powers the sensor (VDD of both halves, VOP above every
    // breakdown) so that the light reaches the pixels.
    bool bringUp()
    {
        if (!workersRunning
            || !QTest::qWaitFor([&] { return side[0].initCount == 1 && side[1].initCount == 1; },
                             60000))
            return false;
        ksim::Bench &bench = ksim::World::instance().bench();
        std::lock_guard lock(bench.mutex());
        bench.sensor.vdd = {true, true};
        bench.sensor.vopEnabled = true;
        bench.sensor.vopCode = 90; // 30.1 V: well above every breakdown
        return side[0].initOk && side[1].initOk;
    }

    // Starts the same run on both boards, as the window does, and waits until `done` holds.
    template<class Done>
    bool run(const USB::timing_config &conf, Done done, int timeoutMs = 60000)
    {
        for (Side &s : side) {
            s.clearResults();
            s.usb->timingRun = true;
        }
        emit starter.start(conf);
        return QTest::qWaitFor([&] { return done(side[0]) && done(side[1]); }, timeoutMs);
    }

    bool calibrateLength()
    {
        return run(record(1, 50), [](const Side &s) { return !s.calibration.isEmpty(); })
               && side[0].calibration.first() == QStringList{"TDC length calibration completed"}
               && side[1].calibration.first() == QStringList{"TDC length calibration completed"};
    }

    // The window's reaction to a lost sync clock: both run flags cleared, both TDC handlers
    // told to end with "ERROR".
    void onClockLost()
    {
        for (Side &s : side) {
            s.usb->timingRun = false;
            s.tdc->clock_error = true;
        }
    }

    std::array<Side, 2> side;

private:
    void wire(Side &s)
    {
        USB *usb = s.usb;
        USBdatahandler *data = s.data;
        USBtdchandler *tdc = s.tdc;
        QObject::connect(&starter, &RunStarter::start, usb, &USB::getTimestampingMeasurement);
        QObject::connect(usb, &USB::initComplete, data, &USBdatahandler::processInitComplete);
        QObject::connect(usb, &USB::initComplete, tdc, &USBtdchandler::processInitComplete);
        QObject::connect(usb, &USB::transferTimestampingData, data,
                         &USBdatahandler::processTimestampingData);
        QObject::connect(usb, &USB::transferLengthCalibrationData, data,
                         &USBdatahandler::processLengthCalibrationData);
        QObject::connect(usb, &USB::finishTimestamping, data,
                         &USBdatahandler::processFinishTimestamping);
        QObject::connect(usb, &USB::finishFineAlignment, data,
                         &USBdatahandler::processFinishFineAlignment);
        QObject::connect(usb, &USB::finishCoarseAlignment, data,
                         &USBdatahandler::processFinishCoarseAlignment);
        QObject::connect(usb, &USB::finishLengthCalibration, data,
                         &USBdatahandler::processFinishLengthCalibration);
        QObject::connect(data, &USBdatahandler::startClearData, tdc, &USBtdchandler::clearData);
        QObject::connect(data, &USBdatahandler::transferTimestamp, tdc,
                         &USBtdchandler::processTimestamp);
        QObject::connect(data, &USBdatahandler::finishTimestamping, tdc,
                         &USBtdchandler::processFinishTimestamping);
        QObject::connect(data, &USBdatahandler::finishFineAlignment, tdc,
                         &USBtdchandler::processFinishFineAlignment);

        // What the window receives, collected in the test thread.
        QObject::connect(usb, &USB::initComplete, &context,
                         [&s](bool ok, bool, int, int, QString, QString, bool, uint, uint, int) {
                             ++s.initCount;
                             s.initOk = ok;
                         });
        QObject::connect(data, &USBdatahandler::resultTimers, &context,
                         [&s](QStringList items) { s.dataTimers.append(items); });
        QObject::connect(data, &USBdatahandler::resultCalibration, &context,
                         [&s](QStringList items) { s.calibration.append(items); });
        QObject::connect(data, &USBdatahandler::errorClock, &context,
                         [this, &s](bool master) {
                             QCOMPARE(master, s.master);
                             ++s.clockLost;
                             onClockLost();
                         });
        QObject::connect(tdc, &USBtdchandler::resultTimers, &context,
                         [&s](QStringList items) { s.tdcTimers.append(items); });
        QObject::connect(tdc, &USBtdchandler::resultAlignment, &context,
                         [&s](QStringList items) { s.alignment.append(items); });
        QObject::connect(tdc, &USBtdchandler::resultStream, &context,
                         [&s](QByteArray bytes) { s.stream.append(bytes); });
        QObject::connect(
            data, &USBdatahandler::transferTimestamp, data,
            [&s, data](int packlen, QList<int> pixelnrs, QList<int>, QList<int>) {
                // Every entry but the empty ones and the marker line's slot gives a raw line.
                const int n = data->pixelCount();
                qint64 lines = 0;
                for (int i = 0; i < packlen && i < pixelnrs.size(); ++i)
                    lines += pixelnrs[i] >= 0 && pixelnrs[i] != n + 1;
                s.lineEntries += lines;
            },
            Qt::DirectConnection);
    }

    std::atomic<int> ready{0};
    RunStarter starter;
    std::atomic<int> workersStarted{0};
    std::atomic<int> threadsFinished{0};
    bool workersRunning = false;
    QObject context;
};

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

    QVERIFY(sys.run(histogramRecord(2, 1000),
                    [](const Side &s) { return !s.alignment.isEmpty(); }));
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
            const int apart = std::abs((trueBin - movedBin + kBins + kBins / 2) % kBins - kBins / 2);
            QVERIFY2(apart <= 1, qPrintable(QStringLiteral("%1 pixel %2: phase %3 ps, offset %4 ps")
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
            const double moved =
                std::fmod(s.model().phaseOffsetPs(i) - offsets[i] + 2 * kPeriodPs, kPeriodPs);
            const int onsetBin = int(moved / kStepPs);
            QVERIFY2(edges[i] >= onsetBin && edges[i] <= onsetBin + 2,
                     qPrintable(QStringLiteral("%1 pixel %2: rising edge in bin %3, onset %4 ps")
                                    .arg(QString::fromStdString(s.name))
                                    .arg(i)
                                    .arg(edges[i])
                                    .arg(moved)));
        }
        const auto [lo, hi] = std::minmax_element(edges.cbegin(), edges.cend());
        QVERIFY2(*lo >= 24 && *hi <= 27, qPrintable(QStringLiteral("%1: rising edges in bins %2 to %3")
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
    // the runs. No light: a slow host must not lose stream data (and with it the slave's clock) while the
    // master's loss is still being decoded.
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
        const QString folder = savePath() + QStringLiteral("data/tdc/Run%1/")
                                                .arg(round, 3, 10, QLatin1Char('0'));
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

QTEST_GUILESS_MAIN(TestTimingSystem)
#include "tst_timingsystem.moc"
