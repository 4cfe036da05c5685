// Device link: board settings (reset, supply and bias voltages, enables, fans, DDR3 clock, USB
// time-out, laser clock, gate, pixel mask).
#include "usb.h"

#include "messagelog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

using messagelog::kSeparator;
// Upper bound for the polling loop in setGate, so a gate that never reports its state cannot block
// the thread for good.
constexpr qint64 kGateLockLimitMs = 2000;

} // namespace

// ---- reset and power ----

void USB::resetSystem()
{
    QThread::msleep(1);
    board.wireIn(WireIn::Reset, 1);
    QThread::msleep(100);
    // The reset bit is released together with clearing the command words, so no earlier command is
    // still standing when the blocks are set up again below.
    board.wireIns({{WireIn::Reset, 0},
                   {WireIn::Counting, 0},
                   {WireIn::Timestamping, 0},
                   {WireIn::PulseDistribution, 0},
                   {WireIn::Power, 0},
                   {WireIn::Sensors, 0},
                   {WireIn::Clocks, 0},
                   {WireIn::SensorChip, 0}});
    QThread::msleep(10);
    board.wireIns({{WireIn::Counting, 0xF0000000},
                   {WireIn::Clocks, 0x10100000},
                   {WireIn::SensorChip, 0x10000000}});
    QThread::msleep(10);
    resetIntensityOverload();
    board.wireIn(WireIn::SensorChip, 0);
    board.wireIn(WireIn::SensorChip, 0x40000001);
    // This has to follow resetIntensityOverload, which sets powered to true. In the other order
    // the voltage setters would write to the board before setVDDEnable has switched the supply on.
    powered = false;
    supplyOff = false;
}

// Re-arms the intensity protection by writing zero and then the command. It also marks the board
// as powered, so callers that need another state must set it afterwards.
void USB::resetIntensityOverload()
{
    board.wireIn(WireIn::Power, 0);
    board.wireIn(WireIn::Power, 0x80000000);
    powered = true;
}

void USB::setVDDEnable(bool enable)
{
    board.wireIns({{WireIn::Counting, 0},
                   {WireIn::Timestamping, 0},
                   {WireIn::PulseDistribution, 0},
                   {WireIn::Power, 0}});
    // The flag is added as 0 or 1, so on is 0xD0000001 and off is 0xD0000000.
    board.wireIn(WireIn::Power, 0xD0000000 + uint32_t(enable));
    powered = enable;
    // Records that the supply was switched off on purpose, which lets answersWithSupplyOff tell
    // this state from a lost connection.
    supplyOff = !enable;
    qDebug().noquote() << QStringLiteral("VDD enable %1, master %2")
                              .arg(enable ? "true" : "false", isMaster ? "true" : "false");
}

void USB::setVOPEnable(bool enable)
{
    if (!powered)
        return;
    board.wireIn(WireIn::Power, 0);
    board.wireIn(WireIn::Power, 0xF0000000 + uint32_t(enable));
    qDebug() << "VOP enable" << enable;
}

// ---- bias and operating voltages ----

void USB::sendDacWord(
    const char *name, double voltage, double scale, int channel, uint32_t command, int &lastWord)
{
    if (!powered)
        return;
    // Limited before the conversion, which is undefined for values beyond int.
    const double exact = voltage * scale;
    // A value that is not a number would pass both the range test and the clamp, and its
    // conversion to int is undefined.
    if (std::isnan(exact)) {
        qDebug() << name << voltage << "refused";
        return;
    }
    if (exact < 0 || exact >= 4096) {
        // Outside the DAC's range the code would spill into the channel bits.
        qDebug() << name << voltage << "out of range, limited";
    }
    // The fraction is cut off, not rounded. For Vhold, 1 V times 3276 gives code 3276 (0xCCC);
    // with channel 9 the word is 0x9CCC and the board receives 0x10009CCC.
    const int code = int(std::clamp(exact, 0.0, 4095.0));
    const int word = code + (channel << 12);
    // Each voltage passes its own lastWord, so a repeated setting is not sent again. The word is
    // stored only after the write, and a call on an unpowered board leaves it unchanged.
    if (word == lastWord)
        return;
    qDebug() << name << voltage << word;
    board.wireIn(WireIn::Power, command + (uint32_t(word) & 0xFFFF));
    lastWord = word;
}

