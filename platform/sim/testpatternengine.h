// Pipe-out 0xA3: the link test source, an incrementing 32-bit counter that is always ready, so a
// read takes as long as the link needs to carry it.
#pragma once

#include "engine.h"

#include <cstdint>

namespace ksim {

class TestPatternEngine : public Engine
{
public:
    using Engine::Engine;
    const char *name() const override { return "test pattern"; }
    bool servesPipe(int endpoint) const override { return endpoint == 0xA3; }
    long readPipe(int endpoint,
                  unsigned char *data,
                  long length,
                  TimePoint deadline,
                  std::unique_lock<std::mutex> &lock,
                  TimePoint &ready) override;
    void onDesignLost(TimePoint) override { counter_ = 0; }

private:
    uint32_t counter_ = 0;
};

} // namespace ksim
