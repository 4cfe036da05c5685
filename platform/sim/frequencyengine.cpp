/*
 * Copies the bench's clock rates under its mutex, then scales the copy with the lock released; a 1
 * MHz clock reads 332860.
 */
#include "frequencyengine.h"

#include "bench.h"
#include "board.h"

#include <cmath>

namespace ksim {

void FrequencyEngine::wireOuts(TimePoint, WireOuts &out)
{
    BenchClocks c;
    {
        std::lock_guard lock(board_.bench().mutex());
        c = board_.bench().clocks;
    }
    auto count = [](double hz) { return hz > 0 ? uint32_t(std::llround(hz * 0.33286)) : 0u; };
    out.at(0x25) = count(c.laserHz);
    out.at(0x26) = count(c.frameHz);
    out.at(0x27) = count(c.lineHz);
    out.at(0x28) = count(c.dwellHz);
}

} // namespace ksim
