// The TDCs of one simulated board as built: the delay line of every group of four pixels, of the
// sync reference input and of the marker inputs (each with its own length in taps), and the
// signal paths of the pixels (a phase offset within the sync period and a coarse offset in
// whole sync periods, as seen from the reference input). These are the true values that the
// host's length calibration and alignments must recover. Also the timing of the light (decay
// lifetime, jitter) and the TDC fault switches. Fixed for the board's life; seeded.
#pragma once

#include "simconfig.h"

#include <cstdint>
#include <vector>

namespace ksim {

// Fault switches of the timestamp stream ("fault.tdc_" keys of the board section). Times are in
// ms from the stream-start word of each run.
struct TdcFaults
{
    double syncGapAtMs = -1;       // fault.tdc_sync_gap_at_ms: the sync input goes silent ...
    double syncGapMs = 1.0;        // fault.tdc_sync_gap_ms: ... for this long, then comes back
    double syncJumpAtMs = -1;      // fault.tdc_sync_jump_at_ms: the sync frequency jumps ...
    double syncJumpFactor = 1.3;   // fault.tdc_sync_jump_factor: ... by this factor
    double missingRefsAtMs = -1;   // fault.tdc_missing_refs_at_ms: a burst of reference words ...
    int missingRefs = 0;           // fault.tdc_missing_refs: ... this many in a row, is missing
    double extraCps = 0;           // fault.tdc_extra_cps: added hits per second on every pixel
    int64_t failAfterBlocks = -1;  // fault.tdc_fail_after_blocks: the pipe fails at this block
    int64_t stallAfterBlocks = -1; // fault.tdc_stall_after_blocks: no data after this block

    static TdcFaults fromConfig(const ConfigSection &board);
};

class TdcModel
{
public:
    // `board` and `bench` are the configuration sections; `pixelCount` the channels the design
    // serves; `hwVersion` and `half` give the channel-to-pixel wiring.
    TdcModel(const ConfigSection &board,
             const ConfigSection &bench,
             int pixelCount,
             int hwVersion,
             int half,
             uint64_t seed);

    int pixelCount() const { return pixelCount_; }
    int hwVersion() const { return hwVersion_; }
    int half() const { return half_; }
    int groupCount() const { return int(groupTaps_.size()); }

    // Delay-line length of a channel: pixels share the line of their group of four, channel N is
    // the reference input, the marker inputs 225..231 (and anything else above N) share one.
    int channelTaps(int channel) const;
    int groupTaps(int group) const { return groupTaps_[size_t(group)]; }
    int referenceTaps() const { return referenceTaps_; }
    int markerTaps() const { return markerTaps_; }

    // Signal path of pixel channel i relative to the reference input.
    double phaseOffsetPs(int channel) const { return phasePs_[size_t(channel)]; }
    int coarseOffsetPeriods(int channel) const { return coarse_[size_t(channel)]; }
    // Global pixel a channel reads (-1 when none).
    int globalPixel(int channel) const { return pixel_[size_t(channel)]; }

    double lifetimePs() const { return lifetimePs_; }
    double jitterPs() const { return jitterPs_; }
    double referenceJitterPs() const { return referenceJitterPs_; }
    double referenceDelayPs() const { return referenceDelayPs_; }
    // Code-density hits per tap in one length-calibration run.
    double calibrationHitsPerTap() const { return calibrationHitsPerTap_; }
    // Sync used by calibration runs when no laser reaches the board.
    double internalSyncHz() const { return internalSyncHz_; }

    // Dummy scanning geometry when no external scanning clocks are present.
    int dummyX() const { return dummyX_; }
    int dummyY() const { return dummyY_; }
    double dummyDwellPs() const { return dummyDwellPs_; }

    // Stream buffer of the board (DDR3 or FIFO) in 32-bit words.
    int64_t bufferWords() const { return bufferWords_; }
    // Fake-counter test pattern instead of timestamps, and its word rate.
    bool fakeCounter() const { return fakeCounter_; }
    double fakeCounterWordsPerSecond() const { return fakeRate_; }

private:
    int pixelCount_ = 0;
    int hwVersion_ = 1;
    int half_ = 0;
    std::vector<int> groupTaps_;
    int referenceTaps_ = 150;
    int markerTaps_ = 150;
    std::vector<double> phasePs_;
    std::vector<int> coarse_;
    std::vector<int> pixel_;
    double lifetimePs_ = 3000;
    double jitterPs_ = 35;
    double referenceJitterPs_ = 5;
    double referenceDelayPs_ = 1500;
    double calibrationHitsPerTap_ = 150;
    double internalSyncHz_ = 40e6;
    int dummyX_ = 128;
    int dummyY_ = 128;
    double dummyDwellPs_ = 10e6;
    int64_t bufferWords_ = 0;
    bool fakeCounter_ = false;
    double fakeRate_ = 10e6;
};

} // namespace ksim
