// Photon-counting runs of the device link against the simulated boards: classical, live and
// stepped read-outs, scanning runs and their endings, and the basic measurement.
#include "messagelog.h"
#include "usbtest.h"

#include <QtTest>

#include <memory>

using usbtest::Board;

namespace {

using messagelog::kSeparator;

// A board brought up on its own with the whole sensor powered and biased well above breakdown.
std::unique_ptr<Board> poweredBoard(bool master)
{
    auto b = std::make_unique<Board>(master);
    if (!b->open())
        return nullptr;
    // The supply goes on through the device link, but the sensor itself is set directly on the
    // simulated bench. Only one board is open, so nothing else would power the other half of the
    // sensor. The bench is shared state, so its mutex is held from here until the function
    // returns.
    b->usb->setVDDEnable(true);
    ksim::Bench &bench = simtest::board(b->name)->bench();
    std::lock_guard lock(bench.mutex());
    bench.sensor.vdd = {true, true};
    bench.sensor.vopEnabled = true;
    bench.sensor.vopCode = 74; // 28.5 V
    return b;
}

// Values the board saw change on one wire-in. The device link's reset word (0 on wire-in 0x01)
// is no change after bring-up, which leaves that wire at 0, so a run's words start at the arm.
QList<quint32> writesTo(const usbtest::Writes &writes, int endpoint)
{
    // Keeps the order in which the board received the words, so a test can compare a whole run as
    // one list and also notice a missing, extra or swapped word.
    QList<quint32> out;
    for (const auto &w : writes) {
        if (w.first == endpoint)
            out.append(w.second);
    }
    return out;
}

USB::counting_config classicalConfig(int frames, int steps, double ms)
{
    // The argument order differs from this helper's: frames, time in ms, then gate steps. A mix-up
    // would compile without an error, because int and double convert into each other.
    USB::counting_config c = records::classical(frames, ms, steps);
    c.master = false; // the device link stamps it
    return c;
}

QStringList lastLines(const QSignalSpy &spy)
{
    // With no signal recorded the result is an empty list, so the comparison in the test fails
    // with a readable difference; calling last() on an empty spy would be invalid.
    return spy.isEmpty() ? QStringList{} : spy.last().at(0).toStringList();
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. The measurement calls block until the run is over, so the tests read their signal
// spies right after the call, without waiting in an event loop.
class TestUsbCounting : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test and every data row, so faults and patterns loaded by one row do not
    // reach the next. A test that needs its own world loads it on top of this.
    void init() { simtest::loadDefaultWorld(); }

    void classicalRun_data();
    void classicalRun();
    void liveRunReadsOneBlock();
    void runFlagClearedDuringRun_data();
    void runFlagClearedDuringRun();
    void classicalFailures_data();
    void classicalFailures();
    void scanRun_data();
    void scanRun();
    void scanEndings_data();
    void scanEndings();
    void scanRefusesOversize();
    void basicMeasurement();
};

void TestUsbCounting::classicalRun_data()
{
    QTest::addColumn<bool>("master");
    QTest::addColumn<int>("pixels");
    // The two boards deliver different numbers of channels, and the expected length of each
    // read-out follows from that.
    QTest::newRow("master") << true << 150;
    QTest::newRow("slave") << false << 170;
}

void TestUsbCounting::classicalRun()
{
    QFETCH(bool, master);
    QFETCH(int, pixels);
    // Blocks whose every count byte tells its read-out and channel.
    simtest::loadWorld("[bench]\ncounting_pattern = 1\n");
    auto b = poweredBoard(master);
    QVERIFY(b);
    usbtest::MessageLog messages;
    QSignalSpy data(b->usb.get(), &USB::transferClassicalCountingData);
    // Taken after power-up, so the comparison further down sees the words of this run alone.
    const size_t mark = usbtest::logMark(b->name);

    b->usb->getClassicalIntensityMeasurement(classicalConfig(3, 1, 10));

    QCOMPARE(data.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const auto counts = data.at(i).at(0).value<QList<int>>();
        QCOMPARE(counts.size(), pixels);
        QCOMPARE(data.at(i).at(1).toInt(), i);
        const auto conf = data.at(i).at(2).value<USB::counting_config>();
        // The configuration went in with master false, so for the master row this shows that the
        // link filled in its own role.
        QCOMPARE(conf.master, master);
        QVERIFY(conf.from_board);
        QCOMPARE(conf.frames, 3);
        // Bits 31-24 hold the read-out, bits 23-16 the channel, and the low half 4660 plus the
        // channel. Read-out 2, channel 5 gives 33554432 + 327680 + 4665 = 33886777. Channels stay
        // below 256 and read-outs below 3, so no field runs into its neighbour, and swapped bytes
        // or shifted channels change the number.
        for (int c = 0; c < pixels; ++c)
            QCOMPARE(counts.at(c), (i << 24) + (c << 16) + 4660 + c);
    }
    const QList<quint32> words = writesTo(usbtest::writesSince(b->name, mark), 0x01);
    // The top hex digit tells the words apart. 0x6 carries frames minus one, here 2. 0x2 carries
    // the integration time in units of 9.92 ns: 10 ms / 9.92 ns = 1008064.5, cut to 0xF61C0.
    // 0xA0000000 ends the run.
    QCOMPARE(words, (QList<quint32>{0x10000000, 0x30000000, 0x60000002, 0x200F61C0, 0xA0000000}));
    // The master logs the gate status once per run, not once per read-out; the slave logs none.
    QCOMPARE(messages.count(QStringLiteral("Gate status: false false false")), master ? 1 : 0);
    QVERIFY(!b->usb->busy);
    QVERIFY(!b->usb->countingRun);
}

void TestUsbCounting::liveRunReadsOneBlock()
{
    auto b = poweredBoard(true);
    QVERIFY(b);
    QSignalSpy live(b->usb.get(), &USB::transferLiveCountingData);
    QSignalSpy classical(b->usb.get(), &USB::transferClassicalCountingData);
    // A scan the window is starting has already raised the run flag: a live read-out must
    // leave it alone.
    b->usb->countingRun = true;
    const size_t mark = usbtest::logMark(b->name);
    auto conf = classicalConfig(1, 1, 50);
    conf.live = true;
    b->usb->getClassicalIntensityMeasurement(conf);

    QCOMPARE(live.size(), 1);
    QCOMPARE(classical.size(), 0);
    QCOMPARE(live.at(0).at(0).value<QList<int>>().size(), 150);
    // One frame gives 0 in the 0x6 word, and 50 ms / 9.92 ns = 5040322.6 is cut to 0x4CE8C2.
    QCOMPARE(writesTo(usbtest::writesSince(b->name, mark), 0x01),
             (QList<quint32>{0x10000000, 0x30000000, 0x60000000, 0x204CE8C2, 0xA0000000}));
    // A classical run leaves this flag false at its end; clearing it here would abort the scan
    // that is about to start.
    QVERIFY(b->usb->countingRun);
    QVERIFY(!b->usb->busy);
}

void TestUsbCounting::runFlagClearedDuringRun_data()
{
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("reportedFrames");
    QTest::addColumn<int>("reportedSteps");
    // The rows plan 2 x 4 = 8 and 5 x 2 = 10 read-outs, and both are cut off after four. In the
    // second row four read-outs are fewer than the five gate steps, and the reported step count
    // drops to 4; in the first it stays at 2.
    QTest::newRow("2 gate steps") << 2 << 4 << 1 << 2;
    QTest::newRow("5 gate steps") << 5 << 2 << 1 << 4;
}

void TestUsbCounting::runFlagClearedDuringRun()
{
    QFETCH(int, steps);
    QFETCH(int, frames);
    QFETCH(int, reportedFrames);
    QFETCH(int, reportedSteps);
    auto b = poweredBoard(true);
    QVERIFY(b);
    USB *usb = b->usb.get();
    QSignalSpy data(usb, &USB::transferClassicalCountingData);
    // The window's stop arrives after read-out 2 was delivered.
    connect(
        usb,
        &USB::transferClassicalCountingData,
        usb,
        [usb](QList<int>, int packnr, USB::counting_config) {
            // The direct connection runs this inside the emit, while the measurement call is still
            // on the stack. A queued call would wait for an event loop that this test does not
            // enter before the run is over, and the stop would come too late.
            if (packnr == 2)
                usb->countingRun = false;
        },
        Qt::DirectConnection);
    const size_t mark = usbtest::logMark(b->name);
    auto conf = classicalConfig(frames, steps, 2);
    conf.gate_step_size = 3;
    usb->getClassicalIntensityMeasurement(conf);

    // Read-outs 0 to 2, then one more after the flag went down. That last one carries the reduced
    // frame and step counts.
    QCOMPARE(data.size(), 4);
    const auto last = data.at(3).at(2).value<USB::counting_config>();
    QCOMPARE(last.frames, reportedFrames);
    QCOMPARE(last.gate_steps, reportedSteps);
    const auto writes = usbtest::writesSince(b->name, mark);
    // The gate step size 3 sits one bit up with bit 0 set: 2 x 3 + 1 = 7.
    QCOMPARE(writesTo(writes, 0x06), QList<quint32>{0x20000007});
    const QList<quint32> words = writesTo(writes, 0x01);
    // Bit 16 is set in a run with several gate steps and clear in a single-step run, which sends
    // 0x30000000. The low part is steps minus one, so 5 steps give 0x30010004. This word and the
    // next still hold the planned size, since the board was armed before the stop.
    QCOMPARE(words.at(1), 0x30010000u + quint32(steps - 1));
    QCOMPARE(words.at(2), 0x60000000u + quint32(frames - 1));
    QCOMPARE(words.last(), 0xA0000000u);
}

void TestUsbCounting::classicalFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("line");
    QTest::newRow("read failure") << "fault.counting_read_fail_count = 1"
                                  << "Classical intensity measurement: failed to read from system";
    QTest::newRow("bad header") << "fault.counting_bad_header_count = 1"
                                << "Classical intensity measurement: incorrect header";
}

