// Reference figure: a plain copy of the same block sizes the decoders consume, measured in the
// same run, so the decoders' throughput can be read against the machine's memory bandwidth.
// Source and destination are allocated, written and copied once before the timing, so the timed
// loop copies warm pages only: no allocation, no first touch. Both start on a page: a destination
// a few bytes past the source's offset within a page (as two heap blocks can lie) slows the
// string copy of some processors more than tenfold at this size, which would measure the
// allocator's luck rather than the memory.
#include "linkrates.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

struct PageBuffer
{
    explicit PageBuffer(size_t bytes)
        : data(
            static_cast<unsigned char *>(std::aligned_alloc(4096, (bytes + 4095) & ~size_t(4095))))
    {}
    ~PageBuffer() { std::free(data); }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    unsigned char *get() const { return data; }
    unsigned char *data;
};

} // namespace

static void BM_MemcpyBlocks(benchmark::State &state)
{
    const size_t blockBytes = size_t(state.range(0));
    const PageBuffer src(blockBytes);
    const PageBuffer dst(blockBytes);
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
