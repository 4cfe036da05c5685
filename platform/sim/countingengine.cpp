/*
 * Simulates the photon-counting part of the design: wire-in words latch settings and start a run,
 * and pipe reads collect the bytes it makes. There is no worker thread; wireOuts() and readPipe()
 * call advance(), which makes whatever has fallen due by the clock since the last call. Classical
 * runs and ordinary scans queue their bytes in fifo_, with head_ marking how far the host has
 * read, while a replay scan copies from a stream made once. The settings must be latched before
 * the start word arrives, and the methods rely on the board lock being held.
 */
#include "countingengine.h"

#include "board.h"
#include "photonmodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ksim {

namespace {

// Stream bytes the scanning buffer holds at most; records arriving beyond are lost.
constexpr size_t kScanBufferLimit = size_t(256) << 20;
// Gate delay of one gate step (the window's default step time).
constexpr double kGateStepPs = 18.0;

// The top four bits of a word select the command; this keeps the 28 payload bits.
uint32_t field28(uint32_t v)
{
    return v & 0x0FFFFFFFu;
}

} // namespace

// Four header bytes, four bytes per channel, then trailing bytes that stay zero: 160 channels give
// 4 + 640 + 12 = 656.
int CountingEngine::blockBytes() const
{
    const int n = board_.pixelCount();
    return 4 * n + (n == 160 ? 16 : 8);
}

// Two countdown bytes and one byte per channel; with 160 channels two zero bytes follow, making
// 164, a whole number of 32-bit words.
int CountingEngine::recordBytes() const
{
    const int n = board_.pixelCount();
    return n == 160 ? 164 : n + 2;
}

// Unlike stopRun(), this also forgets the latched settings and the cached replay stream.
void CountingEngine::resetAll(TimePoint)
{
    latched_ = Latched{};
    stopRun();
    replay_ = Replay{};
}

// Ends the run and discards unread bytes, but keeps latched_ and replay_, so a new run can start
// with the same settings and reuse the stream.
void CountingEngine::stopRun()
{
    mode_ = Mode::Idle;
    fifo_.clear();
    head_ = 0;
    readoutsTotal_ = readoutsDone_ = 0;
    paused_ = false;
    scan_ = Scan{};
}

void CountingEngine::onWireIn(int endpoint, uint32_t value, uint32_t, TimePoint now)
{
    if (endpoint == 0x06) {
        // Gate-delay step word of a stepping run: 0x2 + (2 x step size + 1).
        if ((value >> 28) == 0x2)
            latched_.gateStepSize = int(field28(value) >> 1);
        return;
    }
    if (endpoint != 0x01)
        return;
    switch (value >> 28) {
    case 0x0: // reset (only the value 0; other words of this nibble do not exist)
    case 0x1: // arm
        stopRun();
        break;
    // This word both latches the integration time and starts the run, so the count and the gate
    // steps must have been sent before it.
    case 0x2:
        latched_.integrationClocks = field28(value);
        startClassical(now);
        break;
    case 0x3:
        // The word holds the number of steps less one, and bit 16 turns stepping on: 0x30010009
        // means ten steps with stepping.
        latched_.gateSteps = int(value & 0xFFFFu) + 1;
        latched_.stepping = (value & 0x10000u) != 0;
        break;
    case 0x4:
        latched_.xElements = field28(value);
        break;
    case 0x5:
        latched_.yElements = field28(value);
        break;
    case 0x6:
        latched_.count = field28(value);
        break;
    case 0x7:
        // Bit 27 clear selects the external dwell clock here, whereas for the frame word below bit
        // 27 set selects the external one.
        latched_.extDwell = (value & 0x08000000u) == 0;
        if (!latched_.extDwell)
            latched_.dwellClocks = value & 0x07FFFFFFu;
        break;
    case 0x8:
        latched_.extFrame = (value & 0x08000000u) != 0;
        break;
    case 0x9:
        startScan(now);
        break;
    case 0xA: // stop: end at once, drop what was not read
        stopRun();
        break;
    default: // 0xE / 0xF: channel mask words, handled with the mask
        break;
    }
}

