// USBdatamerger: timing images of both boards and the join of their result lists.
#include "usbdatamerger.h"

// Stubs: built with the timestamping work.
void USBdatamerger::processTimersFrame(QList<QImage>, QList<int>, int, bool, USB::timing_config) {}
void USBdatamerger::processTimersLive(QImage, int, int, bool, USB::timing_config) {}
void USBdatamerger::processResultTimers(QStringList) {}
void USBdatamerger::processResultCalibration(QStringList) {}
void USBdatamerger::processResultAlignment(QStringList) {}
void USBdatamerger::setActiveTimersImagePixel(int) {}
void USBdatamerger::setActiveTimersImageFrame(int) {}
void USBdatamerger::clearTimers() {}
