// Device-link settings and supervision against the simulated boards: the exact words of every
// setter as the board received them, checkStatus with the intensity shutdown, the running
// frequencies, temperatures and humidity, connection loss, the pulse distribution and the USB
// speed test.
#include "messagelog.h"
#include "usbtest.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <cmath>
#include <functional>

using namespace usbtest;

using Action = std::function<void(USB &)>;
// Lets a std::function be stored in a QVariant, which addColumn and QFETCH need in order to carry
// a row's action.
Q_DECLARE_METATYPE(Action)

namespace {

// Removes the delays that would only slow the tests down. The text ends inside the [board.slave]
// section, so whatever a test appends must begin with its own section header, or its keys would
// land there.
const std::string kFastWorld = "[board.master]\nvdd_allowed_delay_ms = 0\nbandwidth_mib_s = 0\n"
                               "[board.slave]\nbandwidth_mib_s = 0\n";

Writes w(std::initializer_list<QPair<int, quint32>> list)
{
    return Writes(list);
}

void setSensorSupply(bool slaveHalf)
{
    // Only the master is opened in the test that uses this, so the half of the sensor supplied by
    // the slave is switched directly on the bench.
    ksim::Bench &bench = ksim::World::instance().bench();
    std::lock_guard lock(bench.mutex());
    bench.sensor.vdd[1] = slaveHalf;
}

void getTemperatures(USB &usb)
{
    // A QVERIFY in a helper leaves only the helper. The failure is still recorded, but the calling
    // test goes on.
    QVERIFY(QMetaObject::invokeMethod(&usb, "getTemperatures", Qt::DirectConnection));
}

} // namespace

// There is no init() here: every test loads its own world first, then opens a board. Most follow
// one pattern: bring the board to the wanted state, mark its log, act, and compare what was logged
// or signalled since the mark. The calls are synchronous, so the spies are read at once.
class TestUsbSettings : public QObject
{
    Q_OBJECT

private slots:
    void setterWords_data();
    void setterWords();
    void settingsNeedPower();
    void gateResult_data();
    void gateResult();
    void fansAndTimeout();
    void checkStatusFrequencies();
    void checkStatusIntensityShutdown_data();
    void checkStatusIntensityShutdown();
    void tripDuringGateSetUp();
    void checkStatusConnectionLost();
    void supplySwitchedOffIsNotALoss();
    void temperatures();
    void humidity();
    void pulseDistribution();
    void pulseDistributionFailures_data();
    void pulseDistributionFailures();
    void speedTest();
    void speedTestFailure();
};