void CountingEngine::startClassical(TimePoint now)
{
    stopRun();
    mode_ = Mode::Classical;
    // The count word holds the repeats less one: count 4 with 10 gate steps gives 5 x 10 = 50
    // read-outs. The operands are widened first because the product can exceed 32 bits.
    readoutsTotal_ = (uint64_t(latched_.count) + 1) * uint64_t(std::max(1, latched_.gateSteps));
    // An integration word of zero still gives one clock period, so a read-out has a positive
    // length.
    readoutS_ = std::max<uint32_t>(1, latched_.integrationClocks) * kClockPeriodNs * 1e-9;
    readoutStart_ = now;
}

double CountingEngine::chipTemperature() const
{
    Bench &bench = board_.bench();
    std::lock_guard lock(bench.mutex());
    return bench.environment.chipTempC();
}

// Laser-synchronous light seen through a gate that is stepped over the laser pulse.
double CountingEngine::stepLightFactor(const SensorState &s, int step) const
{
    // Without stepping, or with the gate disabled, the light is not scaled.
    if (!latched_.stepping || !s.gateEnabled)
        return 1.0;
    const ConfigSection &cfg = board_.bench().config();
    const double pulsePs = cfg.getDouble("pulse_delay_ps", 2000.0);
    const double sigmaPs = std::max(1.0, cfg.getDouble("pulse_sigma_ps", 600.0));
    const double delayPs = (s.gateOffset + double(step) * latched_.gateStepSize) * kGateStepPs;
    const double d = (delayPs - pulsePs) / sigmaPs;
    // The light never falls below a fifth of its peak. With the default pulse, offset 0 and step
    // size 10, step 0 lies 2000 ps before the pulse and gives about 0.20, while step 11 lies at
    // 1980 ps and gives almost 1.
    return 0.2 + 0.8 * std::exp(-0.5 * d * d);
}

int CountingEngine::poisson(double mean)
{
    // Written as a negation so that a NaN mean also yields zero.
    if (!(mean > 0))
        return 0;
    auto &rng = board_.rng();
    // Small means are drawn by walking up the cumulative distribution until it reaches u: for mean
    // 1 and u = 0.5 the sum goes 0.368, 0.736 and the result is 1. The limit of 200 ends the walk
    // if rounding keeps the sum just below u.
    if (mean < 30) {
        const double u = double(rng() >> 11) * 0x1.0p-53;
        double p = std::exp(-mean);
        double sum = p;
        int k = 0;
        while (u > sum && k < 200) {
            ++k;
            p *= mean / k;
            sum += p;
        }
        return k;
    }
    return int(poissonDraw(rng, mean));
}

double CountingEngine::exponential()
{
    // Adding one before scaling keeps u above zero, where the logarithm would be infinite.
    const double u = (double(board_.rng()() >> 11) + 1.0) * 0x1.0p-53; // (0, 1]
    return -std::log(u);
}

// logicalBytes counts the stream as if nothing were lost and places the drop window, while
// streamBytes counts what was really queued and later decides the padding. With a window of 100 to
// 150, a 164-byte record at position 96 keeps its first 4 and last 110 bytes.
void CountingEngine::push(const unsigned char *p, size_t n)
{
    // An overflow fault loses a stretch of the stream.
    uint64_t pos = scan_.logicalBytes;
    scan_.logicalBytes += n;
    if (dropTo_ > dropFrom_ && pos < dropTo_ && pos + n > dropFrom_) {
        const uint64_t a = std::max(pos, dropFrom_) - pos;
        const uint64_t b = std::min<uint64_t>(pos + n, dropTo_) - pos;
        fifo_.insert(fifo_.end(), p, p + a);
        fifo_.insert(fifo_.end(), p + b, p + n);
        scan_.streamBytes += n - (b - a);
        return;
    }
    fifo_.insert(fifo_.end(), p, p + n);
    scan_.streamBytes += n;
}

// ---- classical and basic read-outs ----

