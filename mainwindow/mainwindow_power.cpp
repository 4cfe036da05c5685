// MainWindow: the detector's supplies: the pixel voltages, the excess bias and its presets, the
// sensor supply (VDD) with its power-up and power-down sequences, fans, peltier, dummy clock
// markers, and the intensity shutdown with its reset.
#include "mainwindow.h"

#include "intensitybar.h"
#include "messagelog.h"
#include "spectralprocessor.h"
#include "stdoutwriter.h"
#include "threadhandover.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStringListModel>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

using messagelog::kSeparator;

// Pixel-voltage presets by excess bias (indexed by whole volts above 1.9 V with gating, above
// 2.0 V without).
constexpr double kGatedVmono[8] = {1.0, 1.0, 1.0, 1.05, 1.2, 1.3, 1.3, 1.4};
constexpr double kUngatedVhold[8] = {0.725, 0.725, 0.7375, 0.75, 0.775, 0.8, 0.8125, 0.825};

// Overshoot of the pixel voltages while they are stepped up after VDD, and how far below its
// working point the operating voltage starts.
constexpr double kPixelOvershoot = 0.1;
constexpr double kReducedVop = 0.2;

// Whole volts of `excess` above `offset`, within the preset tables (the spin box keeps the
// excess bias between 4 and 7 V; a hair of tolerance keeps decimal steps on their volt).
int presetIndex(double excess, double offset)
{
    return std::clamp(int(std::floor(excess - offset + 1e-9)), 0, 7);
}

