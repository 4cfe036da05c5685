/*
 * Simulates the inputs of a TDC run as timed events and encodes them as 32-bit words in time
 * order. generate() moves position_ forward in slices: slice() collects the events of the run's
 * source in work_ and sorts them, those before the slice end are encoded, and later ones wait in
 * pending_ for the next slice. skip() moves the same clocks and counters forward without output.
 * Sync edges are computed from their index, while markers, wraps and the fake counter keep a
 * "next" value, so time must only move forward.
 */
#include "tdcstream.h"

#include "tdcwords.h"

#include <algorithm>
#include <cmath>

namespace ksim {

namespace {

constexpr double kSlicePs = 1e9; // events are produced and ordered 1 ms at a time
constexpr double kDefaultCalibrationPs = 50e9;

uint64_t splitmix(uint64_t &x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

} // namespace

// Fills the state with four successive splitmix outputs. They come from distinct inputs of a
// one-to-one mix, so even seed 0 cannot give the all-zero state, in which the generator would
// stick.
TdcStream::Random::Random(uint64_t seed)
{
    for (uint64_t &v : s)
        v = splitmix(seed);
}

uint64_t TdcStream::Random::next()
{
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Inverts the exponential distribution; uniform() stays below 1, so the logarithm is finite.
double TdcStream::Random::exponential(double mean)
{
    return mean > 0 ? -mean * std::log1p(-uniform()) : 0.0;
}

// Taking 1 - uniform() gives u1 in (0, 1], which keeps log(u1) finite. A sigma of 0 draws nothing,
// so switching a jitter off shifts the random sequence after it.
double TdcStream::Random::normal(double sigma)
{
    if (sigma <= 0)
        return 0.0;
    // Box-Muller; one of the pair is enough here.
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

uint64_t TdcStream::Random::poisson(double mean)
{
    if (!(mean > 0))
        return 0;
    // Multiplies uniform draws until the product falls to exp(-mean). For mean 1 the limit is
    // 0.368: draws 0.8, 0.6, 0.5 give products 0.8, 0.48, 0.24, so k = 2. The work grows with the
    // mean, hence the rounded normal approximation from 30 on.
    if (mean < 30) {
        const double limit = std::exp(-mean);
        uint64_t k = 0;
        double p = uniform();
        while (p > limit) {
            ++k;
            p *= uniform();
        }
        return k;
    }
    const double v = std::round(mean + normal(std::sqrt(mean)));
    return v > 0 ? uint64_t(v) : 0;
}

TdcStream::TdcStream(const TdcModel &model, TdcRun run, uint64_t seed)
    : model_(model)
    , run_(std::move(run))
    , rng_(seed)
    , n_(model.pixelCount())
{
    // Rate lists of another length are cut or filled with zeros, so photons() can index every
    // pixel.
    run_.lightCps.resize(size_t(n_), 0.0);
    run_.darkCps.resize(size_t(n_), 0.0);
    run_.divider = std::max(1, run_.divider);
    periodPs_ = run_.syncHz > 0 ? 1e12 / run_.syncHz : 0.0;
    phase0_ = rng_.uniform() * periodPs_;
    const TdcFaults &f = run_.faults;
    if (periodPs_ > 0 && f.syncJumpAtMs >= 0) {
        jumpAt_ = f.syncJumpAtMs * 1e9;
        // First edge strictly after the jump time. With phase 5000 ps, period 25000 ps and a jump
        // at 1 ms, floor(39999.8) + 1 = 40000, at 1000005000 ps. Later edges count from this one
        // with the new period, so edge times stay increasing.
        jumpEdge_ = std::max<int64_t>(0, int64_t(std::floor((jumpAt_ - phase0_) / periodPs_)) + 1);
        jumpEdgeT_ = phase0_ + double(jumpEdge_) * periodPs_;
        jumpPeriodPs_ = periodPs_ / f.syncJumpFactor;
    }
    missingLeft_ = std::max(0, f.missingRefs);

    if (run_.source == TdcSource::LengthCalibration) {
        // Selection 8 calibrates channels 8 to 11, cut off at the pixel count. A selection outside
        // the pixels, such as the default 255, takes the reference and marker lines.
        if (run_.selection >= 0 && run_.selection < n_) {
            for (int c = run_.selection; c < std::min(n_, run_.selection + 4); ++c)
                calibrationChannels_.push_back(c);
        } else {
            calibrationChannels_ = {n_, tdcwords::kFirstMarkerChannel};
        }
    }
    nextFrame_ = run_.frameHz > 0 ? 1e12 / run_.frameHz : 0;
    nextLine_ = run_.lineHz > 0 ? 1e12 / run_.lineHz : 0;
    nextDwell_ = run_.dwellHz > 0 ? 1e12 / run_.dwellHz : 0;
    nextWrap_ = double(tdcwords::kCoarseTickWrap) * tdcwords::kFpgaClockPs;
}

double TdcStream::edgeTime(int64_t n) const
{
    if (jumpAt_ >= 0 && n >= jumpEdge_)
        return jumpEdgeT_ + double(n - jumpEdge_) * jumpPeriodPs_;
    return phase0_ + double(n) * periodPs_;
}

int64_t TdcStream::firstEdgeAtOrAfter(double t) const
{
    if (periodPs_ <= 0)
        return 0;
    if (jumpAt_ >= 0 && t > jumpEdgeT_)
        return jumpEdge_ + int64_t(std::ceil((t - jumpEdgeT_) / jumpPeriodPs_));
    int64_t n = std::max<int64_t>(0, int64_t(std::ceil((t - phase0_) / periodPs_)));
    // Up to the jump edge the old period applies; the limit stops rounding from stepping past that
    // edge.
    if (jumpAt_ >= 0)
        n = std::min(n, jumpEdge_);
    return n;
}

// Each slice ends at untilPs or after 1 ms, whichever is first, and the random draws are made per
// slice. The same seed therefore repeats a timestamp stream only if the calls use the same end
// times. An event exactly at the end belongs to the next slice, so no word is written twice.
void TdcStream::generate(double untilPs, std::vector<uint32_t> &out)
{
    if (run_.fakeCounter) {
        // Test pattern: a running counter at a fixed word rate, nothing else.
        const double step = 1e12 / model_.fakeCounterWordsPerSecond();
        while (nextFake_ < untilPs) {
            out.push_back(tdcwords::fakeCounterWord(0, run_.fakeNext));
            run_.fakeNext = tdcwords::nextFakeCounter(run_.fakeNext);
            nextFake_ += step;
        }
        position_ = std::max(position_, untilPs);
        return;
    }
    while (position_ < untilPs) {
        const double to = std::min(untilPs, position_ + kSlicePs);
        slice(position_, to);
        for (const Event &e : work_) {
            if (e.t < to)
                out.push_back(encode(e));
            else
                pending_.push_back(e);
        }
        position_ = to;
    }
}

// Waiting events are dropped even if they lie after untilPs. The fake counter still advances, so
// the loss shows as a jump in its values. The reference-word fault keeps its remaining count.
void TdcStream::skip(double untilPs)
{
    if (untilPs <= position_)
        return;
    pending_.clear();
    if (run_.fakeCounter) {
        const double step = 1e12 / model_.fakeCounterWordsPerSecond();
        while (nextFake_ < untilPs) {
            run_.fakeNext = tdcwords::nextFakeCounter(run_.fakeNext);
            nextFake_ += step;
        }
    }
    const double dwell = model_.dummyDwellPs();
    if (untilPs > dummyStart_) {
        dummyStarted_ = true;
        // Index of the first dwell end at or after untilPs. With start 1 us, dwell 10 us and
        // untilPs at 35 us, ceil(3.4) - 1 = 3, whose dwell ends at 1 + 4 * 10 = 41 us.
        dummyNext_ = std::max(dummyNext_, int64_t(std::ceil((untilPs - dummyStart_) / dwell)) - 1);
    }
    auto advance = [untilPs](double &next, double hz) {
        if (hz > 0 && next < untilPs)
            next += std::ceil((untilPs - next) / (1e12 / hz)) * (1e12 / hz);
    };
    advance(nextFrame_, run_.frameHz);
    advance(nextLine_, run_.lineHz);
    advance(nextDwell_, run_.dwellHz);
    const double wrap = double(tdcwords::kCoarseTickWrap) * tdcwords::kFpgaClockPs;
    while (nextWrap_ < untilPs)
        nextWrap_ += wrap;
    position_ = untilPs;
}

void TdcStream::slice(double from, double to)
{
    work_.clear();
    // work_ is empty here, so the swap hands over the waiting events and leaves pending_ empty for
    // generate() to refill.
    work_.swap(pending_);
    switch (run_.source) {
    case TdcSource::Measurement:
        referencesAndTests(from, to);
        photons(from, to);
        if (run_.markers == MarkerSource::Dummy)
            dummyMarkers(from, to);
        else if (run_.markers == MarkerSource::External)
            externalMarkers(from, to);
        break;
    case TdcSource::LengthCalibration:
        calibrationHits(from, to);
        break;
    case TdcSource::CoarseAlignment:
        referencesAndTests(from, to);
        break;
    }
    if (!run_.tdcWords)
        coarseWraps(from, to);
    std::sort(work_.begin(), work_.end(), [](const Event &a, const Event &b) {
        return a.t < b.t || (a.t == b.t && a.channel < b.channel);
    });
}

// Changes missingLeft_, so it must be called once per reference edge, in time order. Edges inside
// the sync gap return first and do not use up the missing-word count.
bool TdcStream::referenceSuppressed(double edgeT, int64_t)
{
    const TdcFaults &f = run_.faults;
    if (f.syncGapAtMs >= 0 && edgeT >= f.syncGapAtMs * 1e9
        && edgeT < (f.syncGapAtMs + f.syncGapMs) * 1e9)
        return true;
    if (f.missingRefsAtMs >= 0 && missingLeft_ > 0 && edgeT >= f.missingRefsAtMs * 1e9) {
        --missingLeft_;
        return true;
    }
    return false;
}

void TdcStream::referencesAndTests(double from, double to)
{
    if (periodPs_ <= 0 || !run_.tdcWords)
        return;
    const int64_t div = run_.divider;
    int64_t n = firstEdgeAtOrAfter(from);
    // Rounds up to a multiple of the divider (33 becomes 64 for 32), so the reference spacing
    // carries on across slices. Both times below are clamped to lie at or after their edge; an
    // earlier one could fall into a slice already written.
    n = (n + div - 1) / div * div;
    const double delay = model_.referenceDelayPs();
    const bool test
        = run_.source == TdcSource::CoarseAlignment && run_.selection >= 0 && run_.selection < n_;
    for (;; n += div) {
        const double edge = edgeTime(n);
        if (edge >= to)
            break;
        if (edge < from || referenceSuppressed(edge, n))
            continue;
        const double ref = edge + std::max(0.0, delay + rng_.normal(model_.referenceJitterPs()));
        work_.push_back({ref, n_});
        if (test) {
            const int c = run_.selection;
            const double path = model_.coarseOffsetPeriods(c) * periodPs_ + model_.phaseOffsetPs(c)
                                + rng_.normal(model_.jitterPs());
            work_.push_back({edge + delay + std::max(0.0, path), c});
        }
    }
}

void TdcStream::photons(double from, double to)
{
    const double span = (to - from) * 1e-12;
    const double extra = run_.faults.extraCps;
    int64_t firstEdge = 0;
    int64_t edges = 0;
    if (periodPs_ > 0) {
        firstEdge = firstEdgeAtOrAfter(from);
        edges = firstEdgeAtOrAfter(to) - firstEdge;
    }
    const double delay = model_.referenceDelayPs();
    const double tau = model_.lifetimePs();
    const double jitter = model_.jitterPs();
    for (int c = 0; c < n_; ++c) {
        const double light = run_.lightCps[size_t(c)];
        // The mean uses the nominal period, so the light per pulse is constant: 100000 cps at 40
        // MHz give 40000 edges and 100 hits in 1 ms. After a jump by 1.3 there are 52000 edges and
        // 130 hits. Without sync, the hits spread evenly over the slice.
        if (light > 0) {
            if (periodPs_ > 0) {
                // Fluorescence excited by the laser pulses of this slice.
                const uint64_t k = rng_.poisson(light * double(edges) * periodPs_ * 1e-12);
                const double path
                    = model_.coarseOffsetPeriods(c) * periodPs_ + model_.phaseOffsetPs(c) + delay;
                for (uint64_t i = 0; i < k; ++i) {
                    const int64_t e = firstEdge + int64_t(rng_.uniform() * double(edges));
                    const double edge = edgeTime(e);
                    const double d = path + rng_.exponential(tau) + rng_.normal(jitter);
                    work_.push_back({edge + std::max(0.0, d), c});
                }
            } else {
                const uint64_t k = rng_.poisson(light * span);
                for (uint64_t i = 0; i < k; ++i)
                    work_.push_back({from + rng_.uniform() * (to - from), c});
            }
        }
        const double dark = run_.darkCps[size_t(c)] + extra;
        if (dark > 0) {
            const uint64_t k = rng_.poisson(dark * span);
            for (uint64_t i = 0; i < k; ++i)
                work_.push_back({from + rng_.uniform() * (to - from), c});
        }
    }
}

// The expected total is hits per tap times line length, spread over the run: 150 * 120 taps =
// 18000 hits, or 360 per 1 ms slice of a 50 ms run.
void TdcStream::calibrationHits(double from, double to)
{
    const double runPs = run_.durationPs > 0 ? run_.durationPs : kDefaultCalibrationPs;
    for (int c : calibrationChannels_) {
        // Hits uncorrelated with the TDC clock: every tap of the line is equally likely.
        const double perPs = model_.calibrationHitsPerTap() * model_.channelTaps(c) / runPs;
        const uint64_t k = rng_.poisson(perPs * (to - from));
        for (uint64_t i = 0; i < k; ++i)
            work_.push_back({from + rng_.uniform() * (to - from), c});
    }
}

void TdcStream::dummyMarkers(double from, double to)
{
    using namespace tdcwords;
    if (!dummyStarted_) {
        if (dummyStart_ >= to)
            return;
        dummyStarted_ = true;
        if (dummyStart_ >= from)
            work_.push_back({dummyStart_, kMarkerBase + FrameStart + LineStart});
    }
    const int64_t x = model_.dummyX();
    const int64_t perFrame = x * model_.dummyY();
    const double dwell = model_.dummyDwellPs();
    // Dwell ends count from 0 across frames. At 128 x 128, index 127 also starts a line, and
    // 16383, the last of the frame, starts a frame and a line.
    for (;; ++dummyNext_) {
        const double t = dummyStart_ + double(dummyNext_ + 1) * dwell;
        if (t >= to)
            break;
        if (t < from)
            continue;
        // A dwell end, then the start of the next line or frame as a separate word.
        work_.push_back({t, kMarkerBase + DwellEnd});
        const int64_t e = dummyNext_ % perFrame;
        if (e % x == x - 1)
            work_.push_back({t,
                             e == perFrame - 1 ? kMarkerBase + FrameStart + LineStart
                                               : kMarkerBase + LineStart});
    }
}

// Each clock pushes its own event, so coinciding ticks give separate words; the first tick comes
// one full period after the start.
void TdcStream::externalMarkers(double from, double to)
{
    using namespace tdcwords;
    auto clock = [&](double &next, double hz, int bits) {
        if (hz <= 0)
            return;
        const double period = 1e12 / hz;
        for (; next < to; next += period) {
            if (next >= from)
                work_.push_back({next, kMarkerBase + bits});
        }
    };
    clock(nextFrame_, run_.frameHz, FrameStart);
    clock(nextLine_, run_.lineHz, LineStart);
    clock(nextDwell_, run_.dwellHz, DwellEnd);
}

// Coarse streams carry no sync references; instead the reference channel gets one word at each
// turn of the coarse counter.
void TdcStream::coarseWraps(double from, double to)
{
    const double wrap = double(tdcwords::kCoarseTickWrap) * tdcwords::kFpgaClockPs;
    for (; nextWrap_ < to; nextWrap_ += wrap) {
        if (nextWrap_ >= from)
            work_.push_back({nextWrap_, n_});
    }
}

uint32_t TdcStream::encode(const Event &e) const
{
    if (run_.tdcWords)
        return tdcwords::tdcWord(e.channel, e.t, model_.channelTaps(e.channel));
    return tdcwords::coarseWord(e.channel, uint64_t(e.t / tdcwords::kFpgaClockPs));
}

} // namespace ksim