void CountingEngine::produceBlock(uint64_t readout)
{
    const int n = board_.pixelCount();
    // Gate steps cycle fastest: with 10 steps, read-out 23 is step 3 of the third repeat.
    const int step = int(readout % uint64_t(std::max(1, latched_.gateSteps)));
    Bench &bench = board_.bench();
    SensorState sensor;
    {
        // The scope releases the bench lock before chipTemperature() below takes it again.
        std::lock_guard lock(bench.mutex());
        sensor = bench.sensor;
    }
    const PhotonModel &photons = bench.photons();
    const double temp = chipTemperature();
    const double lightFactor = stepLightFactor(sensor, step);
    const double deadS = std::max(0.0, bench.config().getDouble("dead_time_ns", 30.0)) * 1e-9;
    const int hw = board_.status().hwVersion;
    const bool pattern = bench.config().getInt("counting_pattern", 0) != 0;

    std::vector<unsigned char> block(size_t(blockBytes()), 0);
    const unsigned char header = 0xB8; // four bytes summing to 736
    block[0] = block[1] = block[2] = block[3] = header;
    // The four header bytes then sum to 735 instead of 736.
    if (consume(board_.faults().countingBadHeaders))
        block[3] = 0xB7;
    for (int ch = 0; ch < n; ++ch) {
        const int pixel = channelToPixel(hw, board_.half(), ch);
        uint32_t count = 0;
        if (pattern) {
            // Every byte of a count tells where it belongs.
            count = uint32_t(readout % 128) << 24 | uint32_t(ch) << 16 | uint32_t(4660 + ch);
        } else if (pixel >= 0 && !board_.design().channelMask.test(size_t(ch))) {
            double rate = photons.countRate(pixel, sensor, temp, lightFactor);
            // Dead time lowers the measured rate: at 30 ns, 10 million counts per second become
            // about 7.7 million, and no rate can exceed one count per dead time.
            rate = rate / (1.0 + rate * deadS);
            count = uint32_t(poisson(rate * readoutS_));
        }
        // Counts follow the four header bytes, least significant byte first.
        unsigned char *p = block.data() + 4 + 4 * ch;
        p[0] = uint8_t(count);
        p[1] = uint8_t(count >> 8);
        p[2] = uint8_t(count >> 16);
        p[3] = uint8_t(count >> 24);
    }
    // Queued directly and not through push(), so the drop window applies to scans alone.
    fifo_.insert(fifo_.end(), block.begin(), block.end());
}

void CountingEngine::advanceClassical(TimePoint now)
{
    if (board_.faults().countingStall)
        return;
    const size_t bytes = size_t(blockBytes());
    // Catches up on every read-out that ended by now, so a host that polls rarely still finds them
    // all. A full queue sets paused_, and acquisition then waits until readPipe() has taken data.
    while (readoutsDone_ < readoutsTotal_) {
        if (queued() >= bytes * kMaxQueuedBlocks) {
            paused_ = true;
            return;
        }
        const TimePoint end = readoutStart_ + fromSeconds(readoutS_);
        if (end > now)
            return;
        produceBlock(readoutsDone_++);
        // The next read-out starts where this one ended, not at now, so late calls add no drift.
        readoutStart_ = end;
    }
}

// ---- scanning ----

