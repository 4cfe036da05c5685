// The simulated counting block through the FrontPanel interface: counting blocks and their
// pacing, the words-waiting register, the stop word, buffer back-pressure, gate stepping, the
// scanning record stream (layout, pacing, clocks, padding) and its fault switches.
#include "okfrontpanel.h"
#include "simtest.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <vector>

using namespace ksim;

namespace {

// Length of one clock of the simulated block in nanoseconds; the two helpers below turn durations
// into whole clocks with it.
constexpr double kPeriodNs = 9.92;
// The fraction of a clock is cut off, so programmed times come out slightly short: 30 ms gives
// 3024193 clocks, or 29.99999 ms. The mask keeps 28 bits and leaves the top four for the command
// code, so durations above about 2.66 s would wrap.
uint32_t clkMs(double ms)
{
    return uint32_t(1e6 * ms / kPeriodNs) & 0x0FFFFFFF;
}
// One bit narrower than clkMs, because bit 27 of the dwell word selects the internal clock. 1000
// us gives 100806 clocks; the limit is about 1.33 s.
uint32_t clkUs(double us)
{
    return uint32_t(1e3 * us / kPeriodNs) & 0x07FFFFFF;
}

// Actual VOP code for a voltage well above the default breakdown.
constexpr int kVopCode = 74; // 28.5 V

// One opened, configured board with the sensor powered.
class Rig
{
public:
    // The board is looked up in the world loaded at this moment, so a test loads its world first
    // and builds the rig afterwards. A failed open or configuration is only recorded in ok, which
    // the test has to check before going on.
    explicit Rig(const char *name)
    {
        board = simtest::board(name);
        const bool master = board->isMaster();
        QTemporaryDir dir;
        // The inner block closes the stream, so the image is completely on disk before
        // ConfigureFPGA opens it. The directory is removed with the image when the constructor
        // returns.
        const QString path = dir.filePath(QStringLiteral("image.bit"));
        {
            std::ofstream out(path.toStdString());
            out << "KESTRIX-SIM-BITSTREAM 1\nrole=" << (master ? "master" : "slave") << "\n";
        }
        // Configuration is attempted only if the open succeeded.
        ok = okFrontPanel_OpenBySerial(h, board->serial().c_str()) == ok_NoError
             && okFrontPanel_ConfigureFPGA(h, path.toLocal8Bit().constData()) == ok_NoError;
        // Long enough for the data the tests expect; tests that wait for a time-out lower it to
        // keep the run short.
        okFrontPanel_SetTimeout(h, 2000);
        Bench &bench = board->bench();
        // The sensor state is shared with the simulation, so it is set under the bench mutex.
        // These tests set it directly and send no sensor commands.
        std::lock_guard lock(bench.mutex());
        bench.sensor.vdd = {true, true};
        bench.sensor.vopEnabled = true;
        bench.sensor.vopCode = kVopCode;
    }
    ~Rig()
    {
        okFrontPanel_Close(h);
        okFrontPanel_Destruct(h);
    }