void USB::setVhold(double voltage)
{
    // The scale puts the top code, 4095, at 1.25 V. Vhold, Vrecharge and Vq share one command and
    // differ only in the channel.
    sendDacWord("Set Vhold", voltage, 4095 / 1.25, 0x9, 0x10000000, lastVholdCode);
}

void USB::setVrecharge(double voltage)
{
    sendDacWord("Set Vrecharge", voltage, 4095 / 1.25, 0x8, 0x10000000, lastVrechargeCode);
}

void USB::setVq(double voltage)
{
    sendDacWord("Set Vq", voltage, 4095 / 1.25, 0xA, 0x10000000, lastVqCode);
}

void USB::setVmono(double voltage)
{
    // Vmono uses the same channel number as Vrecharge but another command, so the two do not
    // collide. Its scale reaches code 4095 at 2 V.
    sendDacWord("Set Vmono", voltage, 0.5 * 4095, 0x8, 0x30000000, lastVmonoCode);
}

// Converts the voltage to an 8-bit code and sends it if it differs from the last one. For 45 V,
// (36 - 17) * 12.7 is 241.3, so code 241 is sent.
void USB::setVOP(double voltage)
{
    if (!powered)
        return;
    // The code before truncation, so that no value beyond int is converted.
    double exact = voltage < 20 ? 1 : (voltage / 1.25 - 17) * 12.7;
    // The value -10 is a marker set by checkStatus: the argument is then already a code and is
    // used without conversion. Since no code is negative, the marker also keeps the repeat check
    // below from suppressing the write.
    if (lastVopCode == -10)
        exact = voltage;
    int code = 1;
    if (!(exact < 256)) {
        // Includes a voltage that is not a number.
        qDebug() << "Set VOP" << voltage << "above the DAC range, refused";
        return;
    }
    if (exact < 1) {
        // Below code 0 the 8-bit code would wrap to the top of the range (about 45 V).
        qDebug() << "Set VOP" << voltage << "below the DAC range, using code 1";
    } else {
        code = int(exact);
    }
    if (code == lastVopCode)
        return;
    qDebug() << "Set VOP" << voltage << code;
    board.wireIn(WireIn::Power, 0x20000000 + (uint32_t(code) & 0xFF));
    lastVopCode = code;
}

// ---- enables ----

void USB::setDriveStrength(bool high)
{
    board.wireIn(WireIn::SensorChip, 0);
    board.wireIn(WireIn::SensorChip, 0x40000000 + uint32_t(high));
}

void USB::setPeltierEnable(bool enable)
{
    board.wireIn(WireIn::Power, 0xE0000000 + uint32_t(enable));
}

// The board is queried only when the supply was switched off on purpose. True therefore means the
// link still works and the missing power is expected.
bool USB::answersWithSupplyOff()
{
    return supplyOff && board.updateWireOuts();
}

void USB::setDummies(bool enable)
{
    // Without power, the connection is reported as lost unless the supply is off on purpose and
    // the board still answers.
    if (!powered) {
        if (answersWithSupplyOff()) {
            qDebug() << "Dummy markers not set, VDD is off";
            return;
        }
        emit connectionLost();
        return;
    }
    board.wireIn(WireIn::Timestamping, 0);
    board.wireIn(WireIn::Timestamping, 0xF0000000 + uint32_t(enable));
}

void USB::setFanEnable(bool enable)
{
    // The current settings are loaded first, so that saving changes just the two fan entries. The
    // handle is released on both the success and the failure path.
    okDeviceSettings_HANDLE settings = okDeviceSettings_Construct();
    const int rc = okFrontPanel_GetDeviceSettings(frontPanel, settings);
    if (rc != 0) {
        qDebug().noquote() << QStringLiteral("USB getting device settings failed: %1").arg(rc);
    } else {
        okDeviceSettings_SetInt(settings, "XEM7360_FAN_MODE", 0);
        okDeviceSettings_SetInt(settings, "XEM7360_FAN_ENABLE", enable ? 1 : 0);
        okDeviceSettings_Save(settings);
    }
    okDeviceSettings_Destruct(settings);
}

