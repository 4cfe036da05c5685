// USBdatamerger: noise matrix, noise calibration and gate ratio.
#include "usbdatamerger.h"

// Stubs: built with the noise-calibration work.
void USBdatamerger::processInitComplete(bool, bool, int, int, QString, QString, bool) {}
void USBdatamerger::loadCalibration() {}
void USBdatamerger::analyseNoiseData(QList<float>, int) {}
void USBdatamerger::analyseGateRatio(int, double) {}