void CountingEngine::startScan(TimePoint now)
{
    stopRun();
    mode_ = Mode::Scanning;
    Scan &s = scan_;
    s.x = latched_.xElements;
    s.y = latched_.yElements;
    // Taken as it stands, while a classical run adds one to the same count.
    s.frames = latched_.count;
    s.total = s.x * s.y * s.frames;

    BoardFaults &faults = board_.faults();
    dropFrom_ = uint64_t(std::max<int64_t>(0, faults.scanDropAtByte));
    dropTo_ = dropFrom_ + uint64_t(std::max<int64_t>(0, faults.scanDropBytes));
    if (faults.scanStaleBytes > 0) {
        // These bytes enter the queue ahead of the first record and are in neither byte counter.
        // The fault is cleared so that the next scan starts without them.
        fifo_.assign(size_t(faults.scanStaleBytes), 0);
        faults.scanStaleBytes = 0;
    }

    Bench &bench = board_.bench();
    SensorState sensor;
    BenchClocks clocks;
    {
        std::lock_guard lock(bench.mutex());
        sensor = bench.sensor;
        clocks = bench.clocks;
    }

    // The clocks that pace the scan; without them it never begins.
    if (latched_.extDwell) {
        // The mode stays Scanning but started stays false, so no records are made and a read for
        // more than is queued ends in a timeout.
        if (!(clocks.dwellHz > 0))
            return;
        s.dwellS = 1.0 / clocks.dwellHz;
    } else {
        s.dwellS = std::max<uint32_t>(1, latched_.dwellClocks) * kClockPeriodNs * 1e-9;
    }
    const double lineS = double(s.x) * s.dwellS;
    s.linePeriodS = lineS;
    if (latched_.extDwell && clocks.lineHz > 0) {
        // Each line waits for the next line-clock edge.
        const double p = 1.0 / clocks.lineHz;
        // Rounds the line up to whole clock periods: 256 elements of 10 us take 2.56 ms, which at
        // a 1 kHz line clock becomes 3 ms. The small subtraction keeps a line that fits exactly
        // from slipping to the next edge through rounding error.
        s.linePeriodS = std::max(1.0, std::ceil(lineS / p - 1e-9)) * p;
    }
    const double frameS = double(s.y) * s.linePeriodS;
    s.framePeriodS = frameS;
    if (latched_.extFrame && !(clocks.frameHz > 0))
        return;
    // The first frame begins at `t`, or with an external frame clock on its next edge.
    const auto firstFrame = [&](TimePoint t) {
        s.start = t;
        if (latched_.extFrame) {
            const double p = 1.0 / clocks.frameHz;
            s.framePeriodS = std::max(1.0, std::ceil(frameS / p - 1e-9)) * p;
            const double since = std::chrono::duration<double>(t - board_.origin()).count();
            // Clock edges lie at whole periods from the board's origin: with a 0.1 s period, a
            // start at 0.95 s moves to 1.0 s.
            s.start = board_.origin() + fromSeconds(std::ceil(since / p) * p);
        }
    };
    firstFrame(now);
    s.started = true;

    // Rates per channel for this scan: a dark part and a light part scaled by the scene.
    const int n = board_.pixelCount();
    const int hw = board_.status().hwVersion;
    const PhotonModel &photons = bench.photons();
    const double temp = chipTemperature();
    s.dark.assign(size_t(n), 0.0);
    s.light.assign(size_t(n), 0.0);
    s.weights.assign(size_t(n), {0.0, 0.0, 0.0});
    // Each channel starts with its own random distance to the first photon, which makeRecord()
    // then uses up element by element.
    s.residual.resize(size_t(n));
    for (double &r : s.residual)
        r = exponential();
    for (int ch = 0; ch < n; ++ch) {
        const int pixel = channelToPixel(hw, board_.half(), ch);
        // Skipped channels keep zero dark and light parts, so their counts stay zero.
        if (pixel < 0 || board_.design().channelMask.test(size_t(ch)))
            continue;
        const double dark = photons.countRate(pixel, sensor, temp, 0.0);
        s.dark[size_t(ch)] = dark * s.dwellS;
        // The rate at full light less the dark rate is the light part; both are stored as expected
        // counts per dwell so that makeRecord() need only scale and add.
        s.light[size_t(ch)] = (photons.countRate(pixel, sensor, temp, 1.0) - dark) * s.dwellS;
        s.weights[size_t(ch)] = PhotonModel::scenePixelWeights(pixel);
    }
    // Without stepping there is a single factor of 1.
    const int steps = latched_.stepping ? std::max(1, latched_.gateSteps) : 1;
    s.stepFactors.resize(size_t(steps));
    for (int k = 0; k < steps; ++k)
        s.stepFactors[size_t(k)] = stepLightFactor(sensor, k);
    record_.assign(size_t(recordBytes()), 0);
    swapped_.assign(record_.size(), 0);
    const int64_t replayFrames
        = board_.config().getInt("scan_replay_frames", 0, 0, std::numeric_limits<int32_t>::max());
    // True means that frames were just computed, which takes real time; restarting the clock keeps
    // that time from counting as scan time.
    if (replayFrames > 0 && s.total > 0 && startReplay(replayFrames)) {
        // The scan begins once its frames are made.
        firstFrame(std::max(now, Clock::now()));
    }
}

