// USBdatamerger: scanning images, colouring, line scans, image saving and streams.
#include "usbdatamerger.h"

// Stubs: built with the photon-counting work.
void USBdatamerger::processScanningFrame(QList<QImage>, QList<int>, int, bool,
                                         USB::counting_config)
{}
void USBdatamerger::processScanningLive(QImage, int, int, bool, USB::counting_config) {}
void USBdatamerger::processScanningLiveSpecial(QList<QImage>, int, int, bool, USB::counting_config)
{}
void USBdatamerger::setActiveCountersImagePixel(int) {}
void USBdatamerger::setActiveCountersImageFrame(int) {}
void USBdatamerger::clearScanning() {}
void USBdatamerger::processFinishScanning(USB::counting_config, bool) {}
void USBdatamerger::processImageData(int, int, int, bool, bool, bool) {}
void USBdatamerger::saveImageData(int, int) {}
QImage USBdatamerger::combineImages(QImage, QImage)
{
    return {};
}
QImage USBdatamerger::getColoredImage(QImage, int)
{
    return {};
}
QRgb USBdatamerger::getColormapValueRed(double, double)
{
    return 0;
}
QRgb USBdatamerger::getColormapValueBlue(double, double)
{
    return 0;
}
