// The TDC block of the design: wire-in 0x02 set-up, selection, duration, stream start and stop
// words, and the timestamp stream on pipe-out 0xA1 in blocks. A timed run ends after its
// duration, a continuous one after the stop word; either way with a block whose last word is
// the end marker. While a run is active a block completes at least every 100 ms (filled up with
// filler words when the data are sparse). The board buffers the stream (DDR3 or a FIFO); what
// does not fit while the host reads too slowly is lost.
// The DDR3 clock/ready words and the dummy-marker word on the same wire-in belong to other
// blocks; this one reads their effect from the design state.
#pragma once

#include "engine.h"
#include "tdcmodel.h"
#include "tdcstream.h"

#include <memory>
#include <vector>

namespace ksim {

class TdcEngine : public Engine
{
public:
    explicit TdcEngine(Board &board);
    ~TdcEngine() override;

    const char *name() const override { return "tdc"; }
    void onConfigured(TimePoint now) override;
    void onSystemReset(TimePoint now) override;
    void onDesignLost(TimePoint now) override;
    void onWireIn(int endpoint, uint32_t value, uint32_t previous, TimePoint now) override;
    bool servesPipe(int endpoint) const override { return endpoint == 0xA1; }
    long readPipe(int endpoint,
                  unsigned char *data,
                  long length,
                  TimePoint deadline,
                  std::unique_lock<std::mutex> &lock,
                  TimePoint &ready) override;

    // True values of this board's TDCs (lock held, or after the world was loaded).
    const TdcModel &model() const { return *model_; }
    // Fault switches; may be changed by tests between runs (lock held).
    TdcFaults &faults() { return faults_; }

    struct Stats
    {
        int64_t runs = 0;          // stream-start words
        int64_t blocks = 0;        // blocks delivered in the current run
        int64_t fillerBlocks = 0;  // blocks completed by the 100 ms rule in the current run
        int64_t stopWords = 0;     // stop words received in the current run
        double lostMs = 0;         // stream time lost to a full buffer in the current run
        bool endDelivered = false; // the current run's end-marker block went out
        TdcRun lastRun;            // parameters of the latest run (rates left out)
    };
    const Stats &stats() const { return stats_; }

private:
    enum class State { Idle, Armed, Running, Finished };

    void reset();
    void startStream(uint32_t word, TimePoint now);
    // Produces everything the board has by `now` into the buffer.
    void advance(TimePoint now);
    double psSinceStart(TimePoint t) const;
    size_t pendingWords() const { return buffer_.size() - head_; }
    void take(unsigned char *out, size_t words);

    std::unique_ptr<TdcModel> model_;
    TdcFaults faults_;
    State state_ = State::Idle;
    uint32_t startBits_ = 0;
    uint32_t durationUnits_ = 0;
    TimePoint start_{};
    TimePoint lastBlock_{};
    double endPs_ = 0;     // end of the run's data (infinite while continuous)
    bool stalled_ = false; // nothing reaches the buffer (memory not ready)
    std::unique_ptr<TdcStream> stream_;
    std::vector<uint32_t> buffer_;
    size_t head_ = 0;
    uint32_t fakeNext_ = 1;
    Stats stats_;
    // Replay (tdc_replay_ms): a measurement run's stream is made once for this long and then
    // served again and again, as fast as the host reads it, until the run's duration has passed
    // in real time. The length should be a whole number of coarse-counter turns and of reference
    // intervals, so the stream joins up seamlessly at every repeat.
    double replayPs_ = 0;
    std::vector<uint32_t> replay_;
    size_t replayAt_ = 0;
    bool replaying_ = false;
};

} // namespace ksim