void USB::setDDR3Clock(bool enable)
{
    // The flag covers the whole switch, including the settling time, and is cleared on the early
    // return as well. A request for the state already in force writes nothing.
    busy = true;
    if (enable == ddr3ClockOn) {
        busy = false;
        return;
    }
    if (enable) {
        startDDR3Memory();
    } else {
        board.wireIn(WireIn::Timestamping, 0x80000000);
        ddr3ClockOn = false;
    }
    QThread::msleep(10);
    busy = false;
}

// Starts the memory without looking at ddr3ClockOn, because setTimestampingMeasurement also uses
// it to restart a memory that lost readiness while the flag was still set.
void USB::startDDR3Memory()
{
    board.wireIn(WireIn::Timestamping, 0x80000001);
    QThread::msleep(10);
    board.wireIn(WireIn::Timestamping, 0x70000000);
    ddr3ClockOn = true;
}

void USB::setUSBTimeOut(double time)
{
    // Counts whole steps of 5, where a short positive time still gives one: 100 gives 20, 12 gives
    // 2 and 3 gives 1.
    timeoutPeriods = int(time / 5 - 1) + 1;
    okFrontPanel_SetTimeout(frontPanel, int(time * 1500));
}

// ---- laser clock and gate ----

void USB::setLaserClock(int sel, int multiplier)
{
    // Odd multipliers are dropped without a message, in the slow gating mode too. Both checks come
    // before any write, so a refused call leaves the clock as it was.
    if (multiplier % 2 != 0)
        return;
    if (sel < 0 || sel > 2 || (sel != 2 && (multiplier < 2 || multiplier > 64))) {
        // Only the even multipliers 2 to 64 have register values.
        qDebug() << "Laser clock settings refused: mode" << sel << "multiplier" << multiplier;
        return;
    }
    slowGateClock = false;
    board.wireIn(WireIn::Clocks, 0);
    if (sel == 2) {
        slowGateClock = true;
        qDebug() << "Set slow frequency gating clock";
        board.wireIn(WireIn::Clocks, 0xF0000100);
        return;
    }
    // h is the row of drpTable, from 0 for multiplier 2 to 31 for 64. With multiplier 8, h is 3;
    // mode 0 then has c = 7 and adds 14 to the command, while mode 1 has c = 3 and adds 7.
    const int h = multiplier / 2 - 1;
    const int c = sel != 0 ? h : multiplier - 1;
    board.wireIn(WireIn::Clocks, 0xF0000000 + uint32_t(2 * c + sel));
    QThread::msleep(1);
    // Each write carries one register: the address in the low byte and the table value above it.
    for (size_t k = 0; k < drpAddresses.size(); ++k) {
        board.wireIn(WireIn::Clocks,
                     0xD0000000 + drpTable[size_t(h)][k] * 256 + uint32_t(drpAddresses[k]));
        QThread::msleep(2);
    }
    qDebug() << "Update laser clock settings new LUT" << multiplier << h << c << sel;
    // The new values are followed by a pulse of the low bit, sent only after all registers have
    // been written.
    board.wireIn(WireIn::Clocks, 0xC0000001);
    QThread::msleep(1);
    board.wireIn(WireIn::Clocks, 0xC0000000);
}

