/*
 * Decodes gate and laser-clock command words into two private records and decides from them
 * whether clock and gate lock. The top four bits of a word select the command, the other 28 carry
 * its data. Clock words come first (range, register values, then an apply of 1 followed by 0),
 * because the gate's lock is judged once, from the clock's state at the moment the gate is
 * applied. After a reset and after each non-zero word, publish() copies the master's records into
 * the shared SensorState under the bench mutex. A slave publishes nothing and reads the master's
 * clock from there instead.
 */
#include "gateclockengine.h"

#include "bench.h"
#include "board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ksim {

// The position of an address is also its slot in ClockProgram::drp and its column in the rows
// below, so the order must change in both tables together.
const std::array<int, 6> kClockGeneratorAddresses{20, 21, 79, 24, 25, 26};

// The last two rows are equal, so multipliers 62 and 64 accept the same register contents.
const std::array<std::array<uint32_t, 6>, 32> kClockGeneratorRows{{
    {4161, 0, 39168, 488, 6145, 6633},   {4226, 0, 39168, 488, 11265, 11753},
    {4291, 0, 35072, 488, 17409, 17897}, {4356, 0, 2304, 488, 17409, 17897},
    {4421, 0, 4352, 488, 28673, 29161},  {4486, 0, 38912, 313, 31745, 32233},
    {4551, 0, 38912, 444, 31745, 32233}, {4616, 0, 256, 369, 31745, 32233},
    {4681, 0, 256, 294, 31745, 32233},   {4746, 0, 6144, 244, 31745, 32233},
    {4811, 0, 6144, 194, 31745, 32233},  {4876, 0, 6144, 144, 31745, 32233},
    {4941, 0, 34816, 119, 31745, 32233}, {5006, 0, 34816, 94, 31745, 32233},
    {5071, 0, 34816, 69, 31745, 32233},  {5136, 0, 36864, 44, 31745, 32233},
    {5201, 0, 36864, 19, 31745, 32233},  {5266, 0, 36864, 19, 31745, 32233},
    {5331, 0, 36864, 250, 31745, 32233}, {5396, 0, 36864, 250, 31745, 32233},
    {5461, 0, 36864, 250, 31745, 32233}, {5526, 0, 36864, 250, 31745, 32233},
    {5591, 0, 36864, 250, 31745, 32233}, {5656, 0, 2048, 250, 31745, 32233},
    {5721, 0, 2048, 250, 31745, 32233},  {5786, 0, 2048, 250, 31745, 32233},
    {5851, 0, 2048, 250, 31745, 32233},  {5916, 0, 2048, 250, 31745, 32233},
    {5981, 0, 2048, 250, 31745, 32233},  {6046, 0, 2048, 250, 31745, 32233},
    {6111, 0, 2048, 250, 31745, 32233},  {6111, 0, 2048, 250, 31745, 32233},
}};

bool laserFitsClock(double laserHz, int sel, int multiplier)
{
    // The slow clock has no multiplier, so this returns before the check below, which would refuse
    // the 0 that callers pass.
    if (sel == 2)
        return laserHz > 1e3 && laserHz < 9.6e6;
    if (multiplier < 2 || multiplier > 64 || multiplier % 2)
        return false;
    // The generator multiplies the laser up into its oscillator's range; a neighbouring row
    // still pulls in.
    int expected = 0;
    if (sel == 1) {
        if (laserHz < 18e6 || laserHz >= 82e6)
            return false;
        // At 80 MHz, 5e8 / 8e7 = 6.25 is cut to 6 and doubled to 12, so 10, 12 and 14 fit.
        expected = 2 * int(5e8 / laserHz);
    } else {
        if (laserHz < 9.6e6 || laserHz >= 18e6)
            return false;
        // The low range halves the quotient: 10 MHz gives 25 and so 50. Any sel other than 1 or 2
        // ends up here.
        expected = 2 * int(5e8 / laserHz * 0.5);
    }
    // Both numbers are even at this point, so a difference of 2 is exactly one row.
    return std::abs(expected - multiplier) <= 2;
}

GateClockEngine::GateClockEngine(Board &board)
    : Engine(board)
{
    lockDelayMs_ = board.config().getMs("gate_lock_ms", 5);
}

void GateClockEngine::reset(TimePoint)
{
    // The clock program goes with the gate, so the master needs its clock words again before its
    // gate can lock. Publishing the cleared gate also puts gateDuty back to 1.
    gate_ = Gate{};
    clock_ = ClockProgram{};
    publish();
}

