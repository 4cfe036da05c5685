// Device link: pulse distribution and USB speed test.
#include "usb.h"

// Stubs: built with the device-link work.
void USB::testUSB(int) {}
void USB::getPulseDistribution(double, int, int, bool) {}
