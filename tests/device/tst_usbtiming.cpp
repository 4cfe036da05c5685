// Device-link timestamping runs against the simulated boards: the wire-in 0x02 words of each run
// kind, the length-calibration and coarse-alignment series, a continuous run stopped by the
// window, read failures, a DDR3 memory that is not ready, and runs refused for want of a sync
// period.
#include "tdcengine.h"
#include "usbtest.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cmath>
#include <functional>
#include <limits>

using namespace usbtest;

namespace {

// Unthrottled boards; `master` adds keys to the master's section.
std::string fastWorld(const std::string &master = {})
{
    // The extra keys land in the master's section because they are inserted before the
    // [board.slave] header. They must end with a newline, or that header would run on from the
    // last key.
    return "[board.master]\nvdd_allowed_delay_ms = 0\nbandwidth_mib_s = 0\n" + master
           + "[board.slave]\nbandwidth_mib_s = 0\n";
}
const std::string kFastWorld = fastWorld();

constexpr quint32 kStop = 0x90000000;

// The cast drops the fraction: 5 ms gives 5e6 / 10158.08 = 492.2, so the word is 0x20000000 + 492
// = 0x200001EC. A negative ms must not be passed, since converting a negative double to an
// unsigned type is undefined.
quint32 durationWord(double ms)
{
    return 0x20000000 + quint32(1e6 * ms / (1024 * 9.92));
}

// The modes used below are 0 for a measurement, 1 for length calibration, 2 for fine alignment and
// 3 for coarse alignment.
USB::timing_config timedRecord(int mode, double ms = 5)
{
    return records::timing(mode, ms);
}

// What one board's device link reported during a run.
struct Capture
{
    // The slots run inside the emitting call, as sender and context live on the test's thread, so
    // results can be checked as soon as the run returns, with no event loop. The lambdas hold
    // this, so a Capture has to stay in place while the run lasts.
    explicit Capture(USB &usb)
    {
        QObject::connect(&usb,
                         &USB::transferTimestampingData,
                         &context,
                         [this](QByteArray b, int len, int nr, USB::timing_config) {
                             // A failed compare by default marks the test as failed and leaves
                             // only this lambda. The block is then missing from the list while the
                             // run itself goes on.
                             QCOMPARE(len, 1048576);
                             QCOMPARE(b.size(), 1048576);
                             timestampBlocks.append(nr);
                             // Adds 1 when the last four bytes of the block are all 0xFF,
                             // otherwise 0.
                             endMarkers += b.endsWith(QByteArray(4, char(0xFF)));
                             // Called after the block is recorded, still within the device link's
                             // read loop. The check is needed because calling an empty
                             // std::function throws.
                             if (onBlock)
                                 onBlock(nr);
                         });
        QObject::connect(&usb,
                         &USB::transferLengthCalibrationData,
                         &context,
                         [this](QByteArray b, int, int nr, USB::timing_config) {
                             calibrationBlocks.append(nr);
                             endMarkers += b.endsWith(QByteArray(4, char(0xFF)));
                         });
        QObject::connect(&usb, &USB::progressRead, &context, [this](bool, long double bytes) {
            readProgress.append(double(bytes));
        });
        QObject::connect(&usb, &USB::progress, &context, [this](QString text, int prc) {
            progress.append({text, prc});
        });
        QObject::connect(&usb, &USB::resultDebug, &context, [this](QStringList items, bool) {
            debug.append(items);
        });
        QObject::connect(&usb, &USB::connectionLost, &context, [this] { ++lost; });
        QObject::connect(&usb,
                         &USB::finishTimestamping,
                         &context,
                         [this](long double, long double bytes, USB::timing_config c) {
                             finished.append(QStringLiteral("timestamping"));
                             finishBytes = double(bytes);
                             last = c;
                         });
        QObject::connect(
            &usb, &USB::finishLengthCalibration, &context, [this](USB::timing_config c) {
                finished.append(QStringLiteral("length"));
                last = c;
            });
        QObject::connect(&usb, &USB::finishFineAlignment, &context, [this](USB::timing_config c) {
            finished.append(QStringLiteral("fine"));
            last = c;
        });
        QObject::connect(&usb, &USB::finishCoarseAlignment, &context, [this](USB::timing_config c) {
            finished.append(QStringLiteral("coarse"));
            last = c;
        });
    }

