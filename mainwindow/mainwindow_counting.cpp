// MainWindow: photon-counting control. Classical, scanning and live scanning runs start and stop
// from the counting tab; the option boxes of that tab, the image frame sliders of the counting,
// timestamping and spectral tabs, the end of every run on the window side and the tab bar.
// The command server reaches the same slots, so a remote start runs the code of the button.
#include "mainwindow.h"

#include "qcustomplot.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"

#include <QBitmap>
#include <QDebug>
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QProgressBar>
#include <QSlider>
#include <QTimer>

#include <climits>
#include <cmath>

namespace {

constexpr int kCheckedState = 2; // Qt::Checked as the stateChanged argument
// Positions of the tabs in tabWidget, compared with the index its signals deliver. They have to
// follow the tab order of the form; index 0 is the menu tab, which on_tabWidget_currentChanged
// never leaves current.
constexpr int kCountersTab = 2;
constexpr int kSpectrumTab = 3;
constexpr int kTimersTab = 4;

const QString kNoiseWarning = QStringLiteral(
    "The detector's noise has not been calibrated, so no spectral measurement can be started. "
    "With the detector in the dark, choose \"Calibrate noise\" in the menu (the first tab) "
    "before running the spectral view.");

// A round start button: its shape is the mask picture at 40 x 40.
void shapeButton(QPushButton *button, const QString &maskPicture)
{
    // KeepAspectRatio makes a picture that is not square smaller than 40 in one direction. The
    // fast transformation blends no pixels, so the mask edge stays hard.
    const QPixmap mask
        = QPixmap(maskPicture).scaled(40, 40, Qt::KeepAspectRatio, Qt::FastTransformation);
    // The mask comes from the transparent parts of the picture. It limits mouse input as well as
    // drawing, so a press outside the shape does not reach the button.
    button->setMask(mask.mask());
}

} // namespace

int MainWindow::millisecondClock()
{
    // The clock starts with the first call, so a single value means little; callers store one in
    // runStartClock and subtract it later.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // elapsed() is 64 bits wide. The remainder keeps the result between 0 and INT_MAX - 1 so that
    // it fits an int, and it begins again at 0 after about 24.8 days.
    return int(clock.elapsed() % INT_MAX);
}

// The record of a classical (scanning false) or scanning run, filled from the counting tab.
USB::counting_config MainWindow::countingRecord(bool scanning) const
{
    USB::counting_config conf;
    conf.master = true; // the device link stamps the board role
    conf.from_board = false;
    const bool gated = ui->box_Gated->isChecked();
    if (scanning) {
        // The form has one time field per kind of run, and only one of them is visible at a time.
        // With an external dwell clock the period replaces the field: a dwellFrequency of 20000
        // gives 1 / 20000 * 1000000 = 50.
        conf.integration_time = ui->set_CountersIntegrationTimeScanning->value();
        // The dwell clock sets the time; without a measured frequency the form's value stays.
        if (ui->box_CountersExtDwell->isChecked() && dwellFrequency > 0)
            conf.integration_time = 1.0 / dwellFrequency * 1000000.0;
        conf.ext_dwell = ui->box_CountersExtDwell->isChecked();
        conf.ext_frame = ui->box_CountersExtFrame->isChecked();
        conf.x_elements = ui->set_CountersXelements->value();
        conf.y_elements = ui->set_CountersYelements->value();
        conf.live = ui->box_CountersLive->isChecked();
        conf.image = ui->box_CountersImage->isChecked();
    } else {
        conf.integration_time = ui->set_CountersIntegrationTimeClassical->value();
        conf.ext_dwell = false;
        conf.ext_frame = false;
        conf.x_elements = 1;
        conf.y_elements = 1;
        conf.live = false;
        conf.image = false;
    }
    // Read for both kinds of run. Checking the live box sets this field to 1 and hides it, so each
    // scan of a live series records one frame.
    conf.frames = ui->set_CountersFrames->value();
    // Without gating the factor is 1, so products such as frames * gate_steps still give the plain
    // number of frames.
    conf.gate_steps = gated ? ui->set_CountersGatedSteps->value() : 1;
    // The record carries the step size as a count of single gate steps, not as the value shown in
    // the field. The test for single > 0 below keeps a zero step from becoming a divisor.
    const double single = ui->set_CountersGatedStepSize->singleStep();
    conf.gate_step_size
        = gated && single > 0 ? int(ui->set_CountersGatedStepSize->value() / single) : 1;
    conf.gate_step_time = gated ? gateStepTime : 1.8e-11;
    conf.gate_ratio = gated ? gateRatio : 1.0;
    conf.count_mode = 0;
    conf.spectral = false;
    conf.save = ui->box_CountersSave->isChecked();
    conf.scan_file = false;
    // processResultCounters sets streamMode back to 0 when a run ends, but not between the scans
    // of a live series, so every scan of the series gets the same setting.
    conf.stream = streamMode != 0;
    return conf;
}

