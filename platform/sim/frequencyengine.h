// Frequency counters of the laser, frame, line and dwell clock inputs (wire-outs 0x25-0x28):
// edges counted over 2^25 FPGA clocks, that is the frequency times 0.33286. Absent clocks read 0.
#pragma once

#include "engine.h"

namespace ksim {

class FrequencyEngine : public Engine
{
public:
    using Engine::Engine;
    const char *name() const override { return "frequency counters"; }
    void wireOuts(TimePoint now, WireOuts &out) override;
};

} // namespace ksim