    QObject context;
    std::function<void(int)> onBlock;
    QList<int> timestampBlocks;
    QList<int> calibrationBlocks;
    int endMarkers = 0;
    QList<double> readProgress;
    QList<QPair<QString, int>> progress;
    QStringList debug;
    int lost = 0;
    QStringList finished;
    // Stays at -1 unless finishTimestamping arrives, which tells a finish with 0 bytes from a
    // finish of another kind.
    double finishBytes = -1;
    USB::timing_config last;
};

// Wire-in 0x02 values of a write list.
QList<quint32> tdcWords(const Writes &writes)
{
    QList<quint32> out;
    for (const auto &[endpoint, value] : writes)
        if (endpoint == 0x02)
            out.append(value);
    return out;
}

// Wire-in updates of the master that carried the stop word (a repeat is no change, so it shows
// only here).
int stopUpdates(size_t mark)
{
    int n = 0;
    for (const ksim::LogEntry &e : simtest::board("master")->log().entries(mark))
        n += e.op == ksim::Op::WireIns && e.wireIns[2] == kStop;
    return n;
}

// The engine pointer is dereferenced unchecked, so the board must have one. measurementWords asks
// for it even in the world with tdc = 0.
ksim::TdcEngine &tdcEngine(const std::string &name)
{
    return *simtest::board(name)->engine<ksim::TdcEngine>();
}

// Gives 0 to n - 1, so upTo(3) is {0, 1, 2} and upTo(0) is empty. Comparing block numbers with it
// rules out gaps, repeats and a wrong order at once.
QList<int> upTo(int n)
{
    QList<int> out;
    for (int i = 0; i < n; ++i)
        out.append(i);
    return out;
}

} // namespace

// Each test loads its own world before it creates a Board, so none depends on what an earlier one
// left behind. Capture and the log mark come after open(), which keeps the signals and words of
// the bring-up out of the results. The run flag is set before each run is started.
class TestUsbTiming : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }
    void measurementWords_data();
    void measurementWords();
    void calibrationSeries_data();
    void calibrationSeries();
    void continuousRunStop();
    void readFailure_data();
    void readFailure();
    void boardLostDuringRun();
    void memoryNotReady();
    void memoryNeverReady();
    void syncPeriodRefused_data();
    void syncPeriodRefused();
};

// The top hex digit of a word selects its kind: 1 carries the selection, 2 the duration and 3 the
// stream start. The first two rows expect the same words, so a default-built record and one from
// records::timing must agree in all that reaches the board.
void TestUsbTiming::measurementWords_data()
{
    QTest::addColumn<QString>("world");
    QTest::addColumn<USB::timing_config>("conf");
    QTest::addColumn<QList<quint32>>("expected");
    QTest::addColumn<QString>("finish");

    const QString fast = QString::fromStdString(kFastWorld);
    const QString noTdc = QString::fromStdString(fastWorld("tdc = 0\n"));
    USB::timing_config plain;
    plain.integration_time = 5;
    QTest::newRow("default record, board without TDCs")
        << noTdc << plain << QList<quint32>{0, 0xB00007FF, 0x100000FF, durationWord(5), 0x30000025}
        << "timestamping";
    QTest::newRow("default record with a 40 MHz period")
        << fast << timedRecord(0)
        << QList<quint32>{0, 0xB00007FF, 0x100000FF, durationWord(5), 0x30000025} << "timestamping";

    struct Divider
    {
        double divider;
        quint32 code;
    };
    // The code sits from bit 3 upwards in the start word: divider 1 has code 7 and gives
    // 0x30000005 + 56 = 0x3000003D. Dividers above 16 share code 4, which gives 0x30000025, the
    // word the default record also produces. 17 tests the first value past the last code of its
    // own.
    for (const Divider d : {Divider{1, 7}, {2, 0}, {4, 1}, {8, 2}, {16, 3}, {17, 4}, {1000, 4}}) {
        USB::timing_config c = timedRecord(0);
        c.sync_divider = d.divider;
        c.command_bits = 12;
        QTest::addRow("divider %g", d.divider)
            << fast << c
            << QList<quint32>{0, 0xB00007FF, 0x1000000C, durationWord(5), 0x30000005 + 8 * d.code}
            << "timestamping";
    }

    // On the wire this is the same as a plain measurement of 200 ms (duration field 19688). The
    // mode shows only in the finishing signal.
    USB::timing_config fine = timedRecord(2, 200);
    fine.histogram = true;
    fine.hist_step_ps = 100;
    QTest::newRow("fine alignment")
        << fast << fine << QList<quint32>{0, 0xB00007FF, 0x100000FF, durationWord(200), 0x30000025}
        << "fine";

    // Selection and duration are kept to their 28-bit fields.
    USB::timing_config wide = timedRecord(0, -1);
    // -1 has every bit set, so the field becomes 0x0FFFFFFF and the leading 1 of the selection
    // word survives. The duration of -1 ms must give an empty field; it is written as a literal
    // because durationWord cannot take a negative value.
    wide.command_bits = -1;
    QTest::newRow("fields kept to 28 bits")
        << fast << wide << QList<quint32>{0, 0xB00007FF, 0x1FFFFFFF, 0x20000000, 0x30000025}
        << "timestamping";
}

