// MainWindow: the device link's free-text results in the message log, a failed save, and the
// notices about unsafe disconnections shown at start.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QAction>
#include <QDebug>
#include <QStringListModel>

// Free-text results of the device link: added to the message log, or replacing it. A result
// that replaces the log is shown whole, line for line as it came, and goes to the client. The
// results of the runs that report this way (pulse distribution, USB test) end the run, unless a
// breakdown calibration is in progress (it reports itself) or a counting or timestamping run
// is (its own result ends it).
void MainWindow::processResultDebug(QStringList items, bool append)
{
    if (append) {
        appendToLog(items);
    } else {
        debugModel->setStringList(items);
        if (clientConnected) {
            writeToClient(items.join(QLatin1Char('\n')).toLocal8Bit());
            if (strictMode)
                writeToClient(QByteArrayLiteral("DONE"));
        }
    }
    const bool runInProgress = (usbMaster && (usbMaster->countingRun || usbMaster->timingRun))
                               || (usbSlave && (usbSlave->countingRun || usbSlave->timingRun));
    if (ui->actionDisable_VDD->text() == QLatin1String("Disable VDD") && vopEnabled
        && !breakdownCalibrationRunning && !runInProgress)
        enableButtons();
}

void MainWindow::processErrorSave()
{
    // A noise calibration whose matrix cannot be written has no other end.
    if (noiseCalibrationRunning)
        enableButtons();
    showNotice(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("Save failed."));
}

void MainWindow::processInformUnsafe()
{
    showNotice(QMessageBox::Information,
               QStringLiteral("Important instruction"),
               QStringLiteral("Remember to always close the software, before unplugging the "
                              "system from its power supply. Failing to do so can permanently "
                              "damage the sensor. "));
}

void MainWindow::processErrorUnsafe()
{
    if (unsafePowerDowns % 10 == 0) {
        showNotice(QMessageBox::Critical,
                   QStringLiteral("Critical warning"),
                   QStringLiteral("The system has been unsafely disconnected many times. Any "
                                  "permanent damage to the sensor will not be covered under "
                                  "warranty. Please always close the software before unplugging "
                                  "the system from its power supply. If you feel that this "
                                  "happened out of your control, please contact us "
                                  "immediately. "));
        return;
    }
    showNotice(QMessageBox::Warning,
               QStringLiteral("Warning"),
               QStringLiteral("The system has been unsafely disconnected last time, which can "
                              "lead to permanent damage to the sensor. Please remember to always "
                              "close the software first, before unplugging the system from its "
                              "power supply."));
}