// Board state before each row: bring-up done, VDD on; wire-ins 0x01 0, 0x02 0, 0x04 0xD0000001,
// 0x06 0x10100000, 0x07 0x40000001.
void TestUsbSettings::setterWords_data()
{
    // Each expected pair is a wire-in and the value it changed to. Wire-ins are shared by several
    // settings, with the top hex digit telling them apart. Where a row begins with a 0, the link
    // clears the wire before sending the new word.
    QTest::addColumn<Action>("action");
    QTest::addColumn<Writes>("expected");

    // The low 12 bits are the voltage on a 1.25 V full scale: 0.7 / 1.25 x 4095 = 2293.2, cut to
    // 0x8F5. The digit above them selects the voltage, A for Vq.
    QTest::newRow("Vq 0.7") << Action([](USB &u) { u.setVq(0.7); }) << w({{4, 0x1000A8F5}});
    QTest::newRow("Vq repeated") << Action([](USB &u) {
        u.setVq(0.65);
        u.setVq(0.65);
    }) << w({{4, 0x1000A851}});
    // 0.75 / 1.25 x 4095 = 2457 = 0x999, with 9 as the selecting digit.
    QTest::newRow("Vhold 0.75") << Action([](USB &u) { u.setVhold(0.75); }) << w({{4, 0x10009999}});
    QTest::newRow("Vrecharge 0.4")
        << Action([](USB &u) { u.setVrecharge(0.4); }) << w({{4, 0x1000851E}});
    // Vmono goes out under 0x3 and has a 2 V full scale: 1.0 / 2 x 4095 = 2047.5, cut to 0x7FF.
    QTest::newRow("Vmono 1.0") << Action([](USB &u) { u.setVmono(1.0); }) << w({{4, 0x300087FF}});
    // 2.0 V would need more than 12 bits and spill into the selecting digit, so the code stops at
    // 0xFFF.
    QTest::newRow("Vq over full scale is limited")
        << Action([](USB &u) { u.setVq(2.0); }) << w({{4, 0x1000AFFF}});
    // A negative voltage stops at code 0; its sign bits would otherwise overwrite the rest of the
    // word.
    QTest::newRow("Vhold negative is limited")
        << Action([](USB &u) { u.setVhold(-0.5); }) << w({{4, 0x10009000}});
    QTest::newRow("Vmono over full scale is limited")
        << Action([](USB &u) { u.setVmono(3.0); }) << w({{4, 0x30008FFF}});
    // The first call after bring-up is taken as a code, with 27.8 cut to 27 = 0x1B. From the
    // second call on the value is in volts, and 28 V becomes code 68 = 0x44. The rows below
    // therefore spend the first call on setVOP(5).
    QTest::newRow("first VOP is a raw code") << Action([](USB &u) {
        u.setVOP(27.8);
        u.setVOP(28);
    }) << w({{4, 0x2000001B}, {4, 0x20000044}});
    // 22 V gives code 7 and 28 V gives 68, so 6 V span 61 codes, about 10.2 per volt; 25.5 V falls
    // between them at 43 = 0x2B. The repeated 25.5 changes nothing on the wire.
    QTest::newRow("VOP repeated") << Action([](USB &u) {
        u.setVOP(5);
        u.setVOP(25.5);
        u.setVOP(25.5);
        u.setVOP(22);
    }) << w({{4, 0x20000005}, {4, 0x2000002B}, {4, 0x20000007}});
    QTest::newRow("VOP below 20 V") << Action([](USB &u) {
        u.setVOP(5);
        u.setVOP(15);
    }) << w({{4, 0x20000005}, {4, 0x20000001}});
    // On that slope 20.5 V lies about 15 codes below the 7 of 22 V, which is negative. In an
    // unsigned field it would wrap round to a high voltage, so it ends at code 1 instead.
    QTest::newRow("VOP in the wrapping band is limited") << Action([](USB &u) {
        u.setVOP(5);
        u.setVOP(20.5);
    }) << w({{4, 0x20000005}, {4, 0x20000001}});
    // 46.3 V is code 254. At 47 V the code would be about 261, beyond 8 bits. The request is
    // dropped, not limited, so the previous voltage stays in force.
    QTest::newRow("VOP above the DAC range is refused") << Action([](USB &u) {
        u.setVOP(5);
        u.setVOP(47);
        u.setVOP(46.3);
    }) << w({{4, 0x20000005}, {4, 0x200000FE}});
    // In C++ converting NaN, or a double outside the integer's range, is undefined, so these
    // values must be caught before the cast. The three bias voltages are limited to the ends of
    // their range, a NaN sends nothing, and a VOP of 1e12 is refused like 47 V.
    QTest::newRow("values beyond the conversion") << Action([](USB &u) {
        u.setVq(1e12);
        u.setVhold(-1e12);
        u.setVrecharge(std::nan(""));
        u.setVOP(5);
        u.setVOP(1e12);
        u.setVOP(std::nan(""));
    }) << w({{4, 0x1000AFFF}, {4, 0x10009000}, {4, 0x20000005}});
    QTest::newRow("VOP enable") << Action([](USB &u) { u.setVOPEnable(true); })
                                << w({{4, 0}, {4, 0xF0000001}});
    QTest::newRow("VDD off") << Action([](USB &u) { u.setVDDEnable(false); })
                             << w({{4, 0}, {4, 0xD0000000}});
    QTest::newRow("drive strength")
        << Action([](USB &u) { u.setDriveStrength(false); }) << w({{7, 0}, {7, 0x40000000}});
    QTest::newRow("peltier") << Action([](USB &u) { u.setPeltierEnable(true); })
                             << w({{4, 0xE0000001}});
    QTest::newRow("dummies") << Action([](USB &u) { u.setDummies(true); }) << w({{2, 0xF0000001}});
    // Switching off takes two words, and switching on one. The second switch-off is really
    // skipped: sending its two words again would show up, because the wire would change back to
    // 0x80000000 first.
    QTest::newRow("DDR3 clock off and on") << Action([](USB &u) {
        u.setDDR3Clock(false);
        u.setDDR3Clock(false);
        u.setDDR3Clock(true);
    }) << w({{2, 0x80000000}, {2, 0x80000001}, {2, 0x70000000}});
    QTest::newRow("intensity overload reset")
        << Action([](USB &u) { u.resetIntensityOverload(); }) << w({{4, 0}, {4, 0x80000000}});
    // Wire-in 0 is pulsed, then the other wires are cleared. Only wires 4, 6 and 7 show a 0, as
    // the others already held it. Defaults for mask, gate and drive strength follow. No 0xD0000001
    // is among the words, so the board is left without VDD and settings need setVDDEnable(true)
    // again.
    QTest::newRow("system reset") << Action([](USB &u) { u.resetSystem(); })
                                  << w({{0, 1},
                                        {0, 0},
                                        {4, 0},
                                        {6, 0},
                                        {7, 0},
                                        {1, 0xF0000000},
                                        {6, 0x10100000},
                                        {7, 0x10000000},
                                        {4, 0x80000000},
                                        {7, 0},
                                        {7, 0x40000001}});
    // The 0xF word carries the multiplier minus one: 24 gives 0x17 = 23. Six 0xD words follow, and
    // 0xC0000001 followed by 0xC0000000 forms a closing pulse. The order counts, as the pulse must
    // come after all the values it concludes.
    QTest::newRow("laser clock 40 MHz") << Action([](USB &u) { u.setLaserClock(1, 24); })
                                        << w({{6, 0},
                                              {6, 0xF0000017},
                                              {6, 0xD0130C14},
                                              {6, 0xD0000015},
                                              {6, 0xD018004F},
                                              {6, 0xD0009018},
                                              {6, 0xD07C0119},
                                              {6, 0xD07DE91A},
                                              {6, 0xC0000001},
                                              {6, 0xC0000000}});
    QTest::newRow("laser clock 10 MHz") << Action([](USB &u) { u.setLaserClock(0, 50); })
                                        << w({{6, 0},
                                              {6, 0xF0000062},
                                              {6, 0xD0165914},
                                              {6, 0xD0000015},
                                              {6, 0xD008004F},
                                              {6, 0xD000FA18},
                                              {6, 0xD07C0119},
                                              {6, 0xD07DE91A},
                                              {6, 0xC0000001},
                                              {6, 0xC0000000}});
    // The 0xF word still follows the requested multiplier, 64 - 1 = 0x3F.
    QTest::newRow("laser clock 64 repeats 62") << Action([](USB &u) { u.setLaserClock(1, 64); })
                                               << w({{6, 0},
                                                     {6, 0xF000003F},
                                                     {6, 0xD017DF14},
                                                     {6, 0xD0000015},
                                                     {6, 0xD008004F},
                                                     {6, 0xD000FA18},
                                                     {6, 0xD07C0119},
                                                     {6, 0xD07DE91A},
                                                     {6, 0xC0000001},
                                                     {6, 0xC0000000}});
    // This mode needs a single word; neither the 0xD values nor the closing pulse are sent.
    QTest::newRow("slow gating clock")
        << Action([](USB &u) { u.setLaserClock(2, 0); }) << w({{6, 0}, {6, 0xF0000100}});
    // Not even the clearing 0 is sent, so a rejected multiplier leaves the running clock
    // untouched.
    QTest::newRow("odd multiplier ignored")
        << Action([](USB &u) { u.setLaserClock(1, 25); }) << w({});
    // Covers a value above the table, zero and a negative one. Each has to be rejected before it
    // is used as a table index.
    QTest::newRow("multiplier outside the table") << Action([](USB &u) {
        u.setLaserClock(1, 66);
        u.setLaserClock(0, 0);
        u.setLaserClock(1, -2);
    }) << w({});
    // Every gate change lies between 0x80000001 and 0x80000000 on wire-in 4. The second is the
    // same word that resetIntensityOverload sends, which is why setting the gate also clears a
    // latched trip; see tripDuringGateSetUp.
    QTest::newRow("gate off") << Action([](USB &u) {
        u.setGate(false, 0, 0, 0);
    }) << w({{4, 0}, {4, 0x80000001}, {6, 0}, {6, 0x10100000}, {4, 0}, {4, 0x80000000}});
    // The width is sent halved, 26 / 2 = 13 = 0xD, and the offset as it is, 100 = 0x64. The gate
    // is first returned to its off word 0x10100000.
    QTest::newRow("gate on, even width") << Action([](USB &u) { u.setGate(true, 26, 100, 25000); })
                                         << w({{4, 0},
                                               {4, 0x80000001},
                                               {6, 0},
                                               {6, 0x10100000},
                                               {6, 0x1005000D},
                                               {6, 0x20000001},
                                               {6, 0x30000064},
                                               {4, 0},
                                               {4, 0x80000000}});
    // 25 / 2 is cut to 12, and the lost half is marked by an extra bit: 0x100D in place of 0x1005.
    // A negative offset is wrapped by the last argument: -300 + 1000.5 = 700.5, cut to 700 =
    // 0x2BC.
    QTest::newRow("gate on, odd width, negative offset")
        << Action([](USB &u) { u.setGate(true, 25, -300, 1000.5); })
        << w({{4, 0},
              {4, 0x80000001},
              {6, 0},
              {6, 0x10100000},
              {6, 0x100D000C},
              {6, 0x20000001},
              {6, 0x300002BC},
              {4, 0},
              {4, 0x80000000}});
    // The offset field has 14 bits. 20000 is limited to 16383 = 0x3FFF, since a larger value would
    // run into the bits above it.
    QTest::newRow("gate offset beyond the field")
        << Action([](USB &u) { u.setGate(true, 10, 20000, 0); })
        << w({{4, 0},
              {4, 0x80000001},
              {6, 0},
              {6, 0x10100000},
              {6, 0x10050005},
              {6, 0x20000001},
              {6, 0x30003FFF},
              {4, 0},
              {4, 0x80000000}});
    // The mask is reset first, so old entries do not remain. Entries of the second list go out
    // unchanged (149 = 0x95). Those of the first go out plus one and last entry first: 319 becomes
    // 0x140, then 0 becomes 1. The out-of-range entries 400, -1, 150 and -2 are dropped.
    QTest::newRow("mask") << Action([](USB &u) {
        u.setMask({0, 319, 400, -1}, {3, 149, 150, -2}, {7});
    })
                          << w({{1, 0xF0000000},
                                {7, 0},
                                {7, 0x10000000},
                                {1, 0xE0000003},
                                {1, 0xE0000095},
                                {7, 0x20000140},
                                {7, 0x20000001},
                                {7, 0x30000000}});
    // An empty first list ends the call before the reset, so the mask already on the board stays,
    // whatever the other lists hold.
    QTest::newRow("empty mask") << Action([](USB &u) { u.setMask({}, {3}, {4}); }) << w({});
    QTest::newRow("mask reset") << Action([](USB &u) { u.resetMask(); })
                                << w({{7, 0}, {1, 0xF0000000}, {7, 0x10000000}});
}

