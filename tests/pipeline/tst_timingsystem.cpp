// Timestamping end to end on the simulated system (timingrig.h). The calibrations
// must recover the simulator's true delay-line lengths, phase offsets and coarse offsets; a lost
// sync clock ends the run with "ERROR"; master and slave raw runs started together both keep
// every line.
#include "phaseoffsets.h"
#include "timingrig.h"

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
