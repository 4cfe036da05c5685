// Timestamp decoding of one board's data handler: 1 MiB blocks of TDC words (hits on random
// pixels, each group of four on its own delay-line length between 100 and 190 taps, a sync
// reference every 32 periods of a 40 MHz clock) and of coarse words, decoded into batches as in
// a run. Items are words; x_usb3_link is the rate over what one board's link can deliver, and
// x_memcpy the rate over a plain copy of the same blocks, timed in the same run.
#include "linkrates.h"
#include "logcapture.h"
#include "records.h"
#include "tdcwords.h"
#include "usbdatahandler.h"

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kRefLength = 150;
constexpr int kMarkerLength = 140;
constexpr int kBlockWords = 262144;
constexpr int kPixels = 150;
constexpr double kSyncPs = records::kSyncPeriodPs;
constexpr int kDivider = 32;

USB::timing_config record(bool tdc)
{
    USB::timing_config conf = records::timing();
    conf.tdc_enable = tdc;
    conf.sync_divider = kDivider;
    return conf;
}

// Delay-line length of a pixel: realistic, uneven lengths per group of four.
int lineLength(int pixel)
{
    return 100 + (pixel / 4 * 37) % 91;
}

std::unique_ptr<USBdatahandler> calibratedHandler()
{
    auto h = std::make_unique<USBdatahandler>(true);
    h->processInitComplete(true, true, 1, 0, {}, {}, true);
    std::vector<int> channels;
    for (int g = 0; g < kPixels; g += 4)
        channels.push_back(g);
    channels.push_back(kPixels);
    channels.push_back(225);
    std::vector<uint32_t> words;
    for (int channel : channels) {
        const int length = channel == kPixels ? kRefLength
                           : channel == 225   ? kMarkerLength
                                              : lineLength(channel);
        for (int tap = 2; tap <= length + 1; ++tap)
            for (int i = 0; i < 60; ++i)
                words.push_back(ksim::tdcwords::packTdc(channel, 0, tap, 0));
    }
    QByteArray data(qsizetype(words.size()) * 4, '\0');
    for (size_t i = 0; i < words.size(); ++i)
        qToLittleEndian<uint32_t>(words[i], data.data() + 4 * i);
    h->processLengthCalibrationData(data, int(data.size()), 0, record(true));
    h->processFinishLengthCalibration(record(true));
    return h;
}

// A run's worth of blocks: hits spread evenly in time at the link's word rate, references on
// the sync clock, in time order.
std::vector<QByteArray> tdcBlocks(int blocks)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pixel(0, kPixels - 1);
    const double hitSpacingPs = 1e12 / linkrates::kUsb3WordsPerSecond;
    const double refSpacingPs = kDivider * kSyncPs;
    double t = 1000, nextRef = 0;
    std::vector<QByteArray> out;
    for (int b = 0; b < blocks; ++b) {
        QByteArray data(kBlockWords * 4, '\0');
        for (int i = 0; i < kBlockWords; ++i) {
            uint32_t w;
            if (nextRef <= t) {
                w = ksim::tdcwords::referenceWord(kPixels, nextRef, kRefLength);
                nextRef += refSpacingPs;
            } else {
                const int p = pixel(rng);
                w = ksim::tdcwords::tdcWord(p, t, lineLength(p));
                t += hitSpacingPs;
            }
            qToLittleEndian<uint32_t>(w, data.data() + 4 * i);
        }
        out.push_back(data);
    }
    return out;
}

std::vector<QByteArray> coarseBlocks(int blocks)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pixel(0, kPixels - 1);
    uint64_t ticks = 0;
    std::vector<QByteArray> out;
    for (int b = 0; b < blocks; ++b) {
        QByteArray data(kBlockWords * 4, '\0');
        for (int i = 0; i < kBlockWords; ++i) {
            ticks += 1;
            qToLittleEndian<uint32_t>(ksim::tdcwords::coarseWord(pixel(rng), ticks),
                                      data.data() + 4 * i);
        }
        out.push_back(data);
    }
    return out;
}

// Words per second a plain copy of the blocks reaches, best of a few passes.
double memcpyWordsPerSecond(const std::vector<QByteArray> &blocks)
{
    // Page-aligned and written once before the timing (see bench_memcpy.cpp).
    const size_t bytes = size_t(kBlockWords) * 4;
    const std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::aligned_alloc(4096, bytes)), &std::free);
    std::memset(buffer.get(), 0, bytes);
    const struct
    {
        char *ptr;
        size_t n;
        char *data() const { return ptr; }
        size_t size() const { return n; }
    } dst{buffer.get(), bytes};
    double best = 0;
    for (int pass = 0; pass < 20; ++pass) {
        const auto from = std::chrono::steady_clock::now();
        for (const QByteArray &b : blocks) {
            std::memcpy(dst.data(), b.constData(), std::min(dst.size(), size_t(b.size())));
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
        best = std::max(best, double(blocks.size()) * kBlockWords / took.count());
    }
    return best;
}

void decodeBlocks(benchmark::State &state, bool tdc, bool streamed = false)
{
    const testsupport::MessageLog quiet(testsupport::MessageLog::Keep::Nothing);
    auto h = tdc ? calibratedHandler() : std::make_unique<USBdatahandler>(true);
    h->setStreamedBatches(streamed);
    if (!tdc)
        h->processInitComplete(true, true, 1, 0, {}, {}, false);
    const std::vector<QByteArray> blocks = tdc ? tdcBlocks(8) : coarseBlocks(8);
    const USB::timing_config conf = record(tdc);
    int64_t sent = 0;
    QObject::connect(h.get(),
                     &USBdatahandler::transferTimestamp,
                     [&sent](int packlen, QList<int>, QList<int>, QList<int>) { sent += packlen; });
    int packnr = 0;
    for (auto _ : state) {
        const QByteArray &block = blocks[size_t(packnr) % blocks.size()];
        // Each pass over the blocks is one run, so the stream stays in time order.
        const int inRun = packnr % int(blocks.size());
        h->processTimestampingData(block, int(block.size()), inRun, conf);
        ++packnr;
    }
    benchmark::DoNotOptimize(sent);
    const double words = double(state.iterations()) * kBlockWords;
    state.SetItemsProcessed(int64_t(words));
    state.SetBytesProcessed(int64_t(words) * 4);
    state.counters["x_usb3_link"]
        = benchmark::Counter(words / linkrates::kUsb3WordsPerSecond, benchmark::Counter::kIsRate);
    state.counters["x_memcpy"]
        = benchmark::Counter(words / memcpyWordsPerSecond(blocks), benchmark::Counter::kIsRate);
    state.counters["timestamps_per_word"] = double(sent) / std::max(1.0, words);
}

} // namespace

static void BM_TimestampDecodeTdc(benchmark::State &state)
{
    decodeBlocks(state, true);
}
BENCHMARK(BM_TimestampDecodeTdc)->Unit(benchmark::kMillisecond);

// The same with the batches written past the caches, as the program writes them for its TDC
// handler's thread (here nothing reads them).
static void BM_TimestampDecodeTdcStreamed(benchmark::State &state)
{
    decodeBlocks(state, true, true);
}
BENCHMARK(BM_TimestampDecodeTdcStreamed)->Unit(benchmark::kMillisecond);

static void BM_TimestampDecodeCoarse(benchmark::State &state)
{
    decodeBlocks(state, false);
}
BENCHMARK(BM_TimestampDecodeCoarse)->Unit(benchmark::kMillisecond);
