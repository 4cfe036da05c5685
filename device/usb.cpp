// Device link: construction, bring-up (open, FPGA configuration) and the clock-generator table.
#include "usb.h"

#include "kestrixversion.h"
#include "messagelog.h"
#include "threadhandover.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>

namespace {

using messagelog::kSeparator;
const QString kSoftwareVersion = QStringLiteral(KESTRIX_VERSION);

// Bounds of the bring-up waits: a board that vanishes or stalls must not hang its thread.
constexpr qint64 kRetryLimitMs = 5000;
constexpr qint64 kHandshakeLimitMs = 30000;
constexpr qint64 kVddAllowedLimitMs = 30000;

QString text(const char *chars, size_t size)
{
    // The length search stops at the array's size, so a field filled to its last byte without a
    // terminating zero is still read within bounds.
    return QString::fromLatin1(chars, qsizetype(qstrnlen(chars, uint(size))));
}

} // namespace

const std::array<std::array<uint32_t, 6>, 32> USB::drpTable{{
    {4161, 0, 39168, 488, 6145, 6633},   {4226, 0, 39168, 488, 11265, 11753},
    {4291, 0, 35072, 488, 17409, 17897}, {4356, 0, 2304, 488, 17409, 17897},
    {4421, 0, 4352, 488, 28673, 29161},  {4486, 0, 38912, 313, 31745, 32233},
    {4551, 0, 38912, 444, 31745, 32233}, {4616, 0, 256, 369, 31745, 32233},
    {4681, 0, 256, 294, 31745, 32233},   {4746, 0, 6144, 244, 31745, 32233},
    {4811, 0, 6144, 194, 31745, 32233},  {4876, 0, 6144, 144, 31745, 32233},
    {4941, 0, 34816, 119, 31745, 32233}, {5006, 0, 34816, 94, 31745, 32233},
    {5071, 0, 34816, 69, 31745, 32233},  {5136, 0, 36864, 44, 31745, 32233},
    {5201, 0, 36864, 19, 31745, 32233},  {5266, 0, 36864, 19, 31745, 32233},
    {5331, 0, 36864, 250, 31745, 32233}, {5396, 0, 36864, 250, 31745, 32233},
    {5461, 0, 36864, 250, 31745, 32233}, {5526, 0, 36864, 250, 31745, 32233},
    {5591, 0, 36864, 250, 31745, 32233}, {5656, 0, 2048, 250, 31745, 32233},
    {5721, 0, 2048, 250, 31745, 32233},  {5786, 0, 2048, 250, 31745, 32233},
    {5851, 0, 2048, 250, 31745, 32233},  {5916, 0, 2048, 250, 31745, 32233},
    {5981, 0, 2048, 250, 31745, 32233},  {6046, 0, 2048, 250, 31745, 32233},
    {6111, 0, 2048, 250, 31745, 32233},  {6111, 0, 2048, 250, 31745, 32233},
}};

// Creates the FrontPanel handle without opening a board; that happens in open(). The counter is
// kept as a bare pointer that open() increments and polls, so it has to outlive that call.
USB::USB(bool stampRecords, bool isMaster, std::string serial, std::atomic<int> *readyCount)
    : frontPanel(okFrontPanel_Construct())
    , stampRecords(stampRecords)
    , isMaster(isMaster)
    , serial(std::move(serial))
    , readyCount(readyCount)
    , logPrefix(isMaster ? QStringLiteral("Master ") : QStringLiteral("Slave "))
{}

USB::~USB()
{
    // The window's tear-down wrote this link's run flags before it asked for this deletion.
    handOverAcquire(this);
    // The handle has to be closed before it is destructed, since the second call ends its
    // lifetime.
    okFrontPanel_Close(frontPanel);
    okFrontPanel_Destruct(frontPanel);
}

