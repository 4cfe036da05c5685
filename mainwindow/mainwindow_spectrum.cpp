// MainWindow: the spectral view. Spectral measurements (a classical counting run whose counts
// the spectral processor turns into spectra) start and stop from the spectral tab; in live mode
// the spectrum follows the live counts. The tab's wavelength range, the spectrum curve with its
// visible-light fill, the peak labels, the spectrogram and its frame slider. The command server
// reaches the same slots, so a remote start runs the code of the button.
#include "mainwindow.h"

#include "qcustomplot.h"
#include "spectralprocessor.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"

#include <QBitmap>
#include <QDebug>
#include <QIcon>
#include <QLinearGradient>
#include <QPixmap>
#include <QProgressBar>
#include <QSlider>
#include <QSplitter>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Wavelength of the first colour of the fill table and the step between its colours (nm).
constexpr double kFirstColourNm = 350.0;
constexpr double kColourStepNm = 25.0;
// The two wavelength limits stay at least this far apart (nm).
constexpr int kMinimumSpan = 30;

} // namespace

// The record of a spectral measurement: a classical run of the spectral tab's frames and
// integration time, never gate-stepped, whose counts go on to the spectral processor.
USB::counting_config MainWindow::spectrumRecord() const
{
    USB::counting_config conf = countingRecord(false);
    conf.integration_time = ui->set_SpectrumIntegrationTime->value();
    conf.frames = ui->set_SpectrumFrames->value();
    conf.gate_steps = 1;
    conf.gate_step_size = 1;
    conf.spectral = true;
    conf.save = ui->box_SpectrumSave->isChecked();
    return conf;
}

void MainWindow::on_start_Spectrum_clicked()
{
    // As a click could: nothing while the button is disabled (no supply, an intensity
    // shutdown, another run, a stop already requested).
    if (!ui->start_Spectrum->isEnabled())
        return;
    // Without a system (a remote start before the boards are up) there is nothing to run.
    if (!usbMaster || !usbSlave)
        return;
    if (usbMaster->countingRun) {
        usbMaster->countingRun = false;
        usbSlave->countingRun = false;
        ui->start_Spectrum->setEnabled(false);
        if (spectralProcessor)
            spectralProcessor->spectrum_stop = true;
        return;
    }
    // The run has read all its data and is being processed: its end comes by itself.
    if (!ui->start_Timers->isEnabled()) {
        ui->start_Spectrum->setEnabled(false);
        return;
    }
    // Nor can a hidden button be clicked: in live mode, and without a noise correction, no
    // spectral measurement starts.
    if (ui->start_Spectrum->isHidden() || !spectralProcessor)
        return;
    if (spectrumPlaying)
        on_image_SpectrumPlay_clicked();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->image_SpectrumPlay,
                                                       ui->image_SpectrumSlider,
                                                       ui->image_SpectrumText,
                                                       ui->image_SpectrumFrame})
        w->hide();

    statusTimer->stop();
    waitForIdleBoards();

    progressBar->setFormat(QStringLiteral("Measuring"));
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->start_Counters, ui->start_Timers, ui->start_Pulse, ui->start_TestUSB})
        w->setEnabled(false);
    const QPixmap mask = QPixmap(QStringLiteral(":/Stop_mask.png"))
                             .scaled(40, 40, Qt::KeepAspectRatio, Qt::FastTransformation);
    ui->start_Spectrum->setMask(mask.mask());
    ui->start_Spectrum->setIcon(QIcon(QStringLiteral(":/Stop.svg")));

    const USB::counting_config conf = spectrumRecord();
    ddr3Clock = true;
    processSetDDR3Clock();
    // The merger starts its run afresh (whatever a failed run left of the last one).
    emit startClearScanning();
    emit startClearSpectrum();
    emit startGetClassicalIntensityMeasurement(conf);
    progressTicks = 0;
    // The run length in 50 ms ticks.
    const double ticks = std::floor((double(conf.frames) * conf.integration_time - 1) / 50);
    progressTicksExpected = int(std::min(ticks, double(INT_MAX)));
    progressTimer->start();
    runStartClock = millisecondClock();
}

void MainWindow::on_box_SpectrumLive_clicked()
{
    emit startClearSpectrum();
    ui->set_SpectrumIntegrationTime->setMaximum(120);
    for (QWidget *w : std::initializer_list<QWidget *>{ui->label_SpectrumFrames,
                                                       ui->set_SpectrumFrames,
                                                       ui->box_SpectrumSave,
                                                       ui->start_Spectrum,
                                                       ui->image_SpectrumPlay,
                                                       ui->image_SpectrumSlider,
                                                       ui->image_SpectrumText,
                                                       ui->image_SpectrumFrame})
        w->hide();
}

void MainWindow::on_box_SpectrumMeas_clicked()
{
    ui->set_SpectrumIntegrationTime->setMaximum(2400);
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->label_SpectrumFrames, ui->set_SpectrumFrames, ui->box_SpectrumSave})
        w->show();
    // Spectral measurements need the noise correction.
    ui->start_Spectrum->setVisible(dataMerger && dataMerger->noise_correction);
}

void MainWindow::on_set_SpectrumWavelengthMin_valueChanged(int value)
{
    ui->set_SpectrumWavelengthMax->setMinimum(value + kMinimumSpan);
    emit startSetActiveSpectralWavelengths(double(ui->set_SpectrumWavelengthMin->value()),
                                           double(ui->set_SpectrumWavelengthMax->value()));
    showSpectrumRange();
    updateSpectrumGradient();
}