void TestUsbSettings::setterWords()
{
    QFETCH(Action, action);
    QFETCH(Writes, expected);
    simtest::loadWorld(kFastWorld);
    Board b(true);
    QVERIFY(b.open());
    // Needed for the rows to send anything: without VDD the link drops most settings. The mark
    // comes afterwards, which keeps the bring-up and this word out of the comparison.
    b.usb->setVDDEnable(true);
    const size_t mark = logMark("master");
    action(*b.usb);
    // Compares the complete list, so an additional write or a changed order fails as well as a
    // wrong value.
    QCOMPARE(writesSince("master", mark), expected);
}

void TestUsbSettings::settingsNeedPower()
{
    simtest::loadWorld(kFastWorld);
    Board b(true);
    QVERIFY(b.open()); // the bring-up's reset leaves the board unpowered
    const size_t mark = logMark("master");
    // These calls are dropped without a word to the board and without a connection-lost signal.
    b.usb->setVq(0.7);
    b.usb->setVOP(28);
    b.usb->setVOPEnable(true);
    getTemperatures(*b.usb);
    QCOMPARE(writesSince("master", mark), Writes{});
    QCOMPARE(b.connectionLost.size(), 0);
    // setDummies and checkStatus do report a loss on a board that was never powered, one signal
    // for each call.
    b.usb->setDummies(true);
    QCOMPARE(b.connectionLost.size(), 1);
    b.usb->checkStatus();
    QCOMPARE(b.connectionLost.size(), 2);

    // The stored words survive a reset: the same value is not sent again.
    b.usb->setVDDEnable(true);
    b.usb->setVq(0.7);
    b.usb->resetSystem();
    // Power has to be back before the repeated setVq; otherwise the empty list below would only
    // show that an unpowered board gets no settings. The wire now holds the VDD word, so sending
    // Vq again would be visible as a change.
    b.usb->setVDDEnable(true);
    const size_t mark2 = logMark("master");
    b.usb->setVq(0.7);
    QCOMPARE(writesSince("master", mark2), Writes{});
}

