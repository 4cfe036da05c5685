// The simulated design's blocks through the FrontPanel interface: power, bias and VOP words and
// their effect on the sensor, the intensity protection, "VDD allowed", sensors with the humidity
// CRC, gate and laser-clock lock, masks, DDR3 readiness, frequency counters and pulse histograms.
#include "gateclockengine.h"
#include "okfrontpanel.h"
#include "sensorengine.h"
#include "simtest.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fstream>
#include <numeric>
#include <vector>

using namespace ksim;

namespace {

// One board opened and configured through the interface, with word helpers.
class Link
{
public:
    // ok stays true only when both the open and the configuration succeed; a failed open skips the
    // configuration through the short circuit in the last line. Tests that don't check ok would go
    // on with a board that isn't ready.
    Link(const char *serial, const char *role)
    {
        h = okFrontPanel_Construct();
        ok = okFrontPanel_OpenBySerial(h, serial) == ok_NoError;
        // The directory and the image in it are deleted when the constructor returns, so the
        // configuration has to be finished by then.
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("image.bit")).toStdString();
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the configuration call opens the same path.
        std::ofstream(path) << "KESTRIX-SIM-BITSTREAM 1\nrole=" << role << "\n";
        ok = ok && okFrontPanel_ConfigureFPGA(h, path.c_str()) == ok_NoError;
    }
    // The object owns the handle. Copying is disabled because two copies would destroy the same
    // handle twice.
    ~Link() { okFrontPanel_Destruct(h); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    void wi(int ep, uint32_t v)
    {
        // Setting a value only stores it on the host; the update call transfers it. The full mask
        // replaces all 32 bits, so nothing of the previous word remains on the endpoint.
        okFrontPanel_SetWireInValue(h, ep, v, 0xFFFFFFFF);
        okFrontPanel_UpdateWireIns(h);
    }
    // Writes 0 first, as the device link does before a repeated command.
    void cmd(int ep, uint32_t v)
    {
        wi(ep, 0);
        wi(ep, v);
    }
    uint32_t wo(int ep)
    {
        // A failed update returns a marker word, not the values left from an earlier update.
        if (okFrontPanel_UpdateWireOuts(h) < 0)
            return 0xDEADBEEF;
        return okFrontPanel_GetWireOutValue(h, ep);
    }

    // Public because pulseHistograms passes it straight to the pipe and timeout calls, which have
    // no helper here.
    okFrontPanel_HANDLE h = nullptr;
    bool ok = false;
};

SensorState sensor()
{
    // Returns a copy made under the bench lock, so the fields of one result belong together. Two
    // calls may see different states; keep one result when several fields must match.
    Bench &b = World::instance().bench();
    std::lock_guard lock(b.mutex());
    return b.sensor;
}

bool hasEvent(const std::string &board, const std::string &text)
{
    // Matches a substring, and only in entries logged as events. Nothing clears the log here, so a
    // hit may come from any earlier step of the test.
    for (const LogEntry &e : simtest::board(board)->log().entries())
        if (e.op == Op::Event && e.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Powers the sensor and sets a VOP code well above breakdown.
void powerUp(Link &m, Link &s, int vopCode = 68)
{
    // Each board supplies one half of the sensor, so both have to switch on. The VOP goes through
    // the master alone. The default code 68 gives the word 0x20000044.
    m.cmd(0x04, 0xD0000001);
    s.cmd(0x04, 0xD0000001);
    m.cmd(0x04, 0x20000000 + uint32_t(vopCode));
    m.cmd(0x04, 0xF0000001);
}

} // namespace

class TestBoardEngines : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before each test function and again before each data row, so no state
    // carries over. A test that needs other settings loads its own world on top, before it creates
    // a Link.
    void init() { simtest::loadDefaultWorld(); }

    void powerAndBiasWords();
    void protection_data();
    void protection();
    void vddAllowedAfterDelay();
    void temperatureSensors();
    void humidityWordsAndCrc();
    void laserClockAndGate_data();
    void laserClockAndGate();
    void systemResetClearsDesignState();
    void masks();
    void ddr3ReadyAndMarkers();
    void frequencyCounters();
    void pulseHistograms();
};

void TestBoardEngines::powerAndBiasWords()
{
    Link m("2231000M01", "master"), s("2231000S01", "slave");
    QVERIFY(m.ok && s.ok);
    m.cmd(0x04, 0xD0000001);
    QCOMPARE(sensor().vdd, (std::array<bool, 2>{true, false}));
    s.cmd(0x04, 0xD0000001);
    QCOMPARE(sensor().vdd, (std::array<bool, 2>{true, true}));

    // Appendix words of the bias DACs and the VOP.
    m.cmd(0x04, 0x1000A8F5);
    // The low 12 bits are the code and the hex digit above them picks the DAC: 0x10009999 is digit
    // 9 with code 0x999, which arrives as vholdCode. Digit A sets vqCode and digit 8 sets
    // vrechargeCode.
    m.cmd(0x04, 0x10009999);
    m.cmd(0x04, 0x1000851E);
    m.cmd(0x04, 0x300087FF);
    m.cmd(0x04, 0x20000044);
    SensorState st = sensor();
    QCOMPARE(st.vqCode, 0x8F5);
    QCOMPARE(st.vholdCode, 0x999);
    QCOMPARE(st.vrechargeCode, 0x51E);
    QCOMPARE(st.vmonoCode, 0x7FF);
    // The two conversions differ in scale: code 2293 (0x8F5) is 0.7 V here, while the smaller code
    // 2047 (0x7FF) is 1.0 V on the next line.
    QVERIFY(qAbs(SensorState::biasVolts(st.vqCode) - 0.7) < 0.001);
    QVERIFY(qAbs(SensorState::vmonoVolts(st.vmonoCode) - 1.0) < 0.001);
    QCOMPARE(st.vopCode, 68);
    QVERIFY(qAbs(st.vop() - 27.94) < 0.01);
    QVERIFY(!st.vopEnabled);

    // The slave's wire-in 0x04 reaches only its own supply.
    s.cmd(0x04, 0x20000010);
    s.cmd(0x04, 0xF0000001);
    QCOMPARE(sensor().vopCode, 68);
    QVERIFY(!sensor().vopEnabled);

    m.cmd(0x04, 0xF0000001);
    // The VOP has to stay on after the endpoint has moved to another word: the enable is held as
    // state, not read from the current wire value.
    m.wi(0x04, 0xE0000001);
    st = sensor();
    QVERIFY(st.vopEnabled && st.peltierOn);
    // Checked first with code 68, so that the event found below can only come from code 244
    // (0xF4).
    QVERIFY(!hasEvent("master", "hazard"));
    // A wrapped VOP code (45 V) is flagged.
    m.cmd(0x04, 0x200000F4);
    QVERIFY(hasEvent("master", "hazard: VOP 45.27"));
}

void TestBoardEngines::protection_data()
{
    QTest::addColumn<QString>("ini");
    // powerUp makes the first enable, and the end of each loop pass makes the one that the next
    // pass checks.
    QTest::addColumn<QList<bool>>("trippedAfterEachEnable"); // three enable/reset cycles

    QTest::newRow("normal light") << "" << QList<bool>{false, false, false};
    QTest::newRow("light above the limit") << "[bench]\noverload_cps = 5000\n"
                                           << QList<bool>{true, true, true};
    // The number is how many enables trip: 1 affects only the first, -1 affects every one.
    QTest::newRow("trips once") << "[board.master]\nfault.intensity_trips = 1\n"
                                << QList<bool>{true, false, false};
    QTest::newRow("trips always") << "[board.master]\nfault.intensity_trips = -1\n"
                                  << QList<bool>{true, true, true};
}

void TestBoardEngines::protection()
{
    QFETCH(QString, ini);
    QFETCH(QList<bool>, trippedAfterEachEnable);
    simtest::loadWorld(ini.toStdString());
    Link m("2231000M01", "master"), s("2231000S01", "slave");
    // Six set low bits mean no trip. The mask 0x1FF also takes in bits 6 to 8, which must be clear
    // at the start.
    QCOMPARE(m.wo(0x23) & 0x1FF, 0x3Fu);
    powerUp(m, s);
    for (bool tripped : trippedAfterEachEnable) {
        // With the light above the limit, a pass runs like this: the enable trips, the low six
        // bits read 0 and the VOP is off; the reset brings back 0x3F with the VOP still off; the
        // next enable trips again.
        const uint32_t w = m.wo(0x23);
        QCOMPARE((w & 0x3F) == 0, tripped);
        QCOMPARE(sensor().overloadTripped, tripped);
        QCOMPARE(sensor().vopEnabled, !tripped);
        // Overload reset: the trip clears, a VOP switched off stays off until enabled again.
        m.cmd(0x04, 0x80000000);
        QCOMPARE(m.wo(0x23) & 0x3F, 0x3Fu);
        QCOMPARE(sensor().vopEnabled, !tripped);
        m.cmd(0x04, 0xF0000001);
    }
}

void TestBoardEngines::vddAllowedAfterDelay()
{
    simtest::loadWorld("[board.master]\nvdd_allowed_delay_ms = 60\n");
    {
        // The block closes this board before the next world is loaded. The first read relies on
        // coming within the 60 ms delay; the 80 ms sleep then passes it.
        Link m("2231000M01", "master");
        QCOMPARE(m.wo(0x30), 0u);
        QThread::msleep(80);
        QCOMPARE(m.wo(0x30), 1u);
    }
    simtest::loadWorld("[board.master]\nvdd_allowed_delay_ms = 0\nfault.vdd_never_allowed = 1\n"
                       "fault.protection_light = 6\n");
    Link m("2231000M01", "master");
    // The delay is 0 in this world, so a word that is still 0 after 5 ms is due to the fault
    // setting.
    QThread::msleep(5);
    QCOMPARE(m.wo(0x30), 0u);
    // Protection-light bits 7 and 8 hold until the VOP is enabled again.
    QCOMPARE(m.wo(0x23), 0x3Fu | (6u << 6));
    // The configured 6 sits at 6 << 6 = 0x180, which makes the whole word 0x1BF until this enable.
    m.cmd(0x04, 0xF0000001);
    QCOMPARE(m.wo(0x23) & 0x1C0, 0u);
}

void TestBoardEngines::temperatureSensors()
{
    simtest::loadWorld("[bench]\nmain_pcb_temp_c = 30\nchip_pcb_temp_c = 25\n"
                       "[board.slave]\nfpga_temp_c = 60\n");
    Link m("2231000M01", "master"), s("2231000S01", "slave");
    m.cmd(0x05, 0x20000000);
    m.cmd(0x05, 0x10000000);
    // The low half is the FPGA code: 2586 * 503.975 / 4096 - 273.15 is about 45 °C. The high half
    // counts sixteenths of a degree: 30 °C * 16 = 480. Bit 31 names the channel, clear for the
    // main board and set for the chip board, whose 25 °C gives 400.
    QCOMPARE(m.wo(0x24), 2586u | (480u << 16));
    m.cmd(0x05, 0x10000000);
    QCOMPARE(m.wo(0x24), 2586u | (400u << 16) | 0x80000000u);
    m.cmd(0x05, 0x10000000);
    QCOMPARE(m.wo(0x24) >> 31, 0u); // alternates back to the first channel
    s.cmd(0x05, 0x10000000);
    QCOMPARE(s.wo(0x24) & 0xFFFF, uint32_t(fpgaTemperatureCode(60)));
    // One code step is about 0.12 °C, so the tolerance allows for rounding to a whole code.
    QVERIFY(qAbs((s.wo(0x24) & 0xFFFF) * 503.975 / 4096 - 273.15 - 60) < 0.2);
}

void TestBoardEngines::humidityWordsAndCrc()
{
    const uint8_t check[2] = {0xBE, 0xEF};
    QCOMPARE(sensorCrc8(check, 2), uint8_t(0x92));

    simtest::loadWorld("[board.slave]\nfault.humidity_crc_errors = 1\n");
    Link s("2231000S01", "slave");
    // One full request. The word holds a flag in the top bit, a 16-bit reading and its CRC in the
    // last byte: 0x0064F0D5 is reading 0x64F0 with CRC 0xD5. Successive calls alternate between
    // two readings, told apart by the top bit.
    auto read = [&] {
        s.cmd(0x05, 0x3000FD44);
        QThread::msleep(12);
        s.wo(0x23);
        s.cmd(0x05, 0x20000000);
        return s.wo(0x23);
    };
    // The fault spoils only the CRC byte; the reading itself is intact. The count of 1 is then
    // used up, so the third call returns the same reading with the right CRC.
    const uint32_t bad = read();
    QCOMPARE(bad & 0xFFFFFF00, 0x0064F000u);
    QVERIFY((bad & 0xFF) != 0xD5);
    QCOMPARE(read(), 0x8049BAAFu);
    QCOMPARE(read(), 0x0064F0D5u);
    QCOMPARE(read(), 0x8049BAAFu);
    // The master has no humidity sensor: wire-out 0x23 is its protection word.
    Link m("2231000M01", "master");
    m.cmd(0x05, 0x20000000);
    QCOMPARE(m.wo(0x23), 0x3Fu);
}

void TestBoardEngines::laserClockAndGate_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("sel");
    QTest::addColumn<int>("multiplier");
    // The matching row is multiplier / 2 - 1: 24 gives 11 and 50 gives 24. Row 12 is therefore
    // wrong for 24. The slow clock writes no registers, hence -1.
    QTest::addColumn<int>("row"); // table row written to the registers
    QTest::addColumn<bool>("locked");

