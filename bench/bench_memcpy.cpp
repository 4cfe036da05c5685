// Reference figure: a plain copy of the same block sizes the decoders consume, measured in the
// same run, so the decoders' throughput can be read against the machine's memory bandwidth.
#include "linkrates.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static void BM_MemcpyBlocks(benchmark::State &state)
{
    const size_t blockBytes = size_t(state.range(0));
    std::vector<unsigned char> src(blockBytes, 0x5A);
    std::vector<unsigned char> dst(blockBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), blockBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blockBytes));
    state.counters["x_usb3_link"] = benchmark::Counter(
        double(state.iterations()) * double(blockBytes) / linkrates::kUsb3BytesPerSecond,
        benchmark::Counter::kIsRate);
}
// 131072-byte scanning blocks and 1 MiB timestamp blocks.
BENCHMARK(BM_MemcpyBlocks)->Arg(131072)->Arg(1048576);
