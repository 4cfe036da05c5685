// MainWindow: the calibrations started from the menu or by the command client (background
// noise and breakdown voltage), their results, and the switch of the noise correction.
#include "mainwindow.h"

#include "intensitybar.h"
#include "messagelog.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"

#include <QDebug>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStringListModel>
#include <QThread>
#include <QTimer>

namespace {

using messagelog::kSeparator;

// How far below its working point the operating voltage goes first after a calibration.
constexpr double kVopStep = 0.2;
// This pause is a blocking sleep on the GUI thread, so a longer value freezes the window for as
// long.
constexpr int kVopStepPauseMs = 50;

// Gives the fewest digits that still read back as the same double, so 52.3 becomes "52.3" without
// trailing zeros or rounding noise.
QString shortest(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// The common gate of both calibration slots. It only reads state, so a slot may call it before it
// has changed anything, and one failed condition is enough to refuse.
bool MainWindow::calibrationPossible() const
{
    // The null tests have to come first, because the run flags further down are read through
    // usbMaster and usbSlave.
    if (!usbMaster || !usbSlave || !dataMerger || !systemWasAvailable)
        return false;
    if (!vddEnabled || intensityShutdown || shuttingDown)
        return false;
    // These flags are set by the calibration slots themselves, so a second request is turned down
    // while the first is still in progress.
    if (breakdownCalibrationRunning || noiseCalibrationRunning || liveScanning)
        return false;
    if (usbMaster->countingRun || usbSlave->countingRun || usbMaster->timingRun
        || usbSlave->timingRun)
        return false;
    // Every run disables the start buttons of the others (a counting run keeps its own as its
    // stop button): with all of them enabled nothing runs.
    for (const QWidget *w : std::initializer_list<const QWidget *>{
             ui->start_Counters, ui->start_Spectrum, ui->start_Timers, ui->start_Pulse})
        if (!w->isEnabled())
            return false;
    return true;
}

// Called before a slot has touched any flag, timer or button, so there is nothing to undo. The
// same sentence goes to the debug output, to the status bar for five seconds and to the client,
// there together with the error word.
void MainWindow::refuseCalibration(const QString &name)
{
    const QString text
        = name
          + QStringLiteral(" not started: the system must be up with VDD on, without an "
                           "intensity shutdown and without a run in progress.");
    qDebug().noquote() << text;
    statusBar()->showMessage(text, 5000);
    replyToClient(text, QByteArrayLiteral("ERROR"));
}

// ---- noise ----

void MainWindow::on_actionCalibrate_noise_triggered()
{
    // The CALIB command has already made its own check, but that one does not look at dataMerger,
    // systemWasAvailable, shuttingDown or start_Pulse. The menu action arrives here with no
    // earlier check in this slot's path.
    if (!calibrationPossible()) {
        refuseCalibration(QStringLiteral("Noise calibration"));
        return;
    }
    // Set before the wait and the form changes below, so that calibrationPossible refuses from
    // here on.
    noiseCalibrationRunning = true;
    statusTimer->stop();
    waitForIdleBoards();
    // The noise is measured without gating.
    if (ui->box_Gated->isChecked())
        ui->box_Gated->click();

    clearMaskEditor();

    // The disabled buttons also mark the window as busy: calibrationPossible tests the first four
    // of them and CommandSet::running the first three.
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Spectrum,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB})
        w->setEnabled(false);
    ddr3Clock = true;
    processSetDDR3Clock();

    // A single run of 1 x 1 elements with one gate step, neither saved nor streamed. Its 200
    // frames of 100 ms make up 20 s; both numbers are repeated in the progress calculation below
    // and have to be changed together with it.
    USB::counting_config conf;
    conf.master = true;
    conf.from_board = false;
    conf.integration_time = 100.0;
    conf.ext_dwell = false;
    conf.ext_frame = false;
    conf.frames = 200;
    conf.gate_steps = 1;
    conf.gate_step_size = 1;
    conf.gate_step_time = 1.8e-11;
    conf.x_elements = 1;
    conf.y_elements = 1;
    conf.gate_ratio = 1.0;
    conf.count_mode = 1;
    conf.live = false;
    conf.spectral = false;
    conf.save = false;
    conf.scan_file = false;
    conf.image = false;
    conf.stream = false;
    emit startGetClassicalIntensityMeasurement(conf);

    // The bar counts the run's 20 s in 50 ms ticks; its text is set first, as the ticks only
    // advance under it.
    progressBar->setFormat(QStringLiteral("Calibrating noise"));
    progressBar->setValue(0);
    progressTicks = 0;
    // Integer division gives 19999 / 50 = 399 ticks. The last expected tick thus falls at 19.95 s,
    // just before the end of the run, where 20000 / 50 would give 400.
    progressTicksExpected = (200 * 100 - 1) / 50;
    progressTimer->start();
}

// The event number selects the text. An event outside 0 to 2 leaves it empty, but the reply is
// still made and the buttons are still released.
void MainWindow::processResultCalibration(int event)
{
    QString text;
    switch (event) {
    case 0:
        text = QStringLiteral("Noise calibration complete.");
        // The label doubles as the state of the switch: with this text the next trigger of the
        // action turns the correction off.
        ui->actionDisable_noise_correction->setText(QStringLiteral("Disable noise correction"));
        break;
    case 1:
        text = QStringLiteral("Dead pixel calibration complete.");
        break;
    case 2:
        text = QStringLiteral("Gain calibration complete.");
        break;
    default:
        break;
    }
    replyToClient(text, QByteArrayLiteral("DONE"));
    enableButtons();
}

