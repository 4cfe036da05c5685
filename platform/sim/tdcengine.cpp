/*
 * Collects the settings for a run from command words, freezes them together with the bench rates
 * into a TdcRun, and streams the generated words through the pipe. Data are generated lazily:
 * during a live run readPipe() calls advance(), which brings the stream up to the elapsed time,
 * and take() moves words from the buffer to the caller. Times inside a run are picoseconds since
 * start_, and endPs_ is where the stream ends. The setup word clears earlier settings, so the
 * start bits and the duration must follow it and precede the stream word.
 */
#include "tdcengine.h"

#include "bench.h"
#include "board.h"
#include "tdcwords.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ksim {

namespace {

constexpr auto kBlockEvery = std::chrono::milliseconds(100); // sparse data: filler after this
constexpr auto kPollStep = std::chrono::milliseconds(2);

// The loaded design's status word, as wire-out 0x20 reports it.
uint32_t statusWord(Board &board)
{
    const ConfigSection &cfg = board.config();
    return cfg.has("status_word") ? uint32_t(cfg.getInt("status_word")) : board.status().word();
}

// A low byte of 0 gives 160 whatever bit 24 holds; otherwise 0x01000002 gives 150 and 0x00000002
// gives 170.
int pixelsOf(uint32_t status)
{
    if ((status & 0xFF) == 0)
        return 160;
    return (status >> 24) & 1 ? 150 : 170;
}

} // namespace

TdcEngine::TdcEngine(Board &board)
    : Engine(board)
{
    const uint32_t status = statusWord(board);
    model_ = std::make_unique<TdcModel>(board.config(),
                                        board.bench().config(),
                                        pixelsOf(status),
                                        int(status & 0xFF),
                                        board.half(),
                                        board.rng()());
    faults_ = TdcFaults::fromConfig(board.config());
    replayPs_ = board.config().getMs("tdc_replay_ms", 0) * 1e9;
}

TdcEngine::~TdcEngine() = default;

void TdcEngine::reset()
{
    // The counter has to be saved before the stream is destroyed, so that the next run carries on
    // from it; stats_ is kept too.
    if (stream_)
        fakeNext_ = stream_->fakeNext();
    stream_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_ = 0;
    replaying_ = false;
    replay_.clear();
    replay_.shrink_to_fit();
    state_ = State::Idle;
    startBits_ = 0;
    durationUnits_ = 0;
}

void TdcEngine::onConfigured(TimePoint)
{
    reset();
    // Unlike a system reset, loading a design restarts the counter at 1. This has to follow
    // reset(), which may have stored the old stream's value.
    fakeNext_ = 1;
}

void TdcEngine::onSystemReset(TimePoint)
{
    reset();
}

void TdcEngine::onDesignLost(TimePoint)
{
    reset();
    fakeNext_ = 1;
}

void TdcEngine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    if (endpoint != 0x02)
        return;
    if (value == tdcwords::kSetupWord) {
        reset();
        state_ = State::Armed;
        return;
    }
    switch (value >> 28) {
    case 0x1:
        startBits_ = value & 0x0FFFFFFF;
        break;
    case 0x2:
        durationUnits_ = value & 0x0FFFFFFF;
        break;
    case 0x3:
        startStream(value, now);
        break;
    case 0x9:
        if (state_ == State::Running && stream_) {
            // The stop only moves the end: not past the planned one and not before what is already
            // generated. A 10 ms run stopped at 4 ms ends at 4 ms, and readPipe() still delivers
            // the rest with the end marker.
            endPs_ = std::min(endPs_, std::max(stream_->position(), psSinceStart(now)));
            ++stats_.stopWords;
        }
        break;
    default:
        break; // memory clock and marker words: other blocks
    }
}

double TdcEngine::psSinceStart(TimePoint t) const
{
    return std::chrono::duration<double, std::pico>(t - start_).count();
}