QString shortest(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// ---- pixel voltages and excess bias ----

// The box shows what goes to the boards: a value it does not show (more decimals, out of its
// range) is given to the box first, which rounds and limits it.
double MainWindow::shownValue(QDoubleSpinBox *box, double value)
{
    if (value != box->value()) {
        const QSignalBlocker quiet(box);
        box->setValue(value);
    }
    return box->value();
}

void MainWindow::on_set_Vq_valueChanged(double value)
{
    emit startSetVq(shownValue(ui->set_Vq, value));
}

void MainWindow::on_set_Vhold_valueChanged(double value)
{
    emit startSetVhold(shownValue(ui->set_Vhold, value));
}

void MainWindow::on_set_Vrecharge_valueChanged(double value)
{
    emit startSetVrecharge(shownValue(ui->set_Vrecharge, value));
}

void MainWindow::on_set_Vmono_valueChanged(double value)
{
    emit startSetVmono(shownValue(ui->set_Vmono, value));
}

void MainWindow::on_set_Vdrive_valueChanged(int value)
{
    emit startSetDriveStrength(value != 0);
}

void MainWindow::connectPowerControls()
{
    // A change of the excess bias, by the user or by a command, is applied with the present
    // gating (which does nothing while the operating voltage is off).
    connect(ui->set_Vex, &QDoubleSpinBox::valueChanged, this, [this](double value) {
        on_set_Vex_valueChanged(value, ui->box_Gated->isChecked());
    });
}

void MainWindow::on_set_Vex_valueChanged(double vex, bool gated)
{
    if (!vopEnabled)
        return;
    vex = shownValue(ui->set_Vex, vex);
    if (gated) {
        ui->set_Vq->setValue(0.6);
        ui->set_Vrecharge->setValue(0);
        ui->set_Vhold->setValue(0);
        ui->set_Vmono->setValue(kGatedVmono[presetIndex(vex, 1.9)]);
    } else {
        ui->set_Vq->setValue(0.7);
        ui->set_Vrecharge->setValue(0.4);
        ui->set_Vhold->setValue(kUngatedVhold[presetIndex(vex, 2.0)]);
    }
    emit startSetVq(ui->set_Vq->value());
    emit startSetVrecharge(ui->set_Vrecharge->value());
    emit startSetVhold(ui->set_Vhold->value());
    emit startSetVmono(ui->set_Vmono->value());
    emit startSetVOP(vex + breakdownVoltage);
    reportStatus(QStringLiteral("%1 Vq / %2 Vhold / %3 Vrech / %4 Vmono / %5 Vex / %6 Vbd")
                     .arg(shortest(ui->set_Vq->value()),
                          shortest(ui->set_Vhold->value()),
                          shortest(ui->set_Vrecharge->value()),
                          shortest(ui->set_Vmono->value()),
                          shortest(ui->set_Vex->value()),
                          shortest(breakdownVoltage)));
}

// ---- sensor supply ----

bool MainWindow::waitForIdleBoards()
{
    QElapsedTimer waited;
    waited.start();
    bool reported = false;
    while ((usbMaster && usbMaster->busy) || (usbSlave && usbSlave->busy)) {
        if (waited.elapsed() > kBusyWaitMs) {
            qDebug() << "Boards still busy after" << kBusyWaitMs << "ms, not waiting any longer";
            return false;
        }
        if (!reported)
            qDebug() << "Meas in progress";
        reported = true;
        QThread::msleep(1);
    }
    return true;
}

// A breakdown calibration holds the master's thread for many seconds: when the sensor is powered
// down or the system ends, it stops at its next step (at most about a measurement's time), so that
// what is queued behind it (the power-down, the threads' end) comes in order and in time. It
// leaves no result: the stored breakdown voltage stays, and a due calibration stays due. `why`
// (when not empty) goes to the log and to a client waiting for the calibration's result.
void MainWindow::stopCalibrations(const QString &why)
{
    if (!usbMaster)
        return;
    usbMaster->stoppedTicket = usbMaster->calibrationTicket.load();
    QElapsedTimer waited;
    waited.start();
    while (usbMaster->calibrating && waited.elapsed() < kCalibrationStopMs)
        QThread::msleep(1);
    if (!breakdownCalibrationRunning)
        return;
    breakdownCalibrationRunning = false;
    if (why.isEmpty())
        return;
    const QString text = QStringLiteral("Breakdown calibration stopped: ") + why;
    qDebug().noquote() << text;
    appendToLog({kSeparator, text});
    replyToClient(text, QByteArrayLiteral("ERROR"));
}

// A run in progress ends before the supply goes: both run flags of both boards, a live scanning
// series and a spectral run.
void MainWindow::stopRunsForPowerDown()
{
    stopCalibrations(QStringLiteral("the sensor was powered down."));
    liveScanning = false;
    for (USB *link : {usbMaster.data(), usbSlave.data()}) {
        if (!link)
            continue;
        if (link->countingRun && spectralProcessor)
            spectralProcessor->spectrum_stop = true;
        link->countingRun = false;
        link->timingRun = false;
    }
}

void MainWindow::on_actionDisable_VDD_triggered()
{
    if (vddEnabled) {
        vddEnabled = false;
        vopEnabled = false;
        statusTimer->stop();
        for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                           ui->start_Spectrum,
                                                           ui->start_Timers,
                                                           ui->start_Pulse,
                                                           ui->start_TestUSB})
            w->setEnabled(false);
        ui->actionDisable_VDD->setText(QStringLiteral("Enable VDD"));
        stopRunsForPowerDown();
        // The words are queued behind a board's present work in any case; the wait only keeps
        // the pauses between them.
        waitForIdleBoards();
        emit startSetVOPEnable(false);
        // VDD goes only once the VOP is off: a board thread still leaving a run carries the
        // VOP-off out late, while the other board's thread would take the VDD-off at once.
        drainDeviceLinks();
        QThread::msleep(200);
        emit startSetVDDEnable(false);
        QThread::msleep(400);
        appendToLog({kSeparator, QStringLiteral("Disabled VDD")});
        return;
    }

    vddEnabled = true;
    ui->actionDisable_VDD->setText(QStringLiteral("Disable VDD"));
    emit startSetVDDEnable(true);
    QThread::msleep(400);
    emit startResetMask();
    // The pixel voltages come up with a short overshoot.
    const double vmono = ui->set_Vmono->value();
    const double vq = ui->set_Vq->value();
    const double vrecharge = ui->set_Vrecharge->value();
    const double vhold = ui->set_Vhold->value();
    emit startSetVmono(vmono + kPixelOvershoot);
    emit startSetVq(vq + kPixelOvershoot);
    emit startSetVmono(vmono);
    emit startSetVq(vq);
    emit startSetVmono(vmono);
    QThread::msleep(10);
    emit startSetVrecharge(vrecharge + kPixelOvershoot);
    emit startSetVhold(vhold + kPixelOvershoot);
    emit startSetVrecharge(vrecharge);
    emit startSetVhold(vhold);
    QThread::msleep(90);
    // The operating voltage starts below its working point; the first live result enables it
    // and completes it with the presets.
    emit startSetVOP(breakdownVoltage + ui->set_Vex->value() - kReducedVop);
    emit startSetDriveStrength(true);
    appendToLog({kSeparator, QStringLiteral("Enabled VDD")});
    emitQueued([this] { emit startSetMask(maskArray, maskArrayMaster, maskArraySlave); });
    enableButtons();
}

// ---- fans, peltier, dummy markers ----

void MainWindow::on_actionDisable_fans_triggered()
{
    fanRestorePending = false;
    if (fansEnabled) {
        ui->actionDisable_fans->setText(QStringLiteral("Enable fans"));
        fansEnabled = false;
        // The peltier never runs without the fans: it goes first.
        emit startSetPeltierEnable(false);
        emit startSetFanEnable(false);
        return;
    }
    ui->actionDisable_fans->setText(QStringLiteral("Disable fans"));
    fansEnabled = true;
    emit startSetFanEnable(true);
    if (peltierEnabled)
        emit startSetPeltierEnable(true);
}