void MainWindow::on_start_Counters_clicked()
{
    // As a click could: nothing while the button is disabled (no supply, an intensity
    // shutdown, another run such as a spectral one, a stop already requested).
    if (!ui->start_Counters->isEnabled())
        return;
    // A live scan ends after its current frame: the result no longer starts the next one.
    if (liveScanning) {
        // Only the flag changes here; countingRun stays set and the boards finish the frame.
        // processResultCounters then finds the flag cleared and calls enableButtons instead of
        // startScan. A second press before that falls through to the countingRun branch and stops
        // the boards.
        liveScanning = false;
        ui->scroll_Counters->setEnabled(true);
        return;
    }
    // Without a system (a remote start before the boards are up) there is nothing to run.
    if (!usbMaster || !usbSlave)
        return;
    // The button acts as the stop button during a run. Both boards are told to stop, and the
    // button is disabled so that the request is made once; enableButtons makes it available again
    // when the run has ended.
    if (usbMaster->countingRun) {
        usbMaster->countingRun = false;
        usbSlave->countingRun = false;
        ui->start_Counters->setEnabled(false);
        return;
    }
    // start_Timers is disabled for the length of a run and enabled again by enableButtons. Finding
    // it disabled here means that a run is still going on although countingRun is not set, so no
    // second one may start.
    if (!ui->start_Timers->isEnabled()) {
        ui->start_Counters->setEnabled(false);
        return;
    }
    // The slot toggles, so it may be called only while a sequence plays; otherwise it would start
    // one. Here it pauses the sequence and enables the slider.
    if (countersPlaying)
        on_image_CountersPlay_clicked();

    // Stopped before the wait so that no new status poll starts in the meantime. enableButtons
    // starts the timer again at the end of the run.
    statusTimer->stop();
    waitForIdleBoards();

    progressBar->setFormat(QStringLiteral("Measuring"));
    // start_Counters is left out on purpose of this list: it must stay enabled to take the stop
    // press.
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->start_Spectrum, ui->start_Timers, ui->start_Pulse, ui->start_TestUSB})
        w->setEnabled(false);
    ui->curves_Counters->hide();
    liveCountsHeld = 0;
    // Graphs 0 to 9 hold the running curves, used in turn through curveIndex. Graph 10 holds the
    // averaged curve and is replaced as a whole by its next result, which also shows the plot
    // again.
    for (int g = 0; g < 10; ++g)
        ui->curves_Counters->graph(g)->data()->clear();
    curveIndex = 0;

    shapeButton(ui->start_Counters, QStringLiteral(":/Stop_mask.png"));
    ui->start_Counters->setIcon(QIcon(QStringLiteral(":/Stop.svg")));

    if (ui->box_CountersScanning->isChecked()) {
        if (ui->box_CountersLive->isChecked()) {
            // Set before startScan, because processResultCounters reads it to decide whether
            // another scan follows. The scroll area stays disabled until the press that ends the
            // series or a failure enables it.
            liveScanning = true;
            ui->scroll_Counters->setEnabled(false);
        }
        emit startClearScanning();
        startScan();
        // One slider position per frame the run records (gate steps count only when gated).
        const int gateSteps = ui->box_Gated->isChecked() ? ui->set_CountersGatedSteps->value() : 1;
        // Computed in 64 bits, since the product of two form values may exceed an int. With 5
        // frames and 4 gate steps n is 20, so the slider runs from 0 to 19 and starts at the last
        // frame.
        const qint64 n = qint64(ui->set_CountersFrames->value()) * gateSteps;
        const bool frames = n > 1 && ui->box_CountersImage->isChecked();
        ui->image_CountersPlay->setVisible(frames);
        ui->image_CountersSlider->setVisible(frames);
        ui->image_CountersFrame->setVisible(frames);
        if (frames) {
            const int last = int(std::min<qint64>(n - 1, INT_MAX));
            ui->image_CountersSlider->setRange(0, last);
            ui->image_CountersSlider->setValue(last);
            // Set directly as well, because the slider emits valueChanged only when its value
            // really changes; a run with the same number of frames as the last would otherwise
            // leave the label to chance.
            ui->image_CountersFrame->setText(QStringLiteral("Frame %1").arg(last));
        }
        return;
    }

    const USB::counting_config conf = countingRecord(false);
    ddr3Clock = true;
    processSetDDR3Clock();
    // The merger starts its run afresh (whatever a failed run left of the last one).
    emit startClearScanning();
    emit startGetClassicalIntensityMeasurement(conf);
    progressTicks = 0;
    // The run length in 50 ms ticks.
    const double ticks
        = std::floor((double(conf.frames) * conf.gate_steps * conf.integration_time - 1) / 50);
    // The product is formed in double and capped before the conversion, which would be undefined
    // for a value beyond int. Example: 10 frames of 100 ms without gating give (1000 - 1) / 50 =
    // 19.98, so 19 ticks; the - 1 keeps exact multiples of 50 one tick lower.
    progressTicksExpected = int(std::min(ticks, double(INT_MAX)));
    progressTimer->start();
    runStartClock = millisecondClock();
}