void GateClockEngine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    if (endpoint != 0x06 || value == 0)
        return;
    const uint32_t cmd = value >> 28;
    const uint32_t data = value & 0x0FFFFFFF;
    switch (cmd) {
    case 0x1:
        // This exact word clears offset, step size and the applied flag as well, so wireOuts()
        // reports neither lock nor failure afterwards.
        if (value == 0x10100000) {
            gate_ = Gate{}; // default: gate off
        } else {
            // The low 16 bits count in steps of two and bit 19 adds the odd one: 0x10080005 gives
            // 2 * 5 + 1 = 11.
            gate_.width = int(2 * (data & 0xFFFF) + ((data >> 19) & 1));
        }
        break;
    case 0x2:
        // Only data of exactly 1 applies the gate. Other data is a step size above bit 0, so
        // 0x20000006 stores 3.
        if ((data & 1) && (data >> 1) == 0)
            applyGate(now);
        else
            gate_.stepSize = int(data >> 1);
        break;
    case 0x3:
        gate_.offset = int(data & 0xFFFF);
        break;
    case 0xF:
        // Any range word drops the lock. The register values in drp survive it, but the fast
        // ranges need a new apply to lock again.
        clock_.locked = false;
        if (data == 0x100) {
            // Slow gating clock: the gate runs straight from the laser input.
            clock_.slow = true;
            clock_.sel = 2;
            clock_.multiplier = 0;
            // The guard ends with this branch, before publish() takes the same mutex at the end of
            // the method.
            std::lock_guard lock(board_.bench().mutex());
            clock_.locked = laserFitsClock(board_.bench().clocks.laserHz, 2, 0);
        } else {
            clock_.slow = false;
            clock_.sel = int(data & 1);
            const int c = int((data >> 1) & 0x7F);
            // The field is scaled by range: 0xF000000B has sel 1 and c = 5, giving 12, while sel 0
            // needs c = 11 for the same 12.
            clock_.multiplier = clock_.sel ? 2 * (c + 1) : c + 1;
        }
        break;
    case 0xD: {
        // 0xD0104114 writes 0x1041 (4161) to address 0x14 (20). The value is only stored; a lock
        // already reached stays until the next apply.
        const int address = int(data & 0xFF);
        const uint32_t v = (data >> 8) & 0xFFFF;
        const auto it
            = std::find(kClockGeneratorAddresses.begin(), kClockGeneratorAddresses.end(), address);
        if (it == kClockGeneratorAddresses.end())
            board_.logEvent("clock generator write to an unknown register", now);
        else
            clock_.drp[size_t(it - kClockGeneratorAddresses.begin())] = v;
        break;
    }
    case 0xC:
        if (data & 1)
            clock_.applying = true;
        else if (clock_.applying)
            applyClock(now);
        break;
    default:
        break;
    }
    publish();
}

void GateClockEngine::applyClock(TimePoint now)
{
    clock_.applying = false;
    const int m = clock_.multiplier;
    // The range tests must stay in front of the table access, since they keep the index within 0
    // to 31. Multiplier 12 compares all six registers with row 5. After a slow-clock word the
    // multiplier is 0, so an apply then ends unlocked.
    bool rowOk
        = m >= 2 && m <= 64 && m % 2 == 0 && clock_.drp == kClockGeneratorRows[size_t(m / 2 - 1)];
    double laserHz = 0;
    {
        std::lock_guard lock(board_.bench().mutex());
        laserHz = board_.bench().clocks.laserHz;
    }
    clock_.locked = rowOk && laserFitsClock(laserHz, clock_.sel, m);
    char text[96];
    std::snprintf(text,
                  sizeof text,
                  "laser clock sel %d multiplier %d %s",
                  clock_.sel,
                  m,
                  clock_.locked ? "locked" : "not locked");
    board_.logEvent(text, now);
}

void GateClockEngine::applyGate(TimePoint now)
{
    double laserHz = 0;
    int sel = clock_.sel;
    int multiplier = clock_.multiplier;
    // These are the master's values; a slave overwrites all three below while it holds the mutex.
    bool clockLocked = clock_.locked;
    {
        std::lock_guard lock(board_.bench().mutex());
        const SensorState &s = board_.bench().sensor;
        laserHz = board_.bench().clocks.laserHz;
        if (!board_.isMaster()) {
            // The slave's gate runs from the clock the master forwards.
            sel = s.laserClockSel;
            multiplier = s.laserClockMultiplier;
            clockLocked = s.laserClockLocked;
        }
    }
    gate_.enabled = true;
    gate_.applied = true;
    // Only the report in wireOuts() waits for this time. publish() passes the lock and the duty on
    // at once.
    gate_.settledAt = now + fromMs(lockDelayMs_);
    // The result is kept until the next apply or gate clear, so a later clock change does not
    // alter it.
    gate_.locked = board_.status().gatingKind == 0 && !board_.faults().gateNeverLocks && clockLocked
                   && laserFitsClock(laserHz, sel, multiplier);
}

void GateClockEngine::publish()
{
    if (!board_.isMaster())
        return;
    std::lock_guard lock(board_.bench().mutex());
    SensorState &s = board_.bench().sensor;
    s.gateEnabled = gate_.enabled;
    s.gateWidth = gate_.width;
    s.gateOffset = gate_.offset;
    s.gateStepSize = gate_.stepSize;
    s.gateLocked = gate_.locked;
    s.laserClockSel = clock_.sel;
    s.laserClockMultiplier = clock_.multiplier;
    s.slowGateClock = clock_.slow;
    s.drpValues = clock_.drp;
    s.laserClockLocked = clock_.locked;
    // A locked gate passes its width (ns) out of every laser period.
    const double laserHz = board_.bench().clocks.laserHz;
    // A width of 5 at 80 MHz gives 5e-9 * 8e7 = 0.4. A gate that is off or not locked lets
    // everything through. The value is refreshed only here, so a new laser frequency counts from
    // the next word on.
    s.gateDuty
        = gate_.enabled && gate_.locked ? std::clamp(gate_.width * 1e-9 * laserHz, 0.0, 1.0) : 1.0;
}

void GateClockEngine::wireOuts(TimePoint now, WireOuts &out)
{
    uint32_t status = 0;
    // Zero means that no gate was applied or that its delay is still running.
    if (gate_.applied && now >= gate_.settledAt)
        status = gate_.locked ? 0x00010000u : 0x00020000u;
    out.at(0x29) = status;
}

} // namespace ksim
