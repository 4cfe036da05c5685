// TDC handler throughput: decoded timestamps per second through the histogram fill, the image
// counts and the text stream formatting, as a ratio to the words one board's link delivers.
#include "linkrates.h"
#include "records.h"
#include "usbtdchandler.h"

#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int kBatch = 8192;

struct Batch
{
    QList<int> p, c, f;
};

// Pixel hits spread over the 170 pixels of a board, times within a 25 ns sync period; with
// markers, one dwell end every 64 hits and a line start every 64 dwells.
Batch makeBatch(bool markers)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pix(0, 169);
    std::uniform_int_distribution<int> fine(0, 24999);
    Batch b;
    b.p.resize(kBatch);
    b.c.resize(kBatch);
    b.f.resize(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        b.p[i] = pix(rng);
        b.c[i] = i & 0xFFFF;
        b.f[i] = fine(rng);
        if (markers && i % 64 == 63)
            b.p[i] = (i % 4096 == 4095) ? 227 : 225;
    }
    return b;
}

USB::timing_config baseConfig()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    USB::timing_config c = records::processedTiming();
    c.tdc_enable = true;
    return c;
}

void report(benchmark::State &state)
{
    const double events = double(state.iterations()) * kBatch;
    state.SetItemsProcessed(int64_t(events));
    state.counters["x_usb3_link"]
        = benchmark::Counter(events / linkrates::kUsb3WordsPerSecond, benchmark::Counter::kIsRate);
}

} // namespace

// Per-pixel histograms of 2500 bins of 10 ps (the 25 ns period).
static void BM_HistogramFill(benchmark::State &state)
{
    USBtdchandler h(false);
    auto c = baseConfig();
    c.histogram = true;
    c.hist_bins = 2500;
    c.hist_step_ps = 10;
    h.clearData(c);
    const Batch b = makeBatch(false);
    for (auto _ : state)
        h.processTimestamp(kBatch, b.p, b.c, b.f);
    report(state);
}
BENCHMARK(BM_HistogramFill);

// Histograms and timer images together (hits beyond the histogram go to the image): 100 ps
// bins over the first 10 ns, 64 x 64 image driven by dwell and line markers.
static void BM_HistogramFillImage(benchmark::State &state)
{
    USBtdchandler h(false);
    auto c = baseConfig();
    c.histogram = true;
    c.hist_bins = 100;
    c.hist_step_ps = 100;
    c.image = true;
    c.x_elements = 64;
    c.y_elements = 64;
    h.clearData(c);
    const Batch b = makeBatch(true);
    h.processTimestamp(1, QList<int>{228}, QList<int>{0}, QList<int>{0});
    for (auto _ : state)
        h.processTimestamp(kBatch, b.p, b.c, b.f);
    report(state);
}
BENCHMARK(BM_HistogramFillImage);

// Timestamps formatted as text lines for the command-client stream (mode 1).
static void BM_TimestampStreamText(benchmark::State &state)
{
    USBtdchandler h(true);
    auto c = baseConfig();
    c.stream_mode = 1;
    h.clearData(c);
    const Batch b = makeBatch(false);
    for (auto _ : state)
        h.processTimestamp(kBatch, b.p, b.c, b.f);
    report(state);
}
BENCHMARK(BM_TimestampStreamText);
