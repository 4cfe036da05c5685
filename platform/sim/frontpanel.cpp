// The FrontPanel C interface served by the board simulator.
#include "okfrontpanel.h"

#include "board.h"
#include "world.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using ksim::Board;
using ksim::Clock;
using ksim::World;

// The serials as they were when the list was built; boards plugged in or removed later do not
// change it.
struct okFrontPanelDevices_s
{
    std::vector<std::string> serials;
};

struct okError_s
{
    std::string message;
};

// One host handle. The board pointer is null while the handle is closed, and the handle's own
// address identifies it to the board in open(), close() and isOpenBy().
struct okFrontPanel_s
{
    std::shared_ptr<Board> board;
    // The board's plugGeneration() at opening; openBoard hands it to isOpenBy, which decides
    // whether this handle still counts as open.
    uint64_t generation = 0;
    // Wire-in values 0x00-0x07 on the host side; the board sees them only at UpdateWireIns.
    std::array<uint32_t, 8> latch{};
    ksim::WireOuts outs;
    int timeoutMs = 7500;
};

// A copy of the settings with shared ownership of their board, so it can still be edited and saved
// after the front panel handle has been destroyed.
struct okDeviceSettings_s
{
    std::shared_ptr<Board> board;
    std::map<std::string, uint32_t> values;
};

// Callers rely on this binary layout, so the build must stop if a member moves.
static_assert(sizeof(okTDeviceInfo) == okDEVICEINFO_SIZE);
static_assert(offsetof(okTDeviceInfo, deviceID) == 0);
static_assert(offsetof(okTDeviceInfo, serialNumber) == 33);
static_assert(offsetof(okTDeviceInfo, productName) == 44);
static_assert(offsetof(okTDeviceInfo, usbSpeed) == 180);

namespace {

// The board behind an open handle, or the error the call must return.
ok_ErrorCode openBoard(okFrontPanel_HANDLE hnd, Board **board)
{
    // A handle that was never opened, or was closed, gives ok_DeviceNotOpen. One that still holds
    // a board which no longer accepts it gives ok_CommunicationError until the host closes or
    // reopens it. The pointer returned on success is borrowed from hnd->board.
    if (!hnd || !hnd->board)
        return ok_DeviceNotOpen;
    if (!hnd->board->isOpenBy(hnd, hnd->generation))
        return ok_CommunicationError;
    *board = hnd->board.get();
    return ok_NoError;
}

} // namespace

extern "C" {

const char *okError_GetMessage(okError_HANDLE error)
{
    // The text belongs to the error object and ends with okError_Free.
    return error ? error->message.c_str() : "";
}

void okError_Free(okError_HANDLE error)
{
    delete error;
}

okFrontPanelDevices_HANDLE okFrontPanelDevices_Construct(const char *, okError_HANDLE *error)
{
    World &world = World::instance();
    std::string text;
    // On failure the caller owns the new error object and must free it; on success its pointer is
    // set to null. No boards at all is a success with an empty list.
    if (world.consumeEnumerationFailure(text)) {
        if (error)
            *error = new okError_s{text};
        return nullptr;
    }
    if (error)
        *error = nullptr;
    auto *list = new okFrontPanelDevices_s;
    for (const auto &board : world.pluggedBoards(Clock::now()))
        list->serials.push_back(board->serial());
    return list;
}

void okFrontPanelDevices_Destruct(okFrontPanelDevices_HANDLE devices)
{
    delete devices;
}

int okFrontPanelDevices_GetCount(okFrontPanelDevices_HANDLE devices)
{
    return devices ? int(devices->serials.size()) : 0;
}

ok_ErrorCode okFrontPanelDevices_GetSerial(okFrontPanelDevices_HANDLE devices,
                                           int index,
                                           char *buf,
                                           size_t size)
{
    if (!buf || size == 0)
        return ok_InvalidParameter;
    // Leaves a valid empty string even when the index is then refused.
    buf[0] = '\0';
    if (!devices || index < 0 || size_t(index) >= devices->serials.size())
        return ok_InvalidParameter;
    const std::string &s = devices->serials[size_t(index)];
    // Keeps one byte for the terminator and cuts a longer serial without an error: size 4 turns
    // "ABCDEF" into "ABC".
    const size_t n = std::min(size - 1, s.size());
    std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return ok_NoError;
}

okFrontPanel_HANDLE okFrontPanel_Construct(void)
{
    return new okFrontPanel_s;
}

void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd)
{
    if (!hnd)
        return;
    // The board must be told while the handle still exists, since it knows its user by this
    // address.
    okFrontPanel_Close(hnd);
    delete hnd;
}

