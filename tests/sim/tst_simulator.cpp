// The board simulator's core, through the FrontPanel interface: enumeration, identity, stored
// settings, configuration, wire latching and change detection, wire-out snapshots, pipe rules,
// time-outs, bandwidth and the fault switches.
#include "okfrontpanel.h"
#include "simtest.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <vector>

using namespace ksim;

namespace {

// Records every wire-in change it is given and exposes the count on wire-out 0x3F.
class ProbeEngine : public Engine
{
public:
    using Engine::Engine;
    const char *name() const override { return "probe"; }
    // Called for each changed endpoint, so the length of `seen` is the number of changes and not
    // of updates.
    void onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint) override
    {
        seen.push_back({endpoint, value});
    }
    void onSystemReset(TimePoint) override { ++resets; }
    // Makes the number of changes readable from the host side, which lets wireOutSnapshot see when
    // a snapshot was taken.
    void wireOuts(TimePoint, WireOuts &out) override { out.at(0x3F) = uint32_t(seen.size()); }

    std::vector<std::pair<int, uint32_t>> seen;
    int resets = 0;
};

// Releases the handle at the end of the scope, which also gives the board free for the next open.
// The conversion lets it be passed straight to the C functions.
struct Handle
{
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ~Handle() { okFrontPanel_Destruct(h); }
    operator okFrontPanel_HANDLE() const { return h; }
};

// The stream is closed on return, so the file is complete when the caller uses it. It lives only
// as long as `dir`, and a second call with the same directory overwrites it.
QString imagePath(const QTemporaryDir &dir, const char *role)
{
    const QString path = dir.filePath(QStringLiteral("image.bit"));
    std::ofstream out(path.toStdString());
    out << "KESTRIX-SIM-BITSTREAM 1\nrole=" << role << "\n";
    return path;
}

// An enumeration that fails and one that finds no board both give an empty list;
// enumerationFailure therefore calls the interface directly.
std::vector<std::string> enumerate()
{
    okError_HANDLE err = nullptr;
    okFrontPanelDevices_HANDLE list = okFrontPanelDevices_Construct("", &err);
    std::vector<std::string> out;
    if (!list)
        return out;
    for (int i = 0; i < okFrontPanelDevices_GetCount(list); ++i) {
        char buf[16];
        okFrontPanelDevices_GetSerial(list, i, buf, sizeof buf);
        out.emplace_back(buf);
    }
    okFrontPanelDevices_Destruct(list);
    return out;
}

} // namespace

class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void init() { simtest::loadDefaultWorld(); }

    void defaultWorld();
    void worlds_data();
    void worlds();
    void enumerationFailure();
    void deviceInfoLayout();
    void deviceIdPersists();
    void openIsExclusive();
    void openFailuresAreCounted();
    void storedSettings();
    void configuration();
    void latchingAndChangeDetection();
    void systemResetIsItsOwnEvent();
    void wireOutSnapshot();
    void pipeRules_data();
    void pipeRules();
    void pipeTimeout();
    void linkBandwidth();
    void linkHonoursTheTimeout();
    void commandLogIsBounded();
    void unplugAfterPipeReads();
    void unplugAndReplug();
    void configParser();
    void configRefusal_data();
    void configRefusal();

private:
    // The image is needed only during the call, so the directory can go at the end. QCOMPARE
    // returns from this helper only: after a failure the test is marked as failed but runs on.
    void configure(okFrontPanel_HANDLE h, const char *role)
    {
        QTemporaryDir dir;
        QCOMPARE(okFrontPanel_ConfigureFPGA(h, imagePath(dir, role).toLocal8Bit().constData()),
                 ok_NoError);
    }
};

void TestSimulator::defaultWorld()
{
    const auto serials = enumerate();
    QCOMPARE(serials.size(), size_t(2));
    QCOMPARE(serials[0], std::string("2231000M01"));
    QCOMPARE(serials[1], std::string("2231000S01"));
    QVERIFY(std::string(okFrontPanel_GetAPIVersionString()).size() > 0);

    Handle h;
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
    configure(h, "master");
    QCOMPARE(okFrontPanel_IsFrontPanelEnabled(h), 1);
    QCOMPARE(okFrontPanel_UpdateWireOuts(h), ok_NoError);
    // The status words of the two boards differ in bit 24 only, so this and the slave's check
    // below also show that each handle reaches its own board.
    QCOMPARE(okFrontPanel_GetWireOutValue(h, 0x20), 0x23001501u);

    Handle s;
    QCOMPARE(okFrontPanel_OpenBySerial(s, "2231000S01"), ok_NoError);
    configure(s, "slave");
    QCOMPARE(okFrontPanel_UpdateWireOuts(s), ok_NoError);
    QCOMPARE(okFrontPanel_GetWireOutValue(s, 0x20), 0x22001501u);
}

