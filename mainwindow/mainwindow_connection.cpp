// MainWindow: the processing system — eight workers in eight threads, their connections to each
// other and to the window, and its end through stopThread.
#include "mainwindow.h"
#include "threadhandover.h"

#include "intensitybar.h"
#include "okfrontpanel.h"
#include "spectralprocessor.h"
#include "ui_mainwindow.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"

#include <QDebug>
#include <QStringListModel>
#include <QThread>

namespace {

const QString kRule = QStringLiteral("----------------------------------------");

} // namespace

void MainWindow::connectDevices()
{
    QStringList log;
    log << kRule << QStringLiteral("Kestrix read-out application.") << QStringLiteral("Lumetra")
        << QString()
        << QStringLiteral("FrontPanel DLL loaded. Version: %1")
               .arg(QString::fromUtf8(okFrontPanel_GetAPIVersionString()))
        << QString();
    if (boardsFound != 2)
        return;
    // One system at a time: a second hand-over while the first still runs builds nothing.
    if (systemConnected || shuttingDown) {
        qDebug() << "System already connected";
        return;
    }
    log << QStringLiteral("Connecting to 2 devices operating as the master and slave.");

    // A fresh bring-up counter for this pair; the old pair keeps counting in its own.
    readyCounters.push_back(std::make_unique<std::atomic<int>>(0));
    readyCount = readyCounters.back().get();

    usbMasterThread = new QThread;
    usbMaster = new USB(true, true, masterSerial, readyCount);
    usbMaster->moveToThread(usbMasterThread);
    dataHandlerMasterThread = new QThread;
    dataHandlerMaster = new USBdatahandler(true);
    dataHandlerMaster->moveToThread(dataHandlerMasterThread);
    tdcHandlerMasterThread = new QThread;
    tdcHandlerMaster = new USBtdchandler(true);
    tdcHandlerMaster->moveToThread(tdcHandlerMasterThread);
    usbSlaveThread = new QThread;
    usbSlave = new USB(true, false, slaveSerial, readyCount);
    usbSlave->moveToThread(usbSlaveThread);
    dataHandlerSlaveThread = new QThread;
    dataHandlerSlave = new USBdatahandler(false);
    dataHandlerSlave->moveToThread(dataHandlerSlaveThread);
    tdcHandlerSlaveThread = new QThread;
    tdcHandlerSlave = new USBtdchandler(false);
    tdcHandlerSlave->moveToThread(tdcHandlerSlaveThread);
    dataMergerThread = new QThread;
    dataMerger = new USBdatamerger();
    dataMerger->moveToThread(dataMergerThread);
    spectralProcessorThread = new QThread;
    spectralProcessor = new SpectralProcessor();
    spectralProcessor->moveToThread(spectralProcessorThread);
    systemConnected = true;

    connect(usbMasterThread, &QThread::started, usbMaster, &USB::open);
    connect(usbSlaveThread, &QThread::started, usbSlave, &USB::open);
    connect(usbMaster, &USB::close, usbMasterThread, &QThread::quit);
    connect(usbMaster, &USB::close, usbMaster, &QObject::deleteLater);
    connect(usbSlave, &USB::close, usbSlaveThread, &QThread::quit);
    connect(usbSlave, &USB::close, usbSlave, &QObject::deleteLater);

    connect(this, &MainWindow::stopThread, usbMasterThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, dataHandlerMasterThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, tdcHandlerMasterThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, usbSlaveThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, dataHandlerSlaveThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, tdcHandlerSlaveThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, dataMergerThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, spectralProcessorThread, &QThread::quit);
    connect(this, &MainWindow::stopThread, usbMaster, &QObject::deleteLater);
    connect(this, &MainWindow::stopThread, usbSlave, &QObject::deleteLater);
    connect(this, &MainWindow::stopThread, dataHandlerMaster, &QObject::deleteLater);
    connect(this, &MainWindow::stopThread, dataHandlerSlave, &QObject::deleteLater);
    connect(this, &MainWindow::stopThread, tdcHandlerMaster, &QObject::deleteLater);
    connect(this, &MainWindow::stopThread, tdcHandlerSlave, &QObject::deleteLater);
    connect(this, &MainWindow::stopThread, dataMerger, &QObject::deleteLater);
    connect(this, &MainWindow::stopThread, spectralProcessor, &QObject::deleteLater);

    for (QThread *thread : {usbMasterThread.data(), dataHandlerMasterThread.data(),
                            tdcHandlerMasterThread.data(), usbSlaveThread.data(),
                            dataHandlerSlaveThread.data(), tdcHandlerSlaveThread.data(),
                            dataMergerThread.data(), spectralProcessorThread.data()})
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);

    // A worker outlives its thread's loop (its deletion above is queued behind the quit): as the
    // thread ends, the worker is handed to the GUI thread, where stopSystem deletes it once every
    // thread has stopped, so the workers never end concurrently and no stale link keeps a board
    // open for the next discovery.
    const QList<QPair<QThread *, QObject *>> pairs = {
        {usbMasterThread, usbMaster},          {dataHandlerMasterThread, dataHandlerMaster},
        {tdcHandlerMasterThread, tdcHandlerMaster}, {usbSlaveThread, usbSlave},
        {dataHandlerSlaveThread, dataHandlerSlave}, {tdcHandlerSlaveThread, tdcHandlerSlave},
        {dataMergerThread, dataMerger},        {spectralProcessorThread, spectralProcessor}};
    QThread *gui = thread();
    for (const auto &[thread, worker] : pairs) {
        connect(
            thread, &QThread::finished, thread,
            [thread = thread, gui, left = QPointer<QObject>(worker)] {
                if (left)
                    left->moveToThread(gui);
                // The join in stopSystem is Qt's; this marks it for the thread sanitizer.
                handOverRelease(thread);
            },
            Qt::DirectConnection);
    }

    connectWindowSignals();
    connectWorkerSignals();
    connectLiveViews();

    debugModel->setStringList(log);

    for (QThread *thread : {usbMasterThread.data(), dataHandlerMasterThread.data(),
                            tdcHandlerMasterThread.data(), usbSlaveThread.data(),
                            dataHandlerSlaveThread.data(), tdcHandlerSlaveThread.data(),
                            dataMergerThread.data(), spectralProcessorThread.data()})
        thread->start(QThread::InheritPriority);
}