void TestUsbSettings::gateResult_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<bool>("programClock");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("enable");
    // 0 stands for success, -1 for a gate that did not lock, and -2 for a board that gave no
    // answer within the waiting time.
    QTest::addColumn<QList<int>>("events"); // resultGate events; empty = none

    QTest::newRow("locked") << "" << true << 26 << true << QList<int>{0};
    QTest::newRow("clock not programmed") << "" << false << 26 << true << QList<int>{-1};
    QTest::newRow("no answer in time") << "[board.master]\ngate_lock_ms = 10000\n"
                                       << false << 26 << true << QList<int>{-2};
    QTest::newRow("no laser") << "[bench]\nlaser_hz = 0\n" << true << 26 << true << QList<int>{-1};
    QTest::newRow("gate off") << "" << true << 26 << false << QList<int>{0};
    // A negative width with the gate off sends no result signal at all, while a valid width
    // reports 0.
    QTest::newRow("gate off, no width") << "" << true << -1 << false << QList<int>{};
}

void TestUsbSettings::gateResult()
{
    QFETCH(QString, ini);
    QFETCH(bool, programClock);
    QFETCH(int, width);
    QFETCH(bool, enable);
    QFETCH(QList<int>, events);
    simtest::loadWorld(kFastWorld + ini.toStdString());
    Board b(true);
    QVERIFY(b.open());
    if (programClock)
        b.usb->setLaserClock(1, 24);
    b.usb->setGate(enable, width, 0, 25000);
    // Collects every event rather than the last one, so a second signal for the same call would
    // fail the comparison.
    QList<int> seen;
    for (const QList<QVariant> &args : b.resultGate) {
        QCOMPARE(args.at(0).toBool(), enable);
        seen << args.at(1).toInt();
    }
    QCOMPARE(seen, events);
    ksim::Bench &bench = ksim::World::instance().bench();
    std::lock_guard lock(bench.mutex());
    // Switching the gate off also reports 0, so the event alone does not mean a locked gate;
    // enable must be true too. Of all the rows only the first expects the lock.
    QCOMPARE(bench.sensor.gateLocked, events == QList<int>{0} && enable);
}