void TestSimulator::worlds_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("serials");

    // An empty list means a system without boards, not the default pair.
    QTest::newRow("no board") << "[world]\nboards =\n" << QStringList{};
    QTest::newRow("one board") << "[world]\nboards = master\n" << QStringList{"2231000M01"};
    // The spare board is not part of the default world, so its section gives a role and a serial
    // number of its own.
    QTest::newRow("three boards")
        << "[world]\nboards = master, slave, spare\n[board.spare]\nrole = slave\n"
           "serial = 2231000S02\n"
        << QStringList{"2231000M01", "2231000S01", "2231000S02"};
    // An unplugged board stays configured in the world but is missing from the enumeration.
    QTest::newRow("absent board") << "[world]\nboards = master, slave\n[board.slave]\nplugged = 0\n"
                                  << QStringList{"2231000M01"};
}

void TestSimulator::worlds()
{
    QFETCH(QString, ini);
    QFETCH(QStringList, serials);
    simtest::loadWorld(ini.toStdString());
    QStringList got;
    for (const auto &s : enumerate())
        got << QString::fromStdString(s);
    // The order counts too: boards are enumerated in the order in which the world lists them.
    QCOMPARE(got, serials);
}

void TestSimulator::enumerationFailure()
{
    simtest::loadWorld("[world]\nenumerate.fail_count = 1\nenumerate.error_text = no bus\n");
    okError_HANDLE err = nullptr;
    // A null list signals the failure, and the error handle then carries the text. It belongs to
    // the caller, who frees it below.
    QVERIFY(okFrontPanelDevices_Construct("", &err) == nullptr);
    QVERIFY(err);
    QCOMPARE(QString::fromUtf8(okError_GetMessage(err)), QStringLiteral("no bus"));
    okError_Free(err);
    QCOMPARE(enumerate().size(), size_t(2)); // the failure was used up
}

void TestSimulator::deviceInfoLayout()
{
    // The structure crosses a C interface as plain bytes, so its size and offsets are fixed. A
    // change of the size already stops the build.
    static_assert(sizeof(okTDeviceInfo) == 284);
    QCOMPARE(offsetof(okTDeviceInfo, deviceID), size_t(0));
    QCOMPARE(offsetof(okTDeviceInfo, serialNumber), size_t(33));
    QCOMPARE(offsetof(okTDeviceInfo, productName), size_t(44));
    QCOMPARE(offsetof(okTDeviceInfo, usbSpeed), size_t(180));

    simtest::loadWorld("[board.slave]\nusb_speed = 2\nproduct = XEM6310-LX45\n");
    Handle h;
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000S01"), ok_NoError);
    unsigned char raw[284];
    // With this fill, missing string terminators and reserved bytes left untouched become visible.
    std::memset(raw, 0xAA, sizeof raw);
    auto *info = reinterpret_cast<okTDeviceInfo *>(raw);
    QCOMPARE(okFrontPanel_GetDeviceInfoWithSize(h, info, 284), ok_NoError);
    // Read from the raw bytes at fixed offsets, and not through the members, so that the layout
    // itself is tested. The text ends at the first zero byte, which the call must have written.
    QCOMPARE(QByteArray(reinterpret_cast<char *>(raw)), QByteArray("Mv_L1_SLV"));
    QCOMPARE(QByteArray(reinterpret_cast<char *>(raw + 33)), QByteArray("2231000S01"));
    QCOMPARE(QByteArray(reinterpret_cast<char *>(raw + 44)), QByteArray("XEM6310-LX45"));
    int32_t speed = 0;
    // Copied byte by byte because the raw buffer is only a character array.
    std::memcpy(&speed, raw + 180, 4);
    QCOMPARE(speed, 2);
    for (size_t i = 184; i < 284; ++i)
        QCOMPARE(int(raw[i]), 0); // reserved bytes are cleared
    // A size smaller than the structure is refused.
    QCOMPARE(okFrontPanel_GetDeviceInfoWithSize(h, info, 100), ok_InvalidParameter);
}

void TestSimulator::deviceIdPersists()
{
    simtest::loadWorld("[board.master]\ndevice_id = Mv_L1\n");
    {
        // The inner scope destroys the handle and with it the open connection, so the second open
        // really starts anew and reads what the board has kept.
        Handle h;
        QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
        QCOMPARE(okFrontPanel_SetDeviceID(h, "Mv_L1_MSTR"), ok_NoError);
    }
    QCOMPARE(enumerate().size(), size_t(2));
    Handle h;
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
    okTDeviceInfo info{};
    QCOMPARE(okFrontPanel_GetDeviceInfoWithSize(h, &info, sizeof info), ok_NoError);
    QCOMPARE(QByteArray(info.deviceID), QByteArray("Mv_L1_MSTR"));
}

