// MainWindow: the processing system — eight workers in eight threads, wired to each other by
// wireSystem and here to the window, and its end through stopThread.
#include "mainwindow.h"
#include "messagelog.h"
#include "systemwiring.h"
#include "threadhandover.h"
#include "workerthread.h"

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

// Builds the two-board processing system, links it to the window and takes it down again.
// connectDevices creates the workers, gives each a thread, makes the connections and starts the
// threads last. From then on commands leave as the window's start signals and results come back to
// its process slots, so the window and the workers meet through queued calls rather than direct
// ones. stopSystem goes the other way: it breaks off running measurements, emits stopThread and
// joins. The flag systemConnected ties the two together: it lets one system exist at a time and
// makes a second stop do nothing.
const QString &kRule = messagelog::kSeparator;

} // namespace

// Does nothing lasting unless exactly two boards were found and no system is up or shutting down.
// Past those two checks there is no early return, so the workers, their threads and their
// connections come into being together, and systemConnected stands for the whole set.
void MainWindow::connectDevices()
{
    // Gathered locally and shown near the end by setStringList, so an early return leaves the
    // message view as it was.
    QStringList log;
    log << kRule << QStringLiteral("Kestrix read-out application.") << QStringLiteral("Lumetra")
        << QString()
        << QStringLiteral("FrontPanel DLL loaded. Version: %1")
               .arg(QString::fromUtf8(okFrontPanel_GetAPIVersionString()))
        << QString();
    // Zero, one or three boards all end here: the system is built from one master and one slave,
    // and nothing below can work with half a pair.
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
    // A plain pointer into the counter that readyCounters owns. When the container grows it moves
    // the unique_ptrs, not the atomics they point to, so a link of an earlier pair that still
    // holds its pointer keeps counting in valid memory. Removing an old entry while such a link
    // lives would break that.
    readyCount = readyCounters.back().get();

    // No parent is passed to the workers, since Qt refuses to move a QObject that has a parent to
    // another thread. Both links share one counter, and the second flag tells them apart: true for
    // the master, false for the slave.
    usbMaster = new USB(true, true, masterSerial, readyCount);
    dataHandlerMaster = new USBdatahandler(true);
    tdcHandlerMaster = new USBtdchandler(true);
    usbSlave = new USB(true, false, slaveSerial, readyCount);
    dataHandlerSlave = new USBdatahandler(false);
    tdcHandlerSlave = new USBtdchandler(false);
    dataMerger = new USBdatamerger();
    spectralProcessor = new SpectralProcessor();
    // Each worker in its own thread; as a thread ends, its worker comes back to this thread,
    // where stopSystem deletes it once every thread has stopped, so the workers never end
    // concurrently and no stale link keeps a board open for the next discovery.
    usbMasterThread = std::make_unique<WorkerThread>(usbMaster);
    // Assigning to a holder destroys the WorkerThread it still had from an earlier system, after
    // the new one has been constructed. The systemConnected check above means that stopSystem has
    // been through that earlier system by then.
    dataHandlerMasterThread = std::make_unique<WorkerThread>(dataHandlerMaster);
    tdcHandlerMasterThread = std::make_unique<WorkerThread>(tdcHandlerMaster);
    usbSlaveThread = std::make_unique<WorkerThread>(usbSlave);
    dataHandlerSlaveThread = std::make_unique<WorkerThread>(dataHandlerSlave);
    tdcHandlerSlaveThread = std::make_unique<WorkerThread>(tdcHandlerSlave);
    dataMergerThread = std::make_unique<WorkerThread>(dataMerger);
    spectralProcessorThread = std::make_unique<WorkerThread>(spectralProcessor);
    // Set once the eight holders are filled, since stopSystem acts on this flag and works on
    // whatever the holders contain.
    systemConnected = true;

    wireLinkThread(usbMaster, usbMasterThread->thread());
    wireLinkThread(usbSlave, usbSlaveThread->thread());

    // The workers' deletions are queued behind the quits: they run where each worker goes as
    // its thread ends (see stopSystem).
    const QList<WorkerThread *> threads = workerThreads();
    // Two loops rather than one: Qt serves the receivers of a signal in the order they were
    // connected, so one emission of stopThread issues the quits of all eight threads before it
    // reaches the first deletion. Merging the loops would interleave them.
    for (const WorkerThread *t : threads)
        connect(this, &MainWindow::stopThread, t->thread(), &QThread::quit);
    for (const WorkerThread *t : threads)
        connect(this, &MainWindow::stopThread, t->worker(), &QObject::deleteLater);

    // Each inner group is one board's chain of link, data handler and TDC handler, master first;
    // the merger and the spectral processor are shared by both boards. The position in the braces
    // decides the role, so the order has to be kept.
    wireSystem({{usbMaster, dataHandlerMaster, tdcHandlerMaster},
                {usbSlave, dataHandlerSlave, tdcHandlerSlave},
                dataMerger,
                spectralProcessor});
    // These three need the new workers to exist, because they connect to the current pointers: a
    // later change of usbMaster or dataMerger would not carry the connections along.
    connectWindowSignals();
    connectWorkerSignals();
    connectLiveViews();

    // Replaces whatever the view held. The threads are not running yet, so no report of the new
    // system can be among the rows that are lost.
    debugModel->setStringList(log);

    // Started last: a signal emitted before its connection exists is simply lost, so a worker that
    // reports as soon as its thread runs must find its receivers in place.
    for (WorkerThread *t : threads)
        t->start();
}

