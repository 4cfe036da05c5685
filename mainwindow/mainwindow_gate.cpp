// MainWindow: the gate configurator. Gating on and off, the gate width and offset (paired
// sliders and spin boxes, collected for a second before they reach the boards), the gate
// drawing, and the gate ratio: estimated from width and laser clock, or measured by the
// gate-ratio calibration (a gated and an ungated classical run compared by the merger).
#include "mainwindow.h"

#include "gatedsim.h"
#include "messagelog.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringListModel>
#include <QTimer>

#include <cmath>

namespace {

const QString kGreen = QStringLiteral("background-color: rgb(170,255,140);");
const QString kGreenDark = QStringLiteral("background-color: rgb(37,147,0);");
const QString kRed = QStringLiteral("background-color: rgb(230,120,110);");

// Gating needs a laser between these (Hz, both excluded).
constexpr double kGatingMin = 1000.0;
constexpr double kGatingMax = 81.5e6;

// Edits of width and offset reach the boards after this much quiet.
constexpr int kGateDebounceMs = 1000;

const QString kNoSync = QStringLiteral("No synchronisation signal detected.");
const QString kGateFailed = QStringLiteral("The gate could not be established properly. Please "
                                           "try again and check the input laser clock signal.");
const QString kRatioFailed = QStringLiteral(
    "The calibration of the gate ratio failed. The detector will use a reference value, which "
    "might lead to underperformance of the system. Please re-calibrate the gate ratio using a "
    "low activity constant light source.");

// `value` on the grid of `step` (toward zero); a grid of 0 or less leaves it as it is.
int snapToStep(int value, int step)
{
    return step > 0 ? value / step * step : value;
}

} // namespace

// ---- width and offset ----

void MainWindow::on_slider_GatedWidth_valueChanged(int value)
{
    ui->set_GatedWidth->setValue(value);
}

void MainWindow::on_slider_GatedOffset_valueChanged(int value)
{
    const int offset = snapToStep(value, ui->set_GatedOffset->singleStep());
    ui->set_GatedOffset->setValue(offset);
    ui->slider_GatedOffset->setValue(offset);
}

void MainWindow::on_set_GatedWidth_valueChanged(int width)
{
    showGateDrawing();
    ui->slider_GatedWidth->setValue(width);
    gateTimer->start(kGateDebounceMs);
    update_gate_ratio();
}

void MainWindow::on_set_GatedOffset_valueChanged(int offset)
{
    const int snapped = snapToStep(offset, ui->set_GatedOffset->singleStep());
    if (snapped != offset) {
        // Set back on the grid; the change that follows does the rest.
        ui->set_GatedOffset->setValue(snapped);
        return;
    }
    showGateDrawing();
    ui->slider_GatedOffset->setValue(offset);
    qDebug() << "Change offset" << offset << ui->set_GatedOffset->maximum()
             << ui->signals_Gated->offsetPermille();
    gateTimer->start(kGateDebounceMs);
}

// The drawing shows the gate of the spin boxes while gating is on, and an open gate otherwise.
void MainWindow::showGateDrawing()
{
    GatedSim *drawing = ui->signals_Gated;
    if (!ui->box_Gated->isChecked()) {
        drawing->setGateWidth(100);
        drawing->setGateOffset(0);
        return;
    }
    const QSpinBox *width = ui->set_GatedWidth;
    const QSpinBox *offset = ui->set_GatedOffset;
    drawing->setGateWidth(width->value() * 100 / (width->maximum() + 1));
    const int range = 2 * offset->maximum();
    drawing->setGateOffset(range > 0 ? int(double(offset->value()) / range * 1000) : 0);
}

// The gate of the spin boxes to the boards: the width in ns plus 2 ns (as the ratio estimate
// counts it), the offset in gate steps and the laser period in gate steps.
void MainWindow::emitGateOn()
{
    const double stepPs = gateStepTime * 1e12;
    if (!(stepPs > 0) || !(laserClockFrequency > 0)) {
        qDebug() << "Gate not set: no laser clock" << laserClockFrequency << gateStepTime;
        return;
    }
    const int width = ui->set_GatedWidth->value() + 2;
    const int offset = int(ui->set_GatedOffset->value() / stepPs);
    const double period = 1e12 / (laserClockFrequency * stepPs);
    emit startSetGate(true, width, offset, period);
}

