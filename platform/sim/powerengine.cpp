/*
 * Turns power words into changes of the shared SensorState under the bench mutex and runs the
 * intensity protection after each non-zero word. The protection is checked again when the master's
 * wire-outs are read, so stronger light can trip it without a new word. A trip switches VOP off
 * and stays set until an overload reset; VOP then needs its own enable.
 */
#include "powerengine.h"

#include "bench.h"
#include "board.h"

#include <cstdio>

namespace ksim {

PowerEngine::PowerEngine(Board &board)
    : Engine(board)
{
    vddAllowedDelayMs_ = board.config().getMs("vdd_allowed_delay_ms", 300);
}

void PowerEngine::onConfigured(TimePoint now)
{
    configured_ = true;
    configuredAt_ = now;
    // Copied at load because a VOP enable clears part of it; the configured bits return only with
    // the next load.
    protectionLight_ = board_.faults().protectionLight;
}

void PowerEngine::powerDown(TimePoint)
{
    Bench &bench = board_.bench();
    std::lock_guard lock(bench.mutex());
    SensorState &s = bench.sensor;
    // Only this board's half loses its supply; the other board's entry is left alone.
    s.vdd[size_t(board_.half())] = false;
    if (board_.isMaster()) {
        // The FPGA outputs drop; the external DACs keep their codes.
        s.vopEnabled = false;
        s.overloadTripped = false;
        s.protectionSuspended = false;
        s.peltierOn = false;
        s.breakdownMode = false;
    }
}

void PowerEngine::onSystemReset(TimePoint now)
{
    powerDown(now);
}

void PowerEngine::onDesignLost(TimePoint now)
{
    // Holds "VDD allowed" at 0 until a design is loaded again and its delay has passed.
    configured_ = false;
    powerDown(now);
}

void PowerEngine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    if (endpoint != 0x04 || value == 0)
        return;
    Bench &bench = board_.bench();
    // Held to the end of the method: masterWord() and evaluateProtection() work on the shared
    // state and take no lock themselves.
    std::lock_guard lock(bench.mutex());
    SensorState &s = bench.sensor;
    const uint32_t cmd = value >> 28;
    if (cmd == 0xD) {
        s.vdd[size_t(board_.half())] = (value & 1) != 0;
    } else if (board_.isMaster()) {
        // The operating voltage, the bias DACs and the protection are wired to the master only.
        masterWord(s, value, now);
    }
    evaluateProtection(s, now);
}

void PowerEngine::masterWord(SensorState &s, uint32_t value, TimePoint now)
{
    const uint32_t cmd = value >> 28;
    const uint32_t data = value & 0x0FFFFFFF;
    switch (cmd) {
    case 0x1: { // bias DAC: channel nibble and 12-bit code
        const int code = int(data & 0xFFF);
        // 0x10008123 has channel nibble 8 and stores code 0x123 (291) as vrechargeCode.
        switch ((data >> 12) & 0xF) {
        case 0x8:
            s.vrechargeCode = code;
            break;
        case 0x9:
            s.vholdCode = code;
            break;
        case 0xA:
            s.vqCode = code;
            break;
        default:
            board_.logEvent("bias word for an unused DAC channel", now);
            break;
        }
        break;
    }
    case 0x3:
        if (((data >> 12) & 0xF) == 0x8)
            s.vmonoCode = int(data & 0xFFF);
        else
            board_.logEvent("Vmono word for an unused DAC channel", now);
        break;
    case 0x2: {
        s.vopCode = int(data & 0xFF);
        // The code is already stored at this point; a voltage above the maximum is logged, not
        // refused.
        if (s.vop() > board_.bench().vopMaxVolts) {
            char text[96];
            std::snprintf(text,
                          sizeof text,
                          "hazard: VOP %.2f V above the %.2f V maximum",
                          s.vop(),
                          board_.bench().vopMaxVolts);
            board_.logEvent(text, now);
        }
        break;
    }
    case 0xF:
        s.vopEnabled = (value & 1) != 0;
        if (s.vopEnabled)
            protectionLight_ &= 1; // the light protection's hold is released by the enable
        break;
    case 0xE:
        s.peltierOn = (value & 1) != 0;
        break;
    case 0x8:
        if (value & 1) {
            // Gate reconfiguration: the protection holds still meanwhile.
            s.protectionSuspended = true;
        } else {
            // Overload reset: the trip is cleared; VOP stays off until enabled again.
            s.overloadTripped = false;
            s.protectionSuspended = false;
        }
        break;
    case 0xC:
        s.breakdownMode = (value & 1) != 0;
        break;
    default:
        break;
    }
}

void PowerEngine::evaluateProtection(SensorState &s, TimePoint now)
{
    // VOP being off ends the check early, so forced trips are not used up while there is nothing
    // to switch off.
    if (!board_.isMaster() || !s.vopEnabled || s.overloadTripped || s.protectionSuspended)
        return;
    int &trips = board_.faults().intensityTrips;
    bool trip = false;
    // A positive count forces that many trips, one per check that gets here; a negative count
    // trips at every such check.
    if (trips != 0) {
        trip = true;
        if (trips > 0)
            --trips;
    } else {
        const double limit = board_.bench().overloadCps;
        // A limit of zero or below turns the light comparison off.
        trip = limit > 0 && board_.bench().photons().maxLightRate(s) > limit;
    }
    if (trip) {
        s.overloadTripped = true;
        s.vopEnabled = false;
        board_.logEvent("intensity protection tripped", now);
    }
}

void PowerEngine::wireOuts(TimePoint now, WireOuts &out)
{
    if (!board_.isMaster())
        return;
    bool tripped = false;
    {
        Bench &bench = board_.bench();
        std::lock_guard lock(bench.mutex());
        evaluateProtection(bench.sensor, now);
        tripped = bench.sensor.overloadTripped;
    }
    // Untripped with protection light 5 reads 0x3F + 0x140 = 0x17F; a trip clears the low six
    // bits.
    out.at(0x23) = (tripped ? 0u : 0x3Fu) | (uint32_t(protectionLight_ & 7) << 6);
    const bool allowed = configured_ && !board_.faults().vddNeverAllowed
                         && now >= configuredAt_ + fromMs(vddAllowedDelayMs_);
    out.at(0x30) = allowed ? 1u : 0u;
}

} // namespace ksim
