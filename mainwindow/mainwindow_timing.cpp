// MainWindow: timestamping control. Measurements of the SPAD inputs against the sync clock,
// TDC length calibrations and pixel alignments start (and measurements stop) from the
// timestamping tab; the option boxes of that tab and the live histogram's pixel. The command
// server reaches the same slots, so a remote start runs the code of the button.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QBitmap>
#include <QDebug>
#include <QIcon>
#include <QPixmap>
#include <QProgressBar>
#include <QTimer>

#include <climits>
#include <cmath>

namespace {

const QString kCalibrate = QStringLiteral("Calibrate");
const QString kSpadInput = QStringLiteral("SPAD input");
const QString kAlignPixels = QStringLiteral("Align pixels");

// Below this measured frequency there is no sync signal.
constexpr double kSyncPresentHz = 10000.0;
// The period of the boards' internal 100.8 MHz clock, used without a laser clock.
constexpr double kInternalSyncPeriodPs = 9920.63492063492;
// Integration times below this run until they are stopped.
constexpr double kContinuousBelowMs = 0.001;

const QString kNoSync = QStringLiteral("No synchronisation signal detected.");
const QString kBandwidth = QStringLiteral(
    "Total count rate exceeds the bandwidth of the USB. Consider lowering the count rate to not "
    "loose part of the data.");

// A board with none of its pixels selected for the live histogram.
constexpr int kNoHistogramPixel = 199;
constexpr int kNoHistogramPixelNumber = 400;

} // namespace

double MainWindow::syncDivider(double frequency)
{
    if (frequency < 50e3)
        return 1; // also the internal clock, below 10 kHz
    if (frequency < 100e3)
        return 2;
    if (frequency < 200e3)
        return 4;
    if (frequency < 500e3)
        return 8;
    if (frequency < 2e6)
        return 16;
    return 32;
}

// The record of a timestamping run as the tab sets it up. The TDC modes exist only on a system
// with TDCs: without them every run is a measurement made as the option boxes say.
USB::timing_config MainWindow::timingRecord() const
{
    USB::timing_config conf;
    conf.master = 1; // the device link stamps the board role
    conf.from_board = 0;
    conf.tdc_enable = 0; // the device link sets it
    conf.integration_time = ui->set_TimersIntegrationTime->value();
    conf.command_bits = 255;
    conf.histogram = ui->box_TimersHist->isChecked();
    conf.hist_step_ps = ui->set_TimersHistStep->value();
    conf.hist_split = ui->box_TimersHistSplit->isChecked();
    conf.raw = ui->box_TimersRaw->isChecked();
    conf.image = ui->box_TimersImage->isChecked();
    const QString mode = tdcEnabled ? ui->set_TimersTDCmode->currentText() : kSpadInput;
    const bool calibration = mode == kCalibrate || mode == kAlignPixels;
    conf.tdc_mode = 0;
    if (calibration) {
        // Calibrations look at the pixels' histograms at a fixed resolution.
        conf.raw = 0;
        conf.image = 0;
        conf.histogram = 1;
        conf.hist_step_ps = 100;
        conf.tdc_mode = mode == kCalibrate ? 1 : 2;
        if (mode == kAlignPixels)
            conf.hist_split = 0;
    }
    conf.x_elements = ui->set_TimersXelements->value();
    conf.y_elements = ui->set_TimersYelements->value();
    conf.sync_divider = syncDivider(laserClockFrequency);
    conf.sync_period_ps
        = laserClockFrequency < kSyncPresentHz ? kInternalSyncPeriodPs : 1e12 / laserClockFrequency;
    conf.hist_bins = conf.hist_step_ps > 0
                         ? int(std::min(conf.sync_period_ps / conf.hist_step_ps, double(INT_MAX)))
                         : 0;
    conf.fake_counter = 0;
    conf.continuous = !calibration && conf.integration_time < kContinuousBelowMs;
    conf.stream_mode = streamMode;
    return conf;
}

