// MainWindow: the measured clock frequencies, whether the laser allows gating, the laser clock set
// up for a changed laser frequency with the gate and histogram ranges that follow from it, and
// the periodic DDR3 clock toggle.
#include "mainwindow.h"

#include "gatedsim.h"
#include "supervision.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QDoubleSpinBox>
#include <QStringListModel>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

const QString kGreen = QStringLiteral("background-color: rgb(170,255,140);");
const QString kGreenDark = QStringLiteral("background-color: rgb(37,147,0);");
const QString kRed = QStringLiteral("background-color: rgb(230,120,110);");

// Gating needs a laser between these (Hz, both excluded).
constexpr double kGatingMin = 1000.0;
constexpr double kGatingMax = 81.5e6;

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

// A frequency (Hz) on its display, in MHz, kHz or Hz.
void showFrequency(QDoubleSpinBox *box, double frequency)
{
    if (frequency > 1e6) {
        box->setSuffix(QStringLiteral(" MHz"));
        box->setValue(frequency / 1e6);
    } else if (frequency > 1000) {
        box->setSuffix(QStringLiteral(" kHz"));
        box->setValue(frequency / 1000);
    } else {
        box->setSuffix(QStringLiteral(" Hz"));
        box->setValue(frequency);
    }
}

} // namespace

void MainWindow::processResultRunningFreqs(double laser_freq,
                                           double frame_freq,
                                           double line_freq,
                                           double dwell_freq)
{
    auto showIf = [this](double frequency, std::initializer_list<QWidget *> widgets) {
        if (!(frequency > 0.001))
            return;
        ui->group_Freqs->show();
        for (QWidget *w : widgets)
            w->show();
    };
    showIf(laser_freq,
           {ui->label_LaserFreq, ui->get_LaserFreq, ui->label_LaserPeriod, ui->get_LaserPeriod});
    showIf(frame_freq, {ui->label_FrameFreq, ui->get_FrameFreq});
    showIf(line_freq, {ui->label_LineFreq, ui->get_LineFreq});
    showIf(dwell_freq, {ui->label_DwellFreq, ui->get_DwellFreq});

    // A new laser frequency is set up once it has held for a second; gating stops meanwhile.
    if (!within1Percent(laser_freq, laserClockFrequency)
        && !within1Percent(laser_freq, lastLaserFrequency)) {
        laserClockTimer->start(1000);
        if (ui->box_Gated->isChecked()) {
            ui->box_Gated->setEnabled(false);
            emit startSetGate(false, 1, 0, 0.0);
        }
    }

    // Gating with a usable laser, once the laser clock has been set up for it (until then the
    // gate steps would not match the laser).
    if (laser_freq > kGatingMin && laser_freq < kGatingMax) {
        ui->box_Gated->setEnabled(laserClockFrequency > 0 && !laserClockTimer->isActive());
        ui->get_LaserPeriod->setStyleSheet(darkStyle ? kGreenDark : kGreen);
    } else {
        ui->box_Gated->setEnabled(false);
        ui->box_Gated->setChecked(false);
        ui->signals_Gated->setGateWidth(100);
        ui->get_LaserPeriod->setStyleSheet(kRed);
    }

    if (!breakdownCalibrationDue) {
        lastLaserFrequency = laser_freq;
        laserFrequency = laser_freq;
    }
    frameFrequency = frame_freq;
    lineFrequency = line_freq;
    dwellFrequency = dwell_freq;

    // Histogram steps between a 50000th and a tenth of the laser period, and the period shown;
    // without a laser both stay as they are.
    if (laser_freq > 0 && std::isfinite(laser_freq)) {
        const double period = 1.0 / laser_freq;
        ui->set_TimersHistStep->setMaximum(picoseconds(period / 10));
        ui->set_TimersHistStep->setMinimum(std::max(10, picoseconds(period / 50000)));
        QDoubleSpinBox *box = ui->get_LaserPeriod;
        if (laser_freq > 1e6) {
            box->setSuffix(QStringLiteral(" ns"));
            box->setValue(period * 1e9);
        } else if (laser_freq > 1000) {
            box->setSuffix(QStringLiteral(" us"));
            box->setValue(period * 1e6);
        } else {
            box->setSuffix(QStringLiteral(" ms"));
            box->setValue(period * 1000);
        }
    }
    showFrequency(ui->get_LaserFreq, laser_freq);
    showFrequency(ui->get_FrameFreq, frameFrequency);
    showFrequency(ui->get_LineFreq, lineFrequency);
    showFrequency(ui->get_DwellFreq, dwellFrequency);
}

void MainWindow::updateLaserClock()
{
    laserClockTimer->stop();
    const double f = laserFrequency;
    const supervision::LaserClock clock = supervision::laserClockFor(f);
    if (!clock.active)
        return;
    laserClockFrequency = f;
    gateStepTime = clock.stepTime;
    emit startSetLaserClock(clock.mode, clock.sentMultiplier);

    const QString frequency = f > 1e6 ? QStringLiteral("%1 MHz").arg(f / 1e6, 0, 'f', 1)
                                      : QStringLiteral("%1 kHz").arg(f / 1000, 0, 'f', 1);
    appendToLog({QStringLiteral("----------------------------------------"),
                 QStringLiteral("Change laser clock settings for %1. ").arg(frequency),
                 QStringLiteral("The minimum gate step size is %1 ps. ")
                     .arg(gateStepTime * 1e12, 0, 'f', 1)});

    // The gate step in ps to 0.1 ps, and half a laser period in ps.
    const double step = std::round(gateStepTime * 1e13) / 10;
    const double half = 1e12 / (2 * f);
    ui->set_GatedOffset->setSingleStep(int(step));
    emit ui->set_GatedOffset->editingFinished();
    ui->slider_GatedOffset->setSingleStep(int(step));
    ui->slider_GatedOffset->setPageStep(int(10 * step));
    ui->slider_GatedOffset->setRange(-int(half), int(half));
    ui->set_GatedOffset->setRange(-int(half), int(half));

    const int widthMax = 2 * clock.widthLimit - 3;
    ui->set_GatedWidth->setMaximum(widthMax);
    ui->slider_GatedWidth->setMaximum(widthMax);

    ui->set_CountersGatedStepSize->setSingleStep(step);
    emit ui->set_CountersGatedStepSize->editingFinished();
    ui->set_CountersGatedStepSize->setMaximum(16383 * step);

    qDebug() << "Update laser clock settings" << f << lastLaserFrequency << gateStepTime << step
             << clock.multiplier << half;

    // Gating that was on goes on again with the new clock.
    ui->box_Gated->setEnabled(true);
    if (ui->box_Gated->isChecked()) {
        ui->box_Gated->setChecked(false);
        QTimer::singleShot(100, this, [this] {
            if (ui)
                ui->box_Gated->click();
        });
    }
    if (gateOnStartup) {
        qDebug() << "Enable the gate on start-up";
        ui->box_Gated->click();
        gateOnStartup = false;
    }
    // The ratio in use follows the new laser clock (a calibration holds only at its own).
    update_gate_ratio();
}

void MainWindow::processSetDDR3Clock()
{
    ddr3Timer->stop();
    if (ddr3Clock) {
        ddr3Clock = false;
        emit startSetDDR3Clock(false);
        ddr3Timer->start(60000);
    } else {
        ddr3Clock = true;
        emit startSetDDR3Clock(true);
        ddr3Timer->start(1000);
    }
}