// Brings the board up in the calling thread and blocks it through retries and waits. Each way out
// adds exactly one to readyCount, so a partner is released even by a failure, and emits
// initComplete exactly once, either here or through failBringUp().
void USB::open()
{
    qDebug() << "USB opening";
    RetryBudget retry(kRetryLimitMs);
    QStringList list;

    // Each step has its own budget; a board that cannot be opened or read is lost.
    okTDeviceInfo info{};
    bool reached = retry.retry("USB opening failed", [&] {
        return int(okFrontPanel_OpenBySerial(frontPanel, serial.c_str()));
    }) == 0;
    if (reached) {
        // Set as soon as the board is open, before any later step can fail, because
        // resetConnection() does nothing without it.
        powered = true;
        retry.restart();
        reached = retry.retry("USB getting device info failed", [&] {
            return int(okFrontPanel_GetDeviceInfoWithSize(frontPanel, &info, sizeof info));
        }) == 0;
    }
    if (!reached) {
        // Counted before the failure is reported, so the partner's link does not sit out its 30 s
        // wait for a board that will not come up.
        readyCount->fetch_add(1);
        // The device information is not available on this path, so the serial the link was
        // constructed with stands in for the one read from the board.
        failBringUp(list, QString::fromStdString(serial), 0, true);
        return;
    }

    list << QString();
    const int usbSpeed = info.usbSpeed;
    if (usbSpeed == 3) {
        list << logPrefix + QStringLiteral("system connected through USB3.");
        blockSize = 4096;
    } else {
        list << logPrefix + QStringLiteral("system not connected through USB3.")
             << QStringLiteral("\tFor optimal performance, please use USB3.");
        // Any reported speed other than 3, an unknown one included, gets the smaller block.
        blockSize = 1024;
    }

    const QString devSerial = text(info.serialNumber, sizeof info.serialNumber);
    deviceId = text(info.deviceID, sizeof info.deviceID);
    qDebug().noquote() << devSerial;

    okDeviceSettings_HANDLE settings = okDeviceSettings_Construct();
    retry.restart();
    if (retry.retry("USB getting device settings failed",
                    [&] { return int(okFrontPanel_GetDeviceSettings(frontPanel, settings)); })
        != 0) {
        // The settings handle belongs to this function and has to be released on this early return
        // as well as after the normal path below.
        okDeviceSettings_Destruct(settings);
        readyCount->fetch_add(1);
        failBringUp(list, devSerial, usbSpeed, true);
        return;
    }
    auto get = [&](const char *key) {
        uint32_t v = 0;
        if (okDeviceSettings_GetInt(settings, key, &v) != ok_NoError)
            return ~0u; // unreadable: counts as different, so it is written
        return v;
    };
    const uint32_t vadj1 = get("XEM7360_VADJ1_VOLTAGE");
    const uint32_t vadj2 = get("XEM7360_VADJ2_VOLTAGE");
    const uint32_t vadj3 = get("XEM7360_VADJ3_VOLTAGE");
    const uint32_t fanMode = get("XEM7360_FAN_MODE");
    get("XEM7360_FAN_ENABLE");
    const uint32_t fanThreshold = get("XEM7360_FAN_TEMP_THRESHOLD");
    // One differing value is enough to rewrite and save all six settings; when the five compared
    // values match, nothing is written to the board.
    if (vadj1 != 330 || vadj2 != 330 || vadj3 != 180 || fanMode != 0 || fanThreshold != 13) {
        qDebug() << "Write initial FPGA settings";
        okDeviceSettings_SetInt(settings, "XEM7360_VADJ1_VOLTAGE", 330);
        okDeviceSettings_SetInt(settings, "XEM7360_VADJ2_VOLTAGE", 330);
        okDeviceSettings_SetInt(settings, "XEM7360_VADJ3_VOLTAGE", 180);
        okDeviceSettings_SetInt(settings, "XEM7360_FAN_MODE", 0);
        okDeviceSettings_SetInt(settings, "XEM7360_FAN_ENABLE", 1);
        okDeviceSettings_SetInt(settings, "XEM7360_FAN_TEMP_THRESHOLD", 13);
        okDeviceSettings_Save(settings);
    }
    okDeviceSettings_Destruct(settings);

    // The log lines travel through initFPGA() by value: it appends to its copy and hands the
    // longer list back in the result.
    const res fpga = initFPGA(list);
    list = fpga.log_lines;
    list << QString() << QStringLiteral("Software version: %1").arg(kSoftwareVersion);

    // A design that answers but is not the one just loaded is no success.
    bool ok = fpga.frontpanel_enabled && fpga.configured;
    int hw = 0;
    int fw = 0;
    bool tdc = false;
    uint gatingKind = 0;
    uint addFunc = 0;
    // A board that stops answering after its configuration is lost, not just unready.
    bool lost = false;
    if (ok) {
        // The freshly loaded design is reset before the snapshot, so the status word decoded below
        // is read after the reset.
        resetSystem();
        ok = board.updateWireOuts();
        lost = !ok;
    }
    if (ok) {
        // Example: 0x23000501 gives hardware version 1 from bits 0-7 and firmware version 5 from
        // bits 8-23. The top byte 0x23 sets bits 24, 25 and 29: the board feeds the
        // synchronisation clock, its TDCs are enabled, the gating kind is 0 and the additional
        // function is 1.
        const uint32_t status = board.wireOut(WireOut::Status);
        hw = int(status & 0xFF);
        fw = int((status >> 8) & 0xFFFF);
        const bool feedsSync = (status >> kStatusMasterBit) & 1;
        tdc = (status >> 25) & 1;
        gatingKind = (status >> 26) & 7;
        addFunc = (status >> 29) & 7;
        hwVersion = hw;
        list << QStringLiteral("Firmware version: %1").arg(fw)
             << QStringLiteral("Hardware version: %1").arg(hw)
             << logPrefix + QStringLiteral("FPGA serial: %1").arg(devSerial);
        tdcEnabled = tdc;
        // The texts and pixel counts below follow the bit reported by the running design, while
        // logPrefix and the choice of image follow the role given to the constructor.
        if (feedsSync) {
            list << logPrefix
                        + (tdc ? QStringLiteral("system has the TDCs enabled and expects a 10 kHz "
                                                "to 120 MHz synchronisation clock for "
                                                "timestamping.")
                               : QStringLiteral("system is capable of running TDCs, but they are "
                                                "not activated."));
            if (hw == 0) {
                pixelCount = 160;
            } else {
                pixelCount = 150;
                list << logPrefix
                            + (gatingKind == 0
                                   ? QStringLiteral("system expects a synchronisation clock for "
                                                    "gating from 1 kHz to 80 MHz.")
                                   : QStringLiteral("system has no gating functionality."));
            }
        } else {
            list << logPrefix
                        + (tdc ? QStringLiteral("system has the TDCs enabled.")
                               : QStringLiteral("system is capable of running TDCs, but they are "
                                                "not activated."));
            // Together with the branch above, the two boards cover 320 pixels in either case: 160
            // + 160 for hardware version 0, 150 + 170 otherwise.
            pixelCount = hw == 0 ? 160 : 170;
            list << logPrefix
                        + QStringLiteral("system gets the synchronisation clock from the "
                                         "master.");
        }
        if (addFunc == 1) {
            list << logPrefix
                        + QStringLiteral("system contains DDR3 memory controller for "
                                         "timestamping buffer.");
            ddr3Present = true;
            setDDR3Clock(true);
        }
        list << logPrefix + QStringLiteral("system is ready.");
    }

    if (!ok) {
        // No speed test and no VDD wait on a board whose design does not answer.
        readyCount->fetch_add(1);
        // At this point lost is true only if the configuration succeeded and the snapshot after it
        // failed. A failed configuration is reported through initComplete alone, without
        // connectionLost.
        failBringUp(list, devSerial, usbSpeed, lost);
        return;
    }

    readyCount->fetch_add(1);
    QElapsedTimer wait;
    wait.start();
    // Holds this link until both links have counted themselves, whether they succeeded or failed.
    // The target of 2 assumes a counter that starts at 0 for this bring-up. After 30 s the link
    // goes on alone.
    while (readyCount->load() < 2) {
        if (wait.elapsed() > kHandshakeLimitMs) {
            qDebug() << "Partner board did not finish its bring-up";
            break;
        }
        QThread::msleep(1);
    }

    testUSB(100);

    // Only the master asks the board for permission; a slave keeps this true and emits allowVDD
    // without waiting.
    bool vddAllowed = true;
    if (isMaster) {
        QElapsedTimer timer;
        timer.start();
        vddAllowed = false;
        lost = !board.updateWireOuts();
        if (!lost) {
            uint32_t allowed = board.wireOut(WireOut::VddAllowed);
            qDebug() << "VDD allowed" << allowed;
            // Polls every 10 ms with a new snapshot each time, since wireOut() would otherwise
            // return the old value. If the board is lost meanwhile, allowed is still 0, so
            // vddAllowed ends up false as well.
            while (allowed == 0 && timer.elapsed() <= kVddAllowedLimitMs) {
                QThread::msleep(10);
                lost = !board.updateWireOuts();
                if (lost)
                    break;
                allowed = board.wireOut(WireOut::VddAllowed);
            }
            vddAllowed = allowed != 0;
        }
        if (vddAllowed)
            qDebug().noquote() << QStringLiteral("VDD allowed after %1ms").arg(timer.elapsed());
        else
            qDebug().noquote() << QStringLiteral("VDD not allowed after %1ms").arg(timer.elapsed());
    }

    if (lost) {
        failBringUp(list, devSerial, usbSpeed, true);
        return;
    }
    emit resultDebug(list, true);
    // A timeout of the VDD wait is not a failed bring-up: initComplete still reports true and only
    // allowVDD is left out. initComplete is emitted first, so directly connected receivers know
    // the board before the supply is permitted.
    emit initComplete(
        true, isMaster, hw, fw, devSerial, deviceId, tdc, gatingKind, addFunc, usbSpeed);
    if (vddAllowed)
        emit allowVDD();
}