void MainWindow::delay_set_gate()
{
    gateTimer->stop();
    if (!ui->box_Gated->isChecked())
        return;
    statusTimer->stop();
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->start_Counters, ui->start_Timers, ui->start_Pulse, ui->start_TestUSB})
        w->setEnabled(false);
    emitGateOn();
}

// ---- gating on and off ----

void MainWindow::on_box_Gated_stateChanged(int state)
{
    const bool on = state == Qt::Checked;
    // Gating on needs a usable laser and a laser clock set up for it; switching it off always
    // goes through, also when the laser has gone.
    if (on
        && !(laserFrequency > kGatingMin && laserFrequency < kGatingMax
             && laserClockFrequency > 0)) {
        showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kNoSync);
        // Gating never went on: nothing to switch off, and no board will answer.
        const QSignalBlocker blocker(ui->box_Gated);
        ui->box_Gated->setChecked(false);
        replyToClient(kNoSync, QByteArrayLiteral("ERROR"));
        return;
    }
    statusTimer->stop();
    // The gate sent now carries every edit made so far.
    gateTimer->stop();
    if (on) {
        emitGateOn();
        ui->group_CountersGating->show();
        ui->group_Gated->show();
        showGateDrawing();
        ui->box_Gated->setText(QStringLiteral("Gating enabled"));
    } else {
        emit startSetGate(false, 1, 0, 0.0);
        showGateDrawing();
        ui->group_Gated->hide();
        ui->group_CountersGating->hide();
        ui->box_Gated->setText(QStringLiteral("Gating disabled"));
    }
    // The operating voltage steps down first, then the presets for the new gating and the full
    // voltage follow (neither while the operating voltage is off).
    if (vopEnabled)
        emit startSetVOP(breakdownVoltage + ui->set_Vex->value() - 0.2);
    on_set_Vex_valueChanged(ui->set_Vex->value(), on);
}

void MainWindow::processResultGate(bool gate_enable, int event)
{
    QString reply = gate_enable ? QStringLiteral("Gate has been enabled.")
                                : QStringLiteral("Gate has been disabled.");
    QByteArray marker = QByteArrayLiteral("DONE");
    if (event < 0) {
        if (ui->box_Gated->isChecked())
            ui->box_Gated->click();
        showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kGateFailed);
        reply = QStringLiteral("Gate could not be established. Therefore, gate has been disabled.");
        marker = QByteArrayLiteral("ERROR");
    }
    replyToClient(reply, marker);
    enableButtons();
}

// ---- gate ratio ----

void MainWindow::update_gate_ratio()
{
    const double width = ui->set_GatedWidth->value() + 2;
    qDebug() << "Gate ratio comp: " << gateRatio << calibratedRatio << calibratedWidth << width
             << calibratedFrequency << laserClockFrequency;
    // A calibration holds for exactly the width and laser clock it was made at.
    if (calibratedWidth == width && calibratedFrequency == laserClockFrequency) {
        gateRatio = calibratedRatio;
        ui->get_GateRatio->setStyleSheet(darkStyle ? kGreenDark : kGreen);
    } else {
        gateRatio = width * 1e-9 / (1 / laserClockFrequency);
        ui->get_GateRatio->setStyleSheet(kRed);
    }
    ui->get_GateRatio->setValue(gateRatio);
    qDebug() << "Gate ratio  result: " << gateRatio << calibratedRatio << calibratedWidth
             << calibratedFrequency;
}

