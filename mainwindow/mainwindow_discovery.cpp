// MainWindow: device discovery and the hand-over to the system connection.
#include "mainwindow.h"

#include "boarddiscovery.h"
#include "stdoutwriter.h"

#include <QDebug>
#include <QTimer>

namespace {

// Failed opens and device-information reads are retried within a budget for the whole pass;
// once it is spent a failing board is skipped until the next pass. A pass thus holds the GUI
// thread for at most a few tens of milliseconds, however many boards fail.
constexpr int kRetryBudgetMs = 50;
constexpr int kPassIntervalMs = 500;

} // namespace

void MainWindow::checkDevices()
{
    boardsFound = 0;
    bool masterFound = false;
    bool slaveFound = false;

    const DiscoveryPass pass = discoverBoards(kRetryBudgetMs);
    if (!pass.listed) {
        qDebug().noquote() << QStringLiteral("USB device list failed: ") + pass.error;
        initReports = 0;
        afterDelay(kPassIntervalMs, &MainWindow::checkDevices);
        return;
    }

    for (const FoundBoard &board : pass.boards) {
        if (board.master) {
            masterSerial = board.serial;
            masterDeviceId = board.deviceId;
            masterFound = true;
        } else {
            slaveSerial = board.serial;
            slaveFound = true;
        }
        ++boardsFound;
    }
    initReports = 0;

    // Two boards of the same role are not a system: both roles must be present.
    if (boardsFound == 2 && masterFound && slaveFound) {
        afterDelay(kPassIntervalMs, &MainWindow::connectDevices);
        systemAvailable = true;
        writeStdoutLine(QStringLiteral("Master connected: ")
                        + QString::fromStdString(masterSerial));
        writeStdoutLine(QStringLiteral("Slave connected: ") + QString::fromStdString(slaveSerial));
    } else {
        afterDelay(kPassIntervalMs, &MainWindow::checkDevices);
    }
}
