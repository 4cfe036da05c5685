// Masks and drive strength. Wire-in 0x01 carries the FPGA's channel mask of this board
// (0xE0000000 + channel masks a channel, 0xF0000000 clears the mask; the counting engine owns the
// other words of that endpoint). Wire-in 0x07 programs the sensor chip's pixel mask (master:
// 0x10000000 starts a new mask, 0x20000000 + (320 - pixel) adds a pixel, 0x30000000 applies it)
// and the output drive strength (0x40000000 + high).
#pragma once

#include "engine.h"

#include <bitset>

namespace ksim {

class MaskEngine : public Engine
{
public:
    using Engine::Engine;
    const char *name() const override { return "masks"; }
    void onSystemReset(TimePoint now) override;
    void onDesignLost(TimePoint now) override { onSystemReset(now); }
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
};

} // namespace ksim