    // Sets all 32 bits of one endpoint and sends them at once. The board reacts only to a changed
    // value, so writing the same word twice in a row gives one command.
    void write(uint32_t v, int ep = 0x01)
    {
        okFrontPanel_SetWireInValue(h, ep, v, 0xFFFFFFFF);
        okFrontPanel_UpdateWireIns(h);
    }
    // The words share one endpoint, so each needs its own update; a single update after the loop
    // would deliver only the last word.
    void writeAll(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words)
            write(w);
    }
    // The value comes from a snapshot, so the update has to come first or the call would return
    // the old state.
    uint32_t wireOut(int ep)
    {
        okFrontPanel_UpdateWireOuts(h);
        return okFrontPanel_GetWireOutValue(h, ep);
    }
    // The buffer size is the request length. The result is the number of bytes read or a negative
    // error code.
    long read(std::vector<unsigned char> &buf)
    {
        return okFrontPanel_ReadFromPipeOut(h, 0xA0, long(buf.size()), buf.data());
    }
    // The buffer must hold whole blocks of 4096 bytes; the 131072 bytes used by the scan tests are
    // 32 of them.
    long readBlock(std::vector<unsigned char> &buf)
    {
        return okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 4096, long(buf.size()), buf.data());
    }
    // Classical set-up: frames x steps read-outs of `ms`.
    void classical(int frames, int steps, double ms, bool stepping = false)
    {
        // Steps and frames are sent as their number minus one, and the integration time goes last.
        // classical(2, 5, 20, true) sends 0x30010004, 0x60000001 and 0x201EC381. Neighbouring
        // words always differ in the top digit, so each of them counts as a change.
        writeAll({0,
                  0x10000000,
                  0x30000000u + uint32_t(steps - 1) + (stepping ? 0x10000u : 0u),
                  0x60000000u + uint32_t(frames - 1),
                  0x20000000u + clkMs(ms)});
    }
    void scan(uint32_t x,
              uint32_t y,
              uint32_t frames,
              double dwellUs,
              bool extDwell = false,
              bool extFrame = false)
    {
        // Unlike in classical, the sizes are sent as they are, not minus one. Bit 27 works in
        // opposite senses: set in the dwell word it means the internal clock, set in the frame
        // word the external one. An internal dwell of 1000 us is sent as 0x780189C6.
        writeAll({0,
                  0x10000000,
                  0x30000000,
                  0x40000000 + x,
                  0x50000000 + y,
                  0x60000000 + frames,
                  extDwell ? 0x70000000u : 0x78000000u + clkUs(dwellUs),
                  extFrame ? 0x88000000u : 0x80000000u,
                  0x90000000u});
    }
    int n() const { return board->pixelCount(); }
    // Four header bytes, four bytes per channel and a trailer that fills up to a multiple of 16,
    // the unit of a pipe read: 4 + 600 + 4 = 608, 4 + 680 + 4 = 688 and 4 + 640 + 12 = 656.
    int blockBytes() const { return 4 * n() + (n() == 160 ? 16 : 8); }
    // Two countdown bytes and one byte per channel. With 160 channels two zero bytes follow, so
    // that records stay whole 32-bit words: 152, 172 or 164 bytes.
    int recordBytes() const { return n() == 160 ? 164 : n() + 2; }

    // Constructed before the constructor body runs, which already opens it; the destructor closes
    // and releases it.
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    // Shared ownership keeps this board object alive when a test loads another world while the rig
    // still exists, as countingFaults does.
    std::shared_ptr<Board> board;
    bool ok = false;
};

// Byte 0 is the lowest. Each byte is widened to unsigned before the shift, so a top byte of 0x80
// or more does not run into a sign bit.
uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Skips the four header bytes; channel i starts at byte 4 + 4 * i. The block must hold at least 4
// + 4 * n bytes.
std::vector<uint32_t> counts(const std::vector<unsigned char> &block, int n)
{
    std::vector<uint32_t> c(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        c[size_t(i)] = le32(block.data() + 4 + 4 * i);
    return c;
}

// Logical stream byte j sits at 4 * (j / 4) + 3 - j % 4.
unsigned char logical(const std::vector<unsigned char> &s, size_t j)
{
    // Reverses the bytes within each 32-bit word: logical bytes 0, 1, 2, 3 are at 3, 2, 1, 0, and
    // logical byte 5 is at 6.
    return s[4 * (j / 4) + 3 - j % 4];
}

} // namespace

class TestCountingEngine : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and every data row, so worlds with faults set
    // by one test do not carry over to the next.
    void init() { simtest::loadDefaultWorld(); }

    void blockLayout_data();
    void blockLayout();
    void countsFollowTheSensor();
    void readoutsArePacedAndCounted();
    void stopDiscardsTheRun();
    void bufferBackPressure();
    void gateStepping();
    void countingFaults();
    void scanStream_data();
    void scanStream();
    void scanPacing();
    void scanClocks_data();
    void scanClocks();
    void scanFaults();
};

