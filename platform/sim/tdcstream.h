// The word stream of one TDC run: the events the board's inputs see from the stream-start word
// on (sync reference edges, photons, scanning markers, test sources), turned into words in time
// order. Times are in ps from the coarse counter reset at the stream-start word. Produced in
// slices on demand; plain C++ with its own fast random source, no locking (the engine owns it).
#pragma once

#include "tdcmodel.h"

#include <cstdint>
#include <vector>

namespace ksim {

enum class TdcSource {
    Measurement,       // photons, reference words and markers
    LengthCalibration, // code-density hits on one group of four (or the reference and marker line)
    CoarseAlignment,   // reference words and a test hit on one pixel after each of them
};

enum class MarkerSource { None, Dummy, External };

struct TdcRun
{
    TdcSource source = TdcSource::Measurement;
    int selection = 255;  // start bits 0-23: pixel or first pixel of the group
    bool tdcWords = true; // false: coarse words (a design without TDCs)
    bool fakeCounter = false;
    uint32_t fakeNext = 1; // next value of the fake counter
    int divider = 32;      // sync edges per reference word
    double syncHz = 40e6;  // 0: nothing at the sync input
    double durationPs = 0; // length of a timed run (sets the calibration hit rate); 0 = open
    MarkerSource markers = MarkerSource::None;
    double frameHz = 0, lineHz = 0, dwellHz = 0; // external scanning clocks
    std::vector<double> lightCps;                // per pixel channel, laser-synchronous
    std::vector<double> darkCps;                 // per pixel channel, uniform in time
    TdcFaults faults;
};

class TdcStream
{
public:
    TdcStream(const TdcModel &model, TdcRun run, uint64_t seed);

    const TdcRun &run() const { return run_; }
    // Appends the words of every event before `untilPs`, in time order.
    void generate(double untilPs, std::vector<uint32_t> &out);
    // The board could not store anything up to `untilPs`: the span is lost.
    void skip(double untilPs);
    double position() const { return position_; }
    uint32_t fakeNext() const { return run_.fakeNext; }
    // Time of sync edge n (ps), with the frequency jump fault applied.
    double edgeTime(int64_t n) const;
    // First edge at or after t.
    int64_t firstEdgeAtOrAfter(double t) const;

private:
    struct Event
    {
        double t;
        int channel;
    };

    // Fast, seedable random source (xoshiro256**).
    struct Random
    {
        uint64_t s[4];
        explicit Random(uint64_t seed);
        uint64_t next();
        double uniform() { return double(next() >> 11) * 0x1.0p-53; } // [0, 1)
        double exponential(double mean);
        double normal(double sigma);
        uint64_t poisson(double mean);
    };

    void slice(double from, double to);
    void referencesAndTests(double from, double to);
    void photons(double from, double to);
    void calibrationHits(double from, double to);
    void dummyMarkers(double from, double to);
    void externalMarkers(double from, double to);
    void coarseWraps(double from, double to);
    bool referenceSuppressed(double edgeT, int64_t n);
    uint32_t encode(const Event &e) const;

    const TdcModel &model_;
    TdcRun run_;
    Random rng_;
    int n_ = 0;           // pixel count = reference channel
    double periodPs_ = 0; // nominal sync period
    double phase0_ = 0;   // first edge
    double jumpAt_ = -1;  // frequency jump: first edge index after it and its time
    int64_t jumpEdge_ = 0;
    double jumpEdgeT_ = 0;
    double jumpPeriodPs_ = 0;
    int missingLeft_ = 0; // reference words the fault still drops
    double position_ = 0;
    std::vector<Event> pending_; // events of earlier slices arriving after them
    std::vector<Event> work_;
    std::vector<int> calibrationChannels_;
    // Dummy markers: next dwell end index and the start of the first frame.
    int64_t dummyNext_ = 0;
    double dummyStart_ = 1e6;
    bool dummyStarted_ = false;
    double nextFrame_ = 0, nextLine_ = 0, nextDwell_ = 0;
    double nextFake_ = 0;
    double nextWrap_ = 0;
};

} // namespace ksim