void TestUsbTiming::measurementWords()
{
    QFETCH(QString, world);
    QFETCH(USB::timing_config, conf);
    QFETCH(QList<quint32>, expected);
    QFETCH(QString, finish);
    simtest::loadWorld(world.toStdString());
    Board b(true);
    QVERIFY(b.open());
    Capture cap(*b.usb);
    const size_t mark = logMark("master");
    b.usb->timingRun = true;
    b.usb->getTimestampingMeasurement(conf);

    QCOMPARE(tdcWords(writesSince("master", mark)), expected);
    QCOMPARE(cap.finished, QStringList{finish});
    QVERIFY(cap.last.master && cap.last.from_board);
    // The expectation is read from the world's own text: the record handed back must have
    // tdc_enable off exactly when the master was given "tdc = 0".
    QCOMPARE(cap.last.tdc_enable, !world.contains(QLatin1String("tdc = 0")));
    // Blocks numbered from 0 up to the one with the end marker, each followed by its progress.
    QVERIFY(!cap.timestampBlocks.isEmpty());
    QCOMPARE(cap.timestampBlocks, upTo(int(cap.timestampBlocks.size())));
    QCOMPARE(cap.endMarkers, 1);
    QCOMPARE(cap.readProgress.size(), cap.timestampBlocks.size());
    // Progress is a running total of bytes, not the size of one block: after three blocks it is
    // 3145728.
    QCOMPARE(cap.readProgress.last(), 1048576.0 * double(cap.timestampBlocks.size()));
    // The fine alignment's finishing signal carries no byte count, so there is nothing to compare
    // for that row.
    if (finish == QLatin1String("timestamping"))
        QCOMPARE(cap.finishBytes, cap.readProgress.last());
    QVERIFY(cap.debug.isEmpty());
    QVERIFY(tdcEngine("master").stats().endDelivered);
}

void TestUsbTiming::calibrationSeries_data()
{
    QTest::addColumn<QString>("world");
    QTest::addColumn<bool>("master");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QList<int>>("selections");
    QTest::addColumn<int>("runs");

    const QString fast = QString::fromStdString(kFastWorld);
    // Steps of 4 from 0 up to and including last, then one closing run on n itself. For 150
    // pixels, 0 to 148 makes 38 runs and the closing one makes 39.
    auto groups = [](int last, int n) {
        QList<int> out;
        for (int g = 0; g <= last; g += 4)
            out.append(g);
        out.append(n);
        return out;
    };
    // 160 pixels: groups 0 to 156 and the last run on 160, 41 runs in all.
    QTest::newRow("length, 160 pixels") << QString::fromStdString(fastWorld("hw_version = 0\n"))
                                        << true << 1 << groups(156, 160) << 41;
    QTest::newRow("length, 150 pixels") << fast << true << 1 << groups(148, 150) << 39;
    QTest::newRow("length, 170 pixels") << fast << false << 1 << groups(168, 170) << 44;
    // One run per pixel from 0 to 149, with no closing run on 150 as the length calibration has.
    QTest::newRow("coarse, 150 pixels") << fast << true << 3 << upTo(150) << 150;
}