void TestCountingEngine::blockLayout_data()
{
    // An empty ini text keeps the default world. The halves have 150 and 170 channels there and
    // 160 each with hardware version 0, which is where the four block sizes come from.
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("bytes");
    QTest::newRow("hw1 master") << QString() << "master" << 608;
    QTest::newRow("hw1 slave") << QString() << "slave" << 688;
    const QString hw0
        = QStringLiteral("[board.master]\nhw_version = 0\n[board.slave]\nhw_version = 0\n");
    QTest::newRow("hw0 master") << hw0 << "master" << 656;
    QTest::newRow("hw0 slave") << hw0 << "slave" << 656;
}

void TestCountingEngine::blockLayout()
{
    QFETCH(QString, ini);
    QFETCH(QString, board);
    QFETCH(int, bytes);
    if (!ini.isEmpty())
        simtest::loadWorld(ini.toStdString());
    Rig rig(board.toLatin1().constData());
    QVERIFY(rig.ok);
    QCOMPARE(rig.blockBytes(), bytes);

    rig.classical(1, 1, 20);
    // The fill value makes unwritten bytes show up: the trailer would not read as zero, and an
    // untouched header would sum to 952 and not to 736.
    std::vector<unsigned char> block(size_t(bytes), 0xEE);
    QCOMPARE(rig.read(block), long(bytes));
    QCOMPARE(block[0] + block[1] + block[2] + block[3], 736);
    // The trailer starts behind the last count, for example at byte 604 of 608 or byte 644 of 656.
    for (size_t i = size_t(4 + 4 * rig.n()); i < block.size(); ++i)
        QCOMPARE(int(block[i]), 0); // trailer
    const auto c = counts(block, rig.n());
    QVERIFY(std::accumulate(c.begin(), c.end(), uint64_t(0)) > 0);
}

// Compares the counts with the rates of the photon model for the same sensor state, then switches
// off one condition at a time and expects the affected channels to be dark.
void TestCountingEngine::countsFollowTheSensor()
{
    Rig rig("slave");
    QVERIFY(rig.ok);
    const int hw = rig.board->status().hwVersion;
    const double ms = 100;
    SensorState sensor;
    {
        std::lock_guard lock(rig.board->bench().mutex());
        // This copy serves twice: as input for the expected rates and as the state every variant
        // below starts from.
        sensor = rig.board->bench().sensor;
    }
    rig.classical(1, 1, ms);
    std::vector<unsigned char> block(size_t(rig.blockBytes()));
    QCOMPARE(rig.read(block), long(block.size()));
    rig.write(0xA0000000);
    const auto c = counts(block, rig.n());

    // Each channel counts its own pixel's rate (Poisson, so within a generous band).
    const PhotonModel &photons = rig.board->bench().photons();
    double expectedTotal = 0, total = 0;
    for (int ch = 0; ch < rig.n(); ++ch) {
        // The slave reads half 1, hence the second argument. The rate is per second, so 10000
        // counts per second over 100 ms give a mean of 1000.
        const double mean = photons.countRate(channelToPixel(hw, 1, ch), sensor, 25.0) * ms / 1e3;
        expectedTotal += mean;
        total += c[size_t(ch)];
        // Six standard deviations of a Poisson count, plus 3 so that the band stays usable when
        // the mean is close to zero. A mean of 1000 allows a deviation of about 193.
        QVERIFY2(std::abs(c[size_t(ch)] - mean) <= 6 * std::sqrt(mean) + 3,
                 qPrintable(
                     QStringLiteral("channel %1: %2 for %3").arg(ch).arg(c[size_t(ch)]).arg(mean)));
    }
    // The sum over all channels scatters relatively less than one channel, so it can be held to a
    // tighter bound and shows a small common error that the wide bands would hide.
    QVERIFY(std::abs(total - expectedTotal) < 0.02 * expectedTotal);

    // VOP off, VOP below breakdown, the other half's supply off, a masked pixel: nothing.
    const int masked = channelToPixel(hw, 1, 5);
    // Channel 5 is masked through the same wiring function that gives the expected rates, so its
    // pixel is the one whose count is checked below.
    for (int variant = 0; variant < 4; ++variant) {
        {
            std::lock_guard lock(rig.board->bench().mutex());
            SensorState &s = rig.board->bench().sensor;
            // Starting again from the saved state leaves exactly one condition switched off per
            // variant.
            s = sensor;
            if (variant == 0)
                s.vopEnabled = false;
            if (variant == 1)
                s.vopCode = 30; // about 24.2 V
            // The slave's own half is index 1, so this takes away the supply of the other half;
            // the slave must go dark as well.
            if (variant == 2)
                s.vdd[0] = false;
            if (variant == 3)
                s.chipMask.set(size_t(masked));
        }
        rig.classical(1, 1, 20);
        // A dark sensor still delivers a complete block, with zeros as counts; it is not a
        // time-out.
        QCOMPARE(rig.read(block), long(block.size()));
        rig.write(0xA0000000);
        const auto z = counts(block, rig.n());
        // Masking one pixel silences its channel only, while the other three variants darken the
        // whole half.
        if (variant == 3) {
            QCOMPARE(z[5], 0u);
            QVERIFY(std::accumulate(z.begin(), z.end(), uint64_t(0)) > 0);
        } else {
            QCOMPARE(std::accumulate(z.begin(), z.end(), uint64_t(0)), uint64_t(0));
        }
    }
}