ok_ErrorCode okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char *serial)
{
    if (!hnd || !serial)
        return ok_InvalidParameter;
    // The present board is released first, so a failed open leaves the handle closed rather than
    // on its old board.
    okFrontPanel_Close(hnd);
    const auto now = Clock::now();
    std::shared_ptr<Board> board;
    for (const auto &b : World::instance().pluggedBoards(now)) {
        if (b->serial() == serial) {
            board = b;
            break;
        }
    }
    if (!board)
        return ok_DeviceNotFound;
    const ok_ErrorCode rc = board->open(hnd, now);
    if (rc != ok_NoError)
        return rc;
    // Set only after open() succeeds, so a refused handle never holds a board.
    hnd->board = board;
    hnd->generation = board->plugGeneration();
    // Values set before opening are dropped here; the timeout is kept.
    hnd->latch.fill(0);
    hnd->outs = ksim::WireOuts{};
    return ok_NoError;
}

void okFrontPanel_Close(okFrontPanel_HANDLE hnd)
{
    if (!hnd || !hnd->board)
        return;
    // close() has to come before the reset, which may drop the last reference. The last wire-out
    // snapshot stays readable.
    hnd->board->close(hnd, Clock::now());
    hnd->board.reset();
}

int okFrontPanel_IsOpen(okFrontPanel_HANDLE hnd)
{
    Board *board = nullptr;
    return openBoard(hnd, &board) == ok_NoError ? 1 : 0;
}

ok_ErrorCode okFrontPanel_GetDeviceInfoWithSize(okFrontPanel_HANDLE hnd,
                                                okTDeviceInfo *info,
                                                unsigned size)
{
    // A larger buffer is accepted, but only sizeof(okTDeviceInfo) bytes are meant to be filled.
    if (!info || size < sizeof(okTDeviceInfo))
        return ok_InvalidParameter;
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    return board->deviceInfo(*info, Clock::now());
}

ok_ErrorCode okFrontPanel_SetDeviceID(okFrontPanel_HANDLE hnd, const char *deviceID)
{
    if (!deviceID)
        return ok_InvalidParameter;
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    return board->setDeviceId(deviceID, Clock::now());
}

okDeviceSettings_HANDLE okDeviceSettings_Construct(void)
{
    return new okDeviceSettings_s;
}

void okDeviceSettings_Destruct(okDeviceSettings_HANDLE settings)
{
    delete settings;
}

ok_ErrorCode okFrontPanel_GetDeviceSettings(okFrontPanel_HANDLE hnd,
                                            okDeviceSettings_HANDLE settings)
{
    if (!settings)
        return ok_InvalidParameter;
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    // Read into a local map so that a failure leaves the caller's settings as they were.
    std::map<std::string, uint32_t> values;
    const ok_ErrorCode rc = board->readSettings(values, Clock::now());
    if (rc != ok_NoError)
        return rc;
    // Gives okDeviceSettings_Save its target, as that call receives no front panel handle.
    settings->board = hnd->board;
    settings->values = std::move(values);
    return ok_NoError;
}

ok_ErrorCode okDeviceSettings_GetInt(okDeviceSettings_HANDLE settings,
                                     const char *key,
                                     uint32_t *value)
{
    if (!settings || !key || !value)
        return ok_InvalidParameter;
    auto it = settings->values.find(key);
    if (it == settings->values.end())
        return ok_UnknownSetting;
    *value = it->second;
    return ok_NoError;
}

ok_ErrorCode okDeviceSettings_SetInt(okDeviceSettings_HANDLE settings,
                                     const char *key,
                                     uint32_t value)
{
    if (!settings || !key)
        return ok_InvalidParameter;
    auto it = settings->values.find(key);
    // Only keys already read from a board can be changed, so a newly constructed object refuses
    // every key. The change stays in this copy until it is saved.
    if (it == settings->values.end())
        return ok_UnknownSetting;
    it->second = value;
    return ok_NoError;
}

ok_ErrorCode okDeviceSettings_Save(okDeviceSettings_HANDLE settings)
{
    if (!settings)
        return ok_InvalidParameter;
    if (!settings->board)
        return ok_DeviceNotOpen;
    return settings->board->saveSettings(settings->values, Clock::now());
}

