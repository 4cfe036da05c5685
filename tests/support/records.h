// Run records as the tests hand them to the device links and the workers: the usual counting runs
// (classical, scanning, live, the calibrations) and timestamping runs, with the few fields the
// tests vary as parameters. A test that checks a particular field sets it on the returned record.
#pragma once

#include "usb.h"

namespace records {

constexpr double kSyncPeriodPs = 25000; // a 40 MHz laser as the sync clock

// A classical run: `frames` frames of `integrationMs` at each of `gateSteps` gate positions.
inline USB::counting_config classical(int frames = 1, double integrationMs = 10, int gateSteps = 1)
{
    return {.integration_time = integrationMs, .frames = frames, .gate_steps = gateSteps};
}

// A scan of x by y points, `frames` frames at a dwell of `dwellUs` per point.
inline USB::counting_config scan(int x, int y, int frames = 1, double dwellUs = 10)
{
    return {.integration_time = dwellUs, .frames = frames, .x_elements = x, .y_elements = y};
}

// A live frame of `integrationMs`, taken at the given gate ratio.
inline USB::counting_config live(double integrationMs = 1000, double gateRatio = 1.0)
{
    return {.integration_time = integrationMs, .gate_ratio = gateRatio, .live = true};
}

// The dark-count calibration: `frames` frames of `integrationMs`.
inline USB::counting_config noiseCalibration(int frames = 200, double integrationMs = 100)
{
    return {.integration_time = integrationMs, .frames = frames, .count_mode = 1};
}

// One frame of the gate-ratio calibration: count mode 2 gated, 3 ungated.
inline USB::counting_config gateRatioStep(int countMode, double integrationMs)
{
    return {.integration_time = integrationMs, .count_mode = countMode};
}

// A timestamping run of `integrationMs` in TDC mode `mode` (0 measurement, 1 length calibration,
// 2 fine and 3 coarse alignment) on the 40 MHz sync clock.
inline USB::timing_config timing(int mode = 0, double integrationMs = 10)
{
    return {.integration_time = integrationMs, .tdc_mode = mode, .sync_period_ps = kSyncPeriodPs};
}

// The same run with the timestamps processed by the TDC handlers (images and histograms) instead
// of written raw.
inline USB::timing_config processedTiming(int mode = 0, double integrationMs = 10)
{
    return {.integration_time = integrationMs,
            .tdc_mode = mode,
            .sync_period_ps = kSyncPeriodPs,
            .raw = false};
}

// A record as one board's device link passes it on, stamped with the board's role (and, for
// timestamping, whether the board's TDCs are active).
inline USB::counting_config fromBoard(USB::counting_config c, bool master)
{
    c.master = master;
    c.from_board = true;
    return c;
}

inline USB::timing_config fromBoard(USB::timing_config c, bool master, bool tdc)
{
    c.master = master;
    c.from_board = true;
    c.tdc_enable = tdc;
    return c;
}

} // namespace records
