// The live view's intensity bar: one repaint (new counts, then the widget rendered into an
// image as the backing store would get it) at the sizes it is shown at. x_budget is the time
// a repaint may take over the time it took: 2 ms up to a 1920 x 980 bar, 6 ms at 3840 x 2000.
// Modes: 0 every dot changes colour at every repaint (the worst case), 1 live-like counts
// (Poisson noise around a fixed profile), 2 the same counts again (nothing changes).
#include "intensitybar.h"

#include <QImage>
#include <QList>

#include <benchmark/benchmark.h>

#include <random>

namespace {

QList<float> profile(int phase)
{
    QList<float> c(IntensityBar::kPixels);
    for (int k = 0; k < IntensityBar::kPixels; ++k)
        c[k] = float(1 + (k * 37 + phase * 101) % 5000);
    return c;
}

} // namespace

static void BM_IntensityBarRepaint(benchmark::State &state)
{
    const int w = int(state.range(0));
    const int h = int(state.range(1));
    const int mode = int(state.range(2));
    IntensityBar bar;
    bar.resize(w, h);
    bar.setViewLog(true);
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(239, 239, 239));
    std::mt19937 rng(3);
    const QList<float> sets[2] = {profile(0), profile(1)};
    std::vector<QList<float>> noisy;
    for (int i = 0; i < 16; ++i) {
        QList<float> c(IntensityBar::kPixels);
        for (int k = 0; k < IntensityBar::kPixels; ++k)
            c[k] = float(std::poisson_distribution<int>(20.0 + 40.0 * k)(rng));
        noisy.push_back(c);
    }
    // First paint at this size outside the timing (it lays the bar out).
    bar.dataChanged(sets[0], 0.0f);
    bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int64_t n = 0;
    for (auto _ : state) {
        const QList<float> &c = mode == 0   ? sets[(n + 1) % 2]
                                : mode == 1 ? noisy[size_t(n % 16)]
                                            : sets[0];
        bar.dataChanged(c, 0.0f);
        bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
        ++n;
    }
    const double budgetSeconds = (w > 1920 || h > 980) ? 6e-3 : 2e-3;
    state.counters["x_budget"]
        = benchmark::Counter(budgetSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IntensityBarRepaint)
    ->ArgNames({"w", "h", "mode"})
    ->ArgsProduct({{150}, {120}, {0, 1, 2}})
    ->ArgsProduct({{770}, {350}, {0, 1, 2}})
    ->ArgsProduct({{1920}, {980}, {0, 1, 2}})
    ->ArgsProduct({{3840}, {2000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
