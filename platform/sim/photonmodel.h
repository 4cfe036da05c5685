// The light and the sensor's response to it, per global pixel (0..319): the light falling on each
// pixel (a smooth background with a few narrow emission lines), dark counts, hot pixels, each
// pixel's breakdown threshold, and the wiring of the two boards' channels to the pixels. The
// count rate of a pixel follows the sensor state: nothing without VDD on its half, without VOP,
// below breakdown, when masked or when the protection has tripped; above breakdown the detection
// efficiency and the dark counts grow with the excess bias, dark counts also with temperature.
// Immutable after construction (safe to read from every board without the bench lock).
#pragma once

#include "simconfig.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace ksim {

struct SensorState;

constexpr int kPixels = 320;

// Channel wiring: which global pixel a board's channel i serves. Hardware version 1 interleaves
// the halves (master 150 channels, slave 170); every other version serves 160 consecutive pixels
// per board (master 0..159, slave 160..319).
int channelCount(int hwVersion, int half);
int channelToPixel(int hwVersion, int half, int channel); // -1 when out of range
// Board half (0 master, 1 slave) and channel of a global pixel; false when out of range.
bool pixelToChannel(int hwVersion, int pixel, int *half, int *channel);

// One Poisson draw of `mean` (at most 2e9) from a board's generator. The standard library's
// draws call lgamma, which writes the C library's global sign variable; the boards' threads
// therefore draw one at a time.
long poissonDraw(std::mt19937_64 &rng, double mean);

struct EmissionLine
{
    double pixel = 0;     // centre, fractional pixel position
    double peakCps = 0;   // added rate at the centre
    double widthPx = 1.0; // Gaussian sigma in pixels
};

class PhotonModel
{
public:
    // Keys of the [bench] section (docs/simulator.md): light_cps, dark_cps, hot_pixels,
    // hot_cps, lines (pixel:peak_cps:sigma,...), breakdown_v, breakdown_sigma_v,
    // nominal_excess_v, dark_doubling_c, shutter, seed.
    explicit PhotonModel(const ConfigSection &bench);

    // Light rate at the nominal excess bias and full efficiency (cps); 0 with the shutter closed.
    double lightRate(int pixel) const;
    double darkRate(int pixel) const; // at the nominal excess bias and 25 degrees C
    double breakdownVolts(int pixel) const;
    const std::vector<int> &hotPixels() const { return hotPixels_; }
    const std::vector<EmissionLine> &lines() const { return lines_; }
    double nominalExcess() const { return nominalExcess_; }
    bool shutter() const { return shutter_; }

    // Relative detection efficiency at an excess bias (0 at or below breakdown, 1 at nominal).
    double efficiency(double excessVolts) const;
    // Count rate of a pixel for the sensor as it stands (cps), with `lightScale` applied to the
    // light only (scene brightness, gating is applied through SensorState::gateDuty).
    double countRate(int pixel,
                     const SensorState &s,
                     double chipTempC,
                     double lightScale = 1.0) const;
    // The strongest light rate over the whole sensor at its present bias (protection check).
    double maxLightRate(const SensorState &s) const;

    // Scene for scanning: brightness factor (0..~1.5) of the light at image position (x, y),
    // both in 0..1, for a pixel. A ring and a bar over a gradient, tinted over the pixels, so
    // images are recognisable and differ between pixels.
    static double scene(double x, double y, int pixel);
    // The same scene split for fast evaluation: scene(x, y, p) is the dot product of
    // sceneBasis(x, y) (background, ring, bar) and scenePixelWeights(p).
    static std::array<double, 3> sceneBasis(double x, double y);
    static std::array<double, 3> scenePixelWeights(int pixel);

private:
    std::array<double, kPixels> light_{};
    std::array<double, kPixels> dark_{};
    std::array<double, kPixels> breakdown_{};
    std::vector<int> hotPixels_;
    std::vector<EmissionLine> lines_;
    double nominalExcess_ = 3.0;
    double darkDoublingC_ = 8.0;
    bool shutter_ = false;
};

} // namespace ksim