// Prepares a stream of the first frames for serveReplay() to repeat. False means either that
// replay is not possible or that the cached stream was reused; s.replay tells the two apart.
bool CountingEngine::startReplay(int64_t frames)
{
    Scan &s = scan_;
    const uint64_t perFrame = s.x * s.y;
    // At most what the scanning buffer holds; a scan whose frame does not fit runs as usual.
    if (perFrame > kScanBufferLimit / record_.size())
        return false;
    const uint64_t frameBytes = perFrame * record_.size();
    // Records of 164 bytes at 512 x 512 make 42,991,616 bytes a frame, so the buffer limit allows
    // at most six frames.
    const uint64_t made
        = std::min({uint64_t(frames), s.frames, uint64_t(kScanBufferLimit) / frameBytes});
    if (made == 0)
        return false;
    Replay &r = replay_;
    const bool make = r.x != s.x || r.y != s.y || r.frames != made || r.dwellS != s.dwellS
                      || r.steps != s.stepFactors.size() || r.stream.size() != made * frameBytes;
    if (make) {
        r = Replay{s.x, s.y, made, s.dwellS, s.stepFactors.size(), {}};
        r.stream.reserve(size_t(made * frameBytes));
        for (uint64_t k = 0; k < made * perFrame; ++k) {
            makeRecord(k);
            r.stream.insert(r.stream.end(), swapped_.begin(), swapped_.end());
        }
    }
    const uint64_t bytes = s.total * record_.size();
    s.replay = true;
    s.served = 0;
    // The stream is rounded up to whole transfer blocks; the outer modulo makes the padding zero
    // when it already ends on a block boundary.
    s.streamEnd = bytes + (kScanBlockBytes - bytes % kScanBlockBytes) % kScanBlockBytes;
    return make;
}

// Once the first dwell has passed, the whole stream can be read faster than the scan's pace;
// replayWaiting() gives the paced figure for the wire-out.
uint64_t CountingEngine::replayAvailable(TimePoint now) const
{
    // Everything from the end of the first dwell on.
    const Scan &s = scan_;
    return queued() + (s.started && recordTime(0) <= now ? s.streamEnd - s.served : 0);
}

uint64_t CountingEngine::replayWaiting(TimePoint now) const
{
    const Scan &s = scan_;
    if (!s.started)
        return queued();
    // Records due by now at the scan's own pace (record times rise with k).
    uint64_t lo = 0, hi = s.total;
    // The search ends with lo equal to the number of records whose dwell has ended by now.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (recordTime(mid) <= now)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The padding becomes due together with the last record.
    const uint64_t due = lo == s.total ? s.streamEnd : lo * record_.size();
    // The host may have read ahead of the pace, in which case the unsigned difference would wrap.
    return queued() + (due > s.served ? due - s.served : 0);
}

// The caller must have checked replayAvailable() for n bytes, since nothing here stops at
// streamEnd.
void CountingEngine::serveReplay(unsigned char *out, size_t n)
{
    // Stale bytes in the buffer go first.
    const size_t stale = std::min(n, queued());
    if (stale > 0) {
        std::memcpy(out, fifo_.data() + head_, stale);
        head_ += stale;
        if (head_ == fifo_.size()) {
            fifo_.clear();
            head_ = 0;
        }
    }
    Scan &s = scan_;
    const std::vector<unsigned char> &loop = replay_.stream;
    const uint64_t recordsEnd = s.total * record_.size();
    for (size_t at = stale; at < n;) {
        size_t k = n - at;
        if (s.served < recordsEnd) {
            // The stream holds whole frames, so wrapping falls on a frame boundary: two made
            // frames serve a five-frame scan as 0, 1, 0, 1, 0.
            const size_t from = size_t(s.served % loop.size());
            k = size_t(std::min<uint64_t>({k, loop.size() - from, recordsEnd - s.served}));
            std::memcpy(out + at, loop.data() + from, k);
        } else {
            std::memset(out + at, 0, k); // padding to the whole block
        }
        at += k;
        s.served += k;
    }
}

// Gives the end of the record's dwell, when its counts are complete. With 4 x 2 elements, record 6
// is in row 1, column 2, and is due one line period and three dwells after the start. The frame
// must not be empty, because the code divides by its size.
TimePoint CountingEngine::recordTime(uint64_t k) const
{
    const Scan &s = scan_;
    const uint64_t perFrame = s.x * s.y;
    const uint64_t f = k / perFrame;
    const uint64_t r = k % perFrame;
    const double t = double(f) * s.framePeriodS + double(r / s.x) * s.linePeriodS
                     + double(r % s.x + 1) * s.dwellS;
    return s.start + fromSeconds(t);
}