// Common end of a failed bring-up. It does not touch readyCount, so a caller that has not yet
// counted itself must do so first.
void USB::failBringUp(const QStringList &list, const QString &devSerial, int usbSpeed, bool lost)
{
    // The list is still empty when the board could not be opened or identified, and then no log
    // block is emitted.
    if (!list.isEmpty())
        emit resultDebug(list, true);
    // Versions and capabilities are sent as zeros, even if some were already read from the status
    // word.
    emit initComplete(false, isMaster, 0, 0, devSerial, deviceId, false, 0, 0, usbSpeed);
    if (lost) {
        // The board stopped answering: the window looks for the system again.
        qDebug().noquote() << logPrefix + QStringLiteral("bring-up abandoned, board lost");
        emit connectionLost();
    }
}

void USB::resetConnection()
{
    if (!powered)
        return;
    // The reset goes through the open handle, so it has to come before the close.
    resetSystem();
    okFrontPanel_Close(frontPanel);
    emit resultDebug({kSeparator, QStringLiteral("Reset system")}, true);
}

// Loads the image that matches the role and returns two separate findings: whether this
// configuration succeeded, and whether a design with FrontPanel support answers. open() goes on
// only if both hold.
USB::res USB::initFPGA(QStringList items)
{
    res r;
    okFrontPanel_LoadDefaultPLLConfiguration(frontPanel);

    const QString name = isMaster ? QStringLiteral("Lumetra_spectro_top_master_tdc.bit")
                                  : QStringLiteral("Lumetra_spectro_top_slave_tdc.bit");
    // The image goes to a file of our own in the temporary directory (created exclusively, so
    // nobody else's file or link is written through and two programs do not clash).
    QString path;
    {
        QFile image(QStringLiteral(":/") + name);
        QTemporaryFile copy(QDir::tempPath() + QLatin1Char('/') + QFileInfo(name).completeBaseName()
                            + QStringLiteral("_XXXXXX.bit"));
        // The object goes out of scope at the end of this block, before the FPGA is configured.
        // With automatic removal the file would be gone by then, so it is deleted by hand further
        // down.
        copy.setAutoRemove(false);
        if (image.open(QIODevice::ReadOnly) && copy.open()) {
            copy.write(image.readAll());
            // The path is set only when both the resource and the temporary file could be opened;
            // an empty path marks the failure for the steps below.
            path = copy.fileName();
            // Closing flushes buffered bytes to disk, so the library reads the whole image when it
            // opens the file by name.
            copy.close();
        }
    }
    qDebug().noquote() << path;
    // Without a file the library is not called; the error code stands in for its result and leads
    // into the same failure branch.
    const int rc = path.isEmpty()
                       ? int(ok_FileError)
                       : okFrontPanel_ConfigureFPGA(frontPanel, path.toLocal8Bit().constData());
    if (rc != 0) {
        items << QStringLiteral("FPGA configuration failed.");
    } else {
        items << QStringLiteral("FPGA configuration successful.");
        r.configured = true;
    }
    // Deletes the copy after a failed configuration too, but only if its path contains one of
    // these case-sensitive spellings, as one under /tmp does.
    if (!path.isEmpty() && QFile::exists(path)
        && (path.contains(QLatin1String("Temp")) || path.contains(QLatin1String("Tmp"))
            || path.contains(QLatin1String("tmp")))) {
        qDebug().noquote() << QStringLiteral("Remove bitfile ") + path;
        QFile::remove(path);
    }

    // Asked even after a failed configuration, since a design loaded earlier may still answer;
    // this result alone therefore does not prove that the new image is running.
    if (okFrontPanel_IsFrontPanelEnabled(frontPanel) == 1) {
        items << QStringLiteral("FrontPanel support is enabled.");
        r.frontpanel_enabled = true;
    } else {
        items << QStringLiteral("FrontPanel support is not enabled.");
    }
    r.log_lines = items;
    return r;
}