void MainWindow::startScan()
{
    // Tested again because processResultCounters also calls this method, for each further scan of
    // a live series, without passing through the button slot.
    if (!usbMaster || !usbSlave)
        return;
    usbMaster->countingRun = true;
    usbSlave->countingRun = true;
    // The form is read anew for every scan, so a live series follows the values present when each
    // scan starts.
    const USB::counting_config conf = countingRecord(true);
    ddr3Clock = true;
    processSetDDR3Clock();
    emit startGetScanningIntensityMeasurement(conf);
    runStartClock = millisecondClock();
}

void MainWindow::on_box_CountersClassical_clicked(bool checked)
{
    // clicked comes from a user press or click(), not from setChecked(), so code that wants the
    // layout applied has to call click().
    if (!checked)
        return;
    ui->set_CountersIntegrationTimeScanning->hide();
    ui->set_CountersIntegrationTimeClassical->show();
    ui->label_CountersIntegrationTime->show();
    ui->group_CountersScanning->hide();
    ui->group_CountersImage->hide();
}

void MainWindow::on_box_CountersScanning_clicked(bool checked)
{
    if (!checked)
        return;
    ui->set_CountersIntegrationTimeScanning->show();
    ui->set_CountersIntegrationTimeClassical->hide();
    ui->group_CountersScanning->show();
    // The classical layout hides the image group without unchecking the image box, so the box
    // decides here whether the group comes back.
    if (ui->box_CountersImage->isChecked())
        ui->group_CountersImage->show();
    // The dwell clock sets the time.
    if (ui->box_CountersExtDwell->isChecked()) {
        ui->set_CountersIntegrationTimeScanning->hide();
        ui->label_CountersIntegrationTime->hide();
    }
}

void MainWindow::on_box_CountersExtDwell_stateChanged(int state)
{
    const bool own = state != kCheckedState;
    ui->set_CountersIntegrationTimeScanning->setVisible(own);
    ui->label_CountersIntegrationTime->setVisible(own);
}

void MainWindow::on_box_CountersImage_stateChanged(int state)
{
    if (state == kCheckedState) {
        ui->group_CountersImage->show();
    } else {
        ui->group_CountersImage->hide();
        // Unchecking one box checks the other, here and in the raw slot. This cannot loop: each
        // slot only ever checks the other box, and a box being checked triggers no change in its
        // partner.
        ui->box_CountersRaw->setChecked(true);
    }
}

// Together with the image box: at least one of the two stays checked.
void MainWindow::on_box_CountersRaw_stateChanged(int state)
{
    if (state == Qt::Unchecked)
        ui->box_CountersImage->setChecked(true);
}

void MainWindow::on_box_CountersLive_stateChanged(int state)
{
    if (state == kCheckedState) {
        // The image box is checked before the raw box is cleared, so the raw slot finds it already
        // checked and changes nothing.
        ui->box_CountersImage->setChecked(true);
        ui->box_CountersRaw->setChecked(false);
        ui->set_CountersFrames->setValue(1);
        // Lets the image grow over the page; processResultImage likewise scales a live image to
        // the full splitter width and other images to 0.75 of it.
        ui->group_CountersImage->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        ui->image_Counters->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        for (QWidget *w : std::initializer_list<QWidget *>{ui->listField_Counters,
                                                           ui->box_CountersImage,
                                                           ui->box_CountersRaw,
                                                           ui->set_CountersFrames,
                                                           ui->label_CountersFrames})
            w->hide();
    } else {
        ui->group_CountersImage->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        ui->image_Counters->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Expanding);
        for (QWidget *w : std::initializer_list<QWidget *>{
                 ui->listField_Counters, ui->set_CountersFrames, ui->label_CountersFrames})
            w->show();
    }
}