void TdcEngine::startStream(uint32_t word, TimePoint now)
{
    if (stream_)
        fakeNext_ = stream_->fakeNext();
    stream_.reset();
    buffer_.clear();
    head_ = 0;
    replaying_ = false;
    const tdcwords::StreamWord sw = tdcwords::parseStreamWord(word);
    // A stream word with mode bit 0 clear ends streaming at once, with no end marker and the
    // buffered words dropped.
    if (!(sw.mode & 1)) {
        state_ = State::Idle;
        return;
    }

    const uint32_t status = statusWord(board_);
    const int n = model_->pixelCount();
    TdcRun run;
    // Both special sources need status bit 25; if both start bits are set, length calibration
    // wins.
    run.tdcWords = (status >> 25) & 1;
    if (run.tdcWords && (startBits_ & tdcwords::kSourceLengthCalibration))
        run.source = TdcSource::LengthCalibration;
    else if (run.tdcWords && (startBits_ & tdcwords::kSourceCoarseAlignment))
        run.source = TdcSource::CoarseAlignment;
    run.selection = int(startBits_ & 0xFFFFFF);
    run.fakeCounter = model_->fakeCounter();
    run.fakeNext = fakeNext_;
    run.divider = sw.divider();
    run.durationPs = tdcwords::durationNs(durationUnits_) * 1e3;
    run.faults = faults_;
    run.lightCps.assign(size_t(n), 0.0);
    run.darkCps.assign(size_t(n), 0.0);
    {
        Bench &bench = board_.bench();
        std::lock_guard benchLock(bench.mutex());
        run.syncHz = std::max(0.0, bench.clocks.laserHz);
        run.frameHz = std::max(0.0, bench.clocks.frameHz);
        run.lineHz = std::max(0.0, bench.clocks.lineHz);
        run.dwellHz = std::max(0.0, bench.clocks.dwellHz);
        const PhotonModel &photons = bench.photons();
        const double chipC = bench.environment.chipTempC();
        for (int c = 0; c < n; ++c) {
            const int p = model_->globalPixel(c);
            if (p < 0 || board_.design().channelMask.test(size_t(c)))
                continue;
            // Light is the difference between the rates at factor 1 and factor 0: 1200 and 200 cps
            // give 1000 light and 200 dark. Skipped channels keep 0 in both lists.
            const double all = photons.countRate(p, bench.sensor, chipC, 1.0);
            const double dark = photons.countRate(p, bench.sensor, chipC, 0.0);
            run.darkCps[size_t(c)] = dark;
            run.lightCps[size_t(c)] = std::max(0.0, all - dark);
        }
    }
    if (run.source == TdcSource::CoarseAlignment && run.syncHz <= 0)
        run.syncHz = model_->internalSyncHz();
    if (run.source == TdcSource::Measurement) {
        if (run.frameHz > 0 || run.lineHz > 0 || run.dwellHz > 0)
            run.markers = MarkerSource::External;
        else if (board_.design().dummyMarkers)
            run.markers = MarkerSource::Dummy;
    }
    // The stream is buffered in the DDR3 memory when the design has one; without it ready,
    // nothing is stored.
    const bool ddr3 = ((status >> 29) & 7) == 1;
    stalled_ = ddr3 && !board_.design().ddr3Ready;

    // A continuous run has no end until a stop word lowers endPs_.
    endPs_ = sw.continuous() ? std::numeric_limits<double>::infinity() : run.durationPs;
    // Only the run count carries over. The copy of run must be taken before it is moved into the
    // stream.
    stats_ = Stats{stats_.runs + 1, 0, 0, 0, 0.0, false, run};
    stats_.lastRun.lightCps.clear();
    stats_.lastRun.darkCps.clear();
    const bool measurement = run.source == TdcSource::Measurement;
    stream_ = std::make_unique<TdcStream>(*model_, std::move(run), board_.rng()());
    // The recording is made up front in steps of at most 1 ms; if it comes out empty, the live
    // path serves the run.
    if (replayPs_ > 0 && measurement && !model_->fakeCounter()) {
        replay_.clear();
        while (stream_->position() < replayPs_)
            stream_->generate(std::min(replayPs_, stream_->position() + 1e9), replay_);
        replaying_ = !replay_.empty();
        replayAt_ = 0;
    }
    state_ = State::Running;
    start_ = now;
    lastBlock_ = now;
}

void TdcEngine::advance(TimePoint now)
{
    if (!stream_)
        return;
    const double target = std::min(psSinceStart(now), endPs_);
    while (stream_->position() < target) {
        const double to = std::min(target, stream_->position() + 1e9);
        // A full buffer loses time, not words already held: the step of at most 1 ms is skipped
        // and added to lostMs. The check comes before each step, so one step can overshoot the
        // limit.
        if (int64_t(pendingWords()) >= model_->bufferWords()) {
            stats_.lostMs += (to - stream_->position()) * 1e-9;
            stream_->skip(to);
        } else {
            stream_->generate(to, buffer_);
        }
    }
}

