// The loaded design's identity: the status and capability word on wire-out 0x20.
#pragma once

#include "engine.h"

namespace ksim {

class DesignEngine : public Engine
{
public:
    using Engine::Engine;
    const char *name() const override { return "design"; }
    void wireOuts(TimePoint now, WireOuts &out) override;
};

} // namespace ksim