// The calibration needs the gate on, a constant low light, and the system to itself.
void MainWindow::on_button_CalibrateGateRatio_clicked()
{
    QString refusal;
    if (!ui->box_Gated->isChecked())
        refusal = QStringLiteral("gating is off");
    else if (!usbMaster || !usbSlave || !vddEnabled || !vopEnabled)
        refusal = QStringLiteral("the sensor supply is off");
    else if (intensityShutdown)
        refusal = QStringLiteral("an intensity shutdown is in force");
    // Every run, this calibration included, holds the USB test back until it ends.
    else if (usbMaster->countingRun || usbSlave->countingRun || usbMaster->timingRun
             || usbSlave->timingRun || !ui->start_TestUSB->isEnabled())
        refusal = QStringLiteral("a measurement is running");
    if (!refusal.isEmpty()) {
        const QString text
            = QStringLiteral("The gate ratio cannot be calibrated: %1.").arg(refusal);
        appendToLog({messagelog::kSeparator, text});
        replyToClient(text, QByteArrayLiteral("ERROR"));
        return;
    }

    statusTimer->stop();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Spectrum,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB})
        w->setEnabled(false);
    waitForIdleBoards();

    USB::counting_config conf;
    conf.master = true;
    conf.integration_time = 200.0;
    conf.ext_dwell = false;
    conf.ext_frame = false;
    conf.frames = 1;
    conf.gate_steps = 1;
    conf.gate_step_size = 1;
    conf.gate_step_time = 1.8e-11;
    conf.x_elements = 1;
    conf.y_elements = 1;
    conf.gate_ratio = 1.0;
    // First run with the present gate; the device link opens the gate for the second.
    conf.count_mode = 2;
    usbMaster->countingRun = true;
    usbSlave->countingRun = true;
    emit startGetClassicalIntensityMeasurement(conf);

    // The master's gate serves the whole sensor: the second run starts once the first has ended
    // on both boards, so that opening the gate cannot cut into the slave's gated run.
    auto *firstRun = new QTimer(this);
    connect(firstRun, &QTimer::timeout, this, [this, firstRun, conf]() mutable {
        const bool lost = !usbMaster || !usbSlave || !vddEnabled || intensityShutdown;
        if (!lost && (usbMaster->countingRun || usbSlave->countingRun))
            return;
        firstRun->stop();
        firstRun->deleteLater();
        // Without the system or its supply there is no second run.
        if (lost) {
            qDebug() << "Gate ratio calibration ended after its first run";
            enableButtons();
            return;
        }
        on_set_Vex_valueChanged(ui->set_Vex->value(), false);
        conf.count_mode = 3;
        usbMaster->countingRun = true;
        usbSlave->countingRun = true;
        emit startGetClassicalIntensityMeasurement(conf);
    });
    firstRun->start(10);
}

void MainWindow::processResultGateRatio(float ratio)
{
    QByteArray marker = QByteArrayLiteral("DONE");
    // Gating comes back as it was before the calibration, unless it has been switched off
    // meanwhile.
    const bool gated = ui->box_Gated->isChecked();
    if (vopEnabled)
        emit startSetVOP(breakdownVoltage + ui->set_Vex->value() - 0.2);
    on_set_Vex_valueChanged(ui->set_Vex->value(), gated);
    if (gated)
        emitGateOn();

    gateRatio = ratio;
    calibratedRatio = ratio;
    calibratedWidth = ui->set_GatedWidth->value() + 2;
    calibratedFrequency = laserClockFrequency;

    QString reply;
    // More light with the gate than without it (or no light at all without it) means the
    // calibration did not work: the reference value is used.
    if (!(gateRatio <= 1.0) || !std::isfinite(gateRatio)) {
        gateRatio = 1.0;
        calibratedRatio = 1.0;
        marker = QByteArrayLiteral("ERROR");
        reply = QStringLiteral("Using the default value of %1.").arg(1);
        showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kRatioFailed);
    } else {
        // Six significant digits: the ratio came as a float.
        reply = QStringLiteral("The gate ratio is around %1.").arg(gateRatio, 0, 'g', 6);
    }
    update_gate_ratio();

    replyToClient(reply, marker);
    enableButtons();
}
