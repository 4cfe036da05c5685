// MainWindow: the message log and the device link's free-text results in it, a failed save, and the
// notices about unsafe disconnections shown at start.
#include "mainwindow.h"

#include "messagelog.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QDebug>
#include <QStringListModel>

#include <algorithm>

// Free-text results of the device link: added to the message log, or replacing it. A result
// that replaces the log is shown whole, line for line as it came, and goes to the client.
// The run that reports this way (pulse distribution) disables every start button and sets no run
// flag; its result ends it, also while a breakdown calibration is due. Notes that come during a
// calibration or another run (which keeps its own start button as its stop button, or runs with
// its flag set) leave that run going.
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
    if (ui->actionDisable_VDD->text() != QLatin1String("Disable VDD") || !vopEnabled)
        return;
    if (breakdownCalibrationRunning || noiseCalibrationRunning)
        return;
    if ((usbMaster && (usbMaster->countingRun || usbMaster->timingRun))
        || (usbSlave && (usbSlave->countingRun || usbSlave->timingRun)))
        return;
    for (const QWidget *w : std::initializer_list<const QWidget *>{ui->start_Counters,
                                                                   ui->start_Spectrum,
                                                                   ui->start_Timers,
                                                                   ui->start_Pulse,
                                                                   ui->start_TestUSB})
        if (!w->testAttribute(Qt::WA_ForceDisabled)) // enabled by the window
            return;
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

// Adds lines to the end of the message log. Past kMaxLogLines the oldest lines go: whole
// messages (each starts with the separator line) where the log has them, never lines of the
// ones just added.
void MainWindow::appendToLog(const QStringList &lines)
{
    QStringList log = debugModel->stringList() + lines;
    const qsizetype newest = log.size() - lines.size();
    qsizetype cut = log.size() - kMaxLogLines;
    if (cut > 0) {
        const qsizetype message = log.indexOf(messagelog::kSeparator, cut);
        if (message >= 0)
            cut = message;
        log.remove(0, std::min(cut, newest));
    }
    debugModel->setStringList(log);
}
