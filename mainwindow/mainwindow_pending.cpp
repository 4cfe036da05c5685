// MainWindow: the slots and helpers that the measurement control, the result views, the
// supervision, the settings, the command server and the status report complete. The processing
// system is wired to them already; until their topics are built they take their arguments and
// do nothing, except where the shutdown sequence depends on them.
#include "mainwindow.h"

#include "kestrixversion.h"
#include "messagelog.h"

#include <QDebug>
#include <QStringListModel>

#include <algorithm>

void MainWindow::processResultCalibrateBreakdown(double, int) {}
void MainWindow::processResultMask() {}
void MainWindow::processResultGate(bool, int) {}
void MainWindow::processResultCalibration(int) {}
void MainWindow::processResultGateRatio(float) {}
void MainWindow::processErrorSave() {}
void MainWindow::setDisabledPix(int) {}
void MainWindow::update_pixel_Mask(int) {}

void MainWindow::on_actionSet_timeout_triggered() {}
void MainWindow::on_actionHelp_triggered() {}
void MainWindow::on_escape() {}
void MainWindow::delay_set_gate() {}
void MainWindow::processErrorDeprecated() {}
void MainWindow::processErrorUnsafe() {}
void MainWindow::processInformUnsafe() {}
void MainWindow::checkUpdate() {}
void MainWindow::on_actionToggle_darkmode_triggered() {}
void MainWindow::on_actionCalibrate_noise_triggered() {}
void MainWindow::on_actionCalibrate_breakdown_triggered() {}
void MainWindow::on_actionDisable_noise_correction_triggered() {}
void MainWindow::on_button_CalibrateGateRatio_clicked() {}
void MainWindow::on_start_Pulse_clicked() {}
void MainWindow::programMask() {}

void MainWindow::checkSettings() {}
// Of the stored settings only the command-server port is applied so far.
void MainWindow::readSettings()
{
    applyStoredServerPort();
}
void MainWindow::writeSettings() {}
void MainWindow::processMaskData(const QString &) {}

// No report endpoint is reached yet. At closing (deprecatedVersion set) the report ends the
// shutdown once it is done, as the closing sequence expects.
void MainWindow::processReportStatus(const QString &,
                                     const QString &,
                                     const QString &,
                                     const QString &,
                                     const QString &,
                                     const QString &)
{
    if (deprecatedVersion && shuttingDown)
        finishShutdown();
}

// The system's serial, both board serials (master first), the software version in its shortest
// form ("2" for 2.0), the firmware and the hardware version.
void MainWindow::reportStatus(const QString &event)
{
    qDebug() << "Status report:" << event;
    processReportStatus(
        masterDeviceId,
        QString::fromStdString(masterSerial) + QStringLiteral(" / ")
            + QString::fromStdString(slaveSerial),
        QVersionNumber::fromString(QStringLiteral(KESTRIX_VERSION)).normalized().toString(),
        QString::number(fwVersion),
        QString::number(hwVersion),
        event);
}

// Free-text results of the device link: added to the message log, or replacing it. A result
// that replaces the log is shown whole, line for line as it came.
void MainWindow::processResultDebug(QStringList items, bool append)
{
    if (append)
        appendToLog(items);
    else
        debugModel->setStringList(items);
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
