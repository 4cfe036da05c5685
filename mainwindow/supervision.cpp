#include "supervision.h"

#include <algorithm>
#include <cmath>

namespace supervision {

namespace {

// Magnus form over water.
constexpr double kMagnusB = 17.62;
constexpr double kMagnusC = 243.12; // °C

double magnus(double temperature)
{
    return kMagnusB * temperature / (kMagnusC + temperature);
}

} // namespace

double dewPoint(double temperature, double humidity)
{
    if (!(humidity > 0))
        return std::nan("");
    const double g = std::log(humidity / 100.0) + magnus(temperature);
    return kMagnusC * g / (kMagnusB - g);
}

double sensorTemperature(double temperature, bool peltierOn)
{
    return temperature - (peltierOn ? 15.0 : 16.5);
}

double toleratedHumidity(double temperature, bool peltierOn)
{
    return 100.0
           * std::exp(magnus(sensorTemperature(temperature, peltierOn)) - magnus(temperature));
}

HumidityLevel humidityLevel(double humidity, double tolerated)
{
    if (humidity > tolerated)
        return HumidityLevel::Exceeded;
    if (humidity > 0.9 * tolerated)
        return HumidityLevel::Approaching;
    return HumidityLevel::Safe;
}

LaserClock laserClockFor(double f)
{
    LaserClock clock;
    if (!(f > 1000) || !(f < 82e6))
        return clock;
    clock.active = true;
    if (f < 9.6e6) {
        clock.mode = 2;
        clock.multiplier = 2 * int(4e8 / f * 0.5);
        clock.sentMultiplier = 0;
        clock.stepTime = 1.25e-9;
        clock.widthLimit = std::min(clock.multiplier - 5, 65536);
    } else if (f < 18e6) {
        clock.mode = 0;
        clock.multiplier = 2 * int(5e8 / f * 0.5);
        clock.sentMultiplier = clock.multiplier;
        clock.stepTime = 1.0 / (clock.multiplier * f * 56 * 2);
        clock.widthLimit = clock.multiplier - 1;
    } else {
        clock.mode = 1;
        clock.multiplier = 2 * int(5e8 / f);
        clock.sentMultiplier = clock.multiplier;
        clock.stepTime = 1.0 / (clock.multiplier * f * 56);
        clock.widthLimit = clock.multiplier / 2 - 1;
    }
    return clock;
}

} // namespace supervision
