// Device link: supervision polled by the window (intensity shutdown, running frequencies) and the
// temperature and humidity read-out.
#include "usb.h"

#include <QDebug>
#include <QThread>

namespace {

// CRC-8 of the humidity sensor's words: polynomial 0x31, initial value 0xFF.
uint8_t sensorCrc(uint8_t high, uint8_t low)
{
    uint8_t crc = 0xFF;
    for (uint8_t byte : {high, low}) {
        // The high byte goes through first, in the order of the word; swapping the two would give
        // another checksum and reject good readings.
        crc ^= byte;
        for (int b = 0; b < 8; ++b)
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
    }
    return crc;
}

// Raw frequency counters are divided by this value, so a count of 33286 is reported as 100000.
constexpr double kFrequencyCounterScale = 0.33286;

} // namespace

// One poll: refreshes the outputs, handles a trip of the intensity protection on the master, then
// reports frequencies and temperatures. Each path that sets busy also clears it before leaving.
void USB::checkStatus()
{
    if (!powered) {
        if (answersWithSupplyOff())
            return;
        emit connectionLost();
        return;
    }
    busy = true;
    if (!board.updateWireOuts()) {
        powered = false;
        busy = false;
        emit connectionLost();
        return;
    }
    if (isMaster) {
        // The low six bits all being zero means a trip. A trip that setGate saw before re-arming
        // is carried in tripBeforeGate and consumed once here.
        const uint32_t protection = board.wireOut(WireOut::ProtectionOrHumidity);
        const bool tripped = !(protection & 0x3F) || tripBeforeGate;
        tripBeforeGate = false;
        if (!tripped) {
            if (protection & 0x180)
                setVOPEnable(true);
            else
                shutdownResets = 3;
        } else {
            qDebug() << "Intensity shutdown triggered";
            // Each internal reset uses up one of shutdownResets, and a poll without a trip and
            // with bits 7 and 8 clear refills it to 3. When none are left, the error is emitted
            // and the rest of this poll is skipped.
            if (shutdownResets <= 0) {
                busy = false;
                shutdownResets = 3;
                // With code 1 remembered, a later setVOP is written even if it asks for the
                // voltage used before the shutdown.
                lastVopCode = 1;
                emit errorIntensity();
                qDebug() << "Protection light: " << 0 << ((protection >> 6) & 1)
                         << ((protection >> 7) & 1) << ((protection >> 8) & 1);
                return;
            }
            qDebug() << "Internal reset of the intensity shutdown for one cycle" << shutdownResets;
            resetIntensityOverload();
            QThread::msleep(500);
            resetIntensityOverload();
            setVOPEnable(true);
            QThread::msleep(200);
            // Send the code in use again, unchanged.
            const int previous = lastVopCode;
            // The marker makes setVOP take its argument as a code, so a previous 241 is sent as
            // 241 again. A negative previous value is no code and is simply put back.
            lastVopCode = -10;
            if (previous >= 0)
                setVOP(previous);
            else
                lastVopCode = previous;
            --shutdownResets;
        }
        emit resultRunningFreqs(board.wireOut(WireOut::LaserFrequency) / kFrequencyCounterScale,
                                board.wireOut(WireOut::FrameFrequency) / kFrequencyCounterScale,
                                board.wireOut(WireOut::LineFrequency) / kFrequencyCounterScale,
                                board.wireOut(WireOut::DwellFrequency) / kFrequencyCounterScale);
    }
    getTemperatures();
    busy = false;
}

// A read-out carries one channel at a time, so the last value of the other is kept and both are
// emitted together. A failed refresh marks the board unpowered and reports the lost connection.
void USB::getTemperatures()
{
    if (!powered)
        return;
    if (isMaster) {
        board.wireIn(WireIn::Sensors, 0x20000000);
        QThread::msleep(5);
    }
    board.wireIn(WireIn::Sensors, 0x10000000);
    QThread::msleep(10);
    if (!board.updateWireOuts()) {
        powered = false;
        emit connectionLost();
        return;
    }
    const uint32_t temperature = board.wireOut(WireOut::Temperature);
    // The low 16 bits convert to kelvin and then to Celsius: 2500 gives about 34.45.
    const double fpga = (temperature & 0xFFFF) * 503.975 / 4096 - 273.15;
    const uint16_t reading = uint16_t((temperature >> 16) & 0x7FFF);
    if (temperature & 0xC0000000)
        lastTempChannel2 = reading;
    else
        lastTempChannel1 = reading;

    if (isMaster) {
        emit resultTemperatures(1, fpga, lastTempChannel1 * 0.0625, lastTempChannel2 * 0.0625);
        return;
    }

    board.wireIn(WireIn::Sensors, 0x3000FD44);
    QThread::msleep(12);
    if (!board.updateWireOuts()) {
        powered = false;
        emit connectionLost();
        return;
    }
    board.wireOut(WireOut::ProtectionOrHumidity); // the measurement's first answer is not used
    board.wireIn(WireIn::Sensors, 0x20000000);
    QThread::msleep(1);
    if (!board.updateWireOuts()) {
        powered = false;
        emit connectionLost();
        return;
    }
    const uint32_t word = board.wireOut(WireOut::ProtectionOrHumidity);
    const uint8_t high = uint8_t(word >> 16);
    const uint8_t low = uint8_t(word >> 8);
    // The checksum sits in the low byte of the word. On a mismatch the stored values stay, and the
    // previous reading is emitted again.
    if (sensorCrc(high, low) == uint8_t(word)) {
        const uint16_t value = uint16_t((high << 8) | low);
        if (word & 0xC0000000)
            lastHumidity = value;
        else
            lastHumidityTemp = value;
    }
    // A raw value of 26214 is 0.4 of full scale, which gives 25 degrees or 44 % humidity.
    emit resultTemperatures(
        0, fpga, -45 + 175.0 * lastHumidityTemp / 65535, -6 + 125.0 * lastHumidity / 65535);
}
