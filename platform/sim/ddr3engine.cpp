/*
 * Tracks the memory controller's start-up in the board's shared DesignState. Wire-in words switch
 * its clock and set a deadline, and no timer runs: readiness appears when update() is next called
 * at or after that deadline, from a wire-in 0x02 change or a wire-out snapshot.
 */
#include "ddr3engine.h"

#include "board.h"

namespace ksim {

Ddr3Engine::Ddr3Engine(Board &board)
    : Engine(board)
{
    readyDelayMs_ = board.config().getMs("ddr3_ready_delay_ms", 10);
}

void Ddr3Engine::onSystemReset(TimePoint)
{
    DesignState &d = board_.design();
    d.ddr3Clock = false;
    d.ddr3Ready = false;
    d.dummyMarkers = false;
    starting_ = false;
}

void Ddr3Engine::update(TimePoint now)
{
    DesignState &d = board_.design();
    if (starting_ && d.ddr3Clock && now >= readyAt_ && !board_.faults().ddr3NeverReady) {
        d.ddr3Ready = true;
        starting_ = false;
    }
}

void Ddr3Engine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    if (endpoint != 0x02)
        return;
    DesignState &d = board_.design();
    const uint32_t cmd = value >> 28;
    const uint32_t data = value & 0x0FFFFFFF;
    // The marker word is taken whatever addFunc is: 0xF0000001 splits into cmd 0xF and data 1 and
    // turns markers on.
    if (cmd == 0xF && data <= 1) {
        d.dummyMarkers = data == 1;
    } else if (board_.status().addFunc == 1) {
        if (cmd == 0x8 && data <= 1) {
            d.ddr3Clock = data == 1;
            if (!d.ddr3Clock) {
                d.ddr3Ready = false;
                starting_ = false;
            }
        } else if (value == 0x70000000 && d.ddr3Clock) {
            starting_ = true;
            readyAt_ = now + fromMs(readyDelayMs_);
        }
    }
    // Lets a start with zero delay become ready at once.
    update(now);
}

void Ddr3Engine::wireOuts(TimePoint now, WireOuts &out)
{
    update(now);
    if (board_.design().ddr3Ready)
        out.at(0x22) |= 1u << 14;
}

} // namespace ksim
