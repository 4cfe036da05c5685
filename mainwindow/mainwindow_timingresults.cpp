// MainWindow: timestamping results. The result lines of measurements, length calibrations and
// alignments with the calibration state they leave, the live histogram of the chosen pixel,
// and the lost sync clock and broken streams that end a run on both boards.
#include "mainwindow.h"

#include "qcustomplot.h"
#include "threadhandover.h"
#include "ui_mainwindow.h"
#include "usbtdchandler.h"

#include <QDebug>
#include <QSlider>
#include <QStringListModel>

#include <algorithm>
#include <numeric>

namespace {

const QString kNoSync = QStringLiteral("No synchronisation signal detected.");
const QString kClockLost = QStringLiteral(
    "Laser clock synchronization lost during the measurement. The TDC data might be corrupted. "
    "Try to reduce the total count rate if this message persists.");

// A histogram whose time axis ends beyond this many ps is shown in ns.
constexpr double kNanosecondsAbovePs = 100000.0;

} // namespace

void MainWindow::processResultTimers(QStringList items)
{
    qDebug().noquote()
        << QStringLiteral("Time: %1 ms").arg(double(millisecondClock() - runStartClock), 0, 'f', 0);
    ui->label_TimersLiveCounts->hide();

    if (!items.isEmpty()) {
        const QString first = items.constFirst();
        const QString last = items.constLast();
        if (last == QLatin1String("TDC coarse alignment completed")) {
            tdcAligned = true;
            qDebug() << "Coarse alignment complete";
        } else if (last == QLatin1String("TDC length calibration completed")) {
            ui->example_Timers->hide();
            ui->data_Timers->show();
            tdcAligned = true;
            if (!(laserFrequency > 10000.0)) {
                if (clientConnected)
                    writeToClient((kNoSync + QStringLiteral(" ERROR")).toLocal8Bit());
                else
                    showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kNoSync);
            }
        } else if (last == QLatin1String("TDC length calibration failed")) {
            tdcAligned = false;
        }

        if (first == QLatin1String("Alignment procedure completed")) {
            qDebug() << "Re-load the alignment data";
            emit startLoadAlignment();
        }

        if (clientConnected) {
            writeToClient(last.toLocal8Bit());
            if (strictMode
                && (first == QLatin1String("TDC coarse alignment completed")
                    || first == QLatin1String("Alignment procedure completed")))
                writeToClient(QByteArrayLiteral("DONE"));
        }

        timersModel->setStringList(items);

        // An image run's last line is the number of its frames.
        if (ui->box_TimersImage->isChecked() && items.size() > 3) {
            bool ok = false;
            int frames = items.constLast().toInt(&ok, 10);
            if (!ok)
                frames = 0;
            items.removeLast();
            timersModel->setStringList(items);
            const bool player = frames >= 2;
            ui->image_TimersPlay->setVisible(player);
            ui->image_TimersSlider->setVisible(player);
            ui->image_TimersFrame->setVisible(player);
            if (player) {
                ui->image_TimersSlider->setRange(0, frames - 1);
                ui->image_TimersSlider->setValue(frames - 1);
                ui->image_TimersFrame->setText(QStringLiteral("Frame %1").arg(frames - 1));
            }
        }
    }

    // The run has ended on both boards (a failed board's partner included).
    if (usbMaster)
        usbMaster->timingRun = false;
    if (usbSlave)
        usbSlave->timingRun = false;
    streamMode = 0;
    // The last lines of a run the lost system ended: the window stays unavailable.
    if (!usbMaster || !usbSlave)
        return;
    enableButtons();
}

void MainWindow::processResultHistogram(QList<double> time, QList<int> bins, int pix)
{
    histogramSeen = true;
    if (!ui->box_TimersHist->isChecked())
        return;
    // Times and counts pair up as far as both go; without any there is nothing to draw.
    const qsizetype n = std::min(time.size(), bins.size());
    if (n == 0)
        return;
    time.resize(n);
    QList<double> counts(n);
    std::transform(
        bins.cbegin(), bins.cbegin() + n, counts.begin(), [](int c) { return double(c); });
    // The TDC handler counts on in this buffer once the window has let go of it.
    handOverRelease(bins.constData());
    // The first bin does not count for the lower bound (a single bin is its own bound).
    const double low
        = n > 1 ? *std::min_element(counts.cbegin() + 1, counts.cend()) : counts.constFirst();
    const double high = *std::max_element(counts.cbegin(), counts.cend());

    QString label = QStringLiteral("Time [ps]");
    if (time.constLast() > kNanosecondsAbovePs) {
        label = QStringLiteral("Time [ns]");
        for (double &t : time)
            t /= 1000.0;
    }
    const double total = std::accumulate(counts.cbegin(), counts.cend(), 0.0);

    ui->histogram_Timers->show();
    QCustomPlot *plot = ui->histogram_TimersPlot;
    plot->graph(0)->setData(time, counts);
    plot->xAxis->setRange(0, time.constLast());
    // A logarithmic axis needs a lower bound above 0.
    plot->yAxis->setRange(0.9 * (low < 1 ? 0.001 : low), 1.2 * high);
    plot->xAxis->setLabel(label);
    histogramText->setText(
        QStringLiteral("Histogram pixel %1, total counts %2").arg(pix).arg(total, 0, 'g'));
    plot->replot(QCustomPlot::rpRefreshHint);
}

void MainWindow::processErrorClock()
{
    // Both boards stop; their handlers drop what is left and end the run with "ERROR".
    if (usbMaster && usbMaster->timingRun) {
        ui->start_Timers->setEnabled(false);
        usbMaster->timingRun = false;
        if (usbSlave)
            usbSlave->timingRun = false;
    }
    for (USBtdchandler *handler : {tdcHandlerMaster.data(), tdcHandlerSlave.data()})
        if (handler)
            handler->clock_error = true;
    // Both boards lose the same clock: the user hears of it once per run.
    if (clockLossReported)
        return;
    clockLossReported = true;
    if (clientConnected)
        writeToClient((kClockLost + QStringLiteral(" ERROR")).toLocal8Bit());
    else
        showNotice(QMessageBox::Warning, QStringLiteral("Warning run terminated"), kClockLost);
}

void MainWindow::processErrorStream(bool master)
{
    qDebug() << "Timestamp stream of the" << (master ? "master" : "slave")
             << "incomplete, run ends on both boards";
    // Only the window can stop the other board (a continuous run would go on forever).
    if (usbMaster && usbMaster->timingRun)
        ui->start_Timers->setEnabled(false);
    if (usbMaster)
        usbMaster->timingRun = false;
    if (usbSlave)
        usbSlave->timingRun = false;
}
