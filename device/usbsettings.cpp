// Device link: board settings and supervision.
#include "usb.h"

// Stubs: built with the device-link work.
void USB::resetSystem() {}
void USB::resetIntensityOverload() {}
void USB::checkStatus() {}
void USB::setVhold(double) {}
void USB::setVrecharge(double) {}
void USB::setVmono(double) {}
void USB::setVq(double) {}
void USB::setDriveStrength(bool) {}
void USB::setVOP(double) {}
void USB::setVOPEnable(bool) {}
void USB::setVDDEnable(bool) {}
void USB::setFanEnable(bool) {}
void USB::setPeltierEnable(bool) {}
void USB::setDummies(bool) {}
void USB::setGate(bool, int, int, double) {}
void USB::setLaserClock(int, int) {}
void USB::setDDR3Clock(bool) {}
void USB::setMask(QList<int>, QList<int>, QList<int>) {}
void USB::resetMask() {}
void USB::setUSBTimeOut(double) {}
void USB::getTemperatures() {}