void CountingEngine::produceRecord(uint64_t k)
{
    // The caller still advances its record number, so later records keep their times and
    // countdowns.
    if (queued() + record_.size() > kScanBufferLimit)
        return; // the buffer is full: the record is lost (nothing to compute)
    makeRecord(k);
    push(swapped_.data(), swapped_.size());
}

// Leaves the finished record in swapped_, from where produceRecord() queues it or startReplay()
// stores it. Records must be made in ascending order, as each one consumes the channel residuals
// left by the one before.
void CountingEngine::makeRecord(uint64_t k)
{
    Scan &s = scan_;
    const uint64_t perFrame = s.x * s.y;
    const uint64_t frame = k / perFrame;
    const uint64_t r = k % perFrame;
    const uint64_t column = r % s.x;
    const uint64_t row = r / s.x;
    const int n = board_.pixelCount();

    // Counts the elements left in the line: a line of four gives 3, 2, 1, 0.
    uint32_t countdown = uint32_t(s.x - column - 1) & 0xFFFFu;
    if (board_.faults().scanBadCountdownAt >= 0
        && k == uint64_t(board_.faults().scanBadCountdownAt))
        countdown = (countdown + 1) & 0xFFFFu;
    record_[0] = uint8_t(countdown >> 8);
    record_[1] = uint8_t(countdown);

    // The half offsets sample the scene at the centre of the element: column 0 of 4 lies at 0.125.
    const std::array<double, 3> b = PhotonModel::sceneBasis((double(column) + 0.5) / double(s.x),
                                                            (double(row) + 0.5) / double(s.y));
    const double step = s.stepFactors[size_t(frame % s.stepFactors.size())];
    for (int ch = 0; ch < n; ++ch) {
        const auto &w = s.weights[size_t(ch)];
        const double scene = b[0] * w[0] + b[1] * w[1] + b[2] * w[2];
        double mean = s.dark[size_t(ch)] + s.light[size_t(ch)] * scene * step;
        // Each channel's photons form one Poisson process over the scan: its residual is the
        // expected count left until the next photon, so an element with mean m holds the photons
        // whose arrivals fall inside its m.
        int k = 0;
        // Bright elements are drawn directly and leave the residual untouched, avoiding a loop
        // over every photon.
        if (mean > 50) {
            k = poisson(mean);
        } else {
            double &r = s.residual[size_t(ch)];
            // With residual 0.3 and mean 1.0 one photon is counted and 0.7 remains; if the next
            // draw is 0.9, the loop stops and 0.2 carries over to the next element. The inner k
            // and r hide the record number and frame position above.
            while (r < mean && k < 255) {
                ++k;
                mean -= r;
                r = exponential();
            }
            r = k < 255 ? r - mean : exponential();
        }
        record_[size_t(2 + ch)] = uint8_t(std::min(255, k));
    }
    // Each 32-bit word carries its first logical byte in the most significant place.
    for (size_t i = 0; i + 3 < record_.size(); i += 4) {
        // The first four bytes sent are therefore channel 1, channel 0, countdown low and
        // countdown high.
        swapped_[i] = record_[i + 3];
        swapped_[i + 1] = record_[i + 2];
        swapped_[i + 2] = record_[i + 1];
        swapped_[i + 3] = record_[i];
    }
}

void CountingEngine::advanceScan(TimePoint now)
{
    Scan &s = scan_;
    // A replay scan is served straight from its cached stream and must not fill the queue too.
    if (!s.started || s.replay)
        return;
    while (s.produced < s.total && recordTime(s.produced) <= now)
        produceRecord(s.produced++);
    if (s.produced == s.total && !s.padded) {
        s.padded = true;
        // Based on the bytes really queued, so a scan that lost some still ends on a whole block.
        const uint64_t rest = (kScanBlockBytes - s.streamBytes % kScanBlockBytes) % kScanBlockBytes;
        fifo_.insert(fifo_.end(), size_t(rest), 0);
        s.streamBytes += rest;
    }
}

void CountingEngine::advance(TimePoint now)
{
    if (mode_ == Mode::Classical)
        advanceClassical(now);
    else if (mode_ == Mode::Scanning)
        advanceScan(now);
}