void TestUsbTiming::calibrationSeries()
{
    QFETCH(QString, world);
    QFETCH(bool, master);
    QFETCH(int, mode);
    QFETCH(QList<int>, selections);
    QFETCH(int, runs);
    // Checks the table row against itself, so a mistake in groups() shows before a board is
    // started.
    QCOMPARE(selections.size(), runs);
    simtest::loadWorld(world.toStdString());
    Board b(master);
    QVERIFY(b.open());
    Capture cap(*b.usb);
    const size_t mark = logMark(b.name);
    b.usb->timingRun = true;
    USB::timing_config conf = timedRecord(mode, 1);
    b.usb->getTimestampingMeasurement(conf);

    // Every run: set-up, selection, duration (50 ms for the length calibration), stream start.
    const quint32 source = mode == 1 ? 0x11000000 : 0x12000000;
    // The record asks for 1 ms in both modes. Coarse alignment uses it (field 98), while length
    // calibration must replace it with 50 ms (field 4922).
    const quint32 duration = durationWord(mode == 1 ? 50 : 1);
    QList<quint32> expected;
    for (int s : selections)
        expected << 0 << 0xB00007FF << source + quint32(s) << duration << 0x30000021;
    QCOMPARE(tdcWords(writesSince(b.name, mark)), expected);
    QCOMPARE(cap.endMarkers, runs);

    // Blocks numbered across the whole series; each mode's own path.
    const QList<int> &blocks = mode == 1 ? cap.calibrationBlocks : cap.timestampBlocks;
    // Numbering must carry on from one run to the next; a restart at 0 for a new selection would
    // fail here.
    QCOMPARE(blocks, upTo(int(blocks.size())));
    QVERIFY(mode == 1 ? cap.timestampBlocks.isEmpty() : cap.calibrationBlocks.isEmpty());
    QCOMPARE(cap.readProgress.isEmpty(), mode == 1);
    QCOMPARE(cap.finished, QStringList{mode == 1 ? "length" : "coarse"});

    // One progress value per run, rising to exactly 1000 and never beyond.
    QCOMPARE(cap.progress.size(), selections.size());
    const QString text = mode == 1 ? QStringLiteral("Calibrating length")
                                   : QStringLiteral("Calibrating coarse offset");
    // Starting at -1 allows a first value of 0. The longest series has 150 runs, about 6.7 units
    // each, so rounding to whole numbers still leaves room for a strict rise.
    int previous = -1;
    for (const auto &[t, prc] : cap.progress) {
        QCOMPARE(t, text);
        QVERIFY(prc > previous && prc <= 1000);
        previous = prc;
    }
    QCOMPARE(previous, 1000);
    QVERIFY(cap.debug.isEmpty());
}

void TestUsbTiming::continuousRunStop()
{
    simtest::loadWorld(kFastWorld);
    Board b(true);
    QVERIFY(b.open());
    Capture cap(*b.usb);
    // The window clears the run flag while blocks arrive.
    cap.onBlock = [&](int nr) {
        if (nr == 2)
            b.usb->timingRun = false;
    };
    const size_t mark = logMark("master");
    b.usb->timingRun = true;
    USB::timing_config conf = timedRecord(0);
    conf.continuous = true;
    b.usb->getTimestampingMeasurement(conf);

    const QList<quint32> words = tdcWords(writesSince("master", mark));
    // Continuous mode sets bit 1 of the start word: 0x30000027 in place of 0x30000025.
    QCOMPARE(words.mid(0, 5),
             (QList<quint32>{0, 0xB00007FF, 0x100000FF, durationWord(5), 0x30000027}));
    QCOMPARE(words.size(), 6);
    QCOMPARE(words.last(), kStop);
    // Sent in one update only, not again with every later block.
    QCOMPARE(stopUpdates(mark), 1);
    QCOMPARE(tdcEngine("master").stats().stopWords, 1);
    // The device link sets the flag again once it has handled the stop, so a cleared flag is a
    // request that is used up.
    QVERIFY(b.usb->timingRun.load());
    // Read on after the stop, up to the end marker.
    QVERIFY(cap.timestampBlocks.size() >= 4); // the stop went out before block 3 was read
    QCOMPARE(cap.timestampBlocks, upTo(int(cap.timestampBlocks.size())));
    QCOMPARE(cap.endMarkers, 1);
    QVERIFY(tdcEngine("master").stats().endDelivered);
    QCOMPARE(cap.finished, QStringList{"timestamping"});

    // The slot of its own sends the stop word and sets the flag.
    b.usb->timingRun = false;
    // Endpoint 0x02 still holds the stop word from the run above, so this second one is no change
    // and can only be found by counting updates.
    const size_t mark2 = logMark("master");
    // Calling by name returns false if there is no such slot, and the direct connection has it
    // finished before the next check.
    QVERIFY(QMetaObject::invokeMethod(
        b.usb.get(), "stopTimestampingMeasurement", Qt::DirectConnection));
    QCOMPARE(stopUpdates(mark2), 1);
    QVERIFY(b.usb->timingRun.load());
}

