// Words of the timestamp stream on pipe-out 0xA1, as the board's TDCs write them, and the words
// of wire-in 0x02 that run the TDC engine. Shared by the simulated board and by tests that need
// stream words with known meaning.
//
// TDC word (boards with TDCs):
//   bits 31-24 channel: 0..N-1 pixel, N the sync reference input, 225..231 the scanning markers
//              (224 + bits: 4 frame start, 2 line start, 1 dwell end), measured on the marker line
//   bits 23-22 k, the delay-line pass 0..3 inside one coarse period of 4 Tc
//   bits 21-14 tap code 2..L+1 for a line of L taps (L + 1 - j for the j-th tap passed)
//   bits 13-0  c, the coarse counter in units of 4 Tc, wrapping every 65536 Tc
// A word on a line of L taps stands for the time k Tc + j Tc/L + c 4 Tc, which is what the host
// computes as (L (k+1) - tap + 1) Tc/L + c 4 Tc.
//
// Coarse word (boards without TDCs): bits 31-24 channel, bits 23-0 time in FPGA clock ticks
// modulo 2^24; channel N marks every wrap of that counter.
//
// 0x00000000 is filler, 0xFFFFFFFF the end marker; no data word takes either value.
#pragma once

#include <cstdint>

namespace ksim::tdcwords {

constexpr double kCoarsePeriodPs = 2051.282051282051;        // Tc (487.5 MHz)
constexpr double kCounterUnitPs = 4.0 * kCoarsePeriodPs;     // one step of c
constexpr double kCounterWrapPs = 65536.0 * kCoarsePeriodPs; // c wraps (16384 steps)
constexpr int kCounterSteps = 16384;
constexpr double kFpgaClockPs = 9920.0; // 100.8 MHz
constexpr uint32_t kCoarseTickWrap = 1u << 24;
constexpr uint32_t kFiller = 0x00000000u;
constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

// Marker channels: 224 + a combination of these bits.
constexpr int kMarkerBase = 224;
enum MarkerBits : int { DwellEnd = 1, LineStart = 2, FrameStart = 4 };
constexpr int kFirstMarkerChannel = 225;
constexpr int kLastMarkerChannel = 231;

// Shortest and longest delay line the host accepts.
constexpr int kMinLineTaps = 3;
constexpr int kMaxLineTaps = 193;
// Lengths a delay line can have at all: the 8-bit tap code 2..L+1 carries lines of 1 to 254
// taps. The simulated board models any of them; one outside the host's range fails its length
// calibration there.
constexpr int kShortestLineTaps = 1;
constexpr int kLongestLineTaps = 254;

struct TdcFields
{
    int channel = 0;
    int pass = 0;   // k
    int tap = 0;    // tap code
    int coarse = 0; // c
};

constexpr uint32_t packTdc(int channel, int pass, int tap, int coarse)
{
    return (uint32_t(channel & 0xFF) << 24) | (uint32_t(pass & 3) << 22)
           | (uint32_t(tap & 0xFF) << 14) | uint32_t(coarse & 0x3FFF);
}

constexpr TdcFields unpackTdc(uint32_t word)
{
    return TdcFields{
        int(word >> 24), int((word >> 22) & 3), int((word >> 14) & 0xFF), int(word & 0x3FFF)};
}

// The fields a time t (ps since the coarse counter was reset, t >= 0) takes on a delay line of
// `lineTaps` taps.
TdcFields encodeTime(double tPs, int lineTaps);

// TDC word of an event at t on `channel`, measured by a line of `lineTaps` taps.
uint32_t tdcWord(int channel, double tPs, int lineTaps);
// Sync reference word (channel N = pixel count).
inline uint32_t referenceWord(int pixelCount, double tPs, int lineTaps)
{
    return tdcWord(pixelCount, tPs, lineTaps);
}
// Scanning marker word: channel 224 + bits (bits 1..7).
inline uint32_t markerWord(int bits, double tPs, int lineTaps)
{
    return tdcWord(kMarkerBase + (bits & 7), tPs, lineTaps);
}

// Time a TDC word stands for on a line of `lineTaps` taps, within one counter wrap
// (0 <= result < 65536 Tc), as the host computes it.
double decodeTime(uint32_t word, int lineTaps);
// Whether the host keeps a word's tap code for a line of `lineTaps` taps (2 <= tap <= L + 1).
constexpr bool tapValid(int tap, int lineTaps)
{
    return tap >= 2 && tap - 2 < lineTaps;
}

// Coarse word: channel and a time in FPGA clock ticks (kept modulo 2^24).
constexpr uint32_t coarseWord(int channel, uint64_t ticks)
{
    return (uint32_t(channel & 0xFF) << 24) | uint32_t(ticks & 0xFFFFFF);
}
// Channel-N word at every wrap of the 24-bit tick counter.
constexpr uint32_t coarseWrapWord(int pixelCount)
{
    return coarseWord(pixelCount, 0);
}

// Test pattern word of the fake counter: top byte and a counter running 1..0x3FFFFFF.
constexpr uint32_t fakeCounterWord(int top, uint32_t counter)
{
    return (uint32_t(top & 0xFF) << 24) | (counter & 0x3FFFFFF);
}
// Counter value after `counter` in the fake counter sequence.
constexpr uint32_t nextFakeCounter(uint32_t counter)
{
    return counter >= 0x3FFFFFFu ? 1u : counter + 1u;
}

// ---- wire-in 0x02 ----

constexpr uint32_t kSetupWord = 0xB00007FFu;
constexpr uint32_t kStopWord = 0x90000000u;
constexpr uint32_t kSourceLengthCalibration = 0x1000000u; // in the start-bits word
constexpr uint32_t kSourceCoarseAlignment = 0x2000000u;
constexpr uint32_t kAllPixels = 255; // selection in the start-bits word

// Stream word fields: bits 0-2 mode (1 timed calibration run, 5 timed measurement,
// 7 continuous), bits 3-5 divider code.
struct StreamWord
{
    int mode = 0;
    int dividerCode = 0;
    bool continuous() const { return mode == 7; }
    bool calibration() const { return mode == 1; }
    // Sync edges per reference word (1, 2, 4, 8, 16 or 32).
    int divider() const;
};

constexpr StreamWord parseStreamWord(uint32_t word)
{
    return StreamWord{int(word & 7), int((word >> 3) & 7)};
}
// The word the host sends for a mode and a divider code.
constexpr uint32_t streamWord(int mode, int dividerCode)
{
    return 0x30000000u + uint32_t(mode & 7) + 8u * uint32_t(dividerCode & 7);
}

// Duration word payload (28 bits) in ns: units of 1024 FPGA clocks.
constexpr double durationNs(uint32_t units)
{
    return double(units & 0xFFFFFFF) * 1024.0 * 9.92;
}

} // namespace ksim::tdcwords
