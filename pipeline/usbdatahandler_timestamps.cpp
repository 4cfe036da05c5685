// USBdatahandler: timestamp decoding, TDC length calibration and pixel alignment.
#include "usbdatahandler.h"

// Stubs: built with the timestamping work.
void USBdatahandler::processTimestampingData(QByteArray, int, int, USB::timing_config) {}
void USBdatahandler::processLengthCalibrationData(QByteArray, int, int, USB::timing_config) {}
void USBdatahandler::processFinishTimestamping(long double, long double, USB::timing_config) {}
void USBdatahandler::processFinishFineAlignment(USB::timing_config) {}
void USBdatahandler::processFinishCoarseAlignment(USB::timing_config) {}
void USBdatahandler::processFinishLengthCalibration(USB::timing_config) {}
void USBdatahandler::loadAlignment() {}
void USBdatahandler::processCoarseTimestamp(uint32_t) {}
void USBdatahandler::processFineTimestamp(uint32_t) {}