// The step size is a whole number of single gate steps.
void MainWindow::on_set_CountersGatedStepSize_editingFinished()
{
    QDoubleSpinBox *box = ui->set_CountersGatedStepSize;
    const double single = box->singleStep();
    if (single <= 0)
        return;
    // With a single step of 18 an entry of 50 gives 50 / 18 = 2.78, rounded to 3, so the box shows
    // 54.
    box->setValue(std::round(box->value() / single) * single);
}

// ---- image frame sliders ----

void MainWindow::togglePlay(QPushButton *play,
                            QSlider *slider,
                            bool &playing,
                            void (MainWindow::*step)())
{
    if (playing) {
        play->setIcon(QIcon(QStringLiteral(":/Play.svg")));
        slider->setEnabled(true);
        playing = false;
        return;
    }
    play->setIcon(QIcon(QStringLiteral(":/Pause.svg")));
    slider->setEnabled(false);
    playing = true;
    // Starts the chain with one step only. The step moves the slider, selectFrame requests that
    // frame, and processResultImage schedules the next step once the image is shown, so playing
    // never runs ahead of the images.
    if (step)
        QTimer::singleShot(50, this, step);
}

void MainWindow::selectFrame(QPushButton *start,
                             QLabel *frameLabel,
                             int value,
                             void (MainWindow::*frameSignal)(int))
{
    // Frames are chosen only between runs.
    if (!start->isEnabled())
        return;
    (this->*frameSignal)(value);
    frameLabel->setText(QStringLiteral("Frame %1").arg(value));
}

void MainWindow::stepSlider(QSlider *slider)
{
    // Wraps to the first frame after the last: with a maximum of 19, 19 is followed by 0.
    const int next = slider->value() + 1;
    slider->setValue(next > slider->maximum() ? 0 : next);
}

void MainWindow::stopPlay(QPushButton *play, bool &playing)
{
    play->setIcon(QIcon(QStringLiteral(":/Play.svg")));
    // A step already scheduled may still run once. After it processResultImage finds the flag
    // cleared and schedules no other.
    playing = false;
}

void MainWindow::on_image_CountersText_clicked()
{
    // processResultImage writes this caption when the shown pixel equals selectedPixel. Any other
    // caption means a single pixel is displayed, and a press asks for the combined image again.
    if (ui->image_CountersText->text() != QLatin1String("Image combined"))
        emit startResetCountersImage(selectedPixel);
}

void MainWindow::on_image_CountersPlay_clicked()
{
    togglePlay(ui->image_CountersPlay,
               ui->image_CountersSlider,
               countersPlaying,
               &MainWindow::increment_image_CountersPlaySequence);
}

void MainWindow::on_image_CountersSlider_valueChanged(int value)
{
    selectFrame(ui->start_Counters,
                ui->image_CountersFrame,
                value,
                &MainWindow::startSetActiveCountersImageFrame);
}

void MainWindow::on_image_TimersText_clicked()
{
    if (ui->image_TimersText->text() != QLatin1String("Image combined"))
        emit startResetTimersImage(selectedPixel);
}

void MainWindow::on_image_TimersPlay_clicked()
{
    togglePlay(ui->image_TimersPlay,
               ui->image_TimersSlider,
               timersPlaying,
               &MainWindow::increment_image_TimersPlaySequence);
}

void MainWindow::on_image_TimersSlider_valueChanged(int value)
{
    selectFrame(ui->start_Timers,
                ui->image_TimersFrame,
                value,
                &MainWindow::startSetActiveTimersImageFrame);
}

void MainWindow::on_image_SpectrumPlay_clicked()
{
    togglePlay(ui->image_SpectrumPlay,
               ui->image_SpectrumSlider,
               spectrumPlaying,
               &MainWindow::increment_plot_SpectrumPlaySequence);
}

void MainWindow::on_image_SpectrumSlider_valueChanged(int value)
{
    selectFrame(ui->start_Spectrum,
                ui->image_SpectrumFrame,
                value,
                &MainWindow::startSetActiveSpectralFrame);
}

// ---- end of a run ----

