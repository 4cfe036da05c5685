// Device link: timestamping runs.
#include "usb.h"

// Stubs: built with the timestamping work.
void USB::getTimestampingMeasurement(USB::timing_config) {}
void USB::setTimestampingMeasurement(USB::timing_config) {}
void USB::doTimestampingMeasurement(USB::timing_config) {}
void USB::stopTimestampingMeasurement() {}
