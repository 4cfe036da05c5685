// MainWindow: the diagnostic runs of the settings page: the pulse-width or pulse-distance
// distribution of one SPAD, measured by the board that serves it, and the USB speed test.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QDebug>
#include <QPushButton>

#include <algorithm>

void MainWindow::on_start_Pulse_clicked()
{
    statusTimer->stop();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_Counters,
                                                       ui->start_Spectrum,
                                                       ui->start_Timers,
                                                       ui->start_Pulse,
                                                       ui->start_TestUSB})
        w->setEnabled(false);
    waitForIdleBoards();

    const int pixel = ui->set_PulseSPAD->value();
    const double time = ui->set_PulseIntegrationTime->value();
    const bool distance = ui->set_PulseMode->currentText() != QStringLiteral("Width");
    pulseRunning = true;
    // Only the board that serves the pixel measures, with the pixel's channel on that board.
    const qsizetype master = pixmapMaster.indexOf(pixel);
    ddr3Clock = true;
    processSetDDR3Clock();
    if (master >= 0) {
        pulseRunMaster = true;
        emit startGetPulseDistributionMaster(time, int(master), pixel, distance);
    } else {
        // A pixel the slave does not serve either goes as channel -1, which its device link
        // refuses with a failure result.
        pulseRunMaster = false;
        emit startGetPulseDistributionSlave(time, int(pixmapSlave.indexOf(pixel)), pixel, distance);
    }
}

// A free-text result of a board. The pulse distribution's result (its histogram or its
// failure) ends the pulse run, whatever else is pending (a breakdown calibration that is due
// starts with the live results that follow).
void MainWindow::endPulseRun(bool master, const QStringList &items)
{
    if (!pulseRunning || master != pulseRunMaster)
        return;
    const bool pulseResult = std::any_of(items.begin(), items.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("Start pulse "))
               || line.startsWith(QStringLiteral("SPAD distance or width measurement"));
    });
    if (!pulseResult)
        return;
    pulseRunning = false;
    // A failed read-out is only appended to the log: the client that started the run would
    // otherwise wait for its reply for ever.
    if (clientConnected && items.size() >= 2 && items.constLast() == QLatin1String("ERROR")) {
        writeToClient(items.at(items.size() - 2).toLocal8Bit());
        if (strictMode)
            writeToClient(QByteArrayLiteral("ERROR"));
    }
    enableButtons();
}

void MainWindow::on_start_TestUSB_clicked()
{
    emit startTestUSB(ui->set_TestUSBbytes->value());
}
