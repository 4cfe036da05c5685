// Arithmetic of TDC words shared by the data handler's word decoders: the time a word stands
// for and the placement of a hit in the sync period it falls in. Every decoder uses these same
// expressions, so all of them give bit for bit the same timestamps.
#pragma once

#include <climits>

namespace tdctime {

// Coarse clock period of the TDCs (487.5 MHz), ps.
constexpr double kTc = 2051.282051282051;
// One step of the 14-bit coarse counter (4 Tc), and one turn of it.
constexpr double kCounterUnitPs = 4.0 * kTc;
constexpr double kCounterTurnPs = 65536.0 * kTc;

// Truncation toward zero that saturates instead of overflowing (NaN gives the lower bound).
inline int truncToInt(double v)
{
    v = v > -2147483648.0 ? v : -2147483648.0;
    v = v < 2147483647.0 ? v : 2147483647.0;
    return int(v);
}

// Delay-line part of a word's time: pass k and tap code on a line of `taps` taps.
inline double lineTime(int k, int tap, int taps, double binWidth)
{
    return double(taps * (k + 1) - tap + 1) * binWidth;
}

// Time of a TDC word, ps within one turn of the coarse counter.
inline double tdcTime(int k, int tap, int c, int taps, double binWidth)
{
    return lineTime(k, tap, taps, binWidth) + double(c) * kCounterUnitPs;
}

// A hit placed in the sync period it falls in, counted from the latest reference.
struct Placement
{
    int coarse;  // sync-period number, 0 to 65535
    int fine;    // ps within the period
    int periods; // whole periods after the reference (negative before it)
};

// Whole periods from the reference to a hit t ps after it: truncated toward zero, one less
// before the reference.
inline int periodsAfter(double t, double period)
{
    int u = truncToInt(t / period);
    if (t < 0 && u > INT_MIN)
        u -= 1;
    return u;
}

inline Placement place(double t, double period, int referenceCount)
{
    const int u = periodsAfter(t, period);
    return {int((unsigned(referenceCount) + unsigned(u)) & 0xFFFFu),
            truncToInt(t - double(u) * period),
            u};
}

// `time` of a hit whose coarse counter reads c, against the latest reference.
inline Placement placeHit(double time,
                          int c,
                          double referenceTime,
                          double period,
                          int referenceCoarse,
                          int referenceCount)
{
    double t = time - referenceTime;
    if (c < referenceCoarse)
        t += kCounterTurnPs; // the counter turned over since the reference
    return place(t, period, referenceCount);
}

} // namespace tdctime