void TestCountingEngine::readoutsArePacedAndCounted()
{
    Rig rig("master");
    QVERIFY(rig.ok);
    // Register 0x21 counts 32-bit words in this mode, so a master block of 608 bytes adds 152.
    const uint32_t words = uint32_t(rig.blockBytes() / 4);
    // Three read-outs of 30 ms end 30, 60 and 90 ms after the start word. The board started
    // between the timer's start and `started`; a wire-out update between `from` and `to` must
    // see every read-out that had certainly ended and none that could not have, however long
    // the host took (a loaded machine only widens the interval).
    QElapsedTimer t;
    t.start();
    rig.classical(3, 1, 30);
    // Latest moment at which the run can have begun; the earliest is zero, when the timer started.
    const double started = double(t.nsecsElapsed()) * 1e-6;
    auto expectWaiting = [&](const char *when) {
        const double from = double(t.nsecsElapsed()) * 1e-6;
        const uint32_t waiting = rig.wireOut(0x21);
        const double to = double(t.nsecsElapsed()) * 1e-6;
        // Number of 30 ms periods that fit into a time. The clamp takes care of slightly negative
        // times and of the end of the run after three read-outs.
        const auto ended = [](double ms) { return std::clamp(int(std::floor(ms / 30.0)), 0, 3); };
        // The lower bound assumes the latest start and the earliest sampling, the upper bound the
        // opposite. With started = 2, from = 50 and to = 61, one read-out has certainly ended and
        // two may have, so one or two blocks pass.
        const int least = ended(from - started - 0.001); // 30 ms are 29.99999 ms of clocks
        const int most = ended(to + 0.001);
        // A block becomes visible as a whole; a partly filled one must not show up in the
        // register.
        QVERIFY2(waiting % words == 0, when);
        const int blocks = int(waiting / words);
        QVERIFY2(blocks >= least && blocks <= most,
                 qPrintable(QStringLiteral("%1: %2 blocks waiting, expected %3 to %4")
                                .arg(when)
                                .arg(blocks)
                                .arg(least)
                                .arg(most)));
    };
    expectWaiting("right after the start"); // none, unless the host was slow
    QTest::qWait(45);
    expectWaiting("after 45 ms"); // one, unless the host was slow

    std::vector<unsigned char> block(size_t(rig.blockBytes()));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rig.read(block), long(block.size()));
    // Three read-outs last 89.99998 ms because of the cut-off clocks, and elapsed() returns whole
    // milliseconds, so 90 would be too strict.
    QVERIFY2(t.elapsed() >= 89, "read-outs must wait for their integration time");
    QCOMPARE(rig.wireOut(0x21), 0u);

    // A fourth read-out was never programmed: the read times out.
    okFrontPanel_SetTimeout(rig.h, 100);
    QCOMPARE(rig.read(block), long(ok_Timeout));
}