void MainWindow::on_set_SpectrumWavelengthMax_valueChanged(int value)
{
    ui->set_SpectrumWavelengthMin->setMaximum(value - kMinimumSpan);
    emit startSetActiveSpectralWavelengths(double(ui->set_SpectrumWavelengthMin->value()),
                                           double(ui->set_SpectrumWavelengthMax->value()));
    showSpectrumRange();
    updateSpectrumGradient();
}

// The plot's wavelength axis covers the chosen range until a spectrum shows its own.
void MainWindow::showSpectrumRange()
{
    ui->plot_Spectrum->xAxis->setRange(double(ui->set_SpectrumWavelengthMin->value()),
                                       double(ui->set_SpectrumWavelengthMax->value()));
    ui->plot_Spectrum->replot(QCustomPlot::rpQueuedReplot);
}

// The area under the spectrum takes the colours of the visible light, each at its wavelength
// within the chosen range; outside the outermost colours the fill keeps them.
void MainWindow::updateSpectrumGradient()
{
    const int width = ui->plot_Spectrum->width();
    QLinearGradient gradient(0, 0, width - 1, 0);
    const double low = ui->set_SpectrumWavelengthMin->value();
    const double high = ui->set_SpectrumWavelengthMax->value();
    if (high > low) {
        for (qsizetype i = 0; i < spectrumColors.size(); ++i) {
            const double position
                = (kFirstColourNm + kColourStepNm * double(i) - low) / (high - low);
            if (position >= 0 && position <= 1)
                gradient.setColorAt(position, spectrumColors.at(i));
        }
    }
    ui->plot_Spectrum->graph(0)->setBrush(QBrush(gradient));
}

void MainWindow::increment_plot_SpectrumPlaySequence()
{
    stepSlider(ui->image_SpectrumSlider);
}

// ---- results ----

void MainWindow::processResultSpectrum(QList<double> wavelength,
                                       QList<float> counts,
                                       int counts_max,
                                       int frame)
{
    Q_UNUSED(frame);
    QCustomPlot *plot = ui->plot_Spectrum;
    const qsizetype n = std::min(wavelength.size(), counts.size());
    if (n > 0) {
        QList<double> keys = wavelength.mid(0, n);
        QList<double> values;
        values.reserve(n);
        for (qsizetype i = 0; i < n; ++i)
            values.append(double(counts.at(i)));
        plot->show();
        plot->graph(0)->setData(keys, values);
        if (keys.constLast() > keys.constFirst())
            plot->xAxis->setRange(keys.constFirst(), keys.constLast());
        if (counts_max > 0)
            plot->yAxis->setRange(0, 1.2 * counts_max);
        plot->replot(QCustomPlot::rpRefreshHint);
    }
    if (plot->width() != spectrumPlotWidth) {
        spectrumPlotWidth = plot->width();
        updateSpectrumGradient();
    }
    if (spectrumPlaying)
        QTimer::singleShot(50, this, &MainWindow::increment_plot_SpectrumPlaySequence);
}

void MainWindow::processResultSpectrumTop(int index, double wavelength, double counts)
{
    if (index < 0 || index >= kSpectrumPeaks)
        return;
    QCPItemText *&label = spectrumTopLabels[index];
    if (!label) {
        label = new QCPItemText(ui->plot_Spectrum);
        label->setFont(QFont(font().family(), 12));
        label->setColor(Qt::red);
    }
    // A new set of peaks: the surplus labels of the last one go.
    if (index == 0)
        for (int i = 1; i < kSpectrumPeaks; ++i)
            if (spectrumTopLabels[i])
                spectrumTopLabels[i]->setText(QString());
    if (wavelength < 1)
        return;
    label->position->setCoords(wavelength, 1.025 * counts);
    label->setText(QStringLiteral("%1 nm").arg(wavelength, 2, 'f', 0, QLatin1Char('0')));
}

void MainWindow::processResultSpectrumImage(QImage spectrogram)
{
    ui->group_SpectrumImage->show();
    const int width = std::max(1, int(0.5 * ui->splitter_Spectrum->width()));
    const int height = std::max(1, ui->image_Spectrum->height() - 12);
    const QPixmap pixmap = QPixmap::fromImage(spectrogram)
                               .scaled(width, height, Qt::KeepAspectRatio, Qt::FastTransformation);
    ui->image_Spectrum->setPixmap(pixmap);
    spectrogramHeight = pixmap.height();
    const int total = ui->splitter_Spectrum->width();
    ui->splitter_Spectrum->setSizes({std::max(0, total - pixmap.width()), pixmap.width()});
}

// The end of a spectral run: the frame slider covers the stored spectra.
void MainWindow::processResultSpectrumFrames(int frames)
{
    const int last = std::max(0, frames - 1);
    if (frames > 1) {
        ui->image_SpectrumText->hide();
        ui->image_SpectrumPlay->show();
        ui->image_SpectrumSlider->show();
        ui->image_SpectrumFrame->show();
        ui->image_SpectrumFrame->setText(QStringLiteral("Frame %1").arg(last));
    }
    ui->image_SpectrumSlider->setRange(0, last);
    ui->image_SpectrumSlider->setValue(last);
    // It runs along the spectrogram (when one has been shown).
    if (spectrogramHeight > 0) {
        ui->image_SpectrumSlider->setMinimumHeight(spectrogramHeight);
        ui->image_SpectrumSlider->setMaximumHeight(spectrogramHeight);
    }
    enableButtons();
    streamMode = 0;
}
