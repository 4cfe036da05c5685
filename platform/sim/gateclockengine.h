// Gate and laser-clock generator (wire-in 0x06). The laser-clock words select the generator's
// range and write its registers; applying them locks the clock only when the registers hold the
// row for the chosen multiplier and the laser at the input fits that multiplier. A gate applied
// on a locked clock locks within a few ms (wire-out 0x29 bit 16), otherwise it reports a
// failure (bit 17). On the master the gate and the clock act on the sensor (SensorState): the
// gate lets through its width's share of the laser period (gateDuty).
#pragma once

#include "engine.h"

#include <array>
#include <cstdint>

namespace ksim {

struct SensorState;

// Register values of the clock generator for the multipliers 2, 4, ..., 64 (row m / 2 - 1), at
// the addresses 20, 21, 79, 24, 25, 26.
extern const std::array<std::array<uint32_t, 6>, 32> kClockGeneratorRows;
extern const std::array<int, 6> kClockGeneratorAddresses;
// Whether a laser frequency fits a range (sel 0, 1; 2 = slow clock) and multiplier.
bool laserFitsClock(double laserHz, int sel, int multiplier);

class GateClockEngine : public Engine
{
public:
    explicit GateClockEngine(Board &board);
    const char *name() const override { return "gate and laser clock"; }
    void onConfigured(TimePoint now) override { reset(now); }
    void onSystemReset(TimePoint now) override { reset(now); }
    void onDesignLost(TimePoint now) override { reset(now); }
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
    void wireOuts(TimePoint now, WireOuts &out) override;

private:
    struct Gate
    {
        bool enabled = false;
        int width = 0;
        int offset = 0;
        int stepSize = 0;
        bool applied = false;
        bool locked = false;
        TimePoint settledAt{};
    };
    struct ClockProgram
    {
        int sel = 0;
        int multiplier = 0;
        bool slow = false;
        std::array<uint32_t, 6> drp{};
        bool locked = false;
        bool applying = false;
    };

    void reset(TimePoint now);
    void applyClock(TimePoint now);
    void applyGate(TimePoint now);
    void publish(); // master: copy gate and clock into the sensor state

    double lockDelayMs_ = 5;
    Gate gate_;
    ClockProgram clock_;
};

} // namespace ksim
