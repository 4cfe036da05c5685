// Reference figure: a plain copy of the same block sizes the decoders consume, measured in the
// same run, so the decoders' throughput can be read against the machine's memory bandwidth.
// Source and destination are allocated, written and copied once before the timing, so the timed
// loop copies warm pages only: no allocation, no first touch.
#include "linkrates.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

static void BM_MemcpyBlocks(benchmark::State &state)
{
    const size_t blockBytes = size_t(state.range(0));
    const std::unique_ptr<unsigned char[]> src(new unsigned char[blockBytes]);
    const std::unique_ptr<unsigned char[]> dst(new unsigned char[blockBytes]);
    std::memset(src.get(), 0x5A, blockBytes);
    std::memset(dst.get(), 0, blockBytes);
    std::memcpy(dst.get(), src.get(), blockBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.get());
        std::memcpy(dst.get(), src.get(), blockBytes);
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blockBytes));
    state.counters["x_usb3_link"] = benchmark::Counter(
        double(state.iterations()) * double(blockBytes) / linkrates::kUsb3BytesPerSecond,
        benchmark::Counter::kIsRate);
}
// 131072-byte scanning blocks and 1 MiB timestamp blocks.
BENCHMARK(BM_MemcpyBlocks)->Arg(131072)->Arg(1048576);
