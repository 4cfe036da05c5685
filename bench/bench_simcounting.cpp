// The simulated board's scanning stream as the device link reads it: how fast the simulator
// produces scanning blocks when the records are due at once and the link is not throttled, as a
// ratio to the USB 3 link. Below 1 the simulator, not the link, would limit a fast scan.
#include "linkrates.h"

#include "okfrontpanel.h"
#include "world.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

void writeWire(okFrontPanel_HANDLE h, uint32_t v)
{
    okFrontPanel_SetWireInValue(h, 0x01, v, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
}

} // namespace

static void BM_SimScanningStream(benchmark::State &state)
{
    const bool lit = state.range(0) != 0;
    std::string error;
    ksim::World::instance().loadText(
        "[board.master]\nbandwidth_mib_s = 0\n[bench]\nlight_cps = "
            + std::string(lit ? "2e6" : "2000") + "\n",
        &error);
    const std::string image = "/tmp/kestrix_bench_master.bit";
    std::ofstream(image) << "KESTRIX-SIM-BITSTREAM 1\nrole=master\n";
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    if (okFrontPanel_OpenBySerial(h, "2231000M01") != ok_NoError
        || okFrontPanel_ConfigureFPGA(h, image.c_str()) != ok_NoError) {
        state.SkipWithError("simulated board not available");
        okFrontPanel_Destruct(h);
        return;
    }
    std::remove(image.c_str());
    {
        ksim::Bench &bench = ksim::World::instance().bench();
        std::lock_guard lock(bench.mutex());
        bench.sensor.vdd = {true, true};
        bench.sensor.vopEnabled = true;
        bench.sensor.vopCode = 74;
        bench.overloadCps = 0;
    }
    // A long scan whose records are all due at once (one-clock dwell).
    for (uint32_t w : {0u, 0x10000000u, 0x30000000u, 0x40000000u + 8192, 0x50000000u + 8192,
                       0x60000001u, 0x78000001u, 0x80000000u, 0x90000000u})
        writeWire(h, w);
    std::vector<unsigned char> block(131072);
    for (auto _ : state) {
        if (okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 4096, long(block.size()), block.data())
            != long(block.size())) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(block.data());
    }
    writeWire(h, 0xA0000000);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    state.counters["x_usb3_link"] = benchmark::Counter(
        double(state.iterations()) * double(block.size()) / linkrates::kUsb3BytesPerSecond,
        benchmark::Counter::kIsRate);
    okFrontPanel_Close(h);
    okFrontPanel_Destruct(h);
}
// Arg 0: the default light (mostly empty elements); 1: bright light (several photons each).
BENCHMARK(BM_SimScanningStream)->Arg(0)->Arg(1)->UseRealTime();