void MainWindow::connectWindowSignals()
{
    connect(this, &MainWindow::startCheckStatus, usbMaster, &USB::checkStatus);
    connect(this, &MainWindow::startCheckStatus, usbSlave, &USB::checkStatus);
    connect(this, &MainWindow::startResetConnectionMaster, usbMaster, &USB::resetConnection);
    connect(this, &MainWindow::startResetConnectionSlave, usbSlave, &USB::resetConnection);
    connect(this, &MainWindow::startResetSystem, usbMaster, &USB::resetSystem);
    connect(this, &MainWindow::startResetSystem, usbSlave, &USB::resetSystem);
    connect(this, &MainWindow::startCalibrateBreakdown, usbMaster, &USB::calibrateBreakdown);
    connect(this, &MainWindow::startResetIntensityOverload, usbMaster,
            &USB::resetIntensityOverload);
    connect(this, &MainWindow::startClearScanning, dataMerger, &USBdatamerger::clearScanning);
    connect(this, &MainWindow::startClearSpectrum, spectralProcessor,
            &SpectralProcessor::clearSpectrum);
    connect(this, &MainWindow::startClearTimers, dataMerger, &USBdatamerger::clearTimers);
    connect(this, &MainWindow::startTestUSB, usbMaster, &USB::testUSB);
    connect(this, &MainWindow::startTestUSB, usbSlave, &USB::testUSB);
    connect(this, &MainWindow::startSetUSBTimeOut, usbMaster, &USB::setUSBTimeOut);
    connect(this, &MainWindow::startSetUSBTimeOut, usbSlave, &USB::setUSBTimeOut);
    connect(this, &MainWindow::startSetDisabledPix, ui->liveview, &IntensityBar::setDisabledPix, Qt::UniqueConnection);
    connect(this, &MainWindow::startSetDisabledPix, ui->liveview_Counters,
            &IntensityBar::setDisabledPix, Qt::UniqueConnection);
    connect(this, &MainWindow::startSetDisabledPix, ui->liveview_Spectrum,
            &IntensityBar::setDisabledPix, Qt::UniqueConnection);
    connect(this, &MainWindow::startSetDisabledPix, ui->liveview_Timers,
            &IntensityBar::setDisabledPix, Qt::UniqueConnection);
    connect(this, &MainWindow::startSetDDR3Clock, usbMaster, &USB::setDDR3Clock);
    connect(this, &MainWindow::startSetDDR3Clock, usbSlave, &USB::setDDR3Clock);
    connect(this, &MainWindow::startSetLaserClock, usbMaster, &USB::setLaserClock);
    connect(this, &MainWindow::startSetGate, usbMaster, &USB::setGate);
    connect(this, &MainWindow::startSetVq, usbMaster, &USB::setVq);
    connect(this, &MainWindow::startSetVhold, usbMaster, &USB::setVhold);
    connect(this, &MainWindow::startSetVrecharge, usbMaster, &USB::setVrecharge);
    connect(this, &MainWindow::startSetVmono, usbMaster, &USB::setVmono);
    connect(this, &MainWindow::startSetDriveStrength, usbMaster, &USB::setDriveStrength);
    connect(this, &MainWindow::startSetVOP, usbMaster, &USB::setVOP);
    connect(this, &MainWindow::startSetVOPEnable, usbMaster, &USB::setVOPEnable);
    connect(this, &MainWindow::startSetVDDEnable, usbMaster, &USB::setVDDEnable);
    connect(this, &MainWindow::startSetVDDEnable, usbSlave, &USB::setVDDEnable);
    connect(this, &MainWindow::startSetFanEnable, usbMaster, &USB::setFanEnable);
    connect(this, &MainWindow::startSetFanEnable, usbSlave, &USB::setFanEnable);
    connect(this, &MainWindow::startSetPeltierEnable, usbMaster, &USB::setPeltierEnable);
    connect(this, &MainWindow::startResetMask, usbMaster, &USB::resetMask);
    connect(this, &MainWindow::startResetMask, usbSlave, &USB::resetMask);
    connect(this, &MainWindow::startSetMask, usbMaster, &USB::setMask);
    connect(this, &MainWindow::startSetMask, usbSlave, &USB::setMask);
    connect(this, &MainWindow::startSetDummies, usbMaster, &USB::setDummies);
    connect(this, &MainWindow::startSetDummies, usbSlave, &USB::setDummies);
    connect(this, &MainWindow::startSetPixMap, dataHandlerMaster, &USBdatahandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, dataHandlerSlave, &USBdatahandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, tdcHandlerMaster, &USBtdchandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, tdcHandlerSlave, &USBtdchandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, dataMerger, &USBdatamerger::setPixMap);
    connect(this, &MainWindow::startGetPulseDistributionMaster, usbMaster,
            &USB::getPulseDistribution);
    connect(this, &MainWindow::startGetPulseDistributionSlave, usbSlave,
            &USB::getPulseDistribution);
    connect(this, &MainWindow::startGetClassicalIntensityMeasurement, usbMaster,
            &USB::getClassicalIntensityMeasurement);
    connect(this, &MainWindow::startGetClassicalIntensityMeasurement, usbSlave,
            &USB::getClassicalIntensityMeasurement);
    connect(this, &MainWindow::startGetScanningIntensityMeasurement, usbMaster,
            &USB::getScanningIntensityMeasurement);
    connect(this, &MainWindow::startGetScanningIntensityMeasurement, usbSlave,
            &USB::getScanningIntensityMeasurement);
    connect(this, &MainWindow::startGetTimestampingMeasurement, usbMaster,
            &USB::getTimestampingMeasurement);
    connect(this, &MainWindow::startGetTimestampingMeasurement, usbSlave,
            &USB::getTimestampingMeasurement);
    connect(this, &MainWindow::startLoadAlignment, dataHandlerMaster,
            &USBdatahandler::loadAlignment);
    connect(this, &MainWindow::startLoadAlignment, dataHandlerSlave,
            &USBdatahandler::loadAlignment);
    connect(this, &MainWindow::startSetActiveSpectralWavelengths, spectralProcessor,
            &SpectralProcessor::setActiveSpectralWavelengths);
    connect(this, &MainWindow::startSetActiveSpectralFrame, spectralProcessor,
            &SpectralProcessor::setActiveSpectralFrame);
    connect(this, &MainWindow::startResetCountersImage, dataMerger,
            &USBdatamerger::setActiveCountersImagePixel);
    connect(this, &MainWindow::startResetTimersImage, dataMerger,
            &USBdatamerger::setActiveTimersImagePixel);
    connect(this, &MainWindow::startSetActiveCountersImageFrame, dataMerger,
            &USBdatamerger::setActiveCountersImageFrame);
    connect(this, &MainWindow::startSetActiveTimersImageFrame, dataMerger,
            &USBdatamerger::setActiveTimersImageFrame);
    connect(this, &MainWindow::startSetActiveHistMaster, tdcHandlerMaster,
            &USBtdchandler::setActiveHist);
    connect(this, &MainWindow::startSetActiveHistSlave, tdcHandlerSlave,
            &USBtdchandler::setActiveHist);
    connect(this, &MainWindow::startSetSavePath, tdcHandlerMaster, &USBtdchandler::setSavePath);
    connect(this, &MainWindow::startSetSavePath, tdcHandlerSlave, &USBtdchandler::setSavePath);
    connect(this, &MainWindow::startSetSavePath, dataMerger, &USBdatamerger::setSavePath);
    connect(this, &MainWindow::startSetSavePath, spectralProcessor,
            &SpectralProcessor::setSavePath);
}

