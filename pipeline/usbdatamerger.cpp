// USBdatamerger: construction, live and classical counting, curves, pixel maps and save path.
#include "usbdatamerger.h"

USBdatamerger::USBdatamerger() = default;
USBdatamerger::~USBdatamerger() = default;

// Stubs: built with the photon-counting work.
void USBdatamerger::processLiveCountingData(QList<int>, USB::counting_config) {}
void USBdatamerger::processClassicalCountingData(QList<int>, int, USB::counting_config) {}
void USBdatamerger::setActiveCountersCurve(int) {}
void USBdatamerger::setPixMap(QList<int>, QList<int>) {}
void USBdatamerger::setSavePath(QString) {}
void USBdatamerger::saveCounters(bool) {}
QByteArray USBdatamerger::uintBytes(uint val)
{
    return QByteArray::number(val);
}
