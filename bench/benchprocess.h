// What the end-to-end benchmarks share: the simulated world they start from (with the workers'
// debug lines silenced), and what they read of the process while a run goes on: its resident
// memory, the CPU time of a worker's thread, and a wait for a condition the workers set.
#pragma once

#include "world.h"

#include <QLoggingCategory>
#include <QObject>

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace benchprocess {

// Loads the simulated world `ini` for a run; false (the benchmark skipped with the error) if it
// does not load.
inline bool loadWorld(benchmark::State &state, const std::string &ini)
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    std::string error;
    if (ksim::World::instance().loadText(ini, &error))
        return true;
    state.SkipWithError(error.c_str());
    return false;
}

inline double residentMiB()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Resident memory over a run, sampled as it goes: the start, the peak, and whether the second
// half grew past the first; `report` sets the four counters the end-to-end runs print.
struct ResidentWatch
{
    double start = residentMiB();
    double peak = start, firstHalf = start, secondHalf = 0;

    void sample(bool inSecondHalf)
    {
        const double rss = residentMiB();
        peak = std::max(peak, rss);
        double &half = inSecondHalf ? secondHalf : firstHalf;
        half = std::max(half, rss);
    }
    void report(benchmark::State &state) const
    {
        state.counters["rss_start_MiB"] = start;
        state.counters["rss_peak_MiB"] = peak;
        state.counters["rss_end_MiB"] = residentMiB();
        state.counters["rss_growth_2nd_half_MiB"] = std::max(0.0, secondHalf - firstHalf);
    }
};

// CPU time of the thread an object lives in, s (waits for the calls queued there before).
inline double threadCpuSeconds(QObject *inThread)
{
    double seconds = 0;
    QMetaObject::invokeMethod(
        inThread,
        [&seconds] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            seconds = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
        },
        Qt::BlockingQueuedConnection);
    return seconds;
}

template<typename Done> bool waitFor(Done done, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace benchprocess