void TestSimulator::openIsExclusive()
{
    Handle a;
    Handle b;
    QCOMPARE(okFrontPanel_OpenBySerial(a, "2231000M01"), ok_NoError);
    // A board in use and an unknown serial number give different codes, so a caller can tell a
    // busy board from a missing one.
    QCOMPARE(okFrontPanel_OpenBySerial(b, "2231000M01"), ok_DeviceInUse);
    QCOMPARE(okFrontPanel_OpenBySerial(b, "nonexistent"), ok_DeviceNotFound);
    // Closing without destroying is enough to free the board. The handle remains valid but answers
    // ok_DeviceNotOpen.
    okFrontPanel_Close(a);
    QCOMPARE(okFrontPanel_OpenBySerial(b, "2231000M01"), ok_NoError);
    QCOMPARE(okFrontPanel_IsOpen(b), 1);
    QCOMPARE(okFrontPanel_IsOpen(a), 0);
    QCOMPARE(okFrontPanel_UpdateWireOuts(a), ok_DeviceNotOpen);
}

void TestSimulator::openFailuresAreCounted()
{
    simtest::loadWorld("[board.master]\nfault.open_fail_count = 2\nfault.info_fail_count = 1\n");
    Handle h;
    // Each failed attempt uses up one count, so the third open succeeds. The device information
    // has a counter of its own.
    QVERIFY(okFrontPanel_OpenBySerial(h, "2231000M01") < 0);
    QVERIFY(okFrontPanel_OpenBySerial(h, "2231000M01") < 0);
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
    okTDeviceInfo info{};
    QVERIFY(okFrontPanel_GetDeviceInfoWithSize(h, &info, sizeof info) < 0);
    QCOMPARE(okFrontPanel_GetDeviceInfoWithSize(h, &info, sizeof info), ok_NoError);

    // Failed attempts are logged as well: two failures and one success make three entries.
    int opens = 0;
    for (const LogEntry &e : simtest::board("master")->log().entries())
        opens += e.op == Op::Open;
    QCOMPARE(opens, 3);
}

void TestSimulator::storedSettings()
{
    simtest::loadWorld("[board.master]\nsettings.XEM7360_FAN_TEMP_THRESHOLD = 20\n");
    Handle h;
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
    okDeviceSettings_HANDLE s = okDeviceSettings_Construct();
    QCOMPARE(okFrontPanel_GetDeviceSettings(h, s), ok_NoError);
    uint32_t v = 0;
    // This key was not set by the world above, so its value comes from the defaults; the
    // overridden key next to it shows that one setting leaves the others alone.
    QCOMPARE(okDeviceSettings_GetInt(s, "XEM7360_VADJ1_VOLTAGE", &v), ok_NoError);
    QCOMPARE(v, 330u);
    QCOMPARE(okDeviceSettings_GetInt(s, "XEM7360_FAN_TEMP_THRESHOLD", &v), ok_NoError);
    QCOMPARE(v, 20u);
    QCOMPARE(okDeviceSettings_GetInt(s, "NO_SUCH_KEY", &v), ok_UnknownSetting);
    // Changes only the settings object on the host; the board's stored value is still 20 until
    // Save.
    QCOMPARE(okDeviceSettings_SetInt(s, "XEM7360_FAN_TEMP_THRESHOLD", 13), ok_NoError);
    // Not permanent before Save.
    QCOMPARE(simtest::board("master")->storedSettings().at("XEM7360_FAN_TEMP_THRESHOLD"), 20u);
    QCOMPARE(okDeviceSettings_Save(s), ok_NoError);
    okDeviceSettings_Destruct(s);
    okFrontPanel_Close(h);
    // The saved value stays with the board after the settings object and the connection are gone.
    QCOMPARE(simtest::board("master")->storedSettings().at("XEM7360_FAN_TEMP_THRESHOLD"), 13u);
}

void TestSimulator::configuration()
{
    QTemporaryDir dir;
    Handle h;
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
    QCOMPARE(okFrontPanel_IsFrontPanelEnabled(h), 0);
    QVERIFY(okFrontPanel_UpdateWireOuts(h) < 0); // nothing answers before configuration

    // A file without the expected header line must be refused, and the board must stay
    // unconfigured. The open handle survives this and the missing file, since the real image is
    // loaded through it further down.
    const QString junk = dir.filePath(QStringLiteral("junk.bit"));
    {
        std::ofstream out(junk.toStdString());
        out << "not a design\n";
    }
    QVERIFY(okFrontPanel_ConfigureFPGA(h, junk.toLocal8Bit().constData()) < 0);
    QCOMPARE(okFrontPanel_IsFrontPanelEnabled(h), 0);
    QVERIFY(okFrontPanel_ConfigureFPGA(h, "/nonexistent/image.bit") < 0);

    QCOMPARE(okFrontPanel_LoadDefaultPLLConfiguration(h), ok_NoError);
    configure(h, "master");
    QCOMPARE(okFrontPanel_IsFrontPanelEnabled(h), 1);

    // Here the configuration itself succeeds and only the FrontPanel check reports the problem, so
    // callers cannot rely on the return code of ConfigureFPGA alone.
    simtest::loadWorld("[board.master]\nfault.frontpanel_disabled = 1\n");
    Handle d;
    QCOMPARE(okFrontPanel_OpenBySerial(d, "2231000M01"), ok_NoError);
    configure(d, "master");
    QCOMPARE(okFrontPanel_IsFrontPanelEnabled(d), 0);

    simtest::loadWorld("[board.master]\nfault.configure_fail = 1\n");
    Handle f;
    QCOMPARE(okFrontPanel_OpenBySerial(f, "2231000M01"), ok_NoError);
    // The same valid image is used, so the failure can come only from the fault switch.
    QVERIFY(okFrontPanel_ConfigureFPGA(f, imagePath(dir, "master").toLocal8Bit().constData()) < 0);
    QCOMPARE(okFrontPanel_IsFrontPanelEnabled(f), 0);
}

