// The photon-counting block of the design (wire-in 0x01 run words, pipe-out 0xA0, wire-out 0x21).
//
// Classical and basic read-outs: the last set-up word (0x2, integration time) starts
// (count + 1) x gate-steps read-outs back to back; each one becomes a counting block (header
// bytes summing to 736, one little-endian 32-bit count per channel, zero trailer) when its
// integration time has passed. Acquisition pauses while 16 blocks wait unread. Wire-out 0x21
// gives the 32-bit words waiting.
//
// Scanning: 0x9 starts the record stream, one record per frame element (16-bit countdown, one
// 8-bit count per channel), each due at the end of its dwell, paced by the internal dwell clock or
// by the bench's external dwell (and line) clock; an external frame clock starts every frame on
// its next edge. Without the clocks it needs nothing is produced. After the last record the
// stream is padded with zeros to a whole 131072-byte block. Wire-out 0x21 gives the bytes
// waiting.
//
// Data are generated lazily when the host looks (wire-out snapshot or pipe read), from the sensor
// state and the bench's photon model at that moment.
//
// Replay (scan_replay_frames): a scan's records are made once for its first frames and then
// served again and again, frame after frame, as fast as the link carries them, until the scan's
// records are all sent (benchmarks of the host's chain).
#pragma once

#include "bench.h"
#include "engine.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace ksim {

class CountingEngine : public Engine
{
public:
    static constexpr int kMaxQueuedBlocks = 16;
    static constexpr long kScanBlockBytes = 131072;
    static constexpr double kClockPeriodNs = 9.92;

    using Engine::Engine;
    const char *name() const override { return "counting"; }

    void onConfigured(TimePoint now) override { resetAll(now); }
    void onSystemReset(TimePoint now) override { resetAll(now); }
    void onDesignLost(TimePoint now) override { resetAll(now); }
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
    void wireOuts(TimePoint now, WireOuts &out) override;
    bool servesPipe(int endpoint) const override { return endpoint == 0xA0; }
    long readPipe(int endpoint,
                  unsigned char *data,
                  long length,
                  TimePoint deadline,
                  std::unique_lock<std::mutex> &lock,
                  TimePoint &ready) override;

    // Size of one counting block for this board's channel count.
    int blockBytes() const;
    // Bytes of one scanning record.
    int recordBytes() const;

private:
    enum class Mode { Idle, Classical, Scanning };

    struct Latched
    {
        int gateSteps = 1;
        bool stepping = false;
        uint32_t xElements = 1;
        uint32_t yElements = 1;
        uint32_t count = 0;
        bool extDwell = false;
        uint32_t dwellClocks = 0;
        bool extFrame = false;
        uint32_t integrationClocks = 0;
        int gateStepSize = 0; // from the wire-in 0x06 step word
    };

    struct Scan
    {
        uint64_t x = 1, y = 1, frames = 0;
        uint64_t total = 0;        // records in the whole scan
        uint64_t produced = 0;     // records generated so far
        uint64_t logicalBytes = 0; // record bytes generated
        uint64_t streamBytes = 0;  // bytes put into the buffer, padding included
        bool padded = false;
        bool started = false;    // the needed clocks are there
        bool replay = false;     // served from replay_
        uint64_t served = 0;     // stream bytes served from replay_, padding included
        uint64_t streamEnd = 0;  // stream bytes of the whole replayed scan, padding included
        TimePoint start{};       // first frame start
        double dwellS = 0;       // one element
        double linePeriodS = 0;  // line start to line start
        double framePeriodS = 0; // frame start to frame start
        // Per channel: count rate without light and light rate per unit of scene brightness.
        std::vector<double> dark;
        std::vector<double> light;
        std::vector<std::array<double, 3>> weights;
        std::vector<double> stepFactors; // light through the gate at each gate step
        std::vector<double> residual;    // per channel: expected count until the next photon
    };

    void resetAll(TimePoint now);
    void stopRun();
    void startClassical(TimePoint now);
    void startScan(TimePoint now);
    void advance(TimePoint now);
    void advanceClassical(TimePoint now);
    void advanceScan(TimePoint now);
    // When the data for `bytes` more bytes will be there; TimePoint::max() when never.
    TimePoint dueTime(long bytes) const;
    TimePoint recordTime(uint64_t k) const;

    void produceBlock(uint64_t readout);
    void produceRecord(uint64_t k);
    // Record k of the scan into swapped_ (stream order).
    void makeRecord(uint64_t k);
    // Serves the scan just started from the replayed frames, made now (true) or kept from an
    // earlier scan (false); a scan whose frame does not fit the buffer runs as usual (false).
    bool startReplay(int64_t frames);
    // Replay: stream bytes ready by `now`; the bytes a scan at its own pace would have waiting.
    uint64_t replayAvailable(TimePoint now) const;
    uint64_t replayWaiting(TimePoint now) const;
    void serveReplay(unsigned char *out, size_t n);
    void push(const unsigned char *p, size_t n);
    size_t queued() const { return fifo_.size() - head_; }

    double chipTemperature() const;
    double stepLightFactor(const SensorState &s, int step) const;
    int poisson(double mean);
    double exponential(); // unit-mean exponential draw

    Latched latched_;
    Mode mode_ = Mode::Idle;
    std::vector<unsigned char> fifo_;
    size_t head_ = 0;

    // Classical run.
    uint64_t readoutsTotal_ = 0;
    uint64_t readoutsDone_ = 0;
    TimePoint readoutStart_{};
    double readoutS_ = 0;
    bool paused_ = false; // the buffer is full; acquisition waits for the host

    Scan scan_;
    std::vector<unsigned char> record_;  // logical bytes of one record (scratch)
    std::vector<unsigned char> swapped_; // the same in stream order
    uint64_t dropFrom_ = 0, dropTo_ = 0; // stream bytes lost to a buffer overflow

    // The frames a replayed scan serves, in stream order; kept for the next scans of the same
    // size, dwell and gate steps (a live series), so each is made only once.
    struct Replay
    {
        uint64_t x = 0, y = 0, frames = 0;
        double dwellS = 0;
        size_t steps = 0;
        std::vector<unsigned char> stream;
    };
    Replay replay_;
};

} // namespace ksim