ok_ErrorCode okFrontPanel_LoadDefaultPLLConfiguration(okFrontPanel_HANDLE hnd)
{
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    return board->loadDefaultPll(Clock::now());
}

ok_ErrorCode okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char *path)
{
    if (!path)
        return ok_InvalidParameter;
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    // Cleared before the attempt, so the latch is zero even if configuring then fails.
    hnd->latch.fill(0);
    return board->configure(path, Clock::now());
}

int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd)
{
    Board *board = nullptr;
    if (openBoard(hnd, &board) != ok_NoError)
        return 0;
    return board->frontPanelEnabled(Clock::now()) ? 1 : 0;
}

void okFrontPanel_SetTimeout(okFrontPanel_HANDLE hnd, int timeoutMs)
{
    if (!hnd)
        return;
    // A negative timeout becomes 0. The value lives in the handle, so it may be set before
    // opening.
    hnd->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
    if (hnd->board)
        hnd->board->logTimeout(hnd->timeoutMs, Clock::now());
}

ok_ErrorCode okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd,
                                         int endpoint,
                                         uint32_t value,
                                         uint32_t mask)
{
    if (!hnd)
        return ok_InvalidParameter;
    if (endpoint < 0 || endpoint > 7)
        return ok_InvalidEndpoint;
    uint32_t &latched = hnd->latch[size_t(endpoint)];
    // Only bits in the mask change: 0xFF latched, with value 0x12 and mask 0x0F, becomes 0xF2.
    latched = (latched & ~mask) | (value & mask);
    return ok_NoError;
}

ok_ErrorCode okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd)
{
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    // Passes the whole latch, so values set on several endpoints arrive in one update.
    return board->deliverWireIns(hnd->latch, Clock::now());
}

ok_ErrorCode okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd)
{
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError) {
        // Zeroes the old snapshot so that GetWireOutValue cannot return values from a lost board.
        // The null check is needed because openBoard also fails for a null handle.
        if (hnd)
            hnd->outs = ksim::WireOuts{};
        return rc;
    }
    return board->snapshotWireOuts(hnd->outs, Clock::now());
}

uint32_t okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int endpoint)
{
    // Reads the last snapshot without touching the board; endpoints outside 0x20-0x3F give 0.
    return hnd ? hnd->outs.get(endpoint) : 0;
}

long okFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE hnd,
                                  int endpoint,
                                  long length,
                                  unsigned char *data)
{
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    // Error codes share the return value with the byte count, so callers must test for a negative
    // result. The false and 0 mark a read without blocks.
    return board->readPipe(endpoint, false, 0, length, data, hnd->timeoutMs, Clock::now());
}

long okFrontPanel_ReadFromBlockPipeOut(
    okFrontPanel_HANDLE hnd, int endpoint, int blockSize, long length, unsigned char *data)
{
    Board *board = nullptr;
    if (ok_ErrorCode rc = openBoard(hnd, &board); rc != ok_NoError)
        return rc;
    return board->readPipe(endpoint, true, blockSize, length, data, hnd->timeoutMs, Clock::now());
}

const char *okFrontPanel_GetAPIVersionString(void)
{
    return "Kestrix board simulator 1.0";
}

const char *okFrontPanel_GetErrorString(int code)
{
    switch (code) {
    case ok_NoError:
        return "No error";
    case ok_Failed:
        return "Operation failed";
    case ok_Timeout:
        return "Transfer timed out";
    case ok_DeviceNotOpen:
        return "Device not open";
    case ok_DeviceNotFound:
        return "Device not found";
    case ok_InvalidEndpoint:
        return "Invalid endpoint";
    case ok_InvalidBlockSize:
        return "Invalid block size";
    case ok_InvalidLength:
        return "Invalid transfer length";
    case ok_NotConfigured:
        return "FPGA not configured";
    case ok_CommunicationError:
        return "Communication error";
    case ok_DeviceInUse:
        return "Device already open";
    case ok_InvalidParameter:
        return "Invalid parameter";
    case ok_UnknownSetting:
        return "Unknown device setting";
    case ok_FileError:
        return "Configuration file could not be read";
    case ok_InvalidBitstream:
        return "Not a configuration image for this device";
    default:
        // Zero or more may be a pipe read's byte count, so it is not reported as an error.
        return code >= 0 ? "No error" : "Unknown error";
    }
}

} // extern "C"