void TestUsbSettings::fansAndTimeout()
{
    simtest::loadWorld(kFastWorld);
    Board b(false);
    QVERIFY(b.open());
    b.usb->setFanEnable(false);
    // The fan setting is checked in the settings stored on the board, since it does not travel as
    // a wire-in word.
    QCOMPARE(simtest::board("slave")->storedSettings().at("XEM7360_FAN_ENABLE"), 0u);
    QCOMPARE(simtest::board("slave")->storedSettings().at("XEM7360_FAN_MODE"), 0u);
    b.usb->setFanEnable(true);
    QCOMPARE(simtest::board("slave")->storedSettings().at("XEM7360_FAN_ENABLE"), 1u);

    const size_t mark = logMark("slave");
    b.usb->setUSBTimeOut(10);
    // -1 remains if no time-out was ever set, which keeps a missing call apart from a wrong value.
    // If there are several calls the last one counts.
    long timeout = -1;
    for (const ksim::LogEntry &e : simtest::board("slave")->log().entries(mark))
        if (e.op == ksim::Op::SetTimeout)
            timeout = e.length;
    // The argument is in steps of 1.5 s: 10 x 1500 ms.
    QCOMPARE(timeout, 15000L);
}

void TestUsbSettings::checkStatusFrequencies()
{
    simtest::loadWorld(kFastWorld + "[bench]\nlaser_hz = 40e6\nframe_hz = 100\nline_hz = 12800\n");
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    b.usb->checkStatus();
    QCOMPARE(b.resultRunningFreqs.size(), 1);
    const QList<QVariant> f = b.resultRunningFreqs.first();
    // The board counts edges during 0.33286 s, and the frequency is that count divided by the
    // window: 40e6 x 0.33286 = 13314400.
    QCOMPARE(f.at(0).toDouble(), 13314400 / 0.33286);
    QVERIFY(qAbs(f.at(0).toDouble() - 40e6) < 1);
    // Slow clocks show the coarse resolution. At 100 Hz the window holds 33 whole periods, and 33
    // / 0.33286 is 99.1 Hz; one count more or less is worth about 3 Hz.
    QCOMPARE(f.at(1).toDouble(), 33 / 0.33286);
    QCOMPARE(f.at(2).toDouble(), 4261 / 0.33286);
    // No clock is configured for the fourth input, so its count is zero.
    QCOMPARE(f.at(3).toDouble(), 0.0);
    // One poll delivers both the frequencies and the temperatures.
    QCOMPARE(b.resultTemperatures.size(), 1);
    QVERIFY(!b.usb->busy);
    QCOMPARE(b.connectionLost.size(), 0);
}

void TestUsbSettings::checkStatusIntensityShutdown_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("polls");
    QTest::addColumn<int>("internalResets");
    QTest::addColumn<int>("errors");

    QTest::newRow("transient") << "fault.intensity_trips = 1\n" << 3 << 1 << 0;
    // The trip comes back on every poll. Polls 1 to 3 reset it, poll 4 gives up with the error,
    // and poll 5 starts again with a reset: four resets and one error.
    QTest::newRow("persistent") << "fault.intensity_trips = -1\n" << 5 << 4 << 1;
    QTest::newRow("protection light re-enables") << "fault.protection_light = 2\n" << 2 << 0 << 0;
}

void TestUsbSettings::checkStatusIntensityShutdown()
{
    QFETCH(QString, ini);
    QFETCH(int, polls);
    QFETCH(int, internalResets);
    QFETCH(int, errors);
    // The rows hold only the key, so the section header is added here.
    simtest::loadWorld(kFastWorld + "[board.master]\n" + ini.toStdString());
    MessageLog messages;
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    // As the first call it is taken as a code, and 27 = 0x1B is the value counted at the end.
    b.usb->setVOP(27); // raw code 27
    const bool lightBits = ini.contains("protection_light");
    if (!lightBits) // the enable itself releases the light protection's hold
        b.usb->setVOPEnable(true);
    // Set after the enable above, so the 0xF0000001 words counted below come from the polls alone.
    const size_t mark = logMark("master");
    for (int i = 0; i < polls; ++i)
        b.usb->checkStatus();

    QCOMPARE(
        messages.count(QStringLiteral("Internal reset of the intensity shutdown for one cycle")),
        internalResets);
    QCOMPARE(b.errorIntensity.size(), errors);
    if (errors) {
        // Three internal resets, then the error; then armed again for three more.
        const QStringList lines = messages.lines();
        QVERIFY(messages.contains(QStringLiteral("Protection light: ")));
        // The number at the end of the message counts down: 3, 2, 1, then the protection-light
        // line, then 3 again on the fifth poll. That is why the last "1" must come before that
        // line and the last "3" after it. List searches with a regular expression match the whole
        // entry, hence the leading ".*".
        QVERIFY(lines.indexOf(QRegularExpression(".*one cycle 3")) >= 0);
        QVERIFY(lines.lastIndexOf(QRegularExpression(".*one cycle 1"))
                < lines.indexOf(QRegularExpression(".*Protection light.*")));
        QVERIFY(lines.lastIndexOf(QRegularExpression(".*one cycle 3"))
                > lines.indexOf(QRegularExpression(".*Protection light.*")));
        // No frequencies or temperatures on the poll that gave up.
        QCOMPARE(b.resultRunningFreqs.size(), polls - 1);
    } else {
        QCOMPARE(b.resultRunningFreqs.size(), polls);
    }
    // Each internal reset sends the VOP code in use again unchanged; after the error the code
    // in use is the lowest one.
    const auto words = simtest::board("master")->log().wireWrites(0x04, mark);
    // With four resets, the first three repeat code 27 and the fourth, after the error, sends code
    // 1. The limit of 3 in the expected value reflects that.
    QCOMPARE(int(std::count(words.begin(), words.end(), 0x2000001Bu)), std::min(internalResets, 3));
    QCOMPARE(int(std::count(words.begin(), words.end(), 0x20000001u)), internalResets > 3 ? 1 : 0);
    // Every internal reset switches the operating voltage back on once, and the poll that gives up
    // does not. In the protection-light row the single enable comes from the polls without any
    // reset.
    QCOMPARE(int(std::count(words.begin(), words.end(), 0xF0000001u)),
             lightBits ? 1 : internalResets);
    QVERIFY(!b.usb->busy);
}