// Suspends the intensity protection, programs width and offset, waits for the gate to report its
// state and arms the protection again. When disabling, the width, offset and wait steps are
// skipped and the event stays 0.
void USB::setGate(bool gate_enable, int gate_width, int gate_offset, double gate_period)
{
    // The protection is suspended and re-armed below, which clears a trip latched now while the
    // operating voltage stays off: keep it for the status poll.
    if (isMaster && powered && board.updateWireOuts()
        && !(board.wireOut(WireOut::ProtectionOrHumidity) & 0x3F))
        tripBeforeGate = true;
    board.wireIn(WireIn::Power, 0);
    board.wireIns({{WireIn::Power, 0x80000001}, {WireIn::Clocks, 0}});
    board.wireIn(WireIn::Clocks, 0x10100000);

    int event = 0;
    if (gate_enable) {
        const int w = gate_width;
        // The width is sent as its half plus a flag for an odd value. A width of 25 gives 12 with
        // 0x80000 set, so the word is 0x100D000C.
        const uint32_t widthWord
            = (uint32_t((w % 2 != 0) ? 0x80000 : 0) + uint32_t(w / 2) + 0x50000) & 0x0FFFFFFF;
        board.wireIn(WireIn::Clocks, 0x10000000 + widthWord);
        int offset = gate_offset;
        // A negative offset is moved forward by one gate period and rounded down: -3 with a period
        // of 12.5 becomes 9.
        if (offset < 0)
            offset = int(std::floor(offset + gate_period));
        board.wireIn(WireIn::Clocks, 0x20000001);
        board.wireIn(WireIn::Clocks,
                     0x30000000 + (uint32_t(std::abs(std::min(offset, 0x3FFF))) & 0xFFFF));

        bool locked = false;
        bool enabled = gate_enable;
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // The early return matters here, since resetIntensityOverload at the end would mark
            // the lost board as powered again. No resultGate is emitted in this case.
            if (!board.updateWireOuts()) {
                powered = false;
                emit connectionLost();
                return;
            }
            const uint32_t status = board.wireOut(WireOut::GateStatus);
            // Bits 17 and 18 form the event. A status of 0x50000 gives event 2 with locked and
            // enabled set, while 0x20000 gives event 1.
            if (status & 0x30000) {
                event = int((status >> 17) & 3);
                locked = status & 0x10000;
                enabled = status & 0x40000;
                break;
            }
            if (status & 0x40000) {
                event = 2;
                break;
            }
            if (timer.elapsed() > kGateLockLimitMs) {
                qDebug() << "Gate did not report its state in time";
                event = 2;
                break;
            }
            QThread::msleep(10);
        }
        qDebug() << "Change gate parameters " << gate_width << gate_offset << gate_period << "true"
                 << locked << (event & 1) << enabled;
    }
    // The event is passed on negated, so a wait that timed out arrives as -2. A width of zero or
    // less emits no result.
    if (gate_width > 0)
        emit resultGate(gate_enable, -event);
    QThread::msleep(10);
    resetIntensityOverload();
}

// ---- pixel mask ----

void USB::setMask(QList<int> mask_array, QList<int> mask_array_master, QList<int> mask_array_slave)
{
    // Besides having nothing to set, an empty list would make the progress calculation below
    // divide by zero.
    if (mask_array.isEmpty())
        return;
    // Both the counting channels and the sensor pixels are cleared first, so the new mask replaces
    // the old one and does not add to it.
    board.wireIn(WireIn::Counting, 0);
    board.wireIn(WireIn::Counting, 0xF0000000);
    board.wireIn(WireIn::SensorChip, 0);
    board.wireIn(WireIn::SensorChip, 0x10000000);
    // Entries outside the board's channels or the sensor's pixels would corrupt the command.
    auto channelOk = [this](int ch) { return ch >= 0 && ch < pixelCount && ch < 0x10000000; };
    if (isMaster) {
        for (qsizetype i = 0; i < mask_array_master.size(); ++i) {
            if (channelOk(mask_array_master[i]))
                board.wireIn(WireIn::Counting, 0xE0000000 + uint32_t(mask_array_master[i]));
            emit progress(QStringLiteral("Setting mask"), int(i * 1000 / mask_array.size()));
        }
        for (int p : mask_array) {
            if (p < 0 || p > 319)
                continue;
            // The sensor's numbering runs the other way and starts at 1: pixel 0 is sent as 320
            // and pixel 319 as 1.
            board.wireIn(WireIn::SensorChip, 0x20000000 + uint32_t(320 - p));
            QThread::msleep(1);
        }
        // Sent once after the last pixel. Only the master writes sensor pixels and emits
        // resultMask; the other board sets its counting channels alone.
        board.wireIn(WireIn::SensorChip, 0x30000000);
        emit resultMask();
    } else {
        for (int ch : mask_array_slave) {
            if (channelOk(ch))
                board.wireIn(WireIn::Counting, 0xE0000000 + uint32_t(ch));
        }
    }
}

void USB::resetMask()
{
    // These are the clearing commands that setMask begins with, here without any entries after
    // them.
    board.wireIns({{WireIn::Counting, 0}, {WireIn::SensorChip, 0}});
    board.wireIns({{WireIn::Counting, 0xF0000000}, {WireIn::SensorChip, 0x10000000}});
    emit resultDebug({kSeparator, QStringLiteral("Pixel mask reset")}, true);
}
