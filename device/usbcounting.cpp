// Device link: photon-counting measurements.
#include "usb.h"

// Stubs: built with the photon-counting work.
void USB::calibrateBreakdown() {}
void USB::getClassicalIntensityMeasurement(USB::counting_config) {}
void USB::getScanningIntensityMeasurement(USB::counting_config) {}
USB::counting_res USB::getBasicIntensityMeasurement(double)
{
    return {};
}
