// USBdatahandler: construction, initialisation, pixel map and the scanning decoder.
#include "usbdatahandler.h"

USBdatahandler::USBdatahandler(bool master)
    : is_master(master)
{}

USBdatahandler::~USBdatahandler() = default;

// Stubs: built with the photon-counting work.
void USBdatahandler::processInitComplete(bool success, bool, int hw_version, int, QString, QString,
                                         bool)
{
    if (!success)
        return;
    pixel_count = hw_version == 0 ? 160 : (is_master ? 150 : 170);
    loadAlignment();
}
void USBdatahandler::processScanningData(QByteArray, int, int, USB::counting_config) {}
void USBdatahandler::setPixMap(QList<int>, QList<int>) {}