    QTest::newRow("40 MHz, 24") << "" << 1 << 24 << 11 << true;
    QTest::newRow("10 MHz, 50") << "[bench]\nlaser_hz = 10e6\n" << 0 << 50 << 24 << true;
    QTest::newRow("1 MHz, slow clock") << "[bench]\nlaser_hz = 1e6\n" << 2 << 0 << -1 << true;
    QTest::newRow("wrong row") << "" << 1 << 24 << 12 << false;
    QTest::newRow("laser too slow for 24") << "[bench]\nlaser_hz = 20e6\n"
                                           << 1 << 24 << 11 << false;
    QTest::newRow("no laser") << "[bench]\nlaser_hz = 0\n" << 1 << 24 << 11 << false;
    QTest::newRow("no gating in the design") << "[board.master]\ngating_kind = 1\n"
                                             << 1 << 24 << 11 << false;
    QTest::newRow("gate fault") << "[board.master]\nfault.gate_never_locks = 1\n"
                                << 1 << 24 << 11 << false;
}

void TestBoardEngines::laserClockAndGate()
{
    QFETCH(QString, ini);
    QFETCH(int, sel);
    QFETCH(int, multiplier);
    QFETCH(int, row);
    QFETCH(bool, locked);
    // The row's text comes after the common section, so a row may open [board.master] a second
    // time and add its own keys.
    simtest::loadWorld("[board.master]\ngate_lock_ms = 20\n" + ini.toStdString());
    Link m("2231000M01", "master");

    // Clock-generator programming as the device link sends it.
    m.wi(0x06, 0);
    if (sel == 2) {
        m.wi(0x06, 0xF0000100);
    } else {
        const int h = multiplier / 2 - 1;
        const int c = sel ? h : multiplier - 1;
        // The low bit carries sel and the bits above it carry c. For sel 1 and multiplier 24, c =
        // 11 and the word ends in 23; for sel 0 and multiplier 50, c = 49 and it ends in 98.
        m.wi(0x06, 0xF0000000 + uint32_t(2 * c + sel));
        // Six registers, one word each: the address in the low byte, the table value from bit 8
        // up.
        for (size_t k = 0; k < 6; ++k)
            m.wi(0x06,
                 0xD0000000 + kClockGeneratorRows[size_t(row)][k] * 256
                     + uint32_t(kClockGeneratorAddresses[k]));
        m.wi(0x06, 0xC0000001);
        m.wi(0x06, 0xC0000000);
    }
    QCOMPARE(sensor().slowGateClock, sel == 2);

    // Gate on, width 10 (odd/even coding), offset 100.
    m.wi(0x04, 0);
    m.wi(0x04, 0x80000001);
    m.wi(0x06, 0x10100000);
    m.wi(0x06, 0x10050005);
    m.wi(0x06, 0x20000001);
    m.wi(0x06, 0x30000064);
    // Needs to be read within the 20 ms lock time set above; the sleep of 30 ms then outlasts it.
    // Afterwards bit 16 reports a lock and bit 17 a failure, so 0 means undecided or off.
    QCOMPARE(m.wo(0x29), 0u); // still settling
    QThread::msleep(30);
    QCOMPARE(m.wo(0x29), locked ? 0x00010000u : 0x00020000u);
    SensorState st = sensor();
    QCOMPARE(st.gateEnabled, true);
    QCOMPARE(st.gateWidth, 10);
    QCOMPARE(st.gateOffset, 100);
    QCOMPARE(st.gateLocked, locked);
    const double laser = World::instance().bench().clocks.laserHz;
    // The duty is the 10 ns width times the laser rate: 0.4 at 40 MHz, 0.1 at 10 MHz. Without a
    // lock the sensor counts as ungated, which is 1.0.
    QCOMPARE(st.gateDuty, locked ? std::min(1.0, 10e-9 * laser) : 1.0);

    // Gate off again.
    m.wi(0x06, 0);
    m.wi(0x06, 0x10100000);
    QCOMPARE(m.wo(0x29), 0u);
    QCOMPARE(sensor().gateEnabled, false);
    QCOMPARE(sensor().gateDuty, 1.0);
}