void TestCountingEngine::stopDiscardsTheRun()
{
    Rig rig("master");
    QVERIFY(rig.ok);
    rig.classical(10, 1, 5);
    std::vector<unsigned char> block(size_t(rig.blockBytes()));
    // One good read shows that the run is alive before it is stopped.
    QCOMPARE(rig.read(block), long(block.size()));
    QTest::qWait(20);
    QVERIFY(rig.wireOut(0x21) > 0);
    // The stop has to drop both the blocks already waiting and the read-outs not yet taken; the
    // read below would otherwise return one of them.
    rig.write(0xA0000000);
    QCOMPARE(rig.wireOut(0x21), 0u);
    okFrontPanel_SetTimeout(rig.h, 100);
    QCOMPARE(rig.read(block), long(ok_Timeout));

    // A system reset ends a run the same way.
    rig.classical(10, 1, 1);
    QTest::qWait(10);
    QVERIFY(rig.wireOut(0x21) > 0);
    // The reset is bit 0 of endpoint 0x00, not a command word on endpoint 0x01.
    rig.write(1, 0x00);
    QCOMPARE(rig.wireOut(0x21), 0u);
}

void TestCountingEngine::bufferBackPressure()
{
    Rig rig("master");
    QVERIFY(rig.ok);
    const uint32_t words = uint32_t(rig.blockBytes() / 4);
    // All 40 read-outs need only 20 ms, so after 60 ms it is the full buffer and not the time that
    // limits what is waiting.
    rig.classical(40, 1, 0.5);
    QTest::qWait(60);
    // The buffer holds 16 blocks, 2432 words on the master.
    QCOMPARE(rig.wireOut(0x21), 16 * words); // acquisition waits for the host
    std::vector<unsigned char> block(size_t(rig.blockBytes()));
    // The first 16 reads empty the buffer and let acquisition go on; the other 24 blocks must
    // still arrive.
    for (int i = 0; i < 40; ++i)
        QCOMPARE(rig.read(block), long(block.size())); // nothing was lost
    QCOMPARE(rig.wireOut(0x21), 0u);
}

void TestCountingEngine::gateStepping()
{
    // The pulse comes 1800 ps after the start of the gate range, which is two steps of 900 ps.
    simtest::loadWorld("[bench]\npulse_delay_ps = 1800\npulse_sigma_ps = 400\n");
    Rig rig("master");
    QVERIFY(rig.ok);
    // Step size 50 gate steps (900 ps): the pulse sits at step 2.
    rig.write(0x20000000 + 2 * 50 + 1, 0x06);
    {
        // The gate is enabled with offset 0 so that step 0 lies at the start of the range and the
        // step index gives the delay directly.
        std::lock_guard lock(rig.board->bench().mutex());
        rig.board->bench().sensor.gateEnabled = true;
        rig.board->bench().sensor.gateOffset = 0;
    }
    rig.classical(2, 5, 20, true);
    std::vector<unsigned char> block(size_t(rig.blockBytes()));
    std::vector<uint64_t> sums;
    // Blocks arrive with the steps running fastest: the five steps of frame 0, then the five of
    // frame 1.
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(rig.read(block), long(block.size()));
        const auto c = counts(block, rig.n());
        sums.push_back(std::accumulate(c.begin(), c.end(), uint64_t(0)));
    }
    for (int frame = 0; frame < 2; ++frame) {
        const auto first = sums.begin() + 5 * frame;
        // The position within the frame is compared, so the stepping must start over with the
        // second frame. Step 0 lies 4.5 sigma before the pulse and sees little of it.
        QCOMPARE(int(std::max_element(first, first + 5) - first), 2);
        QVERIFY(first[2] > 2 * first[0]);
    }
}