// A trip latched as the gate is set up is cleared on the board by the set-up's protection reset,
// with the operating voltage left off: the next poll still handles it, and the sensor comes back.
void TestUsbSettings::tripDuringGateSetUp()
{
    simtest::loadWorld(kFastWorld + "[board.master]\nfault.intensity_trips = 1\n");
    MessageLog messages;
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    b.usb->setVOP(27);
    b.usb->setVOPEnable(true);
    // The trip happens during this call. Its closing protection reset clears the latch, so a later
    // look at the board's trip state alone would find nothing to handle.
    b.usb->setGate(true, 26, 0, 25000);
    {
        // The scope ends the lock before checkStatus works with the same bench.
        ksim::Bench &bench = ksim::World::instance().bench();
        std::lock_guard lock(bench.mutex());
        QVERIFY(!bench.sensor.overloadTripped); // the reset cleared it on the board
        QVERIFY(!bench.sensor.vopEnabled);
    }
    b.usb->checkStatus();
    QCOMPARE(
        messages.count(QStringLiteral("Internal reset of the intensity shutdown for one cycle")),
        1);
    // The link must forget the remembered trip once it has handled it, or every further poll would
    // reset a healthy sensor.
    b.usb->checkStatus(); // taken once: the board is fine now
    QCOMPARE(
        messages.count(QStringLiteral("Internal reset of the intensity shutdown for one cycle")),
        1);
    QCOMPARE(b.errorIntensity.size(), 0);
    ksim::Bench &bench = ksim::World::instance().bench();
    std::lock_guard lock(bench.mutex());
    QVERIFY(bench.sensor.vopEnabled);
}

void TestUsbSettings::checkStatusConnectionLost()
{
    simtest::loadWorld(kFastWorld);
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    b.usb->checkStatus();
    QCOMPARE(b.connectionLost.size(), 0);
    simtest::board("master")->unplug(ksim::Clock::now());
    // The poll has to notice the loss by itself, since unplugging the simulated board tells the
    // link nothing. It must also drop busy on this early way out.
    b.usb->checkStatus();
    QCOMPARE(b.connectionLost.size(), 1);
    QVERIFY(!b.usb->busy);
    // Not powered any more: the next poll reports the loss at once.
    b.usb->checkStatus();
    QCOMPARE(b.connectionLost.size(), 2);
}

// VDD switched off on purpose: a board that answers is not reported lost, one that has gone is.
void TestUsbSettings::supplySwitchedOffIsNotALoss()
{
    simtest::loadWorld(kFastWorld);
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    b.usb->setVDDEnable(false);
    b.usb->checkStatus();
    // The same call reports a loss in settingsNeedPower, where the supply had never been switched
    // on. Here the link knows that it was turned off on request.
    b.usb->setDummies(true);
    QCOMPARE(b.connectionLost.size(), 0);
    QVERIFY(!b.usb->busy);
    simtest::board("master")->unplug(ksim::Clock::now());
    b.usb->checkStatus();
    QCOMPARE(b.connectionLost.size(), 1);
}