void TestBoardEngines::systemResetClearsDesignState()
{
    Link m("2231000M01", "master"), s("2231000S01", "slave");
    powerUp(m, s);
    m.wi(0x06, 0x10090004); // odd width 9
    QCOMPARE(sensor().gateWidth, 9);
    // Masks pixel 319 and applies it, so that the empty mask after the reset shows that it was
    // cleared.
    m.wi(0x07, 0x20000001);
    m.wi(0x07, 0x30000000);
    m.wi(0x00, 1);
    const SensorState st = sensor();
    QVERIFY(!st.vdd[0] && st.vdd[1]); // the slave's half keeps its supply
    QVERIFY(!st.vopEnabled && !st.gateEnabled && st.chipMask.none());
    QCOMPARE(st.vopCode, 68); // the DAC keeps its code
}

void TestBoardEngines::masks()
{
    Link m("2231000M01", "master"), s("2231000S01", "slave");
    auto board = simtest::board("master");
    m.cmd(0x07, 0x10000000);
    // The chip numbers its pixels backwards: pixel = 320 - n, so 320 is pixel 0 and 1 is pixel
    // 319.
    m.wi(0x07, 0x20000000 + 320);      // pixel 0
    m.wi(0x07, 0x20000000 + 1);        // pixel 319
    m.wi(0x07, 0x20000000 + 400);      // out of range: ignored
    QVERIFY(sensor().chipMask.none()); // pending until applied
    m.wi(0x07, 0x30000000);
    QVERIFY(sensor().chipMask.test(0) && sensor().chipMask.test(319));
    QCOMPARE(sensor().chipMask.count(), size_t(2));
    // The slave's mask words do not reach the chip.
    s.cmd(0x07, 0x10000000);
    QCOMPARE(sensor().chipMask.count(), size_t(2));
    m.wi(0x07, 0x40000001);
    QVERIFY(sensor().driveStrengthHigh);
    // Unlike the mask words, the clear command takes effect at once, with no apply word after it.
    m.cmd(0x07, 0x10000000);
    QVERIFY(sensor().chipMask.none());

    // Channel masks use the plain index and need no apply word. With channels 0 to 149, index 150
    // is one too many, and the count of 2 below shows that it was dropped.
    m.cmd(0x01, 0xF0000000);
    m.wi(0x01, 0xE0000005);
    m.wi(0x01, 0xE0000000 + 149);
    m.wi(0x01, 0xE0000000 + 150); // the master has 150 channels
    {
        // The block releases the board's mutex before further words are sent.
        std::lock_guard lock(board->mutex());
        QVERIFY(board->design().channelMask.test(5) && board->design().channelMask.test(149));
        QCOMPARE(board->design().channelMask.count(), size_t(2));
    }
    m.wi(0x01, 0);
    m.wi(0x01, 0xF0000000);
    // Declared last, so the lock is released before the board pointer and the links are destroyed.
    std::lock_guard lock(board->mutex());
    QVERIFY(board->design().channelMask.none());
}