// Sends the window's commands to the workers. The receivers live in other threads, so Qt queues
// these calls: the emit returns at once, and the slot runs when the worker's event loop gets to
// it, behind whatever that worker is doing. Argument types therefore have to be known to Qt's
// meta-type system. Connections to a worker vanish when it is deleted, so they can be made afresh
// for each new system without doubling.
void MainWindow::connectWindowSignals()
{
    connect(this, &MainWindow::startCheckStatus, usbMaster, &USB::checkStatus);
    connect(this, &MainWindow::startCheckStatus, usbSlave, &USB::checkStatus);
    // Resetting a connection has a signal for each board, so one link can be reset alone, while
    // startResetSystem reaches both.
    connect(this, &MainWindow::startResetConnectionMaster, usbMaster, &USB::resetConnection);
    connect(this, &MainWindow::startResetConnectionSlave, usbSlave, &USB::resetConnection);
    connect(this, &MainWindow::startResetSystem, usbMaster, &USB::resetSystem);
    connect(this, &MainWindow::startResetSystem, usbSlave, &USB::resetSystem);
    connect(this, &MainWindow::startCalibrateBreakdown, usbMaster, &USB::calibrateBreakdown);
    connect(
        this, &MainWindow::startResetIntensityOverload, usbMaster, &USB::resetIntensityOverload);
    connect(this, &MainWindow::startClearScanning, dataMerger, &USBdatamerger::clearScanning);
    connect(this,
            &MainWindow::startClearSpectrum,
            spectralProcessor,
            &SpectralProcessor::clearSpectrum);
    connect(this, &MainWindow::startClearTimers, dataMerger, &USBdatamerger::clearTimers);
    connect(this, &MainWindow::startTestUSB, usbMaster, &USB::testUSB);
    connect(this, &MainWindow::startTestUSB, usbSlave, &USB::testUSB);
    connect(this, &MainWindow::startSetUSBTimeOut, usbMaster, &USB::setUSBTimeOut);
    connect(this, &MainWindow::startSetUSBTimeOut, usbSlave, &USB::setUSBTimeOut);
    // Here both ends, the window and the bar, survive a reconnection. Without the unique flag, a
    // second bring-up would leave two connections and one emit would call setDisabledPix twice on
    // the same bar. The flag works with member function pointers like these but not with lambdas.
    connect(this,
            &MainWindow::startSetDisabledPix,
            ui->liveview,
            &IntensityBar::setDisabledPix,
            Qt::UniqueConnection);
    connect(this,
            &MainWindow::startSetDisabledPix,
            ui->liveview_Counters,
            &IntensityBar::setDisabledPix,
            Qt::UniqueConnection);
    connect(this,
            &MainWindow::startSetDisabledPix,
            ui->liveview_Spectrum,
            &IntensityBar::setDisabledPix,
            Qt::UniqueConnection);
    connect(this,
            &MainWindow::startSetDisabledPix,
            ui->liveview_Timers,
            &IntensityBar::setDisabledPix,
            Qt::UniqueConnection);
    // Settings that both boards take come as a pair of rows, such as this clock, the VDD and fan
    // switches, the masks and the dummies. The laser clock, the gate, the voltages from setVq to
    // setVOP, the drive strength and the Peltier switch go to the master alone. A new setting for
    // both boards needs its second row, or the slave keeps its old value.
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
    // One emit reaches five workers: four handlers and the merger. Each takes the map in its own
    // thread at its own time, so for a moment some may work with the new map and others with the
    // old one.
    connect(this, &MainWindow::startSetPixMap, dataHandlerMaster, &USBdatahandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, dataHandlerSlave, &USBdatahandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, tdcHandlerMaster, &USBtdchandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, tdcHandlerSlave, &USBtdchandler::setPixMap);
    connect(this, &MainWindow::startSetPixMap, dataMerger, &USBdatamerger::setPixMap);
    connect(
        this, &MainWindow::startGetPulseDistributionMaster, usbMaster, &USB::getPulseDistribution);
    connect(
        this, &MainWindow::startGetPulseDistributionSlave, usbSlave, &USB::getPulseDistribution);
    // The merger hears of the run before either board can answer it (connected first, its event
    // is posted first).
    connect(this,
            &MainWindow::startGetClassicalIntensityMeasurement,
            dataMerger,
            &USBdatamerger::beginClassicalRun);
    connect(this,
            &MainWindow::startGetClassicalIntensityMeasurement,
            usbMaster,
            &USB::getClassicalIntensityMeasurement);
    connect(this,
            &MainWindow::startGetClassicalIntensityMeasurement,
            usbSlave,
            &USB::getClassicalIntensityMeasurement);
    // Unlike the classical run above, the scanning and timestamping runs are announced here to the
    // two boards alone, with no row for the merger.
    connect(this,
            &MainWindow::startGetScanningIntensityMeasurement,
            usbMaster,
            &USB::getScanningIntensityMeasurement);
    connect(this,
            &MainWindow::startGetScanningIntensityMeasurement,
            usbSlave,
            &USB::getScanningIntensityMeasurement);
    connect(this,
            &MainWindow::startGetTimestampingMeasurement,
            usbMaster,
            &USB::getTimestampingMeasurement);
    connect(this,
            &MainWindow::startGetTimestampingMeasurement,
            usbSlave,
            &USB::getTimestampingMeasurement);
    connect(
        this, &MainWindow::startLoadAlignment, dataHandlerMaster, &USBdatahandler::loadAlignment);
    connect(
        this, &MainWindow::startLoadAlignment, dataHandlerSlave, &USBdatahandler::loadAlignment);
    connect(this,
            &MainWindow::startSetActiveSpectralWavelengths,
            spectralProcessor,
            &SpectralProcessor::setActiveSpectralWavelengths);
    connect(this,
            &MainWindow::startSetActiveSpectralFrame,
            spectralProcessor,
            &SpectralProcessor::setActiveSpectralFrame);
    // The same merger slot is also driven by clicks on the counters bar (see connectLiveViews), so
    // the pixel in force is the one from whichever call arrived last.
    connect(this,
            &MainWindow::startResetCountersImage,
            dataMerger,
            &USBdatamerger::setActiveCountersImagePixel);
    connect(this,
            &MainWindow::startResetTimersImage,
            dataMerger,
            &USBdatamerger::setActiveTimersImagePixel);
    connect(this,
            &MainWindow::startSetActiveCountersImageFrame,
            dataMerger,
            &USBdatamerger::setActiveCountersImageFrame);
    connect(this,
            &MainWindow::startSetActiveTimersImageFrame,
            dataMerger,
            &USBdatamerger::setActiveTimersImageFrame);
    // The histogram choice has one signal for each board, so the two TDC handlers can show
    // different selections.
    connect(this,
            &MainWindow::startSetActiveHistMaster,
            tdcHandlerMaster,
            &USBtdchandler::setActiveHist);
    connect(
        this, &MainWindow::startSetActiveHistSlave, tdcHandlerSlave, &USBtdchandler::setActiveHist);
    // Four workers receive the path, each through its own queue. A run started right after the
    // emit is not held back until all four have taken it.
    connect(this, &MainWindow::startSetSavePath, tdcHandlerMaster, &USBtdchandler::setSavePath);
    connect(this, &MainWindow::startSetSavePath, tdcHandlerSlave, &USBtdchandler::setSavePath);
    connect(this, &MainWindow::startSetSavePath, dataMerger, &USBdatamerger::setSavePath);
    connect(
        this, &MainWindow::startSetSavePath, spectralProcessor, &SpectralProcessor::setSavePath);
}

