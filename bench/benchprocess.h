// What the end-to-end benchmarks read of the process while a run goes on: its resident memory,
// the CPU time of a worker's thread, and a wait for a condition the workers set.
#pragma once

#include <QObject>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace benchprocess {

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