void TestCountingEngine::countingFaults()
{
    simtest::loadWorld("[board.master]\nfault.counting_read_fail_count = 1\n"
                       "fault.counting_bad_header_count = 1\n");
    Rig rig("master");
    QVERIFY(rig.ok);
    std::vector<unsigned char> block(size_t(rig.blockBytes()));
    rig.classical(2, 1, 5);
    // The failed read uses up no read-out: only two were programmed, and both of the following
    // reads still return a block.
    QVERIFY(rig.read(block) < 0);
    QCOMPARE(rig.read(block), long(block.size()));
    // The second fault spoils only the header; the block keeps its full length, so only the header
    // sum reveals it.
    QVERIFY(block[0] + block[1] + block[2] + block[3] != 736);
    QCOMPARE(rig.read(block), long(block.size()));
    QCOMPARE(block[0] + block[1] + block[2] + block[3], 736);

    simtest::loadWorld("[board.master]\nfault.counting_stall = 1\n");
    Rig stalled("master");
    QVERIFY(stalled.ok);
    // The stall never ends, so a short time-out bounds the wait. The programmed read-out lasts 1
    // ms and would be ready long before the check.
    okFrontPanel_SetTimeout(stalled.h, 100);
    stalled.classical(1, 1, 1);
    QTest::qWait(10);
    QCOMPARE(stalled.wireOut(0x21), 0u);
    QCOMPARE(stalled.read(block), long(ok_Timeout));
}

void TestCountingEngine::scanStream_data()
{
    // The three rows cover the three record sizes: 152, 172 and 164 bytes.
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("hw");
    QTest::newRow("master") << "master" << 1;
    QTest::newRow("slave") << "slave" << 1;
    QTest::newRow("hw0 master") << "master" << 0;
}

void TestCountingEngine::scanStream()
{
    QFETCH(QString, board);
    QFETCH(int, hw);
    simtest::loadWorld("[board.master]\nhw_version = " + std::to_string(hw)
                       + "\n[board.slave]\nhw_version = " + std::to_string(hw) + "\n");
    Rig rig(board.toLatin1().constData());
    QVERIFY(rig.ok);
    const uint32_t x = 7, y = 5, frames = 3;
    const size_t r = size_t(rig.recordBytes());
    const size_t total = x * y * frames * r;
    // The 105 records take at most 18060 bytes, so the whole scan fits into one read and the
    // padding behind it can be checked.
    QVERIFY(total < 131072);
    rig.scan(x, y, frames, 1000);
    QCOMPARE(rig.wireOut(0x21), 0u);

    std::vector<unsigned char> s(131072, 0xEE);
    // A short scan is filled up to the whole 131072 bytes at its end; without that this read would
    // not complete.
    QCOMPARE(rig.readBlock(s), 131072L);
    uint64_t lit = 0;
    for (size_t k = 0; k < x * y * frames; ++k) {
        const size_t base = k * r;
        // In logical order the countdown has its high byte first.
        const unsigned countdown = unsigned(logical(s, base)) << 8 | logical(s, base + 1);
        // Counts down to 0 within each line and starts again with the next: for x = 7, element 6
        // gives 0 and element 8 gives 5.
        QCOMPARE(countdown, unsigned(x - k % x - 1));
        for (int ch = 0; ch < rig.n(); ++ch)
            lit += logical(s, base + 2 + size_t(ch));
        if (rig.n() == 160) {
            QCOMPARE(int(logical(s, base + 162)), 0);
            QCOMPARE(int(logical(s, base + 163)), 0);
        }
    }
    QVERIFY(lit > 0);
    // Physical indices will do here: the total is a multiple of 4, so the byte reversal moves no
    // record byte beyond it.
    for (size_t i = total; i < s.size(); ++i)
        QCOMPARE(int(s[i]), 0); // padding to the whole block
    QCOMPARE(rig.wireOut(0x21), 0u);
    okFrontPanel_SetTimeout(rig.h, 100);
    QCOMPARE(rig.readBlock(s), long(ok_Timeout)); // nothing after the padding
}

