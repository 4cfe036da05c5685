#include "systemwiring.h"

#include "spectralprocessor.h"
#include "usb.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"

#include <QThread>

void wireLinkThread(USB *link, QThread *thread)
{
    QObject::connect(thread, &QThread::started, link, &USB::open);
    QObject::connect(link, &USB::close, thread, &QThread::quit);
    QObject::connect(link, &USB::close, link, &QObject::deleteLater);
}

void wireBoard(const BoardWorkers &board)
{
    USB *link = board.link;
    USBdatahandler *data = board.data;
    USBtdchandler *tdc = board.tdc;
    QObject::connect(link, &USB::initComplete, data, &USBdatahandler::processInitComplete);
    QObject::connect(link, &USB::initComplete, tdc, &USBtdchandler::processInitComplete);

    // Scanning blocks.
    QObject::connect(link, &USB::transferScanningData, data, &USBdatahandler::processScanningData);

    // Raw blocks and run ends of the timestamping runs.
    QObject::connect(link,
                     &USB::transferLengthCalibrationData,
                     data,
                     &USBdatahandler::processLengthCalibrationData);
    QObject::connect(
        link, &USB::transferTimestampingData, data, &USBdatahandler::processTimestampingData);
    QObject::connect(
        link, &USB::finishLengthCalibration, data, &USBdatahandler::processFinishLengthCalibration);
    QObject::connect(
        link, &USB::finishFineAlignment, data, &USBdatahandler::processFinishFineAlignment);
    QObject::connect(
        link, &USB::finishCoarseAlignment, data, &USBdatahandler::processFinishCoarseAlignment);
    QObject::connect(
        link, &USB::finishTimestamping, data, &USBdatahandler::processFinishTimestamping);

    // Decoded timestamps, for the TDC handler's own thread.
    data->setStreamedBatches(true);
    QObject::connect(
        data, &USBdatahandler::transferTimestamp, tdc, &USBtdchandler::processTimestamp);
    QObject::connect(data, &USBdatahandler::startClearData, tdc, &USBtdchandler::clearData);
    QObject::connect(data,
                     &USBdatahandler::finishFineAlignment,
                     tdc,
                     &USBtdchandler::processFinishFineAlignment);
    QObject::connect(
        data, &USBdatahandler::finishTimestamping, tdc, &USBtdchandler::processFinishTimestamping);
    // A broken stream ends its own board's run.
    QObject::connect(data, &USBdatahandler::errorStream, tdc, &USBtdchandler::processErrorStream);
}

void wireBoards(const BoardWorkers &master, const BoardWorkers &slave)
{
    wireBoard(master);
    wireBoard(slave);
    // A lost sync clock fails the run on both boards, queued before the run's end: on its own
    // board straight from the data handler; on the partner through the partner's data handler,
    // behind the blocks already queued there, so it cannot overtake the start of the partner's
    // run (which would clear it) however far that handler lags behind its board.
    for (const auto &[own, partner] : {std::pair{&master, &slave}, std::pair{&slave, &master}}) {
        QObject::connect(
            own->data, &USBdatahandler::errorClock, own->tdc, &USBtdchandler::processErrorClock);
        QObject::connect(own->data,
                         &USBdatahandler::errorClock,
                         partner->data,
                         &USBdatahandler::processErrorClockPartner);
        QObject::connect(partner->data,
                         &USBdatahandler::errorClockPartner,
                         partner->tdc,
                         &USBtdchandler::processErrorClock);
    }
}

void wireMerger(const BoardWorkers &master, const BoardWorkers &slave, USBdatamerger *merger)
{
    // The noise matrix belongs to the master's serial.
    QObject::connect(master.link, &USB::initComplete, merger, &USBdatamerger::processInitComplete);
    for (const BoardWorkers *board : {&master, &slave}) {
        USB *link = board->link;
        USBdatahandler *data = board->data;
        USBtdchandler *tdc = board->tdc;

        // Counting.
        QObject::connect(
            link, &USB::transferLiveCountingData, merger, &USBdatamerger::processLiveCountingData);
        QObject::connect(link,
                         &USB::transferClassicalCountingData,
                         merger,
                         &USBdatamerger::processClassicalCountingData);
        QObject::connect(data,
                         &USBdatahandler::transferScanningFrame,
                         merger,
                         &USBdatamerger::processScanningFrame);
        QObject::connect(data,
                         &USBdatahandler::transferScanningLive,
                         merger,
                         &USBdatamerger::processScanningLive);
        QObject::connect(data,
                         &USBdatahandler::transferScanningLiveSpecial,
                         merger,
                         &USBdatamerger::processScanningLiveSpecial);
        // A board's failed or aborted run ends the merged run, which takes the first board's
        // lines and drops the other's: either board's failure ends the run, once.
        QObject::connect(
            link, &USB::resultCounters, merger, &USBdatamerger::processCountingFailure);
        QObject::connect(
            data, &USBdatahandler::errorScan, merger, &USBdatamerger::processErrorScan);

        // Timestamping.
        QObject::connect(
            data, &USBdatahandler::resultTimers, merger, &USBdatamerger::processResultTimers);
        QObject::connect(data,
                         &USBdatahandler::resultCalibration,
                         merger,
                         &USBdatamerger::processResultCalibration);
        QObject::connect(
            tdc, &USBtdchandler::transferTimersFrame, merger, &USBdatamerger::processTimersFrame);
        QObject::connect(
            tdc, &USBtdchandler::transferTimersLive, merger, &USBdatamerger::processTimersLive);
        QObject::connect(
            tdc, &USBtdchandler::resultAlignment, merger, &USBdatamerger::processResultAlignment);
        QObject::connect(
            tdc, &USBtdchandler::resultTimers, merger, &USBdatamerger::processResultTimers);
    }
}

void wireSpectralProcessor(USBdatamerger *merger, SpectralProcessor *spectral)
{
    QObject::connect(merger,
                     &USBdatamerger::transferSpectralData,
                     spectral,
                     &SpectralProcessor::processSpectralData);
}

void wireSystem(const SystemWorkers &system)
{
    wireBoards(system.master, system.slave);
    wireMerger(system.master, system.slave, system.merger);
    wireSpectralProcessor(system.merger, system.spectral);
}
