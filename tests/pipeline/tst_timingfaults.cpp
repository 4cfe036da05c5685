// Failed timestamping runs on the simulated system (timingrig.h), without the window: a run
// whose read fails, whose stream stalls or whose board goes away, and a run that loses its sync
// clock, end as "ERROR" in their TDC handlers and in the merger's join; files already written
// stay and the message log says they are incomplete; the next run works. A lost sync clock
// reaches both TDC handlers before the failing board's run end, whether the window reacts
// before that end or only after it. A refused run is reported once.
#include "timingrig.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace timingrig;

namespace {

enum Fault {
    UnplugMidRun,
    PipeFailsAfterBlocks,
    StreamStalls,
    PipeFailsAtOnce,
    WireOutsFail,
    SyncLostLate,
};

constexpr double kRunMs = 1000;
const QString kSeparator(40, QLatin1Char('-'));
const QString kReadFailed = QStringLiteral("Timestamping measurement: failed to read from system");

USB::timing_config rawRecord()
{
    USB::timing_config c = record(0, kRunMs);
    c.raw = true;
    return c;
}

QString incompleteLine(bool master, const QString &folder)
{
    return QStringLiteral("Timestamping run failed: the %1 files in '%2' are incomplete")
        .arg(master ? QStringLiteral("master") : QStringLiteral("slave"), folder);
}

// The folder named by a "Data saved in '...'" line.
QString savedFolder(const QStringList &result)
{
    const QString line = result.isEmpty() ? QString() : result.last();
    const QString head = QStringLiteral("Data saved in '");
    return line.startsWith(head) && line.endsWith(QLatin1Char('\''))
               ? line.mid(head.size(), line.size() - head.size() - 1)
               : QString();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a held data handler waits for (lostClockOrder).
std::atomic<const std::atomic<bool> *> lagUntil{nullptr};

} // namespace

class TestTimingFaults : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<System> sys;
    // Events a held run end waits for (lostClockOrder).
    std::atomic<bool> windowReacted{false};
    std::atomic<bool> lossSent{false};

    QString savePath() const { return dir.path() + QLatin1Char('/'); }

    // The merger's join can reach this thread before a TDC handler's own result, which it sent
    // to both at once.
    static bool ownResultsIn(System &sys)
    {
        return QTest::qWaitFor(
            [&] { return !sys.side[0].tdcTimers.isEmpty() && !sys.side[1].tdcTimers.isEmpty(); },
            10000);
    }

    // A normal raw run: both boards save into the same folder, every line handed on is there.
    void normalRunSucceeds()
    {
        QVERIFY(sys->measure(rawRecord()));
        QVERIFY(ownResultsIn(*sys));
        QCOMPARE(sys->joined.size(), 1);
        QCOMPARE(sys->joined.first().first(), QStringLiteral("Read complete"));
        const QString folder = savedFolder(sys->side[0].tdcTimers.value(0));
        QVERIFY(!folder.isEmpty());
        for (Side &s : sys->side) {
            QCOMPARE(s.tdcTimers.size(), 1);
            QCOMPARE(savedFolder(s.tdcTimers.first()), folder);
            const QByteArray text
                = readAll(folder + (s.master ? "data_master000.txt" : "data_slave000.txt"));
            QCOMPARE(text.count('\n'), s.lineEntries.load());
            QVERIFY2(s.lineEntries.load() > 1000,
                     qPrintable(QString::number(s.lineEntries.load())));
            QCOMPARE(s.debug, QList<QStringList>{});
        }
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        qRegisterMetaType<long double>("long double");
        qRegisterMetaType<USB::timing_config>("USB::timing_config");
        QVERIFY(dir.isValid());
        // Little light: the runs are short in blocks and the raw files small.
        sys = std::make_unique<System>(world({}, {}, 2000), savePath());
        QVERIFY(sys->bringUp());
        QVERIFY(sys->calibrateLength());
        // The window's timestamping reactions are not part of these runs.
        sys->onClockLost = nullptr;
    }
    void cleanupTestCase() { sys.reset(); }

    void failedRuns_data();
    void failedRuns();
    void lostClockOrder_data();
    void lostClockOrder();
    void refusedRunOnce();
};

void TestTimingFaults::failedRuns_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("blocksRead"); // the master read blocks (and wrote files) first
    QTest::addColumn<bool>("readFails");  // the master's link reports a failed read
    QTest::addColumn<bool>("boardLost");
    QTest::newRow("unplug mid-run") << int(UnplugMidRun) << true << true << true;
    QTest::newRow("pipe fails after 3 blocks")
        << int(PipeFailsAfterBlocks) << true << true << false;
    QTest::newRow("stream stalls after 3 blocks") << int(StreamStalls) << true << true << false;
    QTest::newRow("pipe fails at once") << int(PipeFailsAtOnce) << false << true << false;
    QTest::newRow("wire-outs fail") << int(WireOutsFail) << false << true << true;
    QTest::newRow("sync clock lost in the last blocks")
        << int(SyncLostLate) << true << false << false;
}