void TestUsbCounting::classicalFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, line);
    // Each fault is set to strike once. Two frames are requested below, so receiving no data at
    // all shows that the first failure ends the run rather than skipping one read-out.
    simtest::loadWorld("[board.master]\n" + fault.toStdString() + "\n");
    auto b = poweredBoard(true);
    QVERIFY(b);
    QSignalSpy data(b->usb.get(), &USB::transferClassicalCountingData);
    // Drops what the bring-up reported, so the size check counts messages of this run only.
    b->resultDebug.clear();
    b->usb->getClassicalIntensityMeasurement(classicalConfig(2, 1, 5));
    QCOMPARE(data.size(), 0);
    QCOMPARE(b->resultDebug.size(), 1);
    QCOMPARE(lastLines(b->resultDebug), (QStringList{kSeparator, line}));
    QCOMPARE(b->resultDebug.last().at(1).toBool(), true);
    QVERIFY(!b->usb->busy);
    QVERIFY(!b->usb->countingRun);
}

void TestUsbCounting::scanRun_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("dwellUs");
    QTest::addColumn<QList<int>>("lengths");
    // Records of 152 bytes: 862 fill 131024 bytes (one block), 863 need a second block. The small
    // scan dwells long enough that the board has not finished (and padded its block) by the
    // first look at its buffer.
    QTest::newRow("small") << 4 << 2 << 500 << QList<int>{4 * 2 * 152};
    // 862 x 152 = 131024 leaves 48 bytes of the 131072-byte block unused, too few for another
    // record.
    QTest::newRow("one block") << 431 << 2 << 2 << QList<int>{131024};
    // 863 x 152 = 131176, so 104 valid bytes are left for the second block.
    QTest::newRow("one record more") << 863 << 1 << 2 << QList<int>{131072, 863 * 152 - 131072};
}

