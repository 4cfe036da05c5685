// DDR3 memory controller and dummy markers (the wire-in 0x02 words 0x80000000 + on, 0x70000000
// start and 0xF0000000 + on; the TDC engine owns the stream words of that endpoint). The memory
// reports ready (wire-out 0x22 bit 14) a short time after its start, while its clock runs.
// Designs without the controller (capability other than 1) ignore the words.
#pragma once

#include "engine.h"

namespace ksim {

class Ddr3Engine : public Engine
{
public:
    explicit Ddr3Engine(Board &board);
    const char *name() const override { return "DDR3 and markers"; }
    void onConfigured(TimePoint now) override { onSystemReset(now); }
    void onSystemReset(TimePoint now) override;
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
    void wireOuts(TimePoint now, WireOuts &out) override;

private:
    void update(TimePoint now); // brings DesignState::ddr3Ready up to `now`

    double readyDelayMs_ = 10;
    bool starting_ = false;
    TimePoint readyAt_{};
};

} // namespace ksim
