// Time base of the simulated boards: the host's steady clock, so the device link's real sleeps
// and timers line up with what the boards produce. Data owed at an instant are computed from the
// elapsed time, never by sleeping in small steps.
#pragma once

#include <chrono>

namespace ksim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

inline double msBetween(TimePoint from, TimePoint to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

inline Duration fromMs(double ms)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

inline Duration fromSeconds(double s)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

} // namespace ksim