// Each trigger flips the correction, and the direction is read from the action's label. The
// literals must therefore stay identical wherever they are set or compared, including in
// processResultCalibration; a changed wording would always lead into the enabling branch.
void MainWindow::on_actionDisable_noise_correction_triggered()
{
    QString reply;
    if (ui->actionDisable_noise_correction->text() == QLatin1String("Disable noise correction")) {
        // With the flag off, the client's L command refuses to start a spectral measurement.
        if (dataMerger)
            dataMerger->noise_correction = false;
        ui->widget_GateRatio->hide();
        ui->actionDisable_noise_correction->setText(QStringLiteral("Enable noise correction"));
        reply = QStringLiteral("Calibrated corrections disabled.");
    } else {
        if (dataMerger)
            dataMerger->noise_correction = true;
        ui->widget_GateRatio->show();
        ui->actionDisable_noise_correction->setText(QStringLiteral("Disable noise correction"));
        reply = QStringLiteral("Calibrated corrections enabled.");
    }
    replyToClient(reply, QByteArrayLiteral("DONE"));
}

// ---- breakdown ----

void MainWindow::on_actionCalibrate_breakdown_triggered()
{
    if (!calibrationPossible()) {
        refuseCalibration(QStringLiteral("Breakdown calibration"));
        return;
    }
    // Blocks a second calibration through calibrationPossible until
    // processResultCalibrateBreakdown clears it.
    breakdownCalibrationRunning = true;
    statusTimer->stop();
    if (clientConnected)
        writeToClient(QByteArrayLiteral("The breakdown calibration process has started."));
    waitForIdleBoards();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Spectrum,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB})
        w->setEnabled(false);
    qDebug() << "Start breakdown calibration";
    // Raised before the signal is emitted, so a receiver that reads the ticket finds this run's
    // number.
    usbMaster->calibrationTicket = usbMaster->calibrationTicket + 1;
    emit startCalibrateBreakdown();
}

// Zero in valid means success; any other value is a failure, for which vbd carries the default
// voltage. The value is therefore stored and applied in both cases, and only the messages differ.
void MainWindow::processResultCalibrateBreakdown(double vbd, int valid)
{
    breakdownCalibrationRunning = false;
    breakdownCalibrationDue = false;
    breakdownVoltage = vbd;
    const QString volts = shortest(vbd);

    QStringList lines{kSeparator};
    QString message, event, boxEnding;
    QByteArray reply;
    if (valid == 0) {
        message = QStringLiteral("The breakdown is around %1 V.").arg(volts);
        lines << QStringLiteral("The breakdown voltage has been successfully calibrated.")
              << message;
        event = QStringLiteral("Calibrate breakdown %1 V").arg(volts);
        reply = QByteArrayLiteral("DONE");
    } else {
        event = QStringLiteral("Calibrate breakdown failed, event %1").arg(valid);
        reply = QByteArrayLiteral("ERROR");
        if (valid == -2) {
            message = QStringLiteral(
                          "Using the default value of %1 V. Counts detected at the lowest "
                          "voltage setting, please try to re-run the calibration with a lower "
                          "light intensity.")
                          .arg(volts);
            // Completes the box's last sentence, which stops after "breakdown" without a full
            // stop, so each failure branch has to supply its own ending.
            boxEnding = QStringLiteral(" with a slightly lower light intensity.");
        } else if (valid == -3) {
            message
                = QStringLiteral("Using the default value of %1 V. Still no counts detected in the "
                                 "whole array at the highest voltage setting, please try to re-run "
                                 "the calibration with a higher light intensity.")
                      .arg(volts);
            boxEnding = QStringLiteral(" with a slightly higher light intensity.");
        } else {
            message
                = QStringLiteral("Using the default value of %1 V. There was an issue with the "
                                 "read-out of the sensor, please try to re-run the calibration. ")
                      .arg(volts);
            boxEnding = QStringLiteral(".");
        }
        lines << QStringLiteral("The breakdown voltage calibration failed.") << message;
    }

    replyToClient(message, reply);
    reportStatus(event);
    appendToLog(lines);

    // The calibration leaves the operating voltage where its search ended: it returns to the
    // working point from just below it.
    const double vex = ui->set_Vex->value();
    // With a breakdown of 50 V and 5 V in set_Vex, 54.8 V is requested first and 55 V after the
    // pause.
    emit startSetVOP(breakdownVoltage + vex - kVopStep);
    // No click or client command is handled between the two requests, as the sleep holds up the
    // event loop.
    QThread::msleep(kVopStepPauseMs);
    emit startSetVOP(breakdownVoltage + vex);
    enableButtons();

    // The box waits for the user only once the detector is back at its working point.
    if (valid != 0)
        showNotice(QMessageBox::Warning,
                   QStringLiteral("Breakdown calibration failed"),
                   QStringLiteral("The calibration of the breakdown voltage failed. The detector "
                                  "will use the default value, which might lead to "
                                  "underperformance of the system. Please re-calibrate the "
                                  "breakdown")
                       + boxEnding);
}