void TestSimulator::latchingAndChangeDetection()
{
    auto board = simtest::board("master");
    ProbeEngine *probe = nullptr;
    {
        auto p = std::make_unique<ProbeEngine>(*board);
        // The board takes over the engine, so a plain pointer is kept for looking into it. It
        // stays valid as long as `board` holds the board.
        probe = p.get();
        // Engines are added under the board's mutex because its other calls work with the same
        // list.
        std::lock_guard lock(board->mutex());
        board->addEngine(std::move(p));
    }
    Handle h;
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
    configure(h, "master");
    // Entries from opening and configuring lie before this mark and do not disturb the counts
    // below.
    const size_t mark = board->log().size();

    // Latched values reach the board only with the update.
    QCOMPARE(okFrontPanel_SetWireInValue(h, 0x04, 0x10000001, 0xFFFFFFFF), ok_NoError);
    QCOMPARE(okFrontPanel_SetWireInValue(h, 0x01, 0x20000000, 0xFFFFFFFF), ok_NoError);
    QVERIFY(probe->seen.empty());
    QCOMPARE(okFrontPanel_UpdateWireIns(h), ok_NoError);
    // One event, ascending endpoints.
    QCOMPARE(probe->seen.size(), size_t(2));
    // Endpoint 4 was set first, yet 1 is delivered first: the order of the endpoints counts and
    // not that of the calls.
    QCOMPARE(probe->seen[0], std::make_pair(1, 0x20000000u));
    QCOMPARE(probe->seen[1], std::make_pair(4, 0x10000001u));

    // An unchanged value is not a command again.
    QCOMPARE(okFrontPanel_UpdateWireIns(h), ok_NoError);
    QCOMPARE(probe->seen.size(), size_t(2));
    // Writing 0 first makes the repeated command a change again.
    okFrontPanel_SetWireInValue(h, 0x04, 0, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    okFrontPanel_SetWireInValue(h, 0x04, 0x10000001, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    // Two more changes, the 0 and the repeated command.
    QCOMPARE(probe->seen.size(), size_t(4));
    // The mask keeps the unmasked bits of the latch.
    okFrontPanel_SetWireInValue(h, 0x04, 0x0000FFFF, 0x000000FF);
    okFrontPanel_UpdateWireIns(h);
    // Only the low byte is replaced: 0x10000001 with 0x0000FFFF under the mask 0xFF gives
    // 0x100000FF.
    QCOMPARE(probe->seen.back(), std::make_pair(4, 0x100000FFu));
    QCOMPARE(okFrontPanel_SetWireInValue(h, 0x08, 1, 0xFFFFFFFF), ok_InvalidEndpoint);

    // The command log holds every update with its changed endpoints.
    const auto writes = board->log().wireWrites(mark);
    // Two changes from the first update, none from the second and one from each of the last three.
    QCOMPARE(writes.size(), size_t(5));
    QCOMPARE(writes[0].update, writes[1].update); // sent together
    QVERIFY(writes[2].update != writes[1].update);
    QCOMPARE(board->log().wireWrites(0x04, mark),
             (std::vector<uint32_t>{0x10000001, 0, 0x10000001, 0x100000FF}));
    int updates = 0;
    for (const LogEntry &e : board->log().entries(mark))
        updates += e.op == Op::WireIns;
    // Also five, but counted differently: here the update without a change counts and the first
    // pair counts once. The refused endpoint 0x08 leads to no update.
    QCOMPARE(updates, 5); // the update without a change is logged too
}

void TestSimulator::systemResetIsItsOwnEvent()
{
    auto board = simtest::board("master");
    auto p = std::make_unique<ProbeEngine>(*board);
    ProbeEngine *probe = p.get();
    {
        std::lock_guard lock(board->mutex());
        board->addEngine(std::move(p));
    }
    Handle h;
    okFrontPanel_OpenBySerial(h, "2231000M01");
    configure(h, "master");
    // Endpoint 0x00 carries the reset and is not passed on as an ordinary wire-in change.
    okFrontPanel_SetWireInValue(h, 0x00, 1, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    QCOMPARE(probe->resets, 1);
    QVERIFY(probe->seen.empty());
    okFrontPanel_SetWireInValue(h, 0x00, 0, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    // Only the step from 0 to 1 resets; going back to 0 must not do it again.
    QCOMPARE(probe->resets, 1);
}

void TestSimulator::wireOutSnapshot()
{
    auto board = simtest::board("master");
    {
        std::lock_guard lock(board->mutex());
        board->addEngine(std::make_unique<ProbeEngine>(*board));
    }
    Handle h;
    okFrontPanel_OpenBySerial(h, "2231000M01");
    configure(h, "master");
    okFrontPanel_SetWireInValue(h, 0x02, 5, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    QCOMPARE(okFrontPanel_UpdateWireOuts(h), ok_NoError);
    // One change so far. The second write below raises the engine's count to 2 at once, but the
    // host sees it only after another update.
    QCOMPARE(okFrontPanel_GetWireOutValue(h, 0x3F), 1u);
    okFrontPanel_SetWireInValue(h, 0x02, 6, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    // Frozen until the next update.
    QCOMPARE(okFrontPanel_GetWireOutValue(h, 0x3F), 1u);
    QCOMPARE(okFrontPanel_UpdateWireOuts(h), ok_NoError);
    QCOMPARE(okFrontPanel_GetWireOutValue(h, 0x3F), 2u);
    // The function returns a plain value and has no way to report an error, so an endpoint outside
    // the wire-outs reads as 0.
    QCOMPARE(okFrontPanel_GetWireOutValue(h, 0x10), 0u); // not a wire-out
    QCOMPARE(okFrontPanel_GetWireOutValue(h, 0x20), 0x23001501u);
}

void TestSimulator::pipeRules_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("block");
    QTest::addColumn<int>("endpoint");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("result");

    // The empty text leaves the default world, whose link is USB 3. Pipe 0xA3 delivers a test
    // pattern at any time, so only the rules decide the result.
    const QString usb3;
    const QString usb2 = "[board.master]\nusb_speed = 2\n";
    QTest::newRow("block read, USB 3") << usb3 << true << 0xA3 << 4096 << 1048576 << 1048576;
    QTest::newRow("block read, USB 2") << usb2 << true << 0xA3 << 1024 << 1048576 << 1048576;
    QTest::newRow("USB 2 refuses 4096 blocks")
        << usb2 << true << 0xA3 << 4096 << 1048576 << int(ok_InvalidBlockSize);
    // 6000 is a whole number of 3000-byte blocks, so only the block size can be the reason for the
    // refusal.
    QTest::newRow("block size not a power of two")
        << usb3 << true << 0xA3 << 3000 << 6000 << int(ok_InvalidBlockSize);
    // Here the block size is valid and 5000 is not a multiple of it.
    QTest::newRow("length not whole blocks")
        << usb3 << true << 0xA3 << 4096 << 5000 << int(ok_InvalidLength);
    QTest::newRow("pipe read, 16-byte multiple") << usb3 << false << 0xA3 << 0 << 608 << 608;
    // 648 is even but not a multiple of 16, which is the unit that counts for plain pipe reads.
    QTest::newRow("pipe read, odd length")
        << usb3 << false << 0xA3 << 0 << 648 << int(ok_InvalidLength);
    QTest::newRow("not a pipe-out") << usb3 << false << 0x20 << 0 << 16 << int(ok_InvalidEndpoint);
    QTest::newRow("zero length") << usb3 << false << 0xA3 << 0 << 0 << int(ok_InvalidLength);
}

void TestSimulator::pipeRules()
{
    QFETCH(QString, ini);
    QFETCH(bool, block);
    QFETCH(int, endpoint);
    QFETCH(int, blockSize);
    QFETCH(int, length);
    QFETCH(int, result);
    simtest::loadWorld(ini.toStdString());
    Handle h;
    QCOMPARE(okFrontPanel_OpenBySerial(h, "2231000M01"), ok_NoError);
    configure(h, "master");
    // At least 16 bytes, so that the case with length zero still passes a real buffer and is
    // refused for its length.
    std::vector<unsigned char> buf(std::max(length, 16));
    // The same return value carries the byte count on success and a negative code on failure, so
    // one column covers both.
    const long rc
        = block ? okFrontPanel_ReadFromBlockPipeOut(h, endpoint, blockSize, length, buf.data())
                : okFrontPanel_ReadFromPipeOut(h, endpoint, length, buf.data());
    QCOMPARE(rc, long(result));
}

void TestSimulator::pipeTimeout()
{
    Handle h;
    okFrontPanel_OpenBySerial(h, "2231000M01");
    configure(h, "master");
    okFrontPanel_SetTimeout(h, 60);
    std::vector<unsigned char> buf(4096);
    QElapsedTimer t;
    t.start();
    // Nothing feeds the pipe in this design state: the read ends with the time-out.
    QCOMPARE(okFrontPanel_ReadFromPipeOut(h, 0xB0, 4096, buf.data()), long(ok_Timeout));
    // A little less than the 60 ms set, to allow for timer rounding. The upper limit is wide
    // because a loaded machine may wake up late.
    QVERIFY2(t.elapsed() >= 55, qPrintable(QString::number(t.elapsed())));
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
}

void TestSimulator::linkBandwidth()
{
    // A slow link, so that the throttle and not the making of the data (slow under the
    // sanitizers) sets the time of the throttled reads.
    simtest::loadWorld(
        "[board.master]\nbandwidth_mib_s = 20\n[board.slave]\nbandwidth_mib_s = 0\n");
    std::vector<unsigned char> buf(1048576);
    // Times ten reads of 1 MiB after opening and configuring, so only the transfers count. A short
    // read gives -1, which the checks below cannot take for a fast link.
    auto timeReads = [&](const char *serial, const char *role) {
        Handle h;
        okFrontPanel_OpenBySerial(h, serial);
        configure(h, role);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 10; ++i) {
            if (okFrontPanel_ReadFromBlockPipeOut(h, 0xA3, 4096, long(buf.size()), buf.data())
                != long(buf.size()))
                return qint64(-1);
        }
        return t.elapsed();
    };
    const qint64 throttled = timeReads("2231000M01", "master");
    QVERIFY2(throttled >= 495, qPrintable(QString::number(throttled))); // 10 MiB at 20 MiB/s
    QVERIFY2(throttled < 5000, qPrintable(QString::number(throttled)));
    // A bandwidth of 0 means no throttle. Only the comparison with the throttled time is checked,
    // since the real speed depends on the machine.
    const qint64 free = timeReads("2231000S01", "slave");
    QVERIFY(free >= 0);
    QVERIFY2(free < throttled, qPrintable(QString::number(free)));
    // The test pattern counts on across reads.
    uint32_t first = 0;
    // `buf` still holds the tenth read of the slave. A read of 1 MiB is 262144 words of 32 bits,
    // so after nine of them the pattern has reached 2359296.
    std::memcpy(&first, buf.data(), 4);
    QCOMPARE(first, uint32_t(9 * 262144));
}

// A transfer the link cannot carry within the time-out ends with the time-out, however slow the
// link; one it can carry in time still waits for the link.
void TestSimulator::linkHonoursTheTimeout()
{
    // 1e-6 MiB/s is about one byte per second, and 0.001 MiB/s about 1049 bytes per second.
    simtest::loadWorld("[board.master]\nbandwidth_mib_s = 1e-6\n"
                       "[board.slave]\nbandwidth_mib_s = 0.001\n");
    std::vector<unsigned char> buf(16);
    Handle h;
    okFrontPanel_OpenBySerial(h, "2231000M01");
    configure(h, "master");
    okFrontPanel_SetTimeout(h, 5);
    QElapsedTimer t;
    t.start();
    QCOMPARE(okFrontPanel_ReadFromPipeOut(h, 0xA3, long(buf.size()), buf.data()),
             long(ok_Timeout)); // 16 bytes at 1 byte/s would take 15 s
    QVERIFY2(t.elapsed() >= 4, qPrintable(QString::number(t.elapsed())));
    // Far below the 15 s of the transfer: the read must give up at the time-out and not first wait
    // for the link.
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));

    Handle s;
    okFrontPanel_OpenBySerial(s, "2231000S01");
    configure(s, "slave");
    okFrontPanel_SetTimeout(s, 2000);
    t.restart();
    QCOMPARE(okFrontPanel_ReadFromPipeOut(s, 0xA3, long(buf.size()), buf.data()),
             long(buf.size())); // 15 ms at 1 KiB/s
    // Sixteen bytes take 15.26 ms at this rate, so a read that ignored the link would return too
    // early.
    QVERIFY2(t.elapsed() >= 14, qPrintable(QString::number(t.elapsed())));
}

// The command log keeps the latest entries only, few of them unless the world asks for more;
// entries dropped still count, so marks taken before stay valid.
void TestSimulator::commandLogIsBounded()
{
    // Fills the log with numbered calls: each SetTimeout is one entry whose length field holds the
    // argument. The returned board outlives the handle.
    auto updates = [](int count) {
        Handle h;
        okFrontPanel_OpenBySerial(h, "2231000M01");
        for (int i = 0; i < count; ++i)
            okFrontPanel_SetTimeout(h, i);
        return simtest::board("master");
    };
    auto board = updates(50000);
    const std::vector<LogEntry> kept = board->log().entries();
    QVERIFY2(kept.size() <= 10000, qPrintable(QString::number(kept.size())));
    // Searches from the end, since closing the handle may add entries after the last time-out.
    // Finding 49999 shows that the oldest entries were dropped and not the newest.
    auto last = std::find_if(
        kept.rbegin(), kept.rend(), [](const LogEntry &e) { return e.op == Op::SetTimeout; });
    QVERIFY(last != kept.rend());
    QCOMPARE(last->length, 49999L);
    // size() counts everything ever logged, including what was dropped, so it exceeds the number
    // of entries kept.
    QVERIFY(board->log().size() > 50000);
    // Positions are absolute: three before the end gives the last three entries, although most of
    // the earlier ones are gone.
    QCOMPARE(board->log().entries(board->log().size() - 3).size(), size_t(3));

    simtest::loadWorld("[world]\ncommand_log_entries = 100000\n");
    board = updates(50000);
    QVERIFY(board->log().size() > 50000);
    // With a limit above the number of calls nothing is dropped, so both numbers agree.
    QCOMPARE(board->log().entries().size(), board->log().size());
}

void TestSimulator::unplugAfterPipeReads()
{
    simtest::loadWorld("[board.master]\nfault.unplug_after_pipe_reads = 2\n");
    Handle h;
    okFrontPanel_OpenBySerial(h, "2231000M01");
    configure(h, "master");
    std::vector<unsigned char> buf(4096);
    QCOMPARE(okFrontPanel_ReadFromBlockPipeOut(h, 0xA3, 4096, 4096, buf.data()), 4096L);
    QCOMPARE(okFrontPanel_ReadFromBlockPipeOut(h, 0xA3, 4096, 4096, buf.data()), 4096L);
    // The two allowed reads still succeed completely; the board is gone from the next one on, for
    // wire-outs and for the enumeration too.
    QVERIFY(okFrontPanel_ReadFromBlockPipeOut(h, 0xA3, 4096, 4096, buf.data()) < 0);
    QVERIFY(okFrontPanel_UpdateWireOuts(h) < 0);
    QCOMPARE(enumerate(), std::vector<std::string>{"2231000S01"});
}

void TestSimulator::unplugAndReplug()
{
    simtest::loadWorld("[board.master]\nfault.unplug_after_configure_ms = 50\n"
                       "fault.replug_after_ms = 100\n");
    Handle h;
    okFrontPanel_OpenBySerial(h, "2231000M01");
    configure(h, "master");
    QCOMPARE(okFrontPanel_UpdateWireOuts(h), ok_NoError);
    // The board disappears at 50 ms and returns 100 ms later, at 150 ms. The checks at about 80
    // and 200 ms lie well clear of both moments.
    QTest::qWait(80);
    QVERIFY(okFrontPanel_UpdateWireOuts(h) < 0);
    QCOMPARE(enumerate().size(), size_t(1));
    QTest::qWait(120);
    QCOMPARE(enumerate().size(), size_t(2));
    // The old handle stays dead; a new open finds the board unconfigured.
    QVERIFY(okFrontPanel_UpdateWireOuts(h) < 0);
    Handle again;
    QCOMPARE(okFrontPanel_OpenBySerial(again, "2231000M01"), ok_NoError);
    // The design is lost with the power, so the board must be configured again after it returns.
    QCOMPARE(okFrontPanel_IsFrontPanelEnabled(again), 0);
    configure(again, "master");
    QCOMPARE(okFrontPanel_UpdateWireOuts(again), ok_NoError);

    // A board unplugged at a fixed time.
    simtest::loadWorld("[board.slave]\nfault.unplug_at_ms = 30\n");
    // Unlike the fault above, this one needs neither an open nor a configuration to take effect.
    QCOMPARE(enumerate().size(), size_t(2));
    QTest::qWait(50);
    QCOMPARE(enumerate(), std::vector<std::string>{"2231000M01"});
}

void TestSimulator::configParser()
{
    std::string error;
    auto cfg = Config::parse("; comment\n[a]\nx = 0x10 ; trailing\ny=1.5e3\nz = yes\n"
                             "list = a, b,,c\nname = with#hash\n",
                             &error);
    QVERIFY(cfg);
    const ConfigSection &a = cfg->section("a");
    // Whole numbers may be written in hexadecimal or, like 1.5e3 below, as a decimal with an
    // exponent, as long as the value is whole.
    QCOMPARE(a.getInt("x"), int64_t(16));
    QCOMPARE(a.getDouble("y"), 1500.0);
    QCOMPARE(a.getInt("y"), int64_t(1500));
    QCOMPARE(a.getBool("z"), true);
    // Empty items between commas are left out.
    QCOMPARE(a.getList("list"), (std::vector<std::string>{"a", "b", "c"}));
    // Only a semicolon begins a comment; a hash sign belongs to the value.
    QCOMPARE(a.getString("name"), std::string("with#hash"));
    QCOMPARE(a.getInt("missing", 7), int64_t(7));
    // A section that does not exist behaves like an empty one and returns the defaults.
    QCOMPARE(cfg->section("absent").getInt("x", 3), int64_t(3));

    // A syntax error gives no configuration at all, and the message names the line, counted from
    // 1.
    QVERIFY(!Config::parse("[a\n", &error));
    QVERIFY(error.find("line 1") != std::string::npos);
    QVERIFY(!Config::parse("[a]\njust words\n", &error));
    QVERIFY(error.find("line 2") != std::string::npos);
}

// A value its key cannot take refuses the whole configuration with a message naming the
// section, the key and the value, and the system loaded before stays; the edges are accepted.
void TestSimulator::configRefusal_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("message"); // empty: accepted

    QTest::newRow("seed 1e30") << "[world]\nseed = 1e30\n"
                               << "[world] seed = 1e30: not a whole number";
    QTest::newRow("seed beyond 64 bits") << "[world]\nseed = 99999999999999999999\n"
                                         << "beyond the range of a 64-bit integer";
    // Accepted although written with an exponent: it is whole and fits into 64 bits. It is the
    // counterpart of the two refused seeds above.
    QTest::newRow("seed 1e18") << "[world]\nseed = 1e18\n"
                               << "";
    QTest::newRow("fault time 1e300") << "[board.slave]\nfault.unplug_at_ms = 1e300\n"
                                      << "[board.slave] fault.unplug_at_ms = 1e300: outside";
    QTest::newRow("fault time 1e12") << "[board.slave]\nfault.unplug_at_ms = 1e12\n"
                                     << "";
    QTest::newRow("delay -1e300") << "[board.master]\nddr3_ready_delay_ms = -1e300\n"
                                  << "ddr3_ready_delay_ms = -1e300: outside";
    QTest::newRow("TDC fault time") << "[board.master]\nfault.tdc_sync_jump_at_ms = 1e300\n"
                                    << "fault.tdc_sync_jump_at_ms";
    // Every ordered comparison with nan is false, so a range check alone could let it through; it
    // has a message of its own.
    QTest::newRow("nan") << "[board.master]\nbandwidth_mib_s = nan\n"
                         << "bandwidth_mib_s = nan: not a finite number";
    QTest::newRow("beyond double") << "[bench]\nlaser_hz = 1e400\n"
                                   << "[bench] laser_hz = 1e400: not a finite number";
    QTest::newRow("period beyond double") << "[bench]\nline_hz = 1e-300\n"
                                          << "neither 0 nor";
    // 4294967296 is 2 to the power of 32; cut to 32 bits it would turn into 0 and silently switch
    // the fault off.
    QTest::newRow("count beyond int") << "[board.master]\nfault.open_fail_count = 4294967296\n"
                                      << "outside -2147483648 to 2147483647";
    QTest::newRow("not whole") << "[board.master]\nusb_speed = 2.5\n"
                               << "usb_speed = 2.5: not a whole number";
    // One more than the largest 32-bit word.
    QTest::newRow("status word") << "[board.master]\nstatus_word = 0x100000000\n"
                                 << "outside 0 to 4294967295";
    QTest::newRow("line of 255 taps") << "[board.master]\ntdc.line_taps_max = 255\n"
                                      << "tdc.line_taps_max = 255: outside 1 to 254";
    // The upper edge of 254 and the lower edge of 1 in one list, both accepted; 255 is refused
    // above.
    QTest::newRow("line of 254 taps") << "[board.master]\ntdc.line_taps = 254, 1\n"
                                      << "";
    // A single bad element refuses the whole list, unlike the emission lines and hot pixels given
    // directly to the photon model, where bad entries are skipped.
    QTest::newRow("fixed line") << "[board.slave]\ntdc.line_taps = 120, 300\n"
                                << "300 is not a length from 1 to 254 taps";
    QTest::newRow("buffer") << "[board.slave]\ntdc.buffer_mib = 1e30\n"
                            << "tdc.buffer_mib";
    QTest::newRow("rate") << "[bench]\nlight_cps = 1e300\n"
                          << "light_cps = 1e300: outside";
    QTest::newRow("emission line") << "[bench]\nlines = 64:1e300:1\n"
                                   << "[bench] lines";
    QTest::newRow("read while running") << "[board.slave]\nhumidity_rh = inf\n"
                                        << "humidity_rh";
    QTest::newRow("bench, read while running") << "[bench]\ndead_time_ns = -inf\n"
                                               << "dead_time_ns";
    QTest::newRow("command log") << "[world]\ncommand_log_entries = -1\n"
                                 << "command_log_entries";
}

void TestSimulator::configRefusal()
{
    QFETCH(QString, ini);
    QFETCH(QString, message);
    // Kept to compare the identity of the board later: the same pointer means that the loaded
    // system was not rebuilt.
    const auto before = simtest::board("master");
    std::string error;
    // Loaded directly through World, because the result and the message are what is tested.
    const bool loaded = World::instance().loadText(ini.toStdString(), &error);
    if (message.isEmpty()) {
        QVERIFY2(loaded, error.c_str());
        return;
    }
    QVERIFY(!loaded);
    // Only a part of the message is compared, so the rows can name just the piece that matters.
    QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
    // The refused text must not have replaced anything, not even with an equal board.
    QCOMPARE(simtest::board("master"), before);
    QCOMPARE(enumerate().size(), size_t(2));
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
