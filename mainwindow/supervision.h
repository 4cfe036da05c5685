// The computations behind the temperature supervision and the laser clock set-up: the dew point
// at the humidity sensor, the humidity the cooled sensor tolerates, and the laser-clock mode for
// a measured laser frequency.
#pragma once

namespace supervision {

// Dew point (°C) of air at `temperature` (°C) and `humidity` (% relative humidity). Not a
// number when the humidity is 0 or below.
double dewPoint(double temperature, double humidity);

// The sensor's temperature (°C) estimated from the humidity sensor's: 15 °C below it while the
// peltier cools, 16.5 °C below it otherwise.
double sensorTemperature(double temperature, bool peltierOn);

// The relative humidity (%) of air at `temperature` at which its dew point reaches the sensor's
// estimated temperature.
double toleratedHumidity(double temperature, bool peltierOn);

// How close the humidity is to the tolerated one: below 90 % of it, above 90 %, above it.
enum class HumidityLevel { Safe, Approaching, Exceeded };
HumidityLevel humidityLevel(double humidity, double tolerated);

// The laser clock for a laser frequency `frequency` (Hz). Without a usable laser (up to 1 kHz,
// 82 MHz and above, not a number) `active` is false and nothing is to be set up.
struct LaserClock
{
    bool active = false;
    int mode = 0;           // the board's laser-clock selection
    int multiplier = 0;     // the multiplier computed for the mode
    int sentMultiplier = 0; // the multiplier sent to the board (0 in mode 2)
    double stepTime = 0.0;  // s, the smallest gate step
    int widthLimit = 0;     // the gate width (in steps) stays below 2 x this - 2
};
LaserClock laserClockFor(double frequency);

} // namespace supervision