void TdcEngine::take(unsigned char *out, size_t words)
{
    if (words > 0)
        std::memcpy(out, buffer_.data() + head_, words * 4);
    // Consumed words stay in front of head_ and are erased only once they exceed 1048576 and make
    // up more than half, so an erase moves fewer words than it frees.
    head_ += words;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ > (size_t(1) << 20) && head_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(head_));
        head_ = 0;
    }
}

long TdcEngine::readPipe(int,
                         unsigned char *data,
                         long length,
                         TimePoint deadline,
                         std::unique_lock<std::mutex> &lock,
                         TimePoint &ready)
{
    if (length % 4 != 0)
        return ok_InvalidLength;
    const size_t words = size_t(length / 4);
    // A negative limit turns this fault off; 0 fails the first read of a running stream.
    if (state_ == State::Running && faults_.failAfterBlocks >= 0
        && stats_.blocks >= faults_.failAfterBlocks)
        return ok_Failed;

    auto deliver = [&](size_t dataWords, bool last) {
        // Words go out little-endian, as the board's memory holds them.
        take(data, dataWords);
        std::memset(data + dataWords * 4, 0, (words - dataWords) * 4);
        if (last) {
            // The live path gets here only with less than a block pending, so the marker replaces
            // padding: of 256 words with 100 pending, 0-99 are data, 100-254 zero and 255 the
            // marker.
            const uint32_t marker = tdcwords::kEndMarker;
            std::memcpy(data + (words - 1) * 4, &marker, 4);
        }
        ++stats_.blocks;
        lastBlock_ = Clock::now();
        ready = lastBlock_;
        return length;
    };

    for (;;) {
        const TimePoint now = Clock::now();
        const bool stalled
            = stalled_
              || (faults_.stallAfterBlocks >= 0 && stats_.blocks >= faults_.stallAfterBlocks);
        if (state_ == State::Running && !stalled && replaying_) {
            if (psSinceStart(now) >= endPs_) {
                state_ = State::Finished;
                stats_.endDelivered = true;
                return deliver(0, true);
            }
            for (size_t at = 0; at < words;) {
                // The recording is read as a ring: with 300 words and blocks of 256, the second
                // block takes 256-299 and then 0-211.
                const size_t n = std::min(words - at, replay_.size() - replayAt_);
                std::memcpy(data + at * 4, replay_.data() + replayAt_, n * 4);
                at += n;
                replayAt_ = (replayAt_ + n) % replay_.size();
            }
            ++stats_.blocks;
            lastBlock_ = Clock::now();
            ready = lastBlock_;
            return length;
        }
        if (state_ == State::Running && !stalled) {
            advance(now);
            if (pendingWords() >= words)
                return deliver(words, false);
            if (stream_->position() >= endPs_) {
                state_ = State::Finished;
                stats_.endDelivered = true;
                fakeNext_ = stream_->fakeNext();
                return deliver(pendingWords(), true);
            }
            // Comes before the deadline test, so a block that is due goes out even when time is
            // up, with its pending words padded by zeros.
            if (now >= lastBlock_ + kBlockEvery) {
                ++stats_.fillerBlocks;
                return deliver(pendingWords(), false);
            }
            if (now >= deadline)
                return ok_Timeout;
            TimePoint next = std::min(lastBlock_ + kBlockEvery, now + kPollStep);
            // Infinity cannot be converted to a clock duration, so a continuous run is left out.
            if (endPs_ < std::numeric_limits<double>::infinity())
                next = std::min(next,
                                start_
                                    + std::chrono::duration_cast<Duration>(
                                        std::chrono::duration<double, std::pico>(endPs_)));
            if (!board_.waitUntil(lock, std::max(next, now), deadline))
                return Clock::now() >= deadline ? ok_Timeout : ok_Failed;
        } else {
            // Nothing is streaming: the transfer waits for data that may never come.
            if (now >= deadline)
                return ok_Timeout;
            // Waits in steps of at most 10 ms, so that a start word arriving meanwhile is picked
            // up by the next pass.
            if (!board_.waitUntil(lock, std::min(deadline, now + kPollStep * 5), deadline))
                return Clock::now() >= deadline ? ok_Timeout : ok_Failed;
        }
    }
}

} // namespace ksim