void TestUsbTiming::readFailure_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<QString>("finish");
    const QString fails = QStringLiteral("fault.tdc_fail_after_blocks = 0\n");
    QTest::newRow("measurement") << fails << 0 << 0 << "timestamping";
    QTest::newRow("length calibration") << fails << 1 << 0 << "length";
    QTest::newRow("fine alignment") << fails << 2 << 0 << "fine";
    QTest::newRow("coarse alignment") << fails << 3 << 0 << "coarse";
    // No end marker: the read after the first block times out.
    QTest::newRow("stream stalls")
        << QStringLiteral("fault.tdc_stall_after_blocks = 1\n") << 0 << 1 << "timestamping";
}

void TestUsbTiming::readFailure()
{
    QFETCH(QString, fault);
    QFETCH(int, mode);
    QFETCH(int, blocks);
    QFETCH(QString, finish);
    simtest::loadWorld(fastWorld(fault.toStdString()));
    Board b(true);
    QVERIFY(b.open());
    // Set after open(), so the bring-up still runs with the default timeout.
    b.usb->setUSBTimeOut(0.5); // reads give up after 750 ms
    Capture cap(*b.usb);
    const size_t mark = logMark("master");
    b.usb->timingRun = true;
    USB::timing_config conf = timedRecord(mode, 1000);
    b.usb->getTimestampingMeasurement(conf);

    // Reported as a failure, not as a calibration; the series stops; the run still ends.
    QCOMPARE(cap.debug,
             (QStringList{QString(40, QLatin1Char('-')),
                          "Timestamping measurement: failed to read from system"}));
    // The sum covers both block paths, so one expected count serves every mode.
    QCOMPARE(cap.timestampBlocks.size() + cap.calibrationBlocks.size(), blocks);
    QCOMPARE(cap.endMarkers, 0);
    // The set-up word is sent once per run, so a count of 1 proves that a series did not go on to
    // its next selection.
    QCOMPARE(tdcWords(writesSince("master", mark)).count(0xB00007FF), 1);
    QCOMPARE(cap.finished, QStringList{finish});
    // A failed read alone must not be taken for a lost board; compare boardLostDuringRun, where
    // both are reported.
    QCOMPARE(cap.lost, 0);
    QVERIFY(cap.progress.isEmpty());
}

void TestUsbTiming::boardLostDuringRun()
{
    // The speed test of the bring-up takes 100 reads; the board goes away after two blocks.
    simtest::loadWorld(fastWorld("fault.unplug_after_pipe_reads = 102\n"));
    Board b(true);
    QVERIFY(b.open());
    Capture cap(*b.usb);
    b.usb->timingRun = true;
    b.usb->getTimestampingMeasurement(timedRecord(0, 1000));
    // The fault counts the bring-up's reads too: 102 - 100 leaves 2 for the run. If the speed test
    // changes its number of reads, the value in the world has to follow.
    QCOMPARE(cap.timestampBlocks.size(), 2);
    QVERIFY(cap.debug.contains("Timestamping measurement: failed to read from system"));
    QCOMPARE(cap.lost, 1);
    QCOMPARE(cap.finished, QStringList{"timestamping"});
}

