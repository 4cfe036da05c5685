// MainWindow: device discovery and the hand-over to the system connection.
#include "mainwindow.h"

#include "okfrontpanel.h"
#include "stdoutwriter.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

// Failed opens and device-information reads are retried 10 ms apart within a budget for the
// whole pass; once it is spent a failing board is skipped until the next pass. A pass thus holds
// the GUI thread for at most a few tens of milliseconds, however many boards fail.
constexpr int kRetryBudgetMs = 50;
constexpr int kRetryIntervalMs = 10;
constexpr int kPassIntervalMs = 500;

const QString kProductName = QStringLiteral("XEM7360-K160T");

} // namespace

void MainWindow::checkDevices()
{
    boardsFound = 0;
    bool masterFound = false;
    bool slaveFound = false;

    okError_HANDLE error = nullptr;
    okFrontPanelDevices_HANDLE devices = okFrontPanelDevices_Construct("", &error);
    if (!devices) {
        qDebug().noquote() << QStringLiteral("USB device list failed: ")
                                  + QString::fromUtf8(okError_GetMessage(error));
        okError_Free(error);
        initReports = 0;
        QTimer::singleShot(kPassIntervalMs, this, &MainWindow::checkDevices);
        return;
    }

    QElapsedTimer pass;
    pass.start();
    auto retry = [&pass] {
        if (pass.elapsed() >= kRetryBudgetMs)
            return false;
        QThread::msleep(kRetryIntervalMs);
        return true;
    };

    auto info = std::make_unique<okTDeviceInfo>();
    const int count = okFrontPanelDevices_GetCount(devices);
    okFrontPanel_HANDLE handle = okFrontPanel_Construct();

    for (int index = 0; index < count; ++index) {
        char serialText[okSERIALNUMBER_LEN + 1] = {};
        okFrontPanelDevices_GetSerial(devices, index, serialText, sizeof serialText);
        const std::string serial(serialText);

        int rc = 0;
        while ((rc = okFrontPanel_OpenBySerial(handle, serial.c_str())) != 0) {
            qDebug().noquote() << QStringLiteral("USB opening at start failed: ")
                                      + QString::number(rc);
            if (!retry())
                break;
        }
        if (rc != 0)
            continue;

        *info = okTDeviceInfo{};
        while ((rc = okFrontPanel_GetDeviceInfoWithSize(handle, info.get(), sizeof(okTDeviceInfo)))
               != 0) {
            qDebug().noquote() << QStringLiteral("USB getting device info failed: ")
                                      + QString::number(rc);
            if (!retry())
                break;
        }

        if (rc == 0) {
            info->productName[okPRODUCTNAME_LEN - 1] = '\0';
            info->deviceID[okDEVICEID_LEN - 1] = '\0';
            const QString product = QString::fromUtf8(info->productName);
            QString deviceId = QString::fromUtf8(info->deviceID);
            if (product == kProductName && deviceId.startsWith(QStringLiteral("Mv_L"))) {
                if (!deviceId.contains(QStringLiteral("MSTR"))
                    && !deviceId.contains(QStringLiteral("SLV"))) {
                    QThread::msleep(kRetryIntervalMs);
                    okFrontPanel_UpdateWireOuts(handle);
                    const int masterBit = (okFrontPanel_GetWireOutValue(handle, 0x20) >> 24) & 1;
                    qDebug() << QString::fromStdString(serial) << masterBit;
                    deviceId += masterBit ? QStringLiteral("_MSTR") : QStringLiteral("_SLV");
                    okFrontPanel_SetDeviceID(handle, deviceId.toUtf8().constData());
                }
                if (deviceId.contains(QStringLiteral("MSTR"))) {
                    masterSerial = serial;
                    masterDeviceId = deviceId;
                    masterFound = true;
                    ++boardsFound;
                } else if (deviceId.contains(QStringLiteral("SLV"))) {
                    slaveSerial = serial;
                    slaveFound = true;
                    ++boardsFound;
                }
            }
        }
        okFrontPanel_Close(handle);
    }

    info.reset();
    initReports = 0;

    // Two boards of the same role are not a system: both roles must be present.
    if (boardsFound == 2 && masterFound && slaveFound) {
        QTimer::singleShot(kPassIntervalMs, this, &MainWindow::connectDevices);
        systemAvailable = true;
        writeStdoutLine(QStringLiteral("Master connected: ") + QString::fromStdString(masterSerial));
        writeStdoutLine(QStringLiteral("Slave connected: ") + QString::fromStdString(slaveSerial));
    } else {
        QTimer::singleShot(kPassIntervalMs, this, &MainWindow::checkDevices);
    }

    okFrontPanel_Destruct(handle);
    okFrontPanelDevices_Destruct(devices);
}
