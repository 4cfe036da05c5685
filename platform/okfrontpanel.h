/*
 * FrontPanel C interface as used by Kestrix.
 *
 * This is the project's own declaration of the board-access operations the application needs:
 * device enumeration, opening by serial, device information and settings, FPGA configuration,
 * wire-ins, wire-outs and pipe-outs. The types and error codes are Kestrix's own. In the default
 * build the operations are served by the board simulator (platform/sim); the application never
 * calls anything but this interface.
 *
 * Handles are not thread-safe: each one is used by a single thread at a time.
 */
#ifndef KESTRIX_OKFRONTPANEL_H
#define KESTRIX_OKFRONTPANEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: zero or positive is success, negative is failure. */
typedef enum {
    ok_NoError = 0,
    ok_Failed = -1,
    ok_Timeout = -2,
    ok_DeviceNotOpen = -3,
    ok_DeviceNotFound = -4,
    ok_InvalidEndpoint = -5,
    ok_InvalidBlockSize = -6,
    ok_InvalidLength = -7,
    ok_NotConfigured = -8,
    ok_CommunicationError = -9,
    ok_DeviceInUse = -10,
    ok_InvalidParameter = -11,
    ok_UnknownSetting = -12,
    ok_FileError = -13,
    ok_InvalidBitstream = -14
} ok_ErrorCode;

typedef struct okFrontPanelDevices_s *okFrontPanelDevices_HANDLE;
typedef struct okFrontPanel_s *okFrontPanel_HANDLE;
typedef struct okDeviceSettings_s *okDeviceSettings_HANDLE;
typedef struct okError_s *okError_HANDLE;

enum {
    okDEVICEID_LEN = 33,
    okSERIALNUMBER_LEN = 11,
    okPRODUCTNAME_LEN = 128,
    okDEVICEINFO_SIZE = 284
};

/*
 * Device-information record, 284 bytes. The application relies on the device ID text at
 * offset 0, the serial number text at offset 33, the product name at offset 44 and the USB
 * speed at offset 180 (3 = USB 3). Everything else is reserved and zero.
 */
typedef struct
{
    char deviceID[okDEVICEID_LEN];         /* offset 0, NUL-terminated */
    char serialNumber[okSERIALNUMBER_LEN]; /* offset 33, NUL-terminated */
    char productName[okPRODUCTNAME_LEN];   /* offset 44, NUL-terminated */
    char reserved0[180 - 44 - okPRODUCTNAME_LEN];
    int32_t usbSpeed; /* offset 180: 2 = USB 2, 3 = USB 3 */
    char reserved1[okDEVICEINFO_SIZE - 184];
} okTDeviceInfo;

/* ---- errors of list construction ---- */
const char *okError_GetMessage(okError_HANDLE error);
void okError_Free(okError_HANDLE error);

/* ---- device enumeration ---- */
/* Returns NULL on failure; *error then holds an error to read and free. */
okFrontPanelDevices_HANDLE okFrontPanelDevices_Construct(const char *realm, okError_HANDLE *error);
void okFrontPanelDevices_Destruct(okFrontPanelDevices_HANDLE devices);
int okFrontPanelDevices_GetCount(okFrontPanelDevices_HANDLE devices);
/* Copies the serial of board `index` into buf (at most size - 1 characters, NUL-terminated). */
ok_ErrorCode okFrontPanelDevices_GetSerial(okFrontPanelDevices_HANDLE devices,
                                           int index,
                                           char *buf,
                                           size_t size);

/* ---- board handle ---- */
okFrontPanel_HANDLE okFrontPanel_Construct(void);
void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd);
ok_ErrorCode okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char *serial);
void okFrontPanel_Close(okFrontPanel_HANDLE hnd);
int okFrontPanel_IsOpen(okFrontPanel_HANDLE hnd);
ok_ErrorCode okFrontPanel_GetDeviceInfoWithSize(okFrontPanel_HANDLE hnd,
                                                okTDeviceInfo *info,
                                                unsigned size);
ok_ErrorCode okFrontPanel_SetDeviceID(okFrontPanel_HANDLE hnd, const char *deviceID);

/* ---- stored device settings ---- */
okDeviceSettings_HANDLE okDeviceSettings_Construct(void);
void okDeviceSettings_Destruct(okDeviceSettings_HANDLE settings);
/* Binds the settings object to the open board and reads its stored values. */
ok_ErrorCode okFrontPanel_GetDeviceSettings(okFrontPanel_HANDLE hnd,
                                            okDeviceSettings_HANDLE settings);
ok_ErrorCode okDeviceSettings_GetInt(okDeviceSettings_HANDLE settings,
                                     const char *key,
                                     uint32_t *value);
ok_ErrorCode okDeviceSettings_SetInt(okDeviceSettings_HANDLE settings,
                                     const char *key,
                                     uint32_t value);
/* Makes the values set on the object permanent on the board it was read from. */
ok_ErrorCode okDeviceSettings_Save(okDeviceSettings_HANDLE settings);

/* ---- FPGA configuration ---- */
ok_ErrorCode okFrontPanel_LoadDefaultPLLConfiguration(okFrontPanel_HANDLE hnd);
/* `path` is in the local 8-bit encoding. */
ok_ErrorCode okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char *path);
/* 1 when the configured design answers through FrontPanel, else 0. */
int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd);

/* ---- transfers ---- */
/* Time-out of pipe transfers in milliseconds. */
void okFrontPanel_SetTimeout(okFrontPanel_HANDLE hnd, int timeoutMs);
/* Latches a wire-in value; nothing reaches the board before okFrontPanel_UpdateWireIns. */
ok_ErrorCode okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd,
                                         int endpoint,
                                         uint32_t value,
                                         uint32_t mask);
ok_ErrorCode okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd);
/* Negative when the board cannot be reached. */
ok_ErrorCode okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd);
/* Value of the endpoint at the last okFrontPanel_UpdateWireOuts. */
uint32_t okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int endpoint);
/* Both return the number of bytes read (always `length`) or a negative code. */
long okFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE hnd,
                                  int endpoint,
                                  long length,
                                  unsigned char *data);
long okFrontPanel_ReadFromBlockPipeOut(
    okFrontPanel_HANDLE hnd, int endpoint, int blockSize, long length, unsigned char *data);

/* ---- library information ---- */
const char *okFrontPanel_GetAPIVersionString(void);
/* Text of a result code (never NULL). */
const char *okFrontPanel_GetErrorString(int code);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_OKFRONTPANEL_H */
