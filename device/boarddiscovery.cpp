// Discovery of the system's boards: listing, opening by serial, the device ID and its role
// marker.
#include "boarddiscovery.h"
#include "boardio.h"

#include <QDebug>
#include <QThread>

namespace {

const QString kProductName = QStringLiteral("XEM7360-K160T");
const QString kDeviceIdPrefix = QStringLiteral("Mv_L");
const QString kMasterMarker = QStringLiteral("MSTR");
const QString kSlaveMarker = QStringLiteral("SLV");
// Pause before the status word of a board without a marker is read.
constexpr int kStatusReadDelayMs = 10;

// The device ID of an opened board of this system with its role marker (written to the board
// from the status word when it has none); empty for a board of another product or system.
QString systemDeviceId(okFrontPanel_HANDLE handle,
                       const std::string &serial,
                       const okTDeviceInfo &info)
{
    const QString product = QString::fromUtf8(info.productName);
    QString deviceId = QString::fromUtf8(info.deviceID);
    if (product != kProductName || !deviceId.startsWith(kDeviceIdPrefix))
        return {};
    if (!deviceId.contains(kMasterMarker) && !deviceId.contains(kSlaveMarker)) {
        QThread::msleep(kStatusReadDelayMs);
        const BoardIo board(handle);
        board.updateWireOuts();
        const int masterBit = (board.wireOut(WireOut::Status) >> kStatusMasterBit) & 1;
        qDebug() << QString::fromStdString(serial) << masterBit;
        deviceId += masterBit ? QStringLiteral("_MSTR") : QStringLiteral("_SLV");
        okFrontPanel_SetDeviceID(handle, deviceId.toUtf8().constData());
    }
    return deviceId;
}

} // namespace

DiscoveryPass discoverBoards(qint64 retryBudgetMs)
{
    DiscoveryPass pass;
    okError_HANDLE error = nullptr;
    okFrontPanelDevices_HANDLE devices = okFrontPanelDevices_Construct("", &error);
    if (!devices) {
        pass.error = QString::fromUtf8(okError_GetMessage(error));
        okError_Free(error);
        return pass;
    }
    pass.listed = true;

    RetryBudget budget(retryBudgetMs);
    const int count = okFrontPanelDevices_GetCount(devices);
    okFrontPanel_HANDLE handle = okFrontPanel_Construct();

    for (int index = 0; index < count; ++index) {
        char serialText[okSERIALNUMBER_LEN + 1] = {};
        okFrontPanelDevices_GetSerial(devices, index, serialText, sizeof serialText);
        const std::string serial(serialText);

        if (budget.retry("USB opening at start failed",
                         [&] { return int(okFrontPanel_OpenBySerial(handle, serial.c_str())); })
            != 0)
            continue;

        okTDeviceInfo info{};
        const int rc = budget.retry("USB getting device info failed", [&] {
            return int(okFrontPanel_GetDeviceInfoWithSize(handle, &info, sizeof info));
        });
        if (rc == 0) {
            info.productName[okPRODUCTNAME_LEN - 1] = '\0';
            info.deviceID[okDEVICEID_LEN - 1] = '\0';
            const QString deviceId = systemDeviceId(handle, serial, info);
            if (deviceId.contains(kMasterMarker))
                pass.boards.push_back({serial, deviceId, true});
            else if (deviceId.contains(kSlaveMarker))
                pass.boards.push_back({serial, deviceId, false});
        }
        okFrontPanel_Close(handle);
    }

    okFrontPanel_Destruct(handle);
    okFrontPanelDevices_Destruct(devices);
    return pass;
}