// The master's run fails; the slave's runs to its end. The joined run is "ERROR".
void TestTimingFaults::failedRuns()
{
    QFETCH(int, fault);
    QFETCH(bool, blocksRead);
    QFETCH(bool, readFails);
    QFETCH(bool, boardLost);
    Side &m = sys->side[0];
    auto board = simtest::board("master");
    auto set = [&](bool on) {
        std::lock_guard lock(board->mutex());
        ksim::TdcFaults &tdc = board->engine<ksim::TdcEngine>()->faults();
        switch (Fault(fault)) {
        case PipeFailsAfterBlocks:
            tdc.failAfterBlocks = on ? 3 : -1;
            break;
        case StreamStalls:
            tdc.stallAfterBlocks = on ? 3 : -1;
            break;
        case PipeFailsAtOnce:
            tdc.failAfterBlocks = on ? 0 : -1;
            break;
        case WireOutsFail:
            board->faults().wireOutsFail = on;
            break;
        case SyncLostLate:
            tdc.syncGapAtMs = on ? kRunMs - 100 : -1;
            tdc.syncGapMs = 3;
            break;
        case UnplugMidRun:
            break;
        }
    };
    QMetaObject::Connection unplug;
    if (fault == UnplugMidRun) {
        // Gone at the read after the third block, back 200 ms later.
        unplug = QObject::connect(
            m.usb,
            &USB::transferTimestampingData,
            m.usb,
            [board](QByteArray, int, int packnr, USB::timing_config) {
                if (packnr != 2)
                    return;
                std::lock_guard lock(board->mutex());
                board->faults().unplugAfterPipeReads = 0;
                board->faults().replugAfterMs = 200;
            },
            Qt::DirectConnection);
    }
    if (fault == StreamStalls) // the read gives up after 300 ms
        QVERIFY(QMetaObject::invokeMethod(
            m.usb, "setUSBTimeOut", Qt::QueuedConnection, Q_ARG(double, 0.2)));
    set(true);
    const bool ended = sys->measure(rawRecord());
    set(false);
    QObject::disconnect(unplug);
    QVERIFY(ended);

    QCOMPARE(sys->joined, QList<QStringList>{{"ERROR"}});
    QVERIFY(ownResultsIn(*sys));
    QCOMPARE(m.tdcTimers, QList<QStringList>{{"ERROR"}});
    QCOMPARE(m.connectionLost > 0, boardLost);
    QCOMPARE(m.clockLost, fault == SyncLostLate ? 1 : 0);
    // The slave's own run was good and is kept as such.
    const QString folder = savedFolder(sys->side[1].tdcTimers.value(0));
    if (fault != SyncLostLate) {
        QVERIFY(!folder.isEmpty());
        QCOMPARE(sys->side[1].debug, QList<QStringList>{});
    }

    QList<QStringList> debug;
    if (readFails)
        debug.append({kSeparator, kReadFailed});
    if (blocksRead) {
        // What the master's TDC handler got before the failure is in its file, line for line
        // (after a lost clock it drops what comes later).
        const QString own = m.debug.value(debug.size()).value(1).section('\'', 1, 1);
        debug.append({kSeparator, incompleteLine(true, own)});
        const QByteArray text = readAll(own + "data_master000.txt");
        QVERIFY(text.endsWith('\n'));
        if (fault == SyncLostLate)
            QVERIFY(text.count('\n') > 1000 && text.count('\n') < m.lineEntries.load());
        else
            QCOMPARE(text.count('\n'), m.lineEntries.load());
        if (!folder.isEmpty())
            QCOMPARE(own, folder); // the boards' files of one run share their folder
    } else {
        QCOMPARE(m.lineEntries.load(), 0);
    }
    QCOMPARE(m.debug, debug);

    if (fault == StreamStalls)
        QVERIFY(QMetaObject::invokeMethod(
            m.usb, "setUSBTimeOut", Qt::QueuedConnection, Q_ARG(double, 5.0)));
    if (boardLost) {
        // The board back (or answering again), its link opened again as after a rediscovery.
        QVERIFY(QTest::qWaitFor([&] { return board->plugged(ksim::Clock::now()); }, 5000));
        const int before = m.initCount;
        QVERIFY(QMetaObject::invokeMethod(m.usb, "open", Qt::QueuedConnection));
        QVERIFY(QTest::qWaitFor([&] { return m.initCount == before + 1; }, 30000));
        QVERIFY(m.initOk);
        System::powerSensor();
    }
    normalRunSucceeds();
}