void MainWindow::connectWorkerSignals()
{
    // Bring-up reports: the window first, then the board's own workers.
    connect(usbMaster, &USB::initComplete, this, &MainWindow::processInitComplete);
    connect(usbMaster, &USB::initComplete, dataHandlerMaster,
            &USBdatahandler::processInitComplete);
    connect(usbMaster, &USB::initComplete, tdcHandlerMaster, &USBtdchandler::processInitComplete);
    connect(usbMaster, &USB::initComplete, dataMerger, &USBdatamerger::processInitComplete);
    connect(usbSlave, &USB::initComplete, this, &MainWindow::processInitComplete);
    connect(usbSlave, &USB::initComplete, dataHandlerSlave, &USBdatahandler::processInitComplete);
    connect(usbSlave, &USB::initComplete, tdcHandlerSlave, &USBtdchandler::processInitComplete);
    connect(usbMaster, &USB::allowVDD, this, &MainWindow::processAllowVDD);
    connect(usbMaster, &USB::connectionLost, this, &MainWindow::processConnectionLost);
    connect(usbSlave, &USB::connectionLost, this, &MainWindow::processConnectionLost);
    connect(usbMaster, &USB::resultSpeed, this, &MainWindow::processResultSpeed);
    connect(usbSlave, &USB::resultSpeed, this, &MainWindow::processResultSpeed);
    connect(usbMaster, &USB::errorIntensity, this, &MainWindow::processErrorIntensity);
    connect(usbMaster, &USB::resultCalibrateBreakdown, this,
            &MainWindow::processResultCalibrateBreakdown);
    connect(usbMaster, &USB::progress, this, &MainWindow::processProgress);
    connect(dataMerger, &USBdatamerger::progress, this, &MainWindow::processProgress);
    connect(usbMaster, &USB::progressRead, this, &MainWindow::processReadProgress);
    connect(usbSlave, &USB::progressRead, this, &MainWindow::processReadProgress);
    connect(dataHandlerMaster, &USBdatahandler::progressHandler, this,
            &MainWindow::processHandlerProgress);
    connect(dataHandlerSlave, &USBdatahandler::progressHandler, this,
            &MainWindow::processHandlerProgress);
    connect(usbMaster, &USB::resultDebug, this, &MainWindow::processResultDebug);
    connect(usbSlave, &USB::resultDebug, this, &MainWindow::processResultDebug);
    connect(usbMaster, &USB::resultTemperatures, this, &MainWindow::processResultTemperatures);
    connect(usbSlave, &USB::resultTemperatures, this, &MainWindow::processResultTemperatures);
    connect(usbMaster, &USB::resultRunningFreqs, this, &MainWindow::processResultRunningFreqs);
    connect(usbMaster, &USB::resultMask, this, &MainWindow::processResultMask);
    connect(usbMaster, &USB::resultGate, this, &MainWindow::processResultGate);

    // Counting.
    connect(usbMaster, &USB::transferLiveCountingData, dataMerger,
            &USBdatamerger::processLiveCountingData);
    connect(usbSlave, &USB::transferLiveCountingData, dataMerger,
            &USBdatamerger::processLiveCountingData);
    connect(usbMaster, &USB::transferClassicalCountingData, dataMerger,
            &USBdatamerger::processClassicalCountingData);
    connect(usbSlave, &USB::transferClassicalCountingData, dataMerger,
            &USBdatamerger::processClassicalCountingData);
    connect(usbMaster, &USB::transferScanningData, dataHandlerMaster,
            &USBdatahandler::processScanningData);
    connect(usbSlave, &USB::transferScanningData, dataHandlerSlave,
            &USBdatahandler::processScanningData);
    connect(dataHandlerMaster, &USBdatahandler::transferScanningFrame, dataMerger,
            &USBdatamerger::processScanningFrame);
    connect(dataHandlerSlave, &USBdatahandler::transferScanningFrame, dataMerger,
            &USBdatamerger::processScanningFrame);
    connect(dataHandlerMaster, &USBdatahandler::transferScanningLive, dataMerger,
            &USBdatamerger::processScanningLive);
    connect(dataHandlerSlave, &USBdatahandler::transferScanningLive, dataMerger,
            &USBdatamerger::processScanningLive);
    connect(dataHandlerMaster, &USBdatahandler::transferScanningLiveSpecial, dataMerger,
            &USBdatamerger::processScanningLiveSpecial);
    connect(dataHandlerSlave, &USBdatahandler::transferScanningLiveSpecial, dataMerger,
            &USBdatamerger::processScanningLiveSpecial);

    // Timestamps.
    connect(dataHandlerMaster, &USBdatahandler::transferTimestamp, tdcHandlerMaster,
            &USBtdchandler::processTimestamp);
    connect(dataHandlerSlave, &USBdatahandler::transferTimestamp, tdcHandlerSlave,
            &USBtdchandler::processTimestamp);
    connect(dataHandlerMaster, &USBdatahandler::startClearData, tdcHandlerMaster,
            &USBtdchandler::clearData);
    connect(dataHandlerSlave, &USBdatahandler::startClearData, tdcHandlerSlave,
            &USBtdchandler::clearData);
    connect(dataHandlerMaster, &USBdatahandler::finishFineAlignment, tdcHandlerMaster,
            &USBtdchandler::processFinishFineAlignment);
    connect(dataHandlerSlave, &USBdatahandler::finishFineAlignment, tdcHandlerSlave,
            &USBtdchandler::processFinishFineAlignment);
    connect(dataHandlerMaster, &USBdatahandler::finishTimestamping, tdcHandlerMaster,
            &USBtdchandler::processFinishTimestamping);
    connect(dataHandlerSlave, &USBdatahandler::finishTimestamping, tdcHandlerSlave,
            &USBtdchandler::processFinishTimestamping);

    // Spectra.
    connect(dataMerger, &USBdatamerger::transferSpectralData, spectralProcessor,
            &SpectralProcessor::processSpectralData);
    connect(spectralProcessor, &SpectralProcessor::resultSpectrum, this,
            &MainWindow::processResultSpectrum);
    connect(spectralProcessor, &SpectralProcessor::resultSpectrumFrames, this,
            &MainWindow::processResultSpectrumFrames);
    connect(spectralProcessor, &SpectralProcessor::resultSpectrumTop, this,
            &MainWindow::processResultSpectrumTop);
    connect(spectralProcessor, &SpectralProcessor::resultSpectrumImage, this,
            &MainWindow::processResultSpectrumImage);
    connect(spectralProcessor, &SpectralProcessor::resultStream, this,
            &MainWindow::processResultStream);

    // Merged results.
    // A board's failed or aborted run reaches the window through the merger, which ends the run
    // with the first board's lines and drops the other's: either board's failure ends the run,
    // once.
    connect(usbMaster, &USB::resultCounters, dataMerger, &USBdatamerger::processCountingFailure);
    connect(usbSlave, &USB::resultCounters, dataMerger, &USBdatamerger::processCountingFailure);
    connect(dataMerger, &USBdatamerger::resultCounters, this, &MainWindow::processResultCounters);
    connect(dataMerger, &USBdatamerger::resultCountersCurves, this,
            &MainWindow::processResultCountersCurves);
    connect(dataMerger, &USBdatamerger::resultImage, this, &MainWindow::processResultImage);
    connect(dataMerger, &USBdatamerger::resultLive, this, &MainWindow::processResultLive);
    connect(dataMerger, &USBdatamerger::resultLive, ui->liveview, &IntensityBar::dataChanged);
    connect(dataMerger, &USBdatamerger::resultLive, ui->liveview_Counters,
            &IntensityBar::dataChanged);
    connect(dataMerger, &USBdatamerger::resultLive, ui->liveview_Spectrum,
            &IntensityBar::dataChanged);
    connect(dataMerger, &USBdatamerger::resultLive, ui->liveview_Timers,
            &IntensityBar::dataChanged);
    connect(dataMerger, &USBdatamerger::resultCalibration, this,
            &MainWindow::processResultCalibration);
    connect(dataMerger, &USBdatamerger::resultGateRatio, this,
            &MainWindow::processResultGateRatio);

    // Raw blocks of the timestamping runs.
    connect(usbMaster, &USB::transferLengthCalibrationData, dataHandlerMaster,
            &USBdatahandler::processLengthCalibrationData);
    connect(usbSlave, &USB::transferLengthCalibrationData, dataHandlerSlave,
            &USBdatahandler::processLengthCalibrationData);
    connect(usbMaster, &USB::transferTimestampingData, dataHandlerMaster,
            &USBdatahandler::processTimestampingData);
    connect(usbSlave, &USB::transferTimestampingData, dataHandlerSlave,
            &USBdatahandler::processTimestampingData);
    connect(usbMaster, &USB::finishLengthCalibration, dataHandlerMaster,
            &USBdatahandler::processFinishLengthCalibration);
    connect(usbSlave, &USB::finishLengthCalibration, dataHandlerSlave,
            &USBdatahandler::processFinishLengthCalibration);
    connect(usbMaster, &USB::finishFineAlignment, dataHandlerMaster,
            &USBdatahandler::processFinishFineAlignment);
    connect(usbSlave, &USB::finishFineAlignment, dataHandlerSlave,
            &USBdatahandler::processFinishFineAlignment);
    connect(usbMaster, &USB::finishCoarseAlignment, dataHandlerMaster,
            &USBdatahandler::processFinishCoarseAlignment);
    connect(usbSlave, &USB::finishCoarseAlignment, dataHandlerSlave,
            &USBdatahandler::processFinishCoarseAlignment);
    connect(usbMaster, &USB::finishTimestamping, dataHandlerMaster,
            &USBdatahandler::processFinishTimestamping);
    connect(usbSlave, &USB::finishTimestamping, dataHandlerSlave,
            &USBdatahandler::processFinishTimestamping);

    // Errors and results of the handlers.
    connect(dataHandlerMaster, &USBdatahandler::errorSave, this, &MainWindow::processErrorSave);
    connect(dataHandlerSlave, &USBdatahandler::errorSave, this, &MainWindow::processErrorSave);
    connect(dataHandlerMaster, &USBdatahandler::errorScan, this, &MainWindow::processErrorScan);
    connect(dataHandlerSlave, &USBdatahandler::errorScan, this, &MainWindow::processErrorScan);
    connect(dataHandlerMaster, &USBdatahandler::errorScan, dataMerger,
            &USBdatamerger::processErrorScan);
    connect(dataHandlerSlave, &USBdatahandler::errorScan, dataMerger,
            &USBdatamerger::processErrorScan);
    connect(dataHandlerMaster, &USBdatahandler::errorClock, this, &MainWindow::processErrorClock);
    connect(dataHandlerSlave, &USBdatahandler::errorClock, this, &MainWindow::processErrorClock);
    connect(dataHandlerMaster, &USBdatahandler::errorStream, this, &MainWindow::processErrorStream);
    connect(dataHandlerSlave, &USBdatahandler::errorStream, this, &MainWindow::processErrorStream);
    // A failed run reaches the TDC handlers straight from the data handler, queued before its
    // run's end: a lost clock both boards' handlers, a broken stream its own board's.
    for (USBdatahandler *data : {dataHandlerMaster, dataHandlerSlave}) {
        connect(data, &USBdatahandler::errorClock, tdcHandlerMaster,
                &USBtdchandler::processErrorClock);
        connect(data, &USBdatahandler::errorClock, tdcHandlerSlave,
                &USBtdchandler::processErrorClock);
    }
    connect(dataHandlerMaster, &USBdatahandler::errorStream, tdcHandlerMaster,
            &USBtdchandler::processErrorStream);
    connect(dataHandlerSlave, &USBdatahandler::errorStream, tdcHandlerSlave,
            &USBtdchandler::processErrorStream);
    connect(dataHandlerMaster, &USBdatahandler::resultTimers, dataMerger,
            &USBdatamerger::processResultTimers);
    connect(dataHandlerSlave, &USBdatahandler::resultTimers, dataMerger,
            &USBdatamerger::processResultTimers);
    connect(dataHandlerMaster, &USBdatahandler::resultLiveCounts, this,
            &MainWindow::processResultLiveCounts);
    connect(dataHandlerSlave, &USBdatahandler::resultLiveCounts, this,
            &MainWindow::processResultLiveCounts);
    connect(dataHandlerMaster, &USBdatahandler::resultCalibration, dataMerger,
            &USBdatamerger::processResultCalibration);
    connect(dataHandlerSlave, &USBdatahandler::resultCalibration, dataMerger,
            &USBdatamerger::processResultCalibration);

    // TDC handlers.
    connect(tdcHandlerMaster, &USBtdchandler::transferTimersFrame, dataMerger,
            &USBdatamerger::processTimersFrame);
    connect(tdcHandlerSlave, &USBtdchandler::transferTimersFrame, dataMerger,
            &USBdatamerger::processTimersFrame);
    connect(tdcHandlerMaster, &USBtdchandler::transferTimersLive, dataMerger,
            &USBdatamerger::processTimersLive);
    connect(tdcHandlerSlave, &USBtdchandler::transferTimersLive, dataMerger,
            &USBdatamerger::processTimersLive);
    connect(tdcHandlerMaster, &USBtdchandler::resultAlignment, dataMerger,
            &USBdatamerger::processResultAlignment);
    connect(tdcHandlerSlave, &USBtdchandler::resultAlignment, dataMerger,
            &USBdatamerger::processResultAlignment);
    connect(tdcHandlerMaster, &USBtdchandler::resultHistogram, this,
            &MainWindow::processResultHistogram);
    connect(tdcHandlerSlave, &USBtdchandler::resultHistogram, this,
            &MainWindow::processResultHistogram);
    connect(tdcHandlerMaster, &USBtdchandler::resultStream, this,
            &MainWindow::processResultStream);
    connect(tdcHandlerSlave, &USBtdchandler::resultStream, this, &MainWindow::processResultStream);
    connect(tdcHandlerMaster, &USBtdchandler::resultTimers, dataMerger,
            &USBdatamerger::processResultTimers);
    connect(tdcHandlerSlave, &USBtdchandler::resultTimers, dataMerger,
            &USBdatamerger::processResultTimers);
    connect(dataMerger, &USBdatamerger::resultStream, this, &MainWindow::processResultStream);
    connect(dataMerger, &USBdatamerger::resultTimers, this, &MainWindow::processResultTimers);
    connect(dataMerger, &USBdatamerger::errorSave, this, &MainWindow::processErrorSave);
    connect(tdcHandlerMaster, &USBtdchandler::errorSave, this, &MainWindow::processErrorSave);
    connect(tdcHandlerSlave, &USBtdchandler::errorSave, this, &MainWindow::processErrorSave);
    connect(tdcHandlerMaster, &USBtdchandler::resultDebug, this, &MainWindow::processResultDebug);
    connect(tdcHandlerSlave, &USBtdchandler::resultDebug, this, &MainWindow::processResultDebug);
    connect(spectralProcessor, &SpectralProcessor::errorSave, this,
            &MainWindow::processErrorSave);
}