void TestUsbSettings::temperatures()
{
    simtest::loadWorld(kFastWorld
                       + "[bench]\nfpga_temp_c = 45\nmain_pcb_temp_c = 31.5\n"
                         "chip_pcb_temp_c = 22.25\n");
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    // Each call reads only one of the two PCB channels and they take turns, so two calls are
    // needed before both values are valid.
    getTemperatures(*b.usb);
    getTemperatures(*b.usb);
    QCOMPARE(b.resultTemperatures.size(), 2);
    QList<QVariant> first = b.resultTemperatures.at(0);
    QCOMPARE(first.at(0).toInt(), 1);
    // The FPGA temperature comes through a coarser conversion and gets a tolerance, while the PCB
    // values chosen here are reproduced exactly.
    QVERIFY(qAbs(first.at(1).toDouble() - 45.0) < 0.15);
    QCOMPARE(first.at(2).toDouble(), 31.5);
    QCOMPARE(first.at(3).toDouble(), 0.0); // second channel not read yet
    QList<QVariant> second = b.resultTemperatures.at(1);
    // The value of the channel not read this time is kept, not reset.
    QCOMPARE(second.at(2).toDouble(), 31.5);
    QCOMPARE(second.at(3).toDouble(), 22.25);
}

void TestUsbSettings::humidity()
{
    simtest::loadWorld(kFastWorld + "[bench]\nhumidity_temp_c = 24\nhumidity_rh = 30\n");
    // The slave reports humidity in the places where the master reports its PCB temperatures, and
    // its first argument is 0.
    Board b(false);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    getTemperatures(*b.usb); // temperature word
    getTemperatures(*b.usb); // humidity word
    QCOMPARE(b.resultTemperatures.size(), 2);
    const QList<QVariant> r = b.resultTemperatures.at(1);
    QCOMPARE(r.at(0).toInt(), 0);
    QVERIFY(qAbs(r.at(2).toDouble() - 24.0) < 0.01);
    QVERIFY(qAbs(r.at(3).toDouble() - 30.0) < 0.01);

    // A word with a bad CRC leaves both values as they were.
    simtest::board("slave")->faults().humidityCrcErrors = 1;
    {
        ksim::Bench &bench = ksim::World::instance().bench();
        std::lock_guard lock(bench.mutex());
        bench.environment.humidityTempC = 40;
        bench.environment.humidityRh = 80;
    }
    getTemperatures(*b.usb); // temperature word, corrupted
    const QList<QVariant> kept = b.resultTemperatures.at(2);
    QCOMPARE(kept.at(2), r.at(2));
    QCOMPARE(kept.at(3), r.at(3));
    getTemperatures(*b.usb); // humidity word, good
    getTemperatures(*b.usb); // temperature word, good
    // The corrupted word still used up its turn, so the next read was humidity and the temperature
    // came one call later. Only the fifth result, index 4, holds both new values.
    const QList<QVariant> fresh = b.resultTemperatures.at(4);
    QVERIFY(qAbs(fresh.at(2).toDouble() - 40.0) < 0.01);
    QVERIFY(qAbs(fresh.at(3).toDouble() - 80.0) < 0.01);
}

void TestUsbSettings::pulseDistribution()
{
    simtest::loadWorld(kFastWorld + "[bench]\nlight_cps = 100000\n");
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    // Pixels need the slave's half of the supply too, and no slave board is open here.
    setSensorSupply(true);
    // Spends the call that is taken as a raw code, so that the 28 below means volts.
    b.usb->setVOP(5);
    b.usb->setVOP(28);
    b.usb->setVOPEnable(true);
    b.resultDebug.clear();
    const size_t mark = logMark("master");
    b.usb->getPulseDistribution(10, 40, 123, false);
    QCOMPARE(b.resultDebug.size(), 1);
    const QStringList lines = b.resultDebug.first().at(0).toStringList();
    QCOMPARE(b.resultDebug.first().at(1).toBool(), false); // replaces the log view
    // Four heading lines, 1024 bins and two closing lines.
    QCOMPARE(lines.size(), 1024 + 6);
    QCOMPARE(lines.mid(0, 4),
             (QStringList{messagelog::kSeparator,
                          "Start pulse width measurement",
                          "on SPAD 123 for 10 ms.",
                          "Time [ns], Counts [#]"}));
    QVERIFY(lines.at(4).startsWith("0000,"));
    QVERIFY(lines.at(5).startsWith("0010,"));
    QVERIFY(lines.at(14).startsWith("0100,"));
    QVERIFY(lines.at(1027).startsWith("10230,"));
    QCOMPARE(lines.mid(1028), (QStringList{messagelog::kSeparator, "Read complete"}));
    // The pulse width of the model: the peak is in the 20 ns bin.
    QVERIFY(lines.at(6).section(',', 1).toInt() > 100);
    // The second argument goes to the board, 40 = 0x28, while the third, 123, appears only in the
    // text. The time uses the 9.92 ns unit of the counting runs: 10 ms gives 0xF61C0.
    QCOMPARE(writesSince("master", mark),
             w({{3, 0x10000000}, {3, 0x20000028}, {3, 0x300F61C0}, {3, 0x50000000}}));

    b.resultDebug.clear();
    // The last argument switches from pulse width to pulse distance.
    b.usb->getPulseDistribution(5.5, 7, 8, true);
    const QStringList distance = b.resultDebug.first().at(0).toStringList();
    QCOMPARE(distance.at(1), QStringLiteral("Start pulse distance measurement"));
    QCOMPARE(distance.at(2), QStringLiteral("on SPAD 8 for 5.5 ms."));
}