void MainWindow::on_start_Timers_clicked()
{
    // A call while the button is disabled (no power, an intensity shutdown, another run, a
    // calibration that cannot be stopped) does what a click could: nothing.
    if (!ui->start_Timers->isEnabled())
        return;
    if (!usbMaster || !usbSlave)
        return;
    // A running measurement ends: the device links stop their boards and finish the run.
    if (usbMaster->timingRun) {
        ui->start_Timers->setEnabled(false);
        usbMaster->timingRun = false;
        usbSlave->timingRun = false;
        return;
    }

    QString mode = kSpadInput;
    if (tdcEnabled) {
        // TDCs that have not been calibrated can only be calibrated.
        if (!tdcAligned)
            ui->set_TimersTDCmode->setCurrentIndex(0);
        mode = ui->set_TimersTDCmode->currentText();
        if (laserFrequency < kSyncPresentHz && (mode == kSpadInput || mode == kAlignPixels)) {
            if (clientConnected)
                writeToClient((kNoSync + QStringLiteral(" ERROR")).toLocal8Bit());
            else
                showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kNoSync);
            return;
        }
    }

    if (mode == kSpadInput) {
        const double limit = ddr3Capable ? 1.75e8 : 500000.0 * usbSpeed;
        if (totalCountRate > limit) {
            if (clientConnected) {
                writeToClient((kBandwidth + QStringLiteral(" ERROR")).toLocal8Bit());
            } else if (!interactive()) {
                // Nobody can choose: the default, the cancelled run.
                showNotice(QMessageBox::Warning,
                           QStringLiteral("Warning"),
                           kBandwidth + QStringLiteral(" Run cancelled."));
                return;
            } else {
                QMessageBox box(this);
                box.setIcon(QMessageBox::Warning);
                box.setText(QStringLiteral("Warning"));
                box.setInformativeText(kBandwidth);
                box.setStandardButtons(QMessageBox::Reset | QMessageBox::Ignore);
                box.setDefaultButton(QMessageBox::Reset);
                box.button(QMessageBox::Reset)->setText(QStringLiteral("Cancel run"));
                if (box.exec() == QMessageBox::Reset)
                    return;
            }
        }
    }

    statusTimer->stop();
    waitForIdleBoards();

    const QPixmap mask = QPixmap(QStringLiteral(":/Stop_mask.png"))
                             .scaled(40, 40, Qt::KeepAspectRatio, Qt::FastTransformation);
    ui->start_Timers->setMask(mask.mask());
    ui->start_Timers->setIcon(QIcon(QStringLiteral(":/Stop.svg")));
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->start_Spectrum, ui->start_Counters, ui->start_Pulse, ui->start_TestUSB})
        w->setEnabled(false);

    liveCountsHeld = 0;
    if (timersPlaying)
        on_image_TimersPlay_clicked();

    emit startClearTimers();
    usbMaster->timingRun = true;
    usbSlave->timingRun = true;
    clockLossReported = false;

    const USB::timing_config conf = timingRecord();
    // A calibration or alignment cannot be stopped from the button.
    if (conf.tdc_mode != 0)
        ui->start_Timers->setEnabled(false);
    emit startGetTimestampingMeasurement(conf);

    if (conf.tdc_mode == 1) {
        ui->set_TimersTDCmode->setCurrentIndex(1);
    } else {
        if (conf.tdc_mode == 2)
            ui->set_TimersTDCmode->setCurrentIndex(1);
        progressBar->setFormat(conf.tdc_mode == 2 ? QStringLiteral("Aligning pulses")
                                                  : QStringLiteral("Measuring"));
        progressTicks = 0;
        // The run length in 50 ms ticks.
        progressTicksExpected = int(std::clamp(
            std::floor((conf.integration_time - 1) / 50), double(INT_MIN), double(INT_MAX)));
        progressTimer->start();
    }
    runStartClock = millisecondClock();
}

// The three option boxes are exclusive views: histograms, raw data, images.
void MainWindow::on_box_TimersHist_clicked()
{
    if (histogramSeen)
        ui->histogram_Timers->show();
    ui->box_TimersHistSplit->show();
    ui->set_TimersHistStep->show();
    ui->group_TimersArray->hide();
    ui->group_TimersImage->hide();
    ui->actionToggle_histogram->setEnabled(true);
}

void MainWindow::on_box_TimersRaw_clicked()
{
    for (QWidget *w : std::initializer_list<QWidget *>{ui->group_TimersArray,
                                                       ui->histogram_Timers,
                                                       ui->box_TimersHistSplit,
                                                       ui->set_TimersHistStep,
                                                       ui->group_TimersImage})
        w->hide();
    ui->actionToggle_histogram->setEnabled(false);
}

void MainWindow::on_box_TimersImage_clicked()
{
    if (timersImageSeen)
        ui->group_TimersImage->show();
    ui->group_TimersArray->show();
    ui->histogram_Timers->hide();
    ui->box_TimersHistSplit->hide();
    ui->set_TimersHistStep->hide();
    ui->actionToggle_histogram->setEnabled(false);
}

void MainWindow::on_histogram_TimersSlider_valueChanged(int value)
{
    Q_UNUSED(value);
}

// The live histogram follows the pixel clicked on a bar: the board that has it shows it, the
// other board none of its pixels.
void MainWindow::change_histogram_Pix(int pix)
{
    const qsizetype k = pixmapMaster.indexOf(pix);
    if (k >= 0) {
        emit startSetActiveHistMaster(int(k), pix);
        emit startSetActiveHistSlave(kNoHistogramPixel, kNoHistogramPixelNumber);
        return;
    }
    const qsizetype j = pixmapSlave.indexOf(pix);
    emit startSetActiveHistMaster(kNoHistogramPixel, kNoHistogramPixelNumber);
    emit startSetActiveHistSlave(int(j), pix);
}
