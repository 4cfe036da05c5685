/*
 * Converts event times into packed TDC words and back: encodeTime splits a time into pass, tap and
 * coarse step, tdcWord packs them with a channel, and decodeTime returns the start of the tap bin,
 * without the counter wraps.
 */
#include "tdcwords.h"

#include <algorithm>
#include <cmath>

namespace ksim::tdcwords {

TdcFields encodeTime(double tPs, int lineTaps)
{
    const int taps = std::clamp(lineTaps, kShortestLineTaps, kLongestLineTaps);
    const double t = std::max(0.0, tPs);
    const double steps = std::floor(t / kCounterUnitPs);
    double r = t - steps * kCounterUnitPs;
    if (r < 0)
        r = 0;
    int k = int(r / kCoarsePeriodPs);
    // Rounding in the division can reach 4 just below the end of a coarse period; packTdc would
    // mask that to pass 0.
    k = std::clamp(k, 0, 3);
    const double binPs = kCoarsePeriodPs / taps;
    int j = int((r - k * kCoarsePeriodPs) / binPs);
    j = std::clamp(j, 0, taps - 1);
    TdcFields f;
    f.pass = k;
    // With 4 taps and t = 2.5 Tc, k = 2 and j = 2 give tap 3; decodeTime returns (4*3 - 3 + 1)/4 =
    // 2.5 Tc.
    f.tap = taps + 1 - j;
    f.coarse = int(std::fmod(steps, double(kCounterSteps)));
    return f;
}

uint32_t tdcWord(int channel, double tPs, int lineTaps)
{
    const TdcFields f = encodeTime(tPs, lineTaps);
    return packTdc(channel, f.pass, f.tap, f.coarse);
}

double decodeTime(uint32_t word, int lineTaps)
{
    const TdcFields f = unpackTdc(word);
    const double binPs = kCoarsePeriodPs / lineTaps;
    return (double(lineTaps) * (f.pass + 1) - f.tap + 1) * binPs + f.coarse * kCounterUnitPs;
}

int StreamWord::divider() const
{
    switch (dividerCode) {
    case 7:
        return 1;
    case 0:
        return 2;
    case 1:
        return 4;
    case 2:
        return 8;
    case 3:
        return 16;
    default:
        return 32;
    }
}

} // namespace ksim::tdcwords