void TestTimingFaults::lostClockOrder_data()
{
    QTest::addColumn<bool>("windowFirst");
    QTest::addColumn<bool>("partnerLags");
    QTest::newRow("window reacts before the run end") << true << false;
    QTest::newRow("window reacts after the run end") << false << false;
    // The slave's data handler has not yet taken the run's first block when the master's loss
    // is sent (a busy host): the loss must not reach the slave's TDC handler before that run's
    // start, which would clear it.
    QTest::newRow("partner's data handler behind its board") << false << true;
}

// The master loses its sync clock in the last blocks of a timed run. Both boards' run ends are
// held on their links' threads until the order under test is set up: either the window has
// reacted (both TDC handlers' clock_error set), or only the master's data handler has seen the
// loss and the window reacts once the run is over. Both TDC handlers end with "ERROR" in both
// orders, also when the partner's data handler lags behind its board.
void TestTimingFaults::lostClockOrder()
{
    QFETCH(bool, windowFirst);
    QFETCH(bool, partnerLags);
    auto board = simtest::board("master");
    {
        std::lock_guard lock(board->mutex());
        board->engine<ksim::TdcEngine>()->faults().syncGapAtMs = kRunMs - 100;
        board->engine<ksim::TdcEngine>()->faults().syncGapMs = 3;
    }
    windowReacted = false;
    lossSent = false;
    const QMetaObject::Connection loss = QObject::connect(
        sys->side[0].data,
        &USBdatahandler::errorClock,
        sys->side[0].data,
        [this](bool) { lossSent = true; },
        Qt::DirectConnection);
    if (windowFirst) {
        sys->onClockLost = [this] {
            sys->windowClockReaction();
            windowReacted = true;
        };
    }
    for (Side &s : sys->side)
        s.holdRunEndUntil = windowFirst ? &windowReacted : &lossSent;
    if (partnerLags) {
        // The slave's data handler takes nothing of the run until the master's loss went out.
        // (The call carries no data: what it waits for is read through an atomic.)
        lagUntil = &lossSent;
        QMetaObject::invokeMethod(
            sys->side[1].data,
            [] {
                const std::atomic<bool> *until = lagUntil.load();
                for (int i = 0; i < 20000 && !until->load(); ++i)
                    QThread::msleep(1);
            },
            Qt::QueuedConnection);
    }

    const bool ended = sys->measure(rawRecord());
    for (Side &s : sys->side)
        s.holdRunEndUntil = nullptr;
    QObject::disconnect(loss);
    sys->onClockLost = nullptr;
    {
        std::lock_guard lock(board->mutex());
        board->engine<ksim::TdcEngine>()->faults().syncGapAtMs = -1;
    }
    QVERIFY(ended);
    if (!windowFirst)
        sys->windowClockReaction(); // late: after the run's result

    QCOMPARE(sys->joined, QList<QStringList>{{"ERROR"}});
    QVERIFY(ownResultsIn(*sys));
    QCOMPARE(sys->side[0].clockLost, 1);
    QCOMPARE(sys->side[1].clockLost, 0);
    for (Side &s : sys->side) {
        QCOMPARE(s.tdcTimers, QList<QStringList>{{"ERROR"}});
        QCOMPARE(s.debug.size(), 1);
        const QString folder = s.debug.first().value(1).section('\'', 1, 1);
        QCOMPARE(s.debug.first(), (QStringList{kSeparator, incompleteLine(s.master, folder)}));
        QVERIFY(readAll(folder + (s.master ? "data_master000.txt" : "data_slave000.txt"))
                    .endsWith('\n'));
    }
    normalRunSucceeds();
}

// A run without a usable sync period is refused before the boards start: one refusal line per
// board, joined into one for the window and a client, and nothing in the message log.
void TestTimingFaults::refusedRunOnce()
{
    USB::timing_config conf = rawRecord();
    conf.sync_period_ps = 0;
    QVERIFY(sys->measure(conf));
    QTest::qWait(100); // anything more would come now
    QCOMPARE(sys->joined, QList<QStringList>{{"No valid synchronisation period"}});
    for (Side &s : sys->side) {
        QCOMPARE(s.dataTimers, QList<QStringList>{{"No valid synchronisation period"}});
        QCOMPARE(s.tdcTimers, QList<QStringList>{});
        QCOMPARE(s.debug, QList<QStringList>{});
    }
    normalRunSucceeds();
}

QTEST_GUILESS_MAIN(TestTimingFaults)
#include "tst_timingfaults.moc"
