// Board sensors (wire-in 0x05): the FPGA's temperature code and the board's two-channel
// temperature sensor on wire-out 0x24 (one channel per read-out step, alternating, bit 31 marks
// the second), and on the slave the humidity sensor, whose temperature and humidity words
// (value and CRC-8, polynomial 0x31, initial value 0xFF; bit 31 marks humidity) alternate on
// wire-out 0x23. Values come from the bench environment; a board's section may override them.
#pragma once

#include "engine.h"

#include <cstdint>

namespace ksim {

// CRC-8 of the humidity sensor: polynomial 0x31, initial value 0xFF, no reflection, no final XOR.
uint8_t sensorCrc8(const uint8_t *data, int length);
// Wire-out word of one humidity-sensor reading: value in bits 8-23, CRC in bits 0-7, bit 31 set
// for a humidity reading.
uint32_t humidityWord(uint16_t value, bool humidity);
// Raw codes of the sensors for physical values (clamped to their ranges).
uint16_t fpgaTemperatureCode(double celsius);
uint16_t boardSensorReading(double celsius); // 0.0625 degC per step, kept below 2^14
uint16_t humiditySensorTemperature(double celsius);
uint16_t humiditySensorHumidity(double percent);

class SensorEngine : public Engine
{
public:
    using Engine::Engine;
    const char *name() const override { return "sensors"; }
    void onConfigured(TimePoint now) override { reset(now); }
    void onSystemReset(TimePoint now) override { reset(now); }
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
    void wireOuts(TimePoint now, WireOuts &out) override;

private:
    void reset(TimePoint now);
    double value(const char *key, double benchValue) const;

    uint32_t temperatureWord_ = 0; // latched wire-out 0x24
    bool nextSecondChannel_ = false;
    uint32_t humidityWord_ = 0; // latched wire-out 0x23 (slave)
    bool nextHumidity_ = false;
    TimePoint measurementReadyAt_{};
};

} // namespace ksim