void TestUsbCounting::scanRun()
{
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, dwellUs);
    QFETCH(QList<int>, lengths);
    auto b = poweredBoard(true);
    QVERIFY(b);
    USB *usb = b->usb.get();
    QSignalSpy data(usb, &USB::transferScanningData);
    QSignalSpy finished(usb, &USB::finishScanning);
    QSignalSpy counters(usb, &USB::resultCounters);
    const size_t mark = usbtest::logMark(b->name);
    // The caller has to raise the flag before the scan call; with the flag down the scan ends as
    // aborted, as scanEndings shows.
    usb->countingRun = true;
    usb->getScanningIntensityMeasurement(records::scan(x, y, 1, dwellUs));

    QCOMPARE(data.size(), lengths.size());
    for (int i = 0; i < lengths.size(); ++i) {
        // Each block arrives at its full size and the second argument tells how many bytes are
        // valid. For the small scan that is 1216 of 131072, and a receiver must ignore the rest.
        QCOMPARE(data.at(i).at(0).toByteArray().size(), 131072);
        QCOMPARE(data.at(i).at(1).toInt(), lengths.at(i));
        QCOMPARE(data.at(i).at(2).toInt(), i);
    }
    // The first record's countdown: bits 31-16 of the first little-endian word.
    const QByteArray first = data.at(0).at(0).toByteArray();
    // The casts matter because char may be signed. With x = 431 the countdown is 430 = 0x01AE, and
    // the byte 0xAE would otherwise become negative and spoil the OR.
    QCOMPARE((uchar(first[3]) << 8) | uchar(first[2]), x - 1);
    // A completed scan emits finishScanning and no resultCounters; a failed or refused one does
    // the opposite.
    QCOMPARE(finished.size(), 1);
    QVERIFY(finished.at(0).at(0).value<USB::counting_config>().from_board);
    QCOMPARE(counters.size(), 0);
    // Unlike a classical run, the sizes are sent as they are, not minus one: one frame gives
    // 0x60000001. The dwell time is counted in 9.92 ns units, so 500 us become 50403 and 2 us
    // become 201. A scan that completes sends no 0xA0000000.
    QCOMPARE(writesTo(usbtest::writesSince(b->name, mark), 0x01),
             (QList<quint32>{0x10000000,
                             0x30000000,
                             0x40000000u + quint32(x),
                             0x50000000u + quint32(y),
                             0x60000001,
                             0x78000000u + quint32(1e3 * dwellUs / 9.92),
                             0x80000000,
                             0x90000000}));
    QCOMPARE(b->progress.first().at(0).toString(), QStringLiteral("Measuring"));
    QCOMPARE(b->progress.first().at(1).toInt(), 0);
    QVERIFY(!usb->busy);
    QVERIFY(!usb->countingRun);
}

