/*
 * Builds the fixed properties of one simulated board from its configuration and a seed, and reads
 * the fault switches of its timestamp stream. The constructor draws line lengths and signal paths,
 * lets configured lengths replace the drawn ones, and clamps the other settings so that the stream
 * code can divide by them and index with them. Nothing changes after construction, so the stream
 * can read the model at any time.
 */
#include "tdcmodel.h"

#include "photonmodel.h"
#include "tdcwords.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace ksim {

// The -1 defaults of the times switch those faults off, since the stream tests for >= 0; a time of
// 0 acts from the stream start. The missing-reference burst needs both a time and a count above 0.
TdcFaults TdcFaults::fromConfig(const ConfigSection &cfg)
{
    TdcFaults f;
    f.syncGapAtMs = cfg.getMs("fault.tdc_sync_gap_at_ms", -1);
    f.syncGapMs = cfg.getMs("fault.tdc_sync_gap_ms", 1.0);
    f.syncJumpAtMs = cfg.getMs("fault.tdc_sync_jump_at_ms", -1);
    f.syncJumpFactor = cfg.getDouble("fault.tdc_sync_jump_factor", 1.3);
    f.missingRefsAtMs = cfg.getMs("fault.tdc_missing_refs_at_ms", -1);
    f.missingRefs = cfg.getInt32("fault.tdc_missing_refs", 0);
    f.extraCps = std::max(0.0, cfg.getCps("fault.tdc_extra_cps", 0));
    f.failAfterBlocks = cfg.getInt("fault.tdc_fail_after_blocks", -1);
    f.stallAfterBlocks = cfg.getInt("fault.tdc_stall_after_blocks", -1);
    // The stream divides the sync period by this factor, so zero, negative and NaN values fall
    // back to 1.3.
    if (!(f.syncJumpFactor > 0))
        f.syncJumpFactor = 1.3;
    return f;
}

TdcModel::TdcModel(const ConfigSection &cfg,
                   const ConfigSection &bench,
                   int pixelCount,
                   int hwVersion,
                   int half,
                   uint64_t seed)
    : pixelCount_(std::clamp(pixelCount, 0, 223))
    , hwVersion_(hwVersion)
    , half_(half)
{
    // One generator feeds all draws in a fixed order: group lines, reference, marker, then phase
    // and coarse offset per pixel. Adding or moving a draw changes the later values of a seeded
    // board.
    std::mt19937_64 rng(seed);
    // Any length the hardware can have, also one the host does not accept.
    using tdcwords::kLongestLineTaps;
    using tdcwords::kShortestLineTaps;
    const int lo = int(cfg.getInt("tdc.line_taps_min", 100, kShortestLineTaps, kLongestLineTaps));
    const int hi = std::max(
        lo, int(cfg.getInt("tdc.line_taps_max", 190, kShortestLineTaps, kLongestLineTaps)));
    std::uniform_int_distribution<int> taps(lo, hi);
    // Rounds up so that an incomplete last group has a line too: 23 pixels give 26 / 4 = 6 groups.
    groupTaps_.resize(size_t((pixelCount_ + 3) / 4));
    for (int &t : groupTaps_)
        t = taps(rng);
    referenceTaps_ = taps(rng);
    markerTaps_ = taps(rng);
    // Fixed lengths for tests that need them: "tdc.line_taps = 120, 130, ..." per group, then
    // the reference and the marker line.
    const std::vector<std::string> fixed = cfg.getList("tdc.line_taps");
    // Fixed lengths overwrite values already drawn, so the offsets drawn below do not depend on
    // them. With 6 groups, entries 0 to 5 are the groups, 6 the reference and 7 the marker line;
    // later entries are range-checked but unused.
    for (size_t i = 0; i < fixed.size(); ++i) {
        char *end = nullptr;
        const long v = std::strtol(fixed[i].c_str(), &end, 10);
        if (*end != '\0' || v < kShortestLineTaps || v > kLongestLineTaps)
            cfg.refuse("tdc.line_taps",
                       fixed[i] + " is not a length from " + std::to_string(kShortestLineTaps)
                           + " to " + std::to_string(kLongestLineTaps) + " taps");
        if (i < groupTaps_.size())
            groupTaps_[i] = int(v);
        else if (i == groupTaps_.size())
            referenceTaps_ = int(v);
        else if (i == groupTaps_.size() + 1)
            markerTaps_ = int(v);
    }

    const double phaseSpread = std::max(0.0, cfg.getDouble("tdc.phase_spread_ps", 4000));
    const int coarseMax = std::max(0, cfg.getInt32("tdc.coarse_offset_max", 3));
    std::uniform_real_distribution<double> phase(0.0, phaseSpread);
    std::uniform_int_distribution<int> coarse(0, coarseMax);
    phasePs_.resize(size_t(pixelCount_));
    coarse_.resize(size_t(pixelCount_));
    pixel_.resize(size_t(pixelCount_));
    for (int i = 0; i < pixelCount_; ++i) {
        phasePs_[size_t(i)] = phase(rng);
        coarse_[size_t(i)] = coarse(rng);
        pixel_[size_t(i)] = channelToPixel(hwVersion_, half_, i);
    }

    lifetimePs_ = std::max(0.0, bench.getDouble("lifetime_ps", 3000));
    jitterPs_ = std::max(0.0, cfg.getDouble("tdc.jitter_ps", 35));
    referenceJitterPs_ = std::max(0.0, cfg.getDouble("tdc.reference_jitter_ps", 5));
    referenceDelayPs_ = std::max(0.0, cfg.getDouble("tdc.reference_delay_ps", 1500));
    calibrationHitsPerTap_ = std::max(0.0, cfg.getDouble("tdc.calibration_hits_per_tap", 150));
    internalSyncHz_ = std::max(0.0, cfg.getHz("tdc.internal_sync_hz", 40e6));
    dummyX_ = std::max(1, cfg.getInt32("tdc.dummy_x", 128));
    dummyY_ = std::max(1, cfg.getInt32("tdc.dummy_y", 128));
    dummyDwellPs_ = std::max(1.0, cfg.getDouble("tdc.dummy_dwell_us", 10.0)) * 1e6;
    const bool ddr3 = cfg.getInt("add_func", 1) == 1;
    const double mib = cfg.getDouble("tdc.buffer_mib", ddr3 ? 32.0 : 4.0, 0, 1 << 20);
    // 32 MiB give 32 * 1048576 / 4 = 8388608 words; the floor of 262144 words is 1 MiB.
    bufferWords_ = std::max<int64_t>(262144, int64_t(mib * 1024 * 1024 / 4));
    fakeCounter_ = cfg.getBool("tdc.fake_counter", false);
    fakeRate_ = std::max(1.0, cfg.getHz("tdc.fake_counter_words_s", 10e6));
}

int TdcModel::channelTaps(int channel) const
{
    if (channel >= 0 && channel < pixelCount_)
        return groupTaps_[size_t(channel / 4)];
    if (channel == pixelCount_)
        return referenceTaps_;
    return markerTaps_;
}

} // namespace ksim