void TestUsbTiming::memoryNotReady()
{
    simtest::loadWorld(kFastWorld);
    Board b(true);
    QVERIFY(b.open());
    // The memory lost its readiness while the device link still has its clock marked on.
    {
        auto board = simtest::board("master");
        // The lock covers just this change and ends with the block, before the run needs the same
        // board. The change comes after open(), so the bring-up saw a ready memory.
        std::lock_guard lock(board->mutex());
        board->design().ddr3Ready = false;
    }
    Capture cap(*b.usb);
    const size_t mark = logMark("master");
    b.usb->timingRun = true;
    b.usb->getTimestampingMeasurement(timedRecord(0));

    // Two extra words, 0x80000001 and 0x70000000, go out between set-up and selection, after which
    // the run continues as usual.
    QCOMPARE(tdcWords(writesSince("master", mark)),
             (QList<quint32>{
                 0, 0xB00007FF, 0x80000001, 0x70000000, 0x100000FF, durationWord(5), 0x30000025}));
    QCOMPARE(cap.endMarkers, 1);
    QVERIFY(cap.debug.isEmpty());
    QCOMPARE(cap.finished, QStringList{"timestamping"});
}

void TestUsbTiming::memoryNeverReady()
{
    simtest::loadWorld(fastWorld("fault.ddr3_never_ready = 1\n"));
    Board b(true);
    QVERIFY(b.open());
    Capture cap(*b.usb);
    const size_t mark = logMark("master");
    b.usb->timingRun = true;
    QElapsedTimer timer;
    timer.start();
    b.usb->getTimestampingMeasurement(timedRecord(1));

    // A bounded wait, then the series ends without a stream and the run is finished.
    QVERIFY(timer.elapsed() < 5000);
    // The list ends before any selection word, and the set-up appears once, so the remaining
    // selections are not tried against the same memory.
    QCOMPARE(tdcWords(writesSince("master", mark)),
             (QList<quint32>{0, 0xB00007FF, 0x80000001, 0x70000000}));
    QCOMPARE(cap.debug,
             (QStringList{QString(40, QLatin1Char('-')),
                          "Timestamping measurement: DDR3 memory not ready"}));
    QVERIFY(cap.calibrationBlocks.isEmpty());
    QCOMPARE(cap.finished, QStringList{"length"});
    QCOMPARE(cap.lost, 0);
}

// The values need different checks: NaN compares false with everything, so a test for "<= 0" lets
// it through, and infinity passes a test for "> 0".
void TestUsbTiming::syncPeriodRefused_data()
{
    QTest::addColumn<double>("period");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("finish");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("zero, measurement") << 0.0 << 0 << "timestamping";
    QTest::newRow("NaN, measurement") << nan << 0 << "timestamping";
    QTest::newRow("infinite, fine alignment") << inf << 2 << "fine";
    QTest::newRow("negative, coarse alignment") << -25000.0 << 3 << "coarse";
}

void TestUsbTiming::syncPeriodRefused()
{
    QFETCH(double, period);
    QFETCH(int, mode);
    QFETCH(QString, finish);
    simtest::loadWorld(kFastWorld);
    Board b(true);
    QVERIFY(b.open());
    Capture cap(*b.usb);
    const size_t mark = logMark("master");
    b.usb->timingRun = true;
    USB::timing_config conf = timedRecord(mode);
    conf.sync_period_ps = period;
    b.usb->getTimestampingMeasurement(conf);

    // The board is not started; the run ends at once, and the data handler's result at that
    // end is the run's one refusal (the device link adds none to the message log).
    QCOMPARE(tdcWords(writesSince("master", mark)), QList<quint32>{});
    QCOMPARE(cap.debug, QStringList{});
    QCOMPARE(cap.finished, QStringList{finish});
    // A refused measurement still reports its finish with 0 bytes. The alignments report no byte
    // count, so the initial -1 remains.
    QCOMPARE(cap.finishBytes, finish == QLatin1String("timestamping") ? 0.0 : -1.0);
}

// Uses QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUsbTiming)
#include "tst_usbtiming.moc"
