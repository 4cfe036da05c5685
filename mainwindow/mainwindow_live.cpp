// MainWindow: the live view between measurements (status timer, live intensity requests), the
// status-bar texts of the intensity bars and the total rates of running acquisitions.
#include "mainwindow.h"

#include "intensitybar.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QLabel>
#include <QScrollArea>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// A rate in counts per second with its unit. `giga` allows the Gcps step; `plainDecimals` are
// the decimals of a rate shown in plain cps.
QString rateText(double rate, int decimals, int plainDecimals, bool giga)
{
    if (giga && rate > 1e9)
        return QStringLiteral("%1 Gcps").arg(rate / 1e9, 0, 'f', decimals);
    if (rate > 1e6)
        return QStringLiteral("%1 Mcps").arg(rate / 1e6, 0, 'f', decimals);
    if (rate > 1000)
        return QStringLiteral("%1 kcps").arg(rate / 1000, 0, 'f', decimals);
    return QStringLiteral("%1 cps").arg(rate, 0, 'f', plainDecimals);
}

} // namespace

void MainWindow::processAllowVDD()
{
    qDebug() << "Allow VDD";
    on_actionDisable_VDD_triggered();
    connect(statusTimer, &QTimer::timeout, this, &MainWindow::updateTime, Qt::UniqueConnection);
}

void MainWindow::updateTime()
{
    // Nothing is asked of a board whose supply is off or that is shut down for too much light,
    // nor of one that is still busy with the previous request.
    if (!vddEnabled || intensityShutdown || !usbMaster || !usbSlave || usbMaster->busy
        || usbSlave->busy)
        return;

    const int oldInterval = statusInterval;
    emit startCheckStatus();

    const int tab = ui->tabWidget->currentIndex();
    USB::counting_config conf;
    conf.master = true;
    conf.integration_time = 50.0;
    conf.count_mode = 0;
    conf.frames = 1;
    conf.gate_steps = 1;
    conf.gate_step_size = 1;
    conf.gate_step_time = 1.8e-11;
    conf.x_elements = 1;
    conf.y_elements = 1;
    conf.gate_ratio = 1.0;
    conf.live = true;
    if (tab == 3 && ui->box_SpectrumLive->isChecked()) {
        conf.spectral = true;
        conf.integration_time = ui->set_SpectrumIntegrationTime->value();
    }
    liveIntegrationTime = conf.integration_time;
    if (ui->box_Gated->isChecked())
        conf.gate_ratio = gateRatio;

    if (lowTemperatureCount == 0 && !deprecatedVersion)
        emit startGetClassicalIntensityMeasurement(conf);

    // The options panel of a measurement tab leaves room for its intensity bar (in a window too
    // small for that, the panel shrinks to nothing rather than to a negative size).
    auto fitPanel = [](QScrollArea *panel, QWidget *content, QWidget *reference, QWidget *bar) {
        const int height = std::max(
            0,
            std::min(content->sizeHint().height(), reference->height() - bar->height() - 100) + 5);
        panel->setMinimumHeight(height);
        panel->setMaximumHeight(height);
    };
    switch (tab) {
    case 1:
        statusInterval = 150;
        break;
    case 2:
        statusInterval = 300;
        fitPanel(ui->scroll_Counters,
                 ui->scroll_CountersWidgets,
                 ui->listField_Counters,
                 ui->liveview_Counters);
        break;
    case 3:
        statusInterval = 150;
        fitPanel(ui->scroll_Spectrum,
                 ui->scroll_SpectrumWidgets,
                 ui->plot_Spectrum,
                 ui->liveview_Spectrum);
        break;
    case 4:
        statusInterval = 300;
        fitPanel(ui->scroll_Timers,
                 ui->scroll_TimersWidgets,
                 ui->splitter_TimersHistogram,
                 ui->liveview_Timers);
        break;
    default:
        statusInterval = 750;
        break;
    }
    if (statusInterval != oldInterval)
        statusTimer->setInterval(statusInterval);
}

void MainWindow::updateBar(int pix, int counts)
{
    if (pix >= 2000) {
        statusBar()->showMessage(QStringLiteral("Pixel: %1").arg(pix - 2000));
        return;
    }
    if (counts <= 0 || ui->tabWidget->currentIndex() > 6)
        return;
    const double rate = counts / (liveIntegrationTime / 1000);
    if (pix != 999) {
        statusBar()->showMessage(
            QStringLiteral("Pixel: %1, Intensity: %2").arg(pix).arg(rateText(rate, 1, 0, false)));
        return;
    }
    totalCountRate = rate;
    statusBar()->showMessage(QStringLiteral("Total intensity: ") + rateText(rate, 1, 1, true));
}

void MainWindow::processResultLive(QList<float> counts, float countsTotal)
{
    Q_UNUSED(counts); // the bars draw them from the same signal
    if (vddEnabled && !vopEnabled) {
        vopEnabled = true;
        emit startSetVOPEnable(true);
        QThread::msleep(50);
        on_set_Vex_valueChanged(ui->set_Vex->value(), ui->box_Gated->isChecked());
        return;
    }
    // A breakdown calibration that is due (no breakdown voltage stored for this detector)
    // starts with the first live result that has counts, once nothing else runs.
    if (breakdownCalibrationDue && countsTotal > 0 && calibrationPossible())
        on_actionCalibrate_breakdown_triggered();
}

void MainWindow::processResultLiveCounts(int mode, double count_rate)
{
    if (liveCountsHeld == 0) {
        liveCountsHeld = count_rate;
        return;
    }
    const double sum = liveCountsHeld + count_rate;
    liveCountsHeld = 0;
    QLabel *label = nullptr;
    QString text;
    if (mode == 0) {
        label = ui->label_CountersLiveCounts;
        text = QStringLiteral("Total intensity (scanning aquisition): ");
    } else if (mode == 1) {
        label = ui->label_TimersLiveCounts;
        text = QStringLiteral("Total intensity (timestamping aquisition): ");
    } else {
        return;
    }
    label->show();
    label->setText(text + rateText(sum, 2, 2, true));
}