// The bars and the window outlive the processing system, so their connections made here are
// kept unique: a reconnection after a loss must not deliver a click or a hover twice.
void MainWindow::connectLiveViews()
{
    constexpr auto unique = Qt::UniqueConnection;
    connect(ui->pixelSelect_Mask, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview, &IntensityBar::pixTotal, this, &MainWindow::updateBar, unique);
    connect(ui->liveview, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview_Counters, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview_Spectrum, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview_Timers, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview, &IntensityBar::pixClicked, this, &MainWindow::setDisabledPix, unique);
    connect(ui->liveview_Counters, &IntensityBar::pixClicked, dataMerger,
            &USBdatamerger::setActiveCountersCurve);
    connect(ui->liveview_Counters, &IntensityBar::pixClicked, dataMerger,
            &USBdatamerger::setActiveCountersImagePixel);
    connect(ui->liveview_Spectrum, &IntensityBar::pixClicked, dataMerger,
            &USBdatamerger::setActiveTimersImagePixel);
    connect(ui->liveview_Timers, &IntensityBar::pixClicked, dataMerger,
            &USBdatamerger::setActiveTimersImagePixel);
    connect(ui->liveview_Timers, &IntensityBar::pixClicked, this,
            &MainWindow::change_histogram_Pix, unique);
    connect(ui->pixelSelect_Mask, &IntensityBar::pixClicked, this,
            &MainWindow::update_pixel_Mask, unique);
}

