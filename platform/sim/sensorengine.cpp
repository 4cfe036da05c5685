/*
 * Encodes physical temperatures and humidity as raw sensor codes and latches them into the two
 * words that wireOuts() reports. Values are sampled only on reset and on command words, so a
 * change on the bench shows up at the next read-out step. Two toggles choose which reading comes
 * next, and the humidity part answers only on a board that is not the master.
 */
#include "sensorengine.h"

#include "bench.h"
#include "board.h"

#include <algorithm>
#include <cmath>

namespace ksim {

uint8_t sensorCrc8(const uint8_t *data, int length)
{
    uint8_t crc = 0xFF;
    for (int i = 0; i < length; ++i) {
        // Works from the most significant bit down; the bytes 0xBE 0xEF give 0x92, so
        // humidityWord(0xBEEF, false) is 0x00BEEF92.
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
    }
    return crc;
}

uint32_t humidityWord(uint16_t value, bool humidity)
{
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    return (humidity ? 0x80000000u : 0u) | (uint32_t(value) << 8) | sensorCrc8(bytes, 2);
}

uint16_t fpgaTemperatureCode(double celsius)
{
    // 25 degC gives 2423; results outside 12 bits are clamped, not wrapped.
    const double code = (celsius + 273.15) * 4096.0 / 503.975;
    return uint16_t(std::clamp(std::lround(code), 0L, 4095L));
}

uint16_t boardSensorReading(double celsius)
{
    // 25 degC gives 400, and a temperature below zero reads as 0.
    return uint16_t(std::clamp(std::lround(celsius / 0.0625), 0L, 16383L));
}

uint16_t humiditySensorTemperature(double celsius)
{
    return uint16_t(std::clamp(std::lround((celsius + 45.0) * 65535.0 / 175.0), 0L, 65535L));
}

uint16_t humiditySensorHumidity(double percent)
{
    return uint16_t(std::clamp(std::lround((percent + 6.0) * 65535.0 / 125.0), 0L, 65535L));
}

double SensorEngine::value(const char *key, double benchValue) const
{
    return board_.config().getDouble(key, benchValue);
}

void SensorEngine::reset(TimePoint)
{
    Environment env;
    {
        std::lock_guard lock(board_.bench().mutex());
        env = board_.bench().environment;
    }
    temperatureWord_ = fpgaTemperatureCode(value("fpga_temp_c", env.fpgaC));
    nextSecondChannel_ = false;
    humidityWord_ = 0;
    nextHumidity_ = false;
}

void SensorEngine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    if (endpoint != 0x05 || value == 0)
        return;
    Environment env;
    {
        std::lock_guard lock(board_.bench().mutex());
        env = board_.bench().environment;
    }
    if (value == 0x10000000) {
        // One read-out step: the FPGA code and the next channel of the board sensor.
        const bool second = nextSecondChannel_;
        nextSecondChannel_ = !nextSecondChannel_;
        // this-> is needed because the parameter value hides the method. With codes 400 and 2423
        // the word is 0x01900977, or 0x81900977 for the second channel.
        const double t = second ? this->value("chip_pcb_temp_c", env.chipPcbC)
                                : this->value("main_pcb_temp_c", env.mainPcbC);
        temperatureWord_ = fpgaTemperatureCode(this->value("fpga_temp_c", env.fpgaC))
                           | (uint32_t(boardSensorReading(t)) << 16) | (second ? 0x80000000u : 0u);
    } else if (value == 0x3000FD44 && !board_.isMaster()) {
        measurementReadyAt_ = now + fromMs(9);
    } else if (value == 0x20000000 && !board_.isMaster()) {
        // Returning here also leaves nextHumidity_ alone, so an early read does not use up a turn.
        if (now < measurementReadyAt_)
            return; // conversion still running: the last word stays
        const bool humidity = nextHumidity_;
        nextHumidity_ = !nextHumidity_;
        const uint16_t v
            = humidity
                  ? humiditySensorHumidity(this->value("humidity_rh", env.humidityRh))
                  : humiditySensorTemperature(this->value("humidity_temp_c", env.humidityTempC));
        humidityWord_ = humidityWord(v, humidity);
        if (consume(board_.faults().humidityCrcErrors)) {
            // Flips bits of the CRC byte only; the value and the type bit stay intact.
            humidityWord_ ^= 0x5A;
            board_.logEvent("humidity word with a bad CRC", now);
        }
    }
}

void SensorEngine::wireOuts(TimePoint, WireOuts &out)
{
    out.at(0x24) = temperatureWord_;
    if (!board_.isMaster())
        out.at(0x23) = humidityWord_;
}

} // namespace ksim
