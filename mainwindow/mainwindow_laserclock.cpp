// MainWindow: the measured clock frequencies and the laser clock set-up that follows a changed
// laser frequency, as far as the timestamping runs depend on them (the sync period of a run,
// the histogram step limits).
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// A time in s as whole ps, clamped to what an int holds.
int picoseconds(double seconds)
{
    return int(std::clamp(seconds * 1e12, double(INT_MIN), double(INT_MAX)));
}

// True when `value` lies within 1 % of `reference`.
bool within1Percent(double value, double reference)
{
    return value <= 1.01 * reference && value >= 0.99 * reference;
}

} // namespace

void MainWindow::processResultRunningFreqs(double laser_freq,
                                           double frame_freq,
                                           double line_freq,
                                           double dwell_freq)
{
    // A new laser frequency is set up once it has held for a second.
    if (!within1Percent(laser_freq, laserClockFrequency)
        && !within1Percent(laser_freq, lastLaserFrequency)) {
        laserClockTimer->start(1000);
        if (ui->box_Gated->isChecked()) {
            ui->box_Gated->setEnabled(false);
            emit startSetGate(false, 1, 0, 0.0);
        }
    }
    if (!breakdownCalibrationDue) {
        lastLaserFrequency = laser_freq;
        laserFrequency = laser_freq;
    }
    frameFrequency = frame_freq;
    lineFrequency = line_freq;
    dwellFrequency = dwell_freq;

    // Histogram steps between a 50000th and a tenth of the laser period; without a laser the
    // limits stay as they are.
    if (laser_freq > 0 && std::isfinite(laser_freq)) {
        const double period = 1.0 / laser_freq;
        ui->set_TimersHistStep->setMaximum(picoseconds(period / 10));
        ui->set_TimersHistStep->setMinimum(std::max(10, picoseconds(period / 50000)));
    }
}

void MainWindow::updateLaserClock()
{
    laserClockTimer->stop();
    const double f = laserFrequency;
    if (!(f > 1000) || f >= 82e6)
        return;
    int sel = 0;
    int multiplier = 0;
    if (f < 9.6e6) {
        sel = 2;
        gateStepTime = 1.25e-9;
    } else if (f < 18e6) {
        sel = 0;
        multiplier = 2 * int(5e8 / f * 0.5);
        gateStepTime = 1.0 / (multiplier * f * 56 * 2);
    } else {
        sel = 1;
        multiplier = 2 * int(5e8 / f);
        gateStepTime = 1.0 / (multiplier * f * 56);
    }
    laserClockFrequency = f;
    emit startSetLaserClock(sel, multiplier);

    QString frequency;
    if (f > 1e6)
        frequency = QStringLiteral("%1 MHz").arg(f / 1e6, 0, 'f', 1);
    else
        frequency = QStringLiteral("%1 kHz").arg(f / 1000, 0, 'f', 1);
    appendToLog({QStringLiteral("----------------------------------------"),
                 QStringLiteral("Change laser clock settings for %1. ").arg(frequency),
                 QStringLiteral("The minimum gate step size is %1 ps. ")
                     .arg(gateStepTime * 1e12, 0, 'f', 1)});
    qDebug() << "Update laser clock settings" << f << lastLaserFrequency << gateStepTime;
}