void MainWindow::enableButtons()
{
    // The end of every run, calibrations included.
    breakdownCalibrationRunning = false;
    noiseCalibrationRunning = false;
    for (QPushButton *b : {ui->start_Counters, ui->start_Spectrum, ui->start_Timers}) {
        shapeButton(b, QStringLiteral(":/Start_mask.png"));
        // The empty icon removes the stop picture set at the start of the run.
        b->setIcon(QIcon());
    }
    // Without the supply, or in an intensity shutdown, nothing starts and nothing is polled.
    if (!vddEnabled || intensityShutdown) {
        for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                           ui->start_Spectrum,
                                                           ui->start_Timers,
                                                           ui->start_Pulse,
                                                           ui->start_TestUSB})
            w->setEnabled(false);
        progressBar->setValue(0);
        // Leaves before the timer start below, so status polling stays off, and the text of the
        // progress bar is kept.
        return;
    }
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Spectrum,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB})
        w->setEnabled(true);
    progressBar->setValue(0);
    // Callers that report a failure set their own text after this method returns; set earlier, it
    // would be overwritten here.
    progressBar->setFormat(QStringLiteral("System ready"));
    statusTimer->start(statusInterval);
}

// ---- tab bar ----

void MainWindow::on_tabWidget_tabBarClicked(int index)
{
    if (index != 0)
        return;
    auto *menu = new QMenu(this);
    menu->addAction(ui->actionSet_path);
    menu->addAction(ui->actionSet_timeout);
    menu->addSeparator();
    // Without a merger the menu keeps only the entries that need no running system: path, timeout,
    // updates, help and quit.
    if (dataMerger) {
        menu->addAction(ui->actionToggle_darkmode);
        menu->addAction(ui->actionToggle_liveviewscale);
        menu->addAction(ui->actionToggle_liveviewline);
        if (tdcEnabled)
            menu->addAction(ui->actionToggle_histogram);
        menu->addSeparator();
        menu->addAction(ui->actionDisable_noise_correction);
        menu->addAction(ui->actionCalibrate_noise);
        menu->addAction(ui->actionCalibrate_breakdown);
        menu->addSeparator();
        menu->addAction(ui->actionDisable_VDD);
        menu->addAction(ui->actionDisable_fans);
        menu->addAction(ui->actionDisable_dummies);
        menu->addSeparator();
    }
    menu->addAction(ui->actionCheck_updates);
    menu->addAction(ui->actionHelp);
    menu->addAction(ui->actionQuit);
    // A new menu is built for every press, and as a child of the window it would otherwise live as
    // long as the window. The actions belong to the form and outlive the menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->exec(ui->sizeChecker->mapToGlobal(QPoint(0, 0)));
}

void MainWindow::on_tabWidget_currentChanged(int index)
{
    if (index == 0) {
        // The menu tab never stays current.
        ui->tabWidget->setCurrentIndex(lastTab);
    } else {
        lastTab = index;
        if (index == kCountersTab) {
            // Re-applies the scanning layout.
            if (ui->box_CountersScanning->isChecked()) {
                // click() runs the slots as a user press would: the classical one hides the
                // scanning groups, then the scanning one shows what the current boxes call for.
                ui->box_CountersClassical->click();
                ui->box_CountersScanning->click();
            }
        } else if (index == kSpectrumTab) {
            emit startSetActiveSpectralWavelengths(double(ui->set_SpectrumWavelengthMin->value()),
                                                   double(ui->set_SpectrumWavelengthMax->value()));
            // No noise matrix exists unless the user switched the correction off himself.
            if (dataMerger && !dataMerger->noise_correction
                && ui->actionDisable_noise_correction->text()
                       == QLatin1String("Disable noise correction")
                && noiseWarningPending)
                showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kNoiseWarning);
            if (ui->box_SpectrumLive->isChecked()) {
                ui->box_SpectrumMeas->click();
                ui->box_SpectrumLive->click();
                emit startClearSpectrum();
            }
            // Cleared on every visit, whether or not the notice appeared, so it is not repeated
            // each time the tab is opened.
            noiseWarningPending = false;
        } else if (index == kTimersTab && !histogramSeen) {
            QPushButton *example = ui->example_Timers;
            if (tdcEnabled)
                example->setIcon(QIcon(QStringLiteral(":/BackTimersExample.svg")));
            // Read at the visit so that the picture fills the button at its present size.
            example->setIconSize(QSize(example->width(), example->height()));
        }
    }
    // Play sequences of the tabs not shown stop.
    if (index != kCountersTab)
        stopPlay(ui->image_CountersPlay, countersPlaying);
    if (index != kSpectrumTab)
        stopPlay(ui->image_SpectrumPlay, spectrumPlaying);
    if (index != kTimersTab)
        stopPlay(ui->image_TimersPlay, timersPlaying);
}