int MainWindow::workerThreadCount() const
{
    int running = 0;
    for (const QPointer<QThread> &t :
         {usbMasterThread, dataHandlerMasterThread, tdcHandlerMasterThread, usbSlaveThread,
          dataHandlerSlaveThread, tdcHandlerSlaveThread, dataMergerThread,
          spectralProcessorThread}) {
        if (t && t->isRunning())
            ++running;
    }
    return running;
}

// Ends the running system: every thread's loop stops (joined with a bound: a board can hold a
// read for a while) and the workers go (see connectDevices).
void MainWindow::stopSystem()
{
    if (!systemConnected)
        return;
    systemConnected = false;
    const QList<QPointer<QThread>> threads = {
        usbMasterThread,        dataHandlerMasterThread, tdcHandlerMasterThread, usbSlaveThread,
        dataHandlerSlaveThread, tdcHandlerSlaveThread,   dataMergerThread,       spectralProcessorThread};
    const QList<QPointer<QObject>> workers = {
        usbMaster.data(),        dataHandlerMaster.data(), tdcHandlerMaster.data(),
        usbSlave.data(),         dataHandlerSlave.data(),  tdcHandlerSlave.data(),
        dataMerger.data(),       spectralProcessor.data()};
    // A board still in a run ends it first: a link whose loop kept running would hold up the
    // join below and keep its board open past the next discovery.
    for (USB *link : {usbMaster.data(), usbSlave.data()}) {
        if (!link)
            continue;
        link->countingRun = false;
        link->timingRun = false;
        handOverRelease(link);
    }
    emit stopThread();
    for (const QPointer<QThread> &t : threads) {
        if (t && !t->wait(kThreadJoinMs))
            qWarning() << "Worker thread did not stop in time";
        else if (t)
            handOverAcquire(t);
    }
    for (const QPointer<QObject> &w : workers) {
        if (w && w->thread() == thread())
            delete w.data();
    }
}