// Each row names the lines shown to the user and, separately, the debug messages. In the overflow
// row 863 records make 131176 bytes; with 2000 lost, 129176 remain. That fits in one block, so the
// second block the link waits for never comes.
void TestUsbCounting::scanEndings_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("runFlag");
    QTest::addColumn<bool>("extDwell");
    QTest::addColumn<int>("x");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("debug");
    // Shared by both rows in which the scan started but its data was unusable or incomplete.
    const QStringList failed{"Scan failed",
                             "Insufficient data received",
                             "This usually indicates a USB buffer limitation",
                             "ERROR"};
    const QString unfinished
        = "Scanning/imaging intensity measurement: could not finish data transfer";
    QTest::newRow("no clocks") << "" << true << true << 4
                               << QStringList{"Scan not started",
                                              "No clocks detected",
                                              "Check the dwell/line/frame clock configuration",
                                              "ERROR"}
                               << QStringList{};
    QTest::newRow("stopped before start")
        << "" << false << true << 4 << QStringList{"Scan aborted", "ERROR"} << QStringList{};
    QTest::newRow("stale buffer") << "[board.master]\nfault.scan_stale_bytes = 60000\n"
                                  << true << false << 4 << failed << QStringList{unfinished};
    // Bytes lost in the board's buffer: the stream ends one block early.
    QTest::newRow("overflow")
        << "[board.master]\nfault.scan_drop_bytes = 2000\nfault.scan_drop_at_byte = 1520\n"
        << true << false << 863 << failed
        << QStringList{"Scanning/imaging intensity measurement: failed to read from system",
                       unfinished};
}

void TestUsbCounting::scanEndings()
{
    QFETCH(QString, ini);
    QFETCH(bool, runFlag);
    QFETCH(bool, extDwell);
    QFETCH(int, x);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, debug);
    // Rows without a text of their own keep the default world from init().
    if (!ini.isEmpty())
        simtest::loadWorld(ini.toStdString());
    auto b = poweredBoard(true);
    QVERIFY(b);
    USB *usb = b->usb.get();
    // No scan-start wait beyond the first look, and 1.5 s pipe time-outs.
    usb->setUSBTimeOut(extDwell ? 0 : 1);
    QSignalSpy finished(usb, &USB::finishScanning);
    QSignalSpy counters(usb, &USB::resultCounters);
    b->resultDebug.clear();
    const size_t mark = usbtest::logMark(b->name);
    usb->countingRun = runFlag;
    auto conf = records::scan(x, 1, 1, 1);
    conf.ext_dwell = extDwell;
    usb->getScanningIntensityMeasurement(conf);

    QCOMPARE(finished.size(), 0);
    QCOMPARE(counters.size(), 1);
    QCOMPARE(lastLines(counters),
             QStringList({kSeparator, "Start scanning/imaging photon counting measurement.", ""})
                 + lines);
    // All debug messages are joined into one list without their separators, so a single comparison
    // covers their number, order and text.
    QStringList seen;
    for (const auto &call : std::as_const(b->resultDebug)) {
        const QStringList l = call.at(0).toStringList();
        QCOMPARE(l.first(), kSeparator);
        seen << l.mid(1);
    }
    QCOMPARE(seen, debug);
    // Separates the rows with x = 4 from the overflow row with x = 863, which did read a block.
    if (x < 100) // nothing was read: the board was told to stop
        QCOMPARE(writesTo(usbtest::writesSince(b->name, mark), 0x01).last(), 0xA0000000u);
    QVERIFY(!usb->busy);
    QVERIFY(!usb->countingRun);
}

