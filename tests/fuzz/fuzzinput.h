// Shared by the fuzz targets: the input reader, a quiet message stream and a scratch directory.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

// Helpers that only build inputs: without coverage, the fuzzer's guidance and time go to the
// code under test.
#define FUZZ_HELPER __attribute__((no_sanitize("coverage")))

namespace fuzzinput {

// The decoders log every refusal; at thousands of inputs a second the log only slows the run.
inline void quiet()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

// An empty directory that is the current one for the whole run (the files the program reads
// live in its current directory), in memory where the system has /dev/shm: a file written to
// disk for every input would make the disk, not the code, set the pace. Removed at exit.
inline const QDir &scratchDirectory()
{
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/kestrix-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/kestrix-fuzz-XXXXXX"));
    static const bool entered = dir.isValid() && QDir::setCurrent(dir.path());
    if (!entered)
        std::abort();
    static const QDir d(dir.path());
    return d;
}

inline QByteArray bytes(FuzzedDataProvider &in, size_t max)
{
    const std::string s = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, max));
    return QByteArray(s.data(), qsizetype(s.size()));
}

// One of a list of values that sit on the edges of what a field takes, or any value at all.
template<class T> T edgeOr(FuzzedDataProvider &in, std::initializer_list<T> edges)
{
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, edges.size());
    if (i < edges.size())
        return edges.begin()[i];
    if constexpr (std::is_floating_point_v<T>)
        return in.ConsumeFloatingPoint<T>();
    else
        return in.ConsumeIntegral<T>();
}

// Aborts (a finding of the fuzzer) when a property of the code under test does not hold.
inline void require(bool property)
{
    if (!property)
        std::abort();
}

} // namespace fuzzinput