void TestCountingEngine::scanPacing()
{
    Rig rig("master");
    QVERIFY(rig.ok);
    // 60 records of 1 ms: the block is complete only after the last dwell.
    QElapsedTimer t;
    t.start();
    rig.scan(10, 6, 1, 1000);
    QTest::qWait(15);
    const uint32_t waiting = rig.wireOut(0x21);
    // During a scan the register counts bytes, so about 15 records of 152 bytes are expected. The
    // wide upper limit leaves room for a slow host.
    QVERIFY2(waiting > 6 && waiting < 40u * uint32_t(rig.recordBytes()),
             qPrintable(QString::number(waiting)));
    // Records enter the stream as a whole, never in parts.
    QCOMPARE(waiting % uint32_t(rig.recordBytes()), 0u);
    std::vector<unsigned char> s(131072);
    QCOMPARE(rig.readBlock(s), 131072L);
    QVERIFY(t.elapsed() >= 58);

    // Stopping a running scan drops the stream.
    rig.scan(100, 100, 1, 100);
    // The scan of 10000 elements at 100 us lasts a second and is still running when the stop
    // arrives.
    QTest::qWait(10);
    QVERIFY(rig.wireOut(0x21) > 6);
    rig.write(0xA0000000);
    QCOMPARE(rig.wireOut(0x21), 0u);
}

void TestCountingEngine::scanClocks_data()
{
    QTest::addColumn<QString>("bench");
    QTest::addColumn<bool>("extDwell");
    QTest::addColumn<bool>("extFrame");
    QTest::addColumn<int>("minMs"); // -1: the scan never starts
    // An external clock is selected here, but the bench supplies none, so no element is ever
    // recorded.
    QTest::newRow("no dwell clock") << "" << true << false << -1;
    QTest::newRow("no frame clock") << "" << false << true << -1;
    // Fifteen elements at 1 kHz, but the first clock edge may come right after the start, so only
    // 14 full periods are certain.
    QTest::newRow("dwell clock") << "dwell_hz = 1000\n" << true << false << 14;
    // 3 lines of 5 elements at 10 kHz, each line on a 100 Hz line-clock edge.
    QTest::newRow("dwell and line clocks") << "dwell_hz = 10000\nline_hz = 100\n"
                                           << true << false << 20;
    // 2 frames of 1.5 ms each on a 20 Hz frame clock.
    QTest::newRow("frame clock") << "frame_hz = 20\n" << false << true << 50;
}