// The toggle brings the fans (and with them the peltier) to the state the settings hold; a
// switch made since the settings were read is the newer choice and stays.
void MainWindow::restoreFans()
{
    if (!fanRestorePending)
        return;
    fansEnabled = !storedFans;
    on_actionDisable_fans_triggered();
}

void MainWindow::enablePeltier()
{
    peltierEnabled = true;
    // Wanted on; it runs once the fans do.
    if (fansEnabled)
        emit startSetPeltierEnable(true);
    // Usually called from the button's own click: it goes once that click is over.
    if (enablePeltierButton) {
        statusBar()->removeWidget(enablePeltierButton);
        enablePeltierButton->deleteLater();
        enablePeltierButton = nullptr;
    }
    showNotice(QMessageBox::Information,
               QStringLiteral("Instruction"),
               QStringLiteral("The peltier was enabled. Please recalibrate the DCR once the "
                              "temperature stabilizes."));
}

void MainWindow::on_actionDisable_dummies_triggered()
{
    const QString on = QStringLiteral("Disable dummy clock markers");
    if (ui->actionDisable_dummies->text() != on) {
        ui->actionDisable_dummies->setText(on);
        emit startSetDummies(true);
        appendToLog({kSeparator, QStringLiteral("Enabled internal dummy generation")});
        return;
    }
    ui->actionDisable_dummies->setText(QStringLiteral("Enable dummy clock markers"));
    emit startSetDummies(false);
    appendToLog({kSeparator, QStringLiteral("Disabled internal dummy generation")});
}

// ---- intensity shutdown ----

void MainWindow::processErrorIntensity()
{
    // The state is in force already: nothing more to tell, and no second reset button.
    if (intensityShutdown) {
        qDebug() << "Intensity shutdown already in force";
        return;
    }
    appendToLog({kSeparator, QStringLiteral("Intensity shutdown !!!!!!")});
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Spectrum,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB})
        w->setEnabled(false);
    breakdownCalibrationDue = false;
    intensityShutdown = true;
    statusTimer->stop();
    reportStatus(QStringLiteral("Intensity shutdown"));
    const QList<float> zeros(320, 0.0f);
    for (IntensityBar *bar :
         {ui->liveview, ui->liveview_Spectrum, ui->liveview_Counters, ui->liveview_Timers})
        bar->dataChanged(zeros, 0);
    ui->actionDisable_VDD->setEnabled(false);

    if (clientConnected) {
        writeToClient(QByteArrayLiteral(
            "High intensity detected. System has been shut down. Please reset by clicking the "
            "button or send the following command: SI. ERROR"));
    } else if (interactive()) {
        QMessageBox box(QMessageBox::Warning,
                        QStringLiteral("System shutdown"),
                        QStringLiteral("System shutdown"),
                        QMessageBox::Reset | QMessageBox::Ignore,
                        this);
        box.setInformativeText(
            QStringLiteral("High intensity detected. Please check your settings and setup."));
        box.setDefaultButton(QMessageBox::Reset);
        box.setEscapeButton(QMessageBox::Ignore); // closing the box leaves the reset button
        box.button(QMessageBox::Reset)->setText(QStringLiteral("Reset overload"));
        if (box.exec() == QMessageBox::Reset) {
            resetIntensityShutdown();
            return;
        }
    } else {
        writeStdoutLine(QStringLiteral("Notice: System shutdown: High intensity detected. Please "
                                       "check your settings and setup."));
    }
    // A reset during the box (by a command) leaves nothing to reset.
    if (!intensityShutdown || shutdownResetButton)
        return;
    shutdownResetButton = new QPushButton(QStringLiteral("Reset intensity shutdown!"));
    shutdownResetButton->setObjectName(QStringLiteral("shutdownResetButton"));
    statusBar()->addPermanentWidget(shutdownResetButton);
    connect(shutdownResetButton, &QPushButton::clicked, this, &MainWindow::resetIntensityShutdown);
}

void MainWindow::resetIntensityShutdown()
{
    if (!intensityShutdown)
        return;
    if (shutdownResetButton) {
        statusBar()->removeWidget(shutdownResetButton);
        shutdownResetButton->deleteLater();
        shutdownResetButton = nullptr;
    }
    emit startResetMask();
    // The overload reset marks a board as supplied: with VDD off the operating voltage stays off
    // until the next power-up.
    if (vddEnabled) {
        emit startResetIntensityOverload();
        emit startSetVOP(breakdownVoltage + ui->set_Vex->value());
        emit startSetVOPEnable(true);
    }
    ui->actionDisable_VDD->setEnabled(true);
    emitQueued([this] { emit startSetMask(maskArray, maskArrayMaster, maskArraySlave); });
    emit startSetDriveStrength(true);
    intensityShutdown = false;
    if (vddEnabled)
        enableButtons();
}
