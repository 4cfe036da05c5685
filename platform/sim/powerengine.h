// Sensor power and protection (wire-in 0x04): the sensor supply of the board's half, and on the
// master the SPAD operating voltage (VOP DAC and enable), the bias DACs, the peltier cooler and
// the intensity protection, which switches the VOP off when the light is too strong for the
// present bias. Wire-outs: 0x23 on the master (no-shutdown bits 0-5, protection-light bits 6-8)
// and 0x30 on the master ("VDD allowed", some time after the design was loaded).
#pragma once

#include "engine.h"

namespace ksim {

struct SensorState;

class PowerEngine : public Engine
{
public:
    explicit PowerEngine(Board &board);
    const char *name() const override { return "power"; }
    void onConfigured(TimePoint now) override;
    void onSystemReset(TimePoint now) override;
    void onDesignLost(TimePoint now) override;
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
    void wireOuts(TimePoint now, WireOuts &out) override;

private:
    void powerDown(TimePoint now);
    void masterWord(SensorState &s, uint32_t value, TimePoint now);
    // Trips the protection when it must (bench lock held).
    void evaluateProtection(SensorState &s, TimePoint now);

    TimePoint configuredAt_{};
    bool configured_ = false;
    double vddAllowedDelayMs_ = 300;
    int protectionLight_ = 0; // bits 6-8 as they stand (bits 7/8 cleared by a VOP enable)
};

} // namespace ksim
