/*
 * Draws a fixed table of light, dark rate and breakdown voltage per pixel in the constructor and
 * combines it with a SensorState on request. countRate() takes the bias above breakdown, scales
 * the light by efficiency() and the dark rate by bias and temperature, and multiplies the sum by
 * the gate duty. The wiring functions translate between board channels and pixels for both
 * layouts. The scene functions use none of the tables and give a brightness factor for an image
 * position and a pixel.
 */
#include "photonmodel.h"

#include "bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

namespace ksim {

namespace {

// Hardware version 1: the sensor pixel of each master channel (150) and slave channel (170).
constexpr std::array<int, 150> kMasterWiring = {
    267, 59,  141, 223, 7,   89,  171, 269, 37,  119, 201, 315, 67,  149, 231, 15,  97,  179, 285,
    45,  127, 209, 295, 75,  157, 241, 23,  105, 187, 301, 53,  135, 217, 1,   83,  165, 257, 31,
    113, 195, 243, 61,  143, 225, 9,   91,  173, 273, 39,  121, 203, 311, 69,  151, 233, 17,  99,
    181, 289, 47,  129, 211, 287, 77,  159, 245, 25,  107, 189, 305, 55,  137, 219, 3,   85,  167,
    261, 33,  115, 197, 303, 63,  145, 227, 11,  93,  175, 277, 41,  123, 205, 259, 71,  153, 237,
    19,  101, 183, 293, 49,  131, 213, 319, 79,  161, 249, 27,  109, 191, 309, 57,  139, 221, 5,
    87,  169, 265, 35,  117, 199, 275, 65,  147, 229, 13,  95,  177, 281, 43,  125, 207, 251, 73,
    155, 239, 21,  103, 185, 297, 51,  133, 215, 317, 81,  163, 253, 29,  111, 193, 313};
// The index is the channel and the value its pixel, so slave channel 0 serves pixel 190.
constexpr std::array<int, 170> kSlaveWiring = {
    190, 230, 138, 62,  254, 274, 172, 96,  20,  310, 220, 130, 54,  182, 264, 164, 88,  12,  302,
    208, 122, 46,  299, 252, 156, 80,  4,   294, 196, 114, 38,  262, 242, 148, 72,  263, 286, 186,
    106, 30,  174, 232, 140, 64,  270, 276, 176, 98,  22,  312, 222, 132, 56,  210, 266, 166, 90,
    14,  304, 212, 124, 48,  255, 256, 158, 82,  6,   296, 200, 116, 40,  278, 244, 150, 74,  291,
    288, 188, 108, 32,  218, 236, 142, 66,  279, 280, 178, 100, 24,  314, 224, 134, 58,  226, 268,
    168, 92,  16,  306, 214, 126, 50,  283, 258, 160, 84,  8,   298, 204, 118, 42,  271, 248, 152,
    76,  0,   290, 192, 110, 34,  202, 238, 144, 68,  235, 282, 180, 102, 26,  316, 228, 136, 60,
    234, 272, 170, 94,  18,  308, 216, 128, 52,  198, 260, 162, 86,  10,  300, 206, 120, 44,  247,
    250, 154, 78,  2,   292, 194, 112, 36,  246, 240, 146, 70,  307, 284, 184, 104, 28,  318};

std::vector<int> parseInts(const std::vector<std::string> &items)
{
    std::vector<int> out;
    for (const std::string &s : items) {
        char *end = nullptr;
        long v = std::strtol(s.c_str(), &end, 10);
        // Text without a leading number and pixels outside 0 to 319 are dropped silently, while
        // "12abc" counts as 12. The constructor indexes dark_ with the results and relies on this
        // range check.
        if (end != s.c_str() && v >= 0 && v < kPixels)
            out.push_back(int(v));
    }
    return out;
}

} // namespace

long poissonDraw(std::mt19937_64 &rng, double mean)
{
    static std::mutex lgammaMutex;
    // Written as a negation so that NaN returns 0 along with zero and negative means.
    if (!(mean > 0))
        return 0;
    std::lock_guard lock(lgammaMutex);
    // The cap keeps the draw inside a 32-bit long: 2e9 is about 1.5e8 below its maximum, while the
    // spread at that mean is only about 4.5e4.
    return std::poisson_distribution<long>(std::min(mean, 2.0e9))(rng);
}

int channelCount(int hwVersion, int half)
{
    if (hwVersion == 1)
        return half == 0 ? int(kMasterWiring.size()) : int(kSlaveWiring.size());
    return kPixels / 2;
}

int channelToPixel(int hwVersion, int half, int channel)
{
    if (channel < 0 || channel >= channelCount(hwVersion, half))
        return -1;
    if (hwVersion == 1)
        return half == 0 ? kMasterWiring[size_t(channel)] : kSlaveWiring[size_t(channel)];
    // Channel 5 of the second half is pixel 165.
    return half == 0 ? channel : kPixels / 2 + channel;
}

bool pixelToChannel(int hwVersion, int pixel, int *half, int *channel)
{
    if (pixel < 0 || pixel >= kPixels)
        return false;
    // Searches through channelToPixel(), so both layouts work without a reverse table. The outputs
    // are written only on a match.
    for (int h = 0; h < 2; ++h) {
        for (int c = 0; c < channelCount(hwVersion, h); ++c) {
            if (channelToPixel(hwVersion, h, c) == pixel) {
                *half = h;
                *channel = c;
                return true;
            }
        }
    }
    return false;
}

PhotonModel::PhotonModel(const ConfigSection &bench)
{
    const double lightCps = bench.getCps("light_cps", 2000.0);
    const double darkCps = bench.getCps("dark_cps", 100.0);
    const double hotCps = bench.getCps("hot_cps", 20000.0);
    const double vbd = bench.getDouble("breakdown_v", 25.5);
    const double vbdSigma = bench.getDouble("breakdown_sigma_v", 0.1);
    // This value divides in efficiency() and countRate(), so it must stay above zero. The doubling
    // step below has a floor for the same reason.
    nominalExcess_ = std::max(0.1, bench.getDouble("nominal_excess_v", 3.0));
    darkDoublingC_ = std::max(1.0, bench.getDouble("dark_doubling_c", 8.0));
    shutter_ = bench.getBool("shutter", false);

    hotPixels_ = bench.has("hot_pixels") ? parseInts(bench.getList("hot_pixels"))
                                         : std::vector<int>{37, 158, 263};

    if (bench.has("lines")) {
        for (const std::string &item : bench.getList("lines")) {
            EmissionLine l;
            // Two fields are enough, and the width then keeps its default of 1.0. Entries with
            // fewer fields or a width not above zero are skipped silently; those beyond the limits
            // below are refused.
            if (std::sscanf(item.c_str(), "%lf:%lf:%lf", &l.pixel, &l.peakCps, &l.widthPx) >= 2
                && l.widthPx > 0) {
                // The negated form also refuses a NaN position or peak, for which every comparison
                // is false.
                if (!(std::abs(l.pixel) <= 1e6 && l.peakCps >= 0 && l.peakCps <= kMaxConfigCps
                      && l.widthPx <= 1e6))
                    bench.refuse("lines",
                                 item
                                     + " is not pixel:peak_cps:sigma_px with a pixel and "
                                       "a width within 1e6 and a peak from 0 to 1e12");
                lines_.push_back(l);
            }
        }
    } else {
        lines_ = {{64.0, 12000.0, 1.2}, {141.0, 20000.0, 1.0}, {230.5, 8000.0, 1.5}};
    }

    // All spreads come from this one generator in pixel order, dark rate before breakdown. An
    // added or reordered draw would change the sensor that a given seed produces.
    std::mt19937_64 rng(uint64_t(bench.getInt("seed", 20261231)));
    std::normal_distribution<double> vbdSpread(0.0, vbdSigma);
    std::uniform_real_distribution<double> darkSpread(0.7, 1.3);
    for (int p = 0; p < kPixels; ++p) {
        // Background: a broad hump across the array, brighter in the middle.
        const double u = (p - 160.0) / 160.0;
        // With the default 2000 cps, pixel 160 gets 2000 * 1.1 = 2200 and pixel 0 about 1335.
        double light = lightCps * (0.6 + 0.5 * std::exp(-2.0 * u * u));
        for (const EmissionLine &l : lines_) {
            const double d = (p - l.pixel) / l.widthPx;
            // The default line at 141 adds 20000 at its centre and about 12130 one pixel away.
            light += l.peakCps * std::exp(-0.5 * d * d);
        }
        light_[size_t(p)] = light;
        dark_[size_t(p)] = darkCps * darkSpread(rng);
        breakdown_[size_t(p)] = vbd + vbdSpread(rng);
    }
    // Runs after the loop so that the hot rate replaces the drawn one. The draws, and so the other
    // pixels, do not depend on the list.
    for (int p : hotPixels_)
        dark_[size_t(p)] = hotCps;
}

double PhotonModel::lightRate(int pixel) const
{
    // A closed shutter removes the light only; dark counts go on.
    if (pixel < 0 || pixel >= kPixels || shutter_)
        return 0.0;
    return light_[size_t(pixel)];
}

double PhotonModel::darkRate(int pixel) const
{
    return pixel < 0 || pixel >= kPixels ? 0.0 : dark_[size_t(pixel)];
}

double PhotonModel::breakdownVolts(int pixel) const
{
    // The huge threshold keeps an invalid pixel below breakdown at any real bias.
    return pixel < 0 || pixel >= kPixels ? 1e9 : breakdown_[size_t(pixel)];
}

double PhotonModel::efficiency(double excessVolts) const
{
    if (excessVolts <= 0)
        return 0.0;
    // Saturating rise of the avalanche probability with excess bias.
    const double k = 1.0 / 2.5;
    // With a nominal excess of 3 V, 1.5 V gives 0.451 / 0.699 = 0.65. Above nominal the result
    // exceeds 1, up to about 1.43.
    return (1.0 - std::exp(-k * excessVolts)) / (1.0 - std::exp(-k * nominalExcess_));
}

double PhotonModel::countRate(int pixel,
                              const SensorState &s,
                              double chipTempC,
                              double lightScale) const
{
    if (pixel < 0 || pixel >= kPixels)
        return 0.0;
    // One VDD per board, but the array is wired across both: either supply off leaves the
    // whole sensor dark.
    if (!s.vdd[0] || !s.vdd[1] || !s.vopEnabled || s.overloadTripped)
        return 0.0;
    if (s.chipMask.test(size_t(pixel)))
        return 0.0;
    const double excess = s.vop() - breakdown_[size_t(pixel)];
    if (excess <= 0)
        return 0.0;
    const double eff = efficiency(excess);
    // Negative factors count as zero, so they cannot cancel dark counts.
    const double light
        = lightRate(pixel) * std::max(0.0, lightScale) * std::max(0.0, s.lightLevel) * eff;
    // Half the nominal excess at 33 degrees, one default doubling step above 25, gives 0.5 * 2 = 1
    // times the table's rate.
    const double dark = dark_[size_t(pixel)] * (excess / nominalExcess_)
                        * std::exp2((chipTempC - 25.0) / darkDoublingC_);
    return (light + dark) * std::clamp(s.gateDuty, 0.0, 1.0);
}

// Mask, gate duty and dark counts are left out, so masking or gating does not lower the value that
// the protection compares with its limit.
double PhotonModel::maxLightRate(const SensorState &s) const
{
    double best = 0.0;
    for (int p = 0; p < kPixels; ++p) {
        const double excess = s.vop() - breakdown_[size_t(p)];
        best = std::max(best, lightRate(p) * std::max(0.0, s.lightLevel) * efficiency(excess));
    }
    return best;
}

std::array<double, 3> PhotonModel::sceneBasis(double x, double y)
{
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    const double r = std::hypot(x - 0.5, y - 0.5);
    // The ring has radius 0.3 around the image centre and falls to 0.37 at 0.05 to either side.
    const double ring = std::exp(-std::pow((r - 0.3) / 0.05, 2.0));
    const double bar = (x > 0.15 && x < 0.25) ? 1.0 : 0.0;
    const double gradient = 0.2 + 0.3 * y;
    return {gradient, ring, bar};
}

std::array<double, 3> PhotonModel::scenePixelWeights(int pixel)
{
    // The tint is 1 at pixel 0 and 0 at pixel 160, so the ring fades towards the middle of the
    // array while the bar grows stronger.
    const double tint = 0.5 + 0.5 * std::cos(6.2831853 * pixel / 320.0);
    return {1.0, 0.4 + 0.6 * tint, 1.0 - 0.5 * tint};
}

double PhotonModel::scene(double x, double y, int pixel)
{
    const std::array<double, 3> b = sceneBasis(x, y);
    const std::array<double, 3> w = scenePixelWeights(pixel);
    // At (0.5, 0.8) the basis is 0.44, 1, 0, which gives 1.44 for pixel 0 and 0.84 for pixel 160.
    return b[0] * w[0] + b[1] * w[1] + b[2] * w[2];
}

} // namespace ksim
