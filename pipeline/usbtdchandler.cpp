// USBtdchandler: construction, initialisation, run start and the batch loop.
#include "usbtdchandler.h"

USBtdchandler::USBtdchandler(bool master)
    : is_master(master)
{}

USBtdchandler::~USBtdchandler() = default;

// Stubs: filled in with the histogramming work.
void USBtdchandler::processInitComplete(bool, bool, int, int, QString, QString, bool) {}
void USBtdchandler::clearData(USB::timing_config) {}
void USBtdchandler::processTimestamp(int, QList<int>, QList<int>, QList<int>) {}
void USBtdchandler::processFinishTimestamping(long double, long double, USB::timing_config) {}
void USBtdchandler::processFinishFineAlignment(USB::timing_config) {}
void USBtdchandler::setPixMap(QList<int>, QList<int>) {}
void USBtdchandler::setActiveHist(int, int) {}
void USBtdchandler::setSavePath(QString) {}
void USBtdchandler::makeTimestamp(uint, uint, uint) {}
void USBtdchandler::makeHistDwell(int) {}
void USBtdchandler::savePackage() {}
void USBtdchandler::saveRawDataFile() {}
void USBtdchandler::saveHist(USB::timing_config) {}
void USBtdchandler::saveHistText(USB::timing_config, QString, int) {}
void USBtdchandler::saveHistBin() {}
void USBtdchandler::streamHist(int) {}
QByteArray USBtdchandler::uintBytes(uint val)
{
    return QByteArray::number(val);
}
