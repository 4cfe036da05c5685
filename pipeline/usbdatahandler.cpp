// USBdatahandler: construction, initialisation, pixel map and the scanning decoder.
#include "usbdatahandler.h"

USBdatahandler::USBdatahandler(bool master)
    : is_master(master)
{}

USBdatahandler::~USBdatahandler() = default;

// Stubs: built with the photon-counting work.
void USBdatahandler::processInitComplete(bool, bool, int, int, QString, QString, bool) {}
void USBdatahandler::processScanningData(QByteArray, int, int, USB::counting_config) {}
void USBdatahandler::setPixMap(QList<int>, QList<int>) {}