// The workers' reports to the window (the rows between the workers are the system's own, see
// wireSystem).
void MainWindow::connectWorkerSignals()
{
    // Bring-up reports.
    connect(usbMaster, &USB::initComplete, this, &MainWindow::processInitComplete);
    // Both boards report to one slot, and nothing in these connections marks which one sent the
    // call. The slots run in the window's thread in the order the reports arrive, so the slave's
    // may well come before the master's.
    connect(usbSlave, &USB::initComplete, this, &MainWindow::processInitComplete);
    connect(usbMaster, &USB::allowVDD, this, &MainWindow::processAllowVDD);
    connect(usbMaster, &USB::connectionLost, this, &MainWindow::processConnectionLost);
    connect(usbSlave, &USB::connectionLost, this, &MainWindow::processConnectionLost);
    connect(usbMaster, &USB::resultSpeed, this, &MainWindow::processResultSpeed);
    connect(usbSlave, &USB::resultSpeed, this, &MainWindow::processResultSpeed);
    connect(usbMaster, &USB::errorIntensity, this, &MainWindow::processErrorIntensity);
    connect(usbMaster,
            &USB::resultCalibrateBreakdown,
            this,
            &MainWindow::processResultCalibrateBreakdown);
    // The progress slot has two sources, the master link and the merger, whereas read progress
    // comes from both links.
    connect(usbMaster, &USB::progress, this, &MainWindow::processProgress);
    connect(dataMerger, &USBdatamerger::progress, this, &MainWindow::processProgress);
    connect(usbMaster, &USB::progressRead, this, &MainWindow::processReadProgress);
    connect(usbSlave, &USB::progressRead, this, &MainWindow::processReadProgress);
    connect(dataHandlerMaster,
            &USBdatahandler::progressHandler,
            this,
            &MainWindow::processHandlerProgress);
    connect(dataHandlerSlave,
            &USBdatahandler::progressHandler,
            this,
            &MainWindow::processHandlerProgress);
    connect(usbMaster, &USB::resultDebug, this, &MainWindow::processResultDebug);
    connect(usbSlave, &USB::resultDebug, this, &MainWindow::processResultDebug);
    // Behind the log rows: a pulse run ends once its result is shown.
    connect(usbMaster, &USB::resultDebug, this, [this](const QStringList &items, bool) {
        // The lambda supplies what the signal does not say: true stands for the master, false for
        // the slave. Passing this as the context object makes the lambda run in the window's
        // thread; without it, it would run directly in the link's thread and touch the window from
        // there. Its place after the processResultDebug rows matters, because queued calls to one
        // thread are delivered in the order they were posted.
        endPulseRun(true, items);
    });
    connect(usbSlave, &USB::resultDebug, this, [this](const QStringList &items, bool) {
        endPulseRun(false, items);
    });
    connect(usbMaster, &USB::resultTemperatures, this, &MainWindow::processResultTemperatures);
    connect(usbSlave, &USB::resultTemperatures, this, &MainWindow::processResultTemperatures);
    connect(usbMaster, &USB::resultRunningFreqs, this, &MainWindow::processResultRunningFreqs);
    connect(usbMaster, &USB::resultMask, this, &MainWindow::processResultMask);
    connect(usbMaster, &USB::resultGate, this, &MainWindow::processResultGate);

    // Spectra.
    connect(spectralProcessor,
            &SpectralProcessor::resultSpectrum,
            this,
            &MainWindow::processResultSpectrum);
    connect(spectralProcessor,
            &SpectralProcessor::resultSpectrumFrames,
            this,
            &MainWindow::processResultSpectrumFrames);
    connect(spectralProcessor,
            &SpectralProcessor::resultSpectrumTop,
            this,
            &MainWindow::processResultSpectrumTop);
    connect(spectralProcessor,
            &SpectralProcessor::resultSpectrumImage,
            this,
            &MainWindow::processResultSpectrumImage);
    // processResultStream is shared by four senders: the spectral processor here, and the two TDC
    // handlers and the merger further down.
    connect(spectralProcessor,
            &SpectralProcessor::resultStream,
            this,
            &MainWindow::processResultStream);

    // Merged results. A board's failed or aborted run reaches the window through the merger.
    connect(dataMerger, &USBdatamerger::resultCounters, this, &MainWindow::processResultCounters);
    connect(dataMerger,
            &USBdatamerger::resultCountersCurves,
            this,
            &MainWindow::processResultCountersCurves);
    connect(dataMerger, &USBdatamerger::resultImage, this, &MainWindow::processResultImage);
    connect(dataMerger, &USBdatamerger::resultLive, this, &MainWindow::processResultLive);
    // One resultLive makes five deliveries, first to the window's own slot and then to the four
    // bars. The unique flag is not needed although the bars persist, since the sender is new in
    // each system and its connections go with it.
    connect(dataMerger, &USBdatamerger::resultLive, ui->liveview, &IntensityBar::dataChanged);
    connect(
        dataMerger, &USBdatamerger::resultLive, ui->liveview_Counters, &IntensityBar::dataChanged);
    connect(
        dataMerger, &USBdatamerger::resultLive, ui->liveview_Spectrum, &IntensityBar::dataChanged);
    connect(
        dataMerger, &USBdatamerger::resultLive, ui->liveview_Timers, &IntensityBar::dataChanged);
    connect(
        dataMerger, &USBdatamerger::resultCalibration, this, &MainWindow::processResultCalibration);
    connect(dataMerger, &USBdatamerger::resultGateRatio, this, &MainWindow::processResultGateRatio);

    // Errors and results of the handlers.
    connect(dataHandlerMaster, &USBdatahandler::errorSave, this, &MainWindow::processErrorSave);
    connect(dataHandlerSlave, &USBdatahandler::errorSave, this, &MainWindow::processErrorSave);
    connect(dataHandlerMaster, &USBdatahandler::errorScan, this, &MainWindow::processErrorScan);
    connect(dataHandlerSlave, &USBdatahandler::errorScan, this, &MainWindow::processErrorScan);
    connect(dataHandlerMaster, &USBdatahandler::errorClock, this, &MainWindow::processErrorClock);
    connect(dataHandlerSlave, &USBdatahandler::errorClock, this, &MainWindow::processErrorClock);
    connect(dataHandlerMaster, &USBdatahandler::errorStream, this, &MainWindow::processErrorStream);
    connect(dataHandlerSlave, &USBdatahandler::errorStream, this, &MainWindow::processErrorStream);
    connect(dataHandlerMaster,
            &USBdatahandler::resultLiveCounts,
            this,
            &MainWindow::processResultLiveCounts);
    connect(dataHandlerSlave,
            &USBdatahandler::resultLiveCounts,
            this,
            &MainWindow::processResultLiveCounts);

    // TDC handlers.
    connect(tdcHandlerMaster,
            &USBtdchandler::resultHistogram,
            this,
            &MainWindow::processResultHistogram);
    connect(tdcHandlerSlave,
            &USBtdchandler::resultHistogram,
            this,
            &MainWindow::processResultHistogram);
    connect(tdcHandlerMaster, &USBtdchandler::resultStream, this, &MainWindow::processResultStream);
    connect(tdcHandlerSlave, &USBtdchandler::resultStream, this, &MainWindow::processResultStream);
    connect(dataMerger, &USBdatamerger::resultStream, this, &MainWindow::processResultStream);
    connect(dataMerger, &USBdatamerger::resultTimers, this, &MainWindow::processResultTimers);
    connect(dataMerger, &USBdatamerger::errorSave, this, &MainWindow::processErrorSave);
    connect(tdcHandlerMaster, &USBtdchandler::errorSave, this, &MainWindow::processErrorSave);
    connect(tdcHandlerSlave, &USBtdchandler::errorSave, this, &MainWindow::processErrorSave);
    // These debug rows only reach the log slot. The lambdas that end a pulse run listen to the two
    // USB links, so a message from a TDC handler does not end one.
    connect(tdcHandlerMaster, &USBtdchandler::resultDebug, this, &MainWindow::processResultDebug);
    connect(tdcHandlerSlave, &USBtdchandler::resultDebug, this, &MainWindow::processResultDebug);
    connect(spectralProcessor, &SpectralProcessor::errorSave, this, &MainWindow::processErrorSave);
}