void TestUsbSettings::pulseDistributionFailures_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("spad");
    QTest::addColumn<double>("ms");
    QTest::newRow("pipe fails") << "[board.master]\nfault.pipe_fail = 0xA2\n" << 4 << 2.0;
    QTest::newRow("SPAD in neither map") << "" << -1 << 2.0;
    // The master's pixels run from 0 to 149, so 150 is the first invalid one.
    QTest::newRow("SPAD beyond the board") << "" << 150 << 2.0;
    // 200 ms would be about 20.2 million units of 9.92 ns, against about one million for the 10 ms
    // of the test above.
    QTest::newRow("time beyond the counter") << "" << 4 << 200.0;
}

void TestUsbSettings::pulseDistributionFailures()
{
    QFETCH(QString, ini);
    QFETCH(int, spad);
    QFETCH(double, ms);
    simtest::loadWorld(kFastWorld + ini.toStdString());
    Board b(true);
    QVERIFY(b.open());
    b.usb->setVDDEnable(true);
    b.resultDebug.clear();
    const size_t mark = logMark("master");
    b.usb->getPulseDistribution(ms, spad, 1, false);
    QCOMPARE(b.resultDebug.size(), 1);
    QStringList expected{messagelog::kSeparator};
    // Only the pipe failure happens after the measurement has started; the refused rows have no
    // start line before the error.
    if (!ini.isEmpty())
        expected << QStringLiteral("Start pulse width measurement");
    expected << QStringLiteral("SPAD distance or width measurement: failed to read from system")
             << QStringLiteral("ERROR");
    QCOMPARE(b.resultDebug.first().at(0).toStringList(), expected);
    QCOMPARE(b.resultDebug.first().at(1).toBool(), true);
    if (ini.isEmpty()) // refused before anything reached the board
        QCOMPARE(writesSince("master", mark), Writes{});
}

void TestUsbSettings::speedTest()
{
    // A link slow enough that the throttle, not the making of the data, sets the figure: under
    // the thread sanitizer the data comes at about 50 MiB/s, and a loaded machine can take a
    // few times that away.
    simtest::loadWorld("[board.master]\nvdd_allowed_delay_ms = 0\nbandwidth_mib_s = 12\n");
    Board b(true);
    QVERIFY(b.open());
    // The bring-up runs a speed test of its own, and that one delivers this figure.
    QCOMPARE(b.resultSpeed.size(), 1);
    const double first = b.resultSpeed.first().at(1).toDouble();
    // The lower bound leaves room for a busy machine, the upper one for timing and rounding around
    // the 12 MiB/s of the throttle.
    QVERIFY2(first > 9 && first <= 12.3, qPrintable(QString::number(first)));
    b.resultDebug.clear();
    b.usb->testUSB(20);
    QCOMPARE(b.resultSpeed.size(), 1); // only the first test reports its figure
    QCOMPARE(b.resultDebug.size(), 1);
    const QStringList lines = b.resultDebug.first().at(0).toStringList();
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.mid(0, 3),
             (QStringList{messagelog::kSeparator, "Master FPGA USB speed-test.", "Read complete"}));
    QCOMPARE(lines.at(3), QStringLiteral("The amount of data was 20 MB"));
    QRegularExpression took("^The read took (\\d+\\.\\d\\d) ms$");
    QRegularExpression rate("^The transfer speed was (\\d+\\.\\d) MB/s$");
    const auto t = took.match(lines.at(4));
    const auto r = rate.match(lines.at(5));
    QVERIFY2(t.hasMatch(), qPrintable(lines.at(4)));
    QVERIFY2(r.hasMatch(), qPrintable(lines.at(5)));
    // The expected time is 20 / 12 s = 1667 ms; the bound lies about 5% below it. There is no
    // upper bound here, because a loaded machine may take longer.
    QVERIFY(t.captured(1).toDouble() >= 1580); // 20 MiB at 12 MiB/s
    QVERIFY2(r.captured(1).toDouble() > 9 && r.captured(1).toDouble() <= 12.3,
             qPrintable(lines.at(5)));
}

void TestUsbSettings::speedTestFailure()
{
    simtest::loadWorld(kFastWorld + "[board.master]\nfault.pipe_fail = 0xA3\n");
    Board b(true);
    // A failing speed test does not fail the bring-up: the board opens, reports the error and
    // sends no speed figure.
    QVERIFY(b.open());
    QCOMPARE(b.resultSpeed.size(), 0);
    QCOMPARE(b.resultDebug.size(), 2);
    QCOMPARE(b.resultDebug.first().at(0).toStringList(),
             (QStringList{messagelog::kSeparator, "Test USB: failed to read from system"}));
}

QTEST_GUILESS_MAIN(TestUsbSettings)
#include "tst_usbsettings.moc"
