/*
 * Turns command words into a channel, a histogram kind and a time window, and answers a pipe read
 * with counts drawn at random for that window. Nothing accumulates while the window runs:
 * readPipe() waits for its end, asks the bench for the channel's rate at that moment and draws the
 * bins in one go. Commands may change the shared state while a read is waiting.
 */
#include "pulseengine.h"

#include "bench.h"
#include "board.h"
#include "photonmodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace ksim {

PulseEngine::PulseEngine(Board &board)
    : Engine(board)
{
    const ConfigSection &bench = board.bench().config();
    pulseWidthNs_ = bench.getDouble("pulse_width_ns", pulseWidthNs_);
    pulseWidthSigmaNs_ = bench.getDouble("pulse_width_sigma_ns", pulseWidthSigmaNs_);
    deadTimeNs_ = bench.getDouble("dead_time_ns", deadTimeNs_);
}

void PulseEngine::reset()
{
    channel_ = -1;
    distance_ = false;
    running_ = false;
    readoutRequested_ = false;
}

void PulseEngine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    if (endpoint != 0x03)
        return;
    // Bits 28-31 select the command and the rest is data: 0x300F4240 starts a width measurement of
    // 1000000 units of 9.92 ns, which is 9.92 ms.
    const uint32_t cmd = value >> 28;
    const uint32_t data = value & 0x0FFFFFFF;
    switch (cmd) {
    case 0x0:
        reset();
        break;
    case 0x1:
        running_ = false;
        readoutRequested_ = false;
        break;
    case 0x2:
        channel_ = int(data & 0xFFFF);
        break;
    case 0x3:
    case 0x4:
        distance_ = cmd == 0x4;
        running_ = true;
        readoutRequested_ = false;
        start_ = now;
        end_ = now + fromSeconds((data & 0xFFFFFF) * 9.92e-9);
        break;
    case 0x5:
        readoutRequested_ = true;
        break;
    default:
        break;
    }
}

std::array<uint32_t, PulseEngine::kBins> PulseEngine::histogram(double rateCps, double seconds)
{
    std::array<uint32_t, kBins> h{};
    const double pulses = rateCps * seconds;
    if (pulses <= 0)
        return h;
    auto &rng = board_.rng();
    auto poisson = [&](double mean) -> uint32_t {
        if (mean <= 0)
            return 0;
        if (mean > 1e6) // normal approximation keeps large bins cheap
            return uint32_t(std::max(
                0.0, std::round(std::normal_distribution<double>(mean, std::sqrt(mean))(rng))));
        return uint32_t(poissonDraw(rng, mean));
    };
    const double tau = deadTimeNs_ * 1e-9;
    for (int k = 0; k < kBins; ++k) {
        const double a = k * kBinNs * 1e-9;
        const double b = (k + 1) * kBinNs * 1e-9;
        double p = 0;
        // For intervals the rate is first corrected for dead time: 10 Mcps with 30 ns gives 1e7 /
        // 0.7, about 14.3 Mcps, and bins 0 to 2 stay empty. The cap of 0.99 keeps the divisor at
        // 0.01 or more.
        if (distance_) {
            // Intervals: the dead time, then an exponential wait at the incident rate.
            const double lambda = rateCps / std::max(1e-12, 1.0 - std::min(0.99, rateCps * tau));
            p = std::exp(-lambda * std::max(0.0, a - tau))
                - std::exp(-lambda * std::max(0.0, b - tau));
        } else {
            const double mu = pulseWidthNs_ * 1e-9;
            // The floor keeps the division in cdf finite for a sigma of 0. With 25 ns and 2 ns,
            // bin 2 (20 to 30 ns) takes about 98.8 % of the pulses.
            const double sigma = std::max(1e-12, pulseWidthSigmaNs_ * 1e-9);
            auto cdf
                = [&](double x) { return 0.5 * std::erfc(-(x - mu) / (sigma * std::sqrt(2.0))); };
            p = cdf(b) - cdf(a);
        }
        h[size_t(k)] = poisson(pulses * p);
    }
    return h;
}

long PulseEngine::readPipe(int,
                           unsigned char *data,
                           long length,
                           TimePoint deadline,
                           std::unique_lock<std::mutex> &lock,
                           TimePoint &ready)
{
    // Nothing is produced until a measurement has run to its end.
    if (!running_) {
        board_.waitUntil(lock, deadline, deadline);
        return ok_Timeout;
    }
    // Copied because a start word during the wait writes a new end_; the comparison afterwards
    // detects that.
    const TimePoint end = end_;
    if (!board_.waitUntil(lock, end, deadline))
        return Clock::now() >= deadline ? long(ok_Timeout) : long(ok_Failed);
    if (!running_ || end_ != end)
        return ok_Failed; // reset or restarted meanwhile

    const double seconds = std::chrono::duration<double>(end_ - start_).count();
    double rate = 0;
    const int pixel = channelToPixel(board_.status().hwVersion, board_.half(), channel_);
    // A channel without a pixel, or one that is masked, keeps rate 0 and yields an all-zero
    // histogram, not an error.
    if (pixel >= 0 && !board_.design().channelMask.test(size_t(channel_))) {
        std::lock_guard benchLock(board_.bench().mutex());
        const Bench &bench = board_.bench();
        SensorState s = bench.sensor;
        rate = bench.photons().countRate(pixel, s, bench.environment.chipTempC());
    }
    const auto h = histogram(rate, seconds);
    std::memset(data, 0, size_t(length));
    // Only whole bins are written, low byte first: 1000 bytes take 250 bins, and anything beyond
    // 4096 bytes stays zero.
    for (int k = 0; k < kBins && (k + 1) * 4 <= length; ++k) {
        const uint32_t v = h[size_t(k)];
        data[4 * k] = uint8_t(v);
        data[4 * k + 1] = uint8_t(v >> 8);
        data[4 * k + 2] = uint8_t(v >> 16);
        data[4 * k + 3] = uint8_t(v >> 24);
    }
    // A start serves one read: a further one finds running_ false and times out.
    running_ = false;
    ready = Clock::now();
    return length;
}

} // namespace ksim
