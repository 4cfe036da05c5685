// MainWindow: the progress bar of the status bar (time-based while a run acquires, byte-based
// while its data are decoded, free reports of the workers) and the lowest USB speed seen.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

void MainWindow::processProgress(QString format, int prc)
{
    // A board's scanning progress that arrives after the run has ended (the other board failed,
    // and this one read on until it saw the stop) leaves the bar as the end set it.
    if (format == QLatin1String("Measuring") && ui->start_Timers->isEnabled())
        return;
    progressBar->setFormat(format);
    progressBar->setValue(prc);
}

void MainWindow::processReadProgress(bool master, long double read)
{
    readBytes[master ? 1 : 0] = read;
}

void MainWindow::processHandlerProgress(bool master, long double read)
{
    handledBytes[master ? 1 : 0] = read;
    // A board that has read nothing yet counts as not processed at all.
    auto ratio = [this](int board) -> long double {
        if (readBytes[board] <= 0)
            return 0;
        return handledBytes[board] * 1000 / readBytes[board];
    };
    const long double p = std::clamp(std::min(ratio(1), ratio(0)), 0.0L, 1000.0L);
    if (progressBar->format() == QLatin1String("Processing"))
        progressBar->setValue(int(p));
}

void MainWindow::processMeasureProgress()
{
    const QString format = progressBar->format();
    if (format != QLatin1String("Measuring") && format != QLatin1String("Aligning pulses")
        && format != QLatin1String("Calibrating noise")) {
        progressTimer->stop();
        return;
    }
    ++progressTicks;
    // An expected length of zero or less gives no fill.
    if (progressTicksExpected > 0)
        progressBar->setValue(int(qint64(progressTicks) * 1000 / progressTicksExpected));
    if (progressTicks == progressTicksExpected) {
        progressTimer->stop();
        progressBar->setFormat(QStringLiteral("Processing"));
    } else if (progressTicks > 0.8 * progressTicksExpected && progressTicksExpected != -1
               && !ui->start_TestUSB->isEnabled()) {
        // In its last fifth a run can no longer be stopped.
        ui->start_Counters->setEnabled(false);
        ui->start_Timers->setEnabled(false);
        ui->start_Pulse->setEnabled(false);
    }
}

void MainWindow::processResultSpeed(bool master, double speed)
{
    Q_UNUSED(master);
    usbSpeed = usbSpeed < 0.1 ? speed : std::min(usbSpeed, speed);
}