// The bars and the window outlive the processing system, so their connections made here are
// kept unique: a reconnection after a loss must not deliver a click or a hover twice.
void MainWindow::connectLiveViews()
{
    // Used for the rows whose two ends are both widgets of the window. The rows that lead to
    // dataMerger go without it: each system has a new merger, and the old connections disappear
    // with the old one.
    constexpr auto unique = Qt::UniqueConnection;
    connect(ui->pixelSelect_Mask, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    // The main bar feeds updateBar from two signals, pixTotal and pixMouse, while the others feed
    // it from pixMouse alone.
    connect(ui->liveview, &IntensityBar::pixTotal, this, &MainWindow::updateBar, unique);
    connect(ui->liveview, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview_Counters, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview_Spectrum, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview_Timers, &IntensityBar::pixMouse, this, &MainWindow::updateBar, unique);
    connect(ui->liveview, &IntensityBar::pixClicked, this, &MainWindow::setDisabledPix, unique);
    // A click on this bar sets both the curve and the image pixel in the merger. Both calls go to
    // the same thread, so they run in this order.
    connect(ui->liveview_Counters,
            &IntensityBar::pixClicked,
            dataMerger,
            &USBdatamerger::setActiveCountersCurve);
    connect(ui->liveview_Counters,
            &IntensityBar::pixClicked,
            dataMerger,
            &USBdatamerger::setActiveCountersImagePixel);
    connect(ui->liveview_Spectrum,
            &IntensityBar::pixClicked,
            dataMerger,
            &USBdatamerger::setActiveTimersImagePixel);
    connect(ui->liveview_Timers,
            &IntensityBar::pixClicked,
            dataMerger,
            &USBdatamerger::setActiveTimersImagePixel);
    // A click on the timers bar has a second receiver. The window shares the bar's thread, so
    // change_histogram_Pix runs directly within the click, while the merger's slot above is queued
    // and usually runs later. The window's slot must not count on the merger having switched
    // already.
    connect(ui->liveview_Timers,
            &IntensityBar::pixClicked,
            this,
            &MainWindow::change_histogram_Pix,
            unique);
    connect(ui->pixelSelect_Mask,
            &IntensityBar::pixClicked,
            this,
            &MainWindow::update_pixel_Mask,
            unique);
}

// Lists the existing thread holders in a fixed order: the master chain, the slave chain, the
// merger, the spectral processor. connectDevices connects the quits and starts the threads in this
// order. The pointers are borrowed from the unique_ptr members, so a list must not be kept beyond
// the next connectDevices, which replaces them.
QList<WorkerThread *> MainWindow::workerThreads() const
{
    QList<WorkerThread *> threads;
    // Runs over the addresses of the members, because a unique_ptr cannot be copied into an
    // initializer list.
    for (const std::unique_ptr<WorkerThread> *t : {&usbMasterThread,
                                                   &dataHandlerMasterThread,
                                                   &tdcHandlerMasterThread,
                                                   &usbSlaveThread,
                                                   &dataHandlerSlaveThread,
                                                   &tdcHandlerSlaveThread,
                                                   &dataMergerThread,
                                                   &spectralProcessorThread}) {
        // An empty holder is left out, so the list is empty before the first connection and
        // callers need no null check.
        if (*t)
            threads.append(t->get());
    }
    return threads;
}

// Counts the threads that still run; isRunning adds 1 or 0 for each. If six have finished after a
// stop and the two links are still held up in a read, the result is 2. Before any system was built
// it is 0.
int MainWindow::workerThreadCount() const
{
    int running = 0;
    for (const WorkerThread *t : workerThreads())
        running += t->isRunning();
    return running;
}

// Ends the running system: every thread's loop stops (joined with a bound: a board can hold a
// read for a while) and the workers go once all threads have stopped (see connectDevices).
void MainWindow::stopSystem()
{
    // Makes the call harmless when no system was built or when it has been stopped already.
    if (!systemConnected)
        return;
    // Cleared before the steps below, so a call that comes back here from one of them returns at
    // the check above instead of stopping the same system twice.
    systemConnected = false;
    // A board still in a run ends it first: a link whose loop kept running would hold up the
    // join below and keep its board open past the next discovery.
    for (USB *link : {usbMaster.data(), usbSlave.data()}) {
        // The link members are guarded pointers that turn null when their object is deleted, so a
        // link that is already gone is skipped and the other is still handled.
        if (!link)
            continue;
        // Written straight into the link instead of sent as a signal: a queued call would wait in
        // the link's event loop behind the very run it is meant to end. Both flags are cleared, so
        // it does not matter which kind of run is going on.
        link->countingRun = false;
        link->timingRun = false;
        handOverRelease(link);
    }
    stopCalibrations({});
    // Has to come before stopWorkers. This emit is what asks the event loops to end and posts the
    // deletions; without it the join would wait for loops that nobody told to stop and would use
    // up its bound. A thread that outlasts the bound still shows in workerThreadCount for as long
    // as its holder is kept.
    emit stopThread();
    stopWorkers(workerThreads(), kThreadJoinMs);
}
