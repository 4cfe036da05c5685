// Pulse-distribution engine (wire-in 0x03, pipe-out 0xA2): for one channel of the board, a
// histogram of output-pulse widths or of the intervals between successive pulses, 1024 bins of
// 10 ns, built from the pixel's modelled count rate, dead time and pulse width over the
// measurement time. The histogram can be read once the measurement time has fully elapsed.
#pragma once

#include "engine.h"

#include <array>
#include <cstdint>

namespace ksim {

class PulseEngine : public Engine
{
public:
    explicit PulseEngine(Board &board);
    const char *name() const override { return "pulse distribution"; }
    void onSystemReset(TimePoint) override { reset(); }
    void onDesignLost(TimePoint) override { reset(); }
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
    bool servesPipe(int endpoint) const override { return endpoint == 0xA2; }
    long readPipe(int endpoint,
                  unsigned char *data,
                  long length,
                  TimePoint deadline,
                  std::unique_lock<std::mutex> &lock,
                  TimePoint &ready) override;

    static constexpr int kBins = 1024;
    static constexpr double kBinNs = 10.0;

private:
    void reset();
    std::array<uint32_t, kBins> histogram(double rateCps, double seconds);

    double pulseWidthNs_ = 25;
    double pulseWidthSigmaNs_ = 2;
    double deadTimeNs_ = 30;

    int channel_ = -1;
    bool distance_ = false;
    bool running_ = false;
    TimePoint start_{};
    TimePoint end_{};
    bool readoutRequested_ = false;
};

} // namespace ksim