void TestUsbCounting::scanRefusesOversize()
{
    auto b = poweredBoard(true);
    QVERIFY(b);
    USB *usb = b->usb.get();
    QSignalSpy counters(usb, &USB::resultCounters);
    const size_t mark = usbtest::logMark(b->name);
    // Raised so that the refusal comes from the size check and not from the abort path.
    usb->countingRun = true;
    // 2^28 frames x gate steps do not fit the board's count field.
    auto conf = records::scan(8, 8, 1 << 14, 10);
    conf.gate_steps = 1 << 14;
    usb->getScanningIntensityMeasurement(conf);
    QCOMPARE(counters.size(), 1);
    // Skips the separator and the start line, which scanEndings already compares.
    QCOMPARE(lastLines(counters).mid(2),
             (QStringList{"", "Scan not started", "Invalid scan size", "ERROR"}));
    // The size is checked before the board is armed, so not a single word reaches wire-in 0x01.
    QVERIFY(writesTo(usbtest::writesSince(b->name, mark), 0x01).isEmpty());
    QVERIFY(!usb->busy);
    QVERIFY(!usb->countingRun);
}

void TestUsbCounting::basicMeasurement()
{
    auto b = poweredBoard(true);
    QVERIFY(b);
    USB::counting_res r;
    // The method is looked up by name, and invokeMethod returns false if no signature matches,
    // hence the check. The direct connection is needed for the return value: a queued call could
    // not fill r.
    QVERIFY(QMetaObject::invokeMethod(b->usb.get(),
                                      "getBasicIntensityMeasurement",
                                      Qt::DirectConnection,
                                      Q_RETURN_ARG(USB::counting_res, r),
                                      Q_ARG(double, 20)));
    QCOMPARE(r.counts.size(), 150);
    double total = 0;
    int zeros = 0;
    for (int c : std::as_const(r.counts)) {
        total += c;
        zeros += c == 0;
    }
    // Without this, a dead sensor with 150 zeros would satisfy the comparisons below as well.
    QVERIFY(total > 0);
    QCOMPARE(r.total_counts, total);
    QCOMPARE(r.zero_pixels, zeros);

    // VOP off: every pixel counts zero.
    {
        // The inner scope releases the mutex before the next measurement runs against the same
        // bench.
        ksim::Bench &bench = simtest::board("master")->bench();
        std::lock_guard lock(bench.mutex());
        bench.sensor.vopEnabled = false;
    }
    QVERIFY(QMetaObject::invokeMethod(b->usb.get(),
                                      "getBasicIntensityMeasurement",
                                      Qt::DirectConnection,
                                      Q_RETURN_ARG(USB::counting_res, r),
                                      Q_ARG(double, 20)));
    QCOMPARE(r.zero_pixels, 150);
    QCOMPARE(r.total_counts, 0.0);

    // A board that never completes its read-out: the wait ends after the transfer time-out.
    simtest::loadWorld("[board.master]\nfault.counting_stall = 1\n");
    auto stalled = poweredBoard(true);
    QVERIFY(stalled);
    stalled->usb->setUSBTimeOut(0);
    stalled->resultDebug.clear();
    QVERIFY(QMetaObject::invokeMethod(stalled->usb.get(),
                                      "getBasicIntensityMeasurement",
                                      Qt::DirectConnection,
                                      Q_RETURN_ARG(USB::counting_res, r),
                                      Q_ARG(double, 20)));
    // -1 marks a failed measurement and keeps it apart from a dark one, which reports 150 zero
    // pixels and a total of 0.
    QCOMPARE(r.zero_pixels, -1);
    QCOMPARE(r.total_counts, -1.0);
    QCOMPARE(lastLines(stalled->resultDebug),
             (QStringList{kSeparator, "Intensity measurement: failed to read from system"}));
}

// Builds a main() around a core application without a GUI. The moc file has to be included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUsbCounting)
#include "tst_usbcounting.moc"