void TestCountingEngine::scanClocks()
{
    QFETCH(QString, bench);
    QFETCH(bool, extDwell);
    QFETCH(bool, extFrame);
    QFETCH(int, minMs);
    simtest::loadWorld("[bench]\n" + bench.toStdString());
    Rig rig("master");
    QVERIFY(rig.ok);
    // Longer than the slowest scan of the table, about 100 ms, yet short enough for the rows that
    // never deliver anything.
    okFrontPanel_SetTimeout(rig.h, 300);
    QElapsedTimer t;
    t.start();
    // A single frame could begin on an edge right after the start and show no waiting; two frames
    // enclose one full clock period.
    const uint32_t frames = extFrame ? 2 : 1;
    rig.scan(5, 3, frames, 100, extDwell, extFrame);
    std::vector<unsigned char> s(131072);
    if (minMs < 0) {
        QTest::qWait(20);
        QCOMPARE(rig.wireOut(0x21), 0u);
        QCOMPARE(rig.readBlock(s), long(ok_Timeout));
        return;
    }
    QCOMPARE(rig.readBlock(s), 131072L);
    QVERIFY2(t.elapsed() >= minMs, qPrintable(QString::number(t.elapsed())));
    const size_t r = size_t(rig.recordBytes());
    // With x = 5 the countdown runs from 4 to 0, so its low byte alone, logical byte 1 of the
    // record, is sufficient.
    for (size_t k = 0; k < 15 * frames; ++k)
        QCOMPARE(int(logical(s, k * r + 1)), int(4 - k % 5));
}

void TestCountingEngine::scanFaults()
{
    // Record size of the default master, 150 channels and 2 countdown bytes.
    const int r = 152;
    // A wrong countdown at element 3 only.
    simtest::loadWorld("[board.master]\nfault.scan_bad_countdown_at = 3\n");
    {
        Rig rig("master");
        QVERIFY(rig.ok);
        rig.scan(6, 2, 1, 10);
        std::vector<unsigned char> s(131072);
        QCOMPARE(rig.readBlock(s), 131072L);
        for (int k = 0; k < 12; ++k) {
            const int countdown = logical(s, size_t(k * r)) << 8 | logical(s, size_t(k * r + 1));
            // Element 3 reads 3 where 2 would be right. Element 9, at the same place in the second
            // line, must be correct: the fault index counts through the whole scan.
            QCOMPARE(countdown, k == 3 ? 6 - 3 - 1 + 1 : 6 - k % 6 - 1);
        }
    }
    // A buffer overflow loses bytes: the stream (T just above one block) now ends within the
    // first block and the records after the loss are misaligned.
    const int records = 131072 / r + 2; // 864 elements
    // 864 records are 131328 bytes and would need two blocks; less 1000 bytes they fit into one.
    // The loss begins at record 10 (10 * 152 = 1520), and since 1000 is no multiple of 152, the
    // following records are shifted.
    simtest::loadWorld("[board.master]\nfault.scan_drop_bytes = 1000\n"
                       "fault.scan_drop_at_byte = 1520\n");
    {
        Rig rig("master");
        QVERIFY(rig.ok);
        okFrontPanel_SetTimeout(rig.h, 300);
        // One single line, so the countdown runs from 863 to 0 over the scan and tells the records
        // apart.
        rig.scan(uint32_t(records), 1, 1, 1);
        std::vector<unsigned char> s(131072);
        QCOMPARE(rig.readBlock(s), 131072L);
        // Counts the records from `from` up to but not including `to` whose countdown is right at
        // the expected place.
        auto intact = [&](int from, int to) {
            int good = 0;
            for (int k = from; k < to; ++k) {
                const int cd = logical(s, size_t(k * r)) << 8 | logical(s, size_t(k * r + 1));
                good += cd == records - k - 1;
            }
            return good;
        };
        QCOMPARE(intact(0, 10), 10);  // before the loss
        // Shifted data can match by chance, so a few hits are tolerated.
        QVERIFY(intact(10, 40) <= 2); // misaligned after it
        QCOMPARE(rig.readBlock(s), long(ok_Timeout));
    }
    // Stale bytes in the buffer when the scan starts.
    simtest::loadWorld("[board.master]\nfault.scan_stale_bytes = 60000\n");
    {
        Rig rig("master");
        QVERIFY(rig.ok);
        // With a dwell of 10 ms no record is finished when the register is read, so what is
        // waiting are the stale bytes.
        rig.scan(10, 10, 1, 10000);
        QVERIFY(rig.wireOut(0x21) > 56000);
    }
}

QTEST_GUILESS_MAIN(TestCountingEngine)
#include "tst_countingengine.moc"