void TestBoardEngines::ddr3ReadyAndMarkers()
{
    simtest::loadWorld("[board.master]\nddr3_ready_delay_ms = 30\n"
                       "[board.slave]\nadd_func = 0\n");
    Link m("2231000M01", "master"), s("2231000S01", "slave");
    auto board = simtest::board("master");
    QCOMPARE(m.wo(0x22), 0u);
    m.cmd(0x02, 0x80000001);
    QThread::msleep(40);
    QCOMPARE(m.wo(0x22), 0u); // clock alone is not enough
    // The 30 ms start to count at this word, not at the clock: the status is still 0 right after
    // it and set 40 ms later.
    m.wi(0x02, 0x70000000);
    QCOMPARE(m.wo(0x22), 0u);
    QThread::msleep(40);
    QCOMPARE(m.wo(0x22), 1u << 14);
    {
        std::lock_guard lock(board->mutex());
        QVERIFY(board->design().ddr3Ready && board->design().ddr3Clock);
    }
    // Stopping the clock withdraws the readiness at once.
    m.wi(0x02, 0x80000000);
    QCOMPARE(m.wo(0x22), 0u);

    m.cmd(0x02, 0xF0000001);
    {
        std::lock_guard lock(board->mutex());
        QVERIFY(board->design().dummyMarkers);
    }
    // A design without the memory controller never reports ready.
    s.cmd(0x02, 0x80000001);
    s.wi(0x02, 0x70000000);
    QThread::msleep(40);
    QCOMPARE(s.wo(0x22), 0u);
}