// Estimates when `bytes` more will be queued so that readPipe() can sleep until then. It need not
// be exact, because the reader checks the queue again after waking.
TimePoint CountingEngine::dueTime(long bytes) const
{
    constexpr TimePoint never = TimePoint::max();
    if (mode_ == Mode::Classical) {
        if (board_.faults().countingStall || paused_)
            return never;
        // Rounds up to whole blocks: 700 missing bytes at 656 per block need two.
        const uint64_t blocks = uint64_t((bytes + blockBytes() - 1) / blockBytes());
        if (readoutsDone_ + blocks > readoutsTotal_)
            return never;
        return readoutStart_ + fromSeconds(double(blocks) * readoutS_);
    }
    if (mode_ == Mode::Scanning) {
        const Scan &s = scan_;
        // An empty scan has to leave here, since recordTime() would divide by zero.
        if (!s.started || s.padded || s.total == 0)
            return never;
        const uint64_t records = uint64_t((bytes + recordBytes() - 1) / recordBytes());
        // Capped at the last record, because the final padding arrives with it.
        return recordTime(std::min(s.produced + records, s.total) - 1);
    }
    return never;
}

// ---- host side ----

void CountingEngine::wireOuts(TimePoint now, WireOuts &out)
{
    advance(now);
    // The fill level is in bytes while scanning and in 32-bit words otherwise; the replay figure
    // is capped to fit the wire.
    if (mode_ == Mode::Scanning && scan_.replay)
        out.at(0x21) = uint32_t(
            std::min<uint64_t>(replayWaiting(now), std::numeric_limits<uint32_t>::max()));
    else
        out.at(0x21) = uint32_t(mode_ == Mode::Scanning ? queued() : queued() / 4);
}

long CountingEngine::readPipe(int,
                              unsigned char *data,
                              long length,
                              TimePoint deadline,
                              std::unique_lock<std::mutex> &lock,
                              TimePoint &ready)
{
    if (mode_ != Mode::Scanning && consume(board_.faults().countingReadFailures))
        return ok_Failed;
    // waitUntil() releases the lock, so a reset, design loss or unplug can happen meanwhile; a
    // changed epoch tells such an abort from a plain timeout.
    const uint64_t epoch = board_.epoch();
    // The condition is tested again after each wait, because a stop or a new run may have come in;
    // the read then continues in the general loop below.
    while (mode_ == Mode::Scanning && scan_.replay) {
        const TimePoint now = Clock::now();
        if (replayAvailable(now) >= uint64_t(length)) {
            serveReplay(data, size_t(length));
            ready = now;
            return length;
        }
        if (now >= deadline)
            return ok_Timeout;
        // Before the first dwell has passed, or past the end of the scan's stream.
        const TimePoint first = scan_.started ? recordTime(0) : TimePoint::max();
        const TimePoint due = first > now ? first : deadline;
        if (!board_.waitUntil(lock, std::min(due, deadline), deadline) && board_.epoch() != epoch)
            return ok_Failed;
    }
    for (;;) {
        const TimePoint now = Clock::now();
        advance(now);
        if (queued() >= size_t(length)) {
            std::memcpy(data, fifo_.data() + head_, size_t(length));
            head_ += size_t(length);
            // Read bytes stay in front of head_ and are erased only when the queue empties or more
            // than 4 MiB have gathered, so small reads do not shift the whole queue each time.
            if (head_ == fifo_.size()) {
                fifo_.clear();
                head_ = 0;
            } else if (head_ > (size_t(4) << 20)) {
                fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(head_));
                head_ = 0;
            }
            if (paused_) {
                // Room again: the waiting read-out starts acquiring now.
                paused_ = false;
                readoutStart_ = std::max(readoutStart_, now);
            }
            ready = now;
            return length;
        }
        if (now >= deadline)
            return ok_Timeout;
        TimePoint due = dueTime(length - long(queued()));
        // An estimate that is already past would make the loop spin, so it sleeps at least a
        // millisecond.
        if (due <= now)
            due = now + std::chrono::milliseconds(1);
        // False with an unchanged epoch means the deadline was reached; the loop then tries once
        // more before reporting a timeout.
        if (!board_.waitUntil(lock, std::min(due, deadline), deadline) && board_.epoch() != epoch)
            return ok_Failed;
    }
}

} // namespace ksim