void TestBoardEngines::frequencyCounters()
{
    simtest::loadWorld("[bench]\nlaser_hz = 40e6\nframe_hz = 10\nline_hz = 1280\ndwell_hz = 0\n");
    Link m("2231000M01", "master");
    // The counts fit a window of 0.33286 s: 40 MHz gives 13314400, 10 Hz gives 3.33 and reads 3,
    // and 1280 Hz gives 426.06 and reads 426.
    QCOMPARE(m.wo(0x25), 13314400u);
    QCOMPARE(m.wo(0x26), 3u);
    QCOMPARE(m.wo(0x27), 426u);
    QCOMPARE(m.wo(0x28), 0u);
}

void TestBoardEngines::pulseHistograms()
{
    simtest::loadWorld("[bench]\nlight_cps = 200000\nlines =\nhot_pixels =\n");
    Link m("2231000M01", "master"), s("2231000S01", "slave");
    powerUp(m, s);
    // Limits how long a pipe read may block. It must exceed the longest measurement, 40 ms, and it
    // is also what ends the last read of this test.
    okFrontPanel_SetTimeout(m.h, 500);
    std::vector<uint32_t> bins(1024);
    // Clears, selects the pixel, starts and requests the readout, in that order. The duration is
    // sent in units of 9.92 ns: 40 ms becomes 4032258. The 4096 bytes read are the 1024 bins of 4
    // bytes, and each run overwrites them.
    auto run = [&](uint32_t startCmd, double ms) {
        m.cmd(0x03, 0x10000000);
        m.wi(0x03, 0x20000000 + 40);
        m.wi(0x03, startCmd + uint32_t(1e6 * ms / 9.92));
        m.wi(0x03, 0x50000000);
        return okFrontPanel_ReadFromPipeOut(
            m.h, 0xA2, 4096, reinterpret_cast<unsigned char *>(bins.data()));
    };
    QElapsedTimer t;
    t.start();
    QCOMPARE(run(0x30000000, 40), 4096L);
    QVERIFY2(t.elapsed() >= 38, qPrintable(QString::number(t.elapsed()))); // waits for the end
    // Widths: a peak at the 25 ns pulse width, bin 2.
    const auto peak = std::max_element(bins.begin(), bins.end()) - bins.begin();
    // 25 / 9.92 is 2.52, which falls in bin 2.
    QCOMPARE(peak, 2);
    const double total = std::accumulate(bins.begin(), bins.end(), 0.0);
    QVERIFY2(total > 1000, qPrintable(QString::number(total)));

    // Distances: nothing inside the dead time, falling beyond it.
    QCOMPARE(run(0x40000000, 20), 4096L);
    // Three empty bins cover just under 30 ns. Bin 600, compared below, lies near 6 µs.
    QCOMPARE(bins[0] + bins[1] + bins[2], 0u);
    QVERIFY(bins[3] > 0 && bins[3] > bins[600]);

    // VOP off: the pixel does not fire.
    m.cmd(0x04, 0xF0000000);
    // The read still delivers all its bytes; a pixel without counts gives zeros, not a timeout.
    QCOMPARE(run(0x30000000, 5), 4096L);
    QCOMPARE(std::accumulate(bins.begin(), bins.end(), 0.0), 0.0);

    // Without a measurement the pipe has nothing to give.
    m.wi(0x03, 0);
    QCOMPARE(okFrontPanel_ReadFromPipeOut(
                 m.h, 0xA2, 4096, reinterpret_cast<unsigned char *>(bins.data())),
             long(ok_Timeout));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestBoardEngines)
#include "tst_boardengines.moc"
