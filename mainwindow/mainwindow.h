// The main window: GUI controller of the whole system (device discovery, connection of the
// workers, measurement control and result views). GUI thread only.
#pragma once

#include "commandlines.h"
#include "usb.h"
#include "workerthread.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVersionNumber>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class QCPItemText;
class QCustomPlot;
class QSpinBox;
class QDoubleSpinBox;
class QLabel;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QSlider;
class QStringListModel;
class QTcpServer;
class QTcpSocket;
class QThread;
class QTimer;
class SpectralProcessor;
class USBdatahandler;
class USBdatamerger;
class USBtdchandler;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT
    friend class TestMainWindow; // the wiring and state checks of the test suite
    friend class TestLiveView;   // the live view and progress checks of the test suite
    friend class TestCommandServer;
    friend class TestCountingControl;    // the counting runs of the test suite
    friend class TestFaultMatrix;        // the failures during counting runs
    friend class TestSpectrumControl;    // the spectral runs of the test suite
    friend class TestTimingControl;      // the timestamping runs of the test suite
    friend class TestSupervision;        // temperatures, humidity and the laser clock
    friend class TestPower;              // the supplies and the intensity shutdown
    friend class TestMaskConfig;         // the mask editor and the boards' masks
    friend class TestGate;               // the gate configurator and the pulse and USB tests
    friend class TestSettings;           // the settings kept between runs
    friend class TestStatusReport;       // the reports to the web server
    friend class TestUpdateCheck;        // the update document and its notices
    friend class TestCalibrations;       // noise and breakdown calibrations and their results
    friend class TestMenuActions;        // the menu's services and the notices
    friend class TestServerAbuse;        // the command server under hostile clients
    friend class TestSoak;               // long runs: memory, queues, files and threads
    friend class CommandSet;             // the command server's commands
    friend class TestCommandSet;         // the commands of the test suite
    friend class TestCommandsDuringRuns; // commands that arrive while a run is going on

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Both boards were found by discovery; polled by the program entry before the event loop.
    bool systemAvailable = false;
    // Command-server options, stored by the program entry after construction.
    bool strictMode = false;
    int serverPort = 9999;
    // Started without a window (tray only); set by the program entry. Together with
    // KESTRIX_NONINTERACTIVE=1 it turns message boxes into lines on standard output.
    bool headless = false;

    // Read-only views for the program's own checks.
    Ui::MainWindow *form() const { return ui.get(); }
    int workerThreadCount() const;

signals:
    void stopThread();
    void startCheckStatus();
    void startResetConnectionMaster();
    void startResetConnectionSlave();
    void startResetSystem();
    void startCalibrateBreakdown();
    void startResetIntensityOverload();
    void startClearScanning();
    void startClearSpectrum();
    void startClearTimers();
    void startTestUSB(int iterations);
    void startSetUSBTimeOut(double time);
    void startSetDisabledPix(int pix);
    void startSetDDR3Clock(bool enable);
    void startSetLaserClock(int sel, int multiplier);
    void startSetGate(bool gate_enable, int gate_width, int gate_offset, double gate_period);
    void startSetVq(double voltage);
    void startSetVhold(double voltage);
    void startSetVrecharge(double voltage);
    void startSetVmono(double voltage);
    void startSetDriveStrength(bool high);
    void startSetVOP(double voltage);
    void startSetVOPEnable(bool enable);
    void startSetVDDEnable(bool enable);
    void startSetFanEnable(bool enable);
    void startSetPeltierEnable(bool enable);
    void startResetMask();
    void startSetMask(QList<int> mask_array,
                      QList<int> mask_array_master,
                      QList<int> mask_array_slave);
    void startSetDummies(bool enable);
    void startSetPixMap(QList<int> pixmap_master, QList<int> pixmap_slave);
    void startGetPulseDistributionMaster(double measurement_time,
                                         int selected_SPAD,
                                         int pixel_nr,
                                         bool mode);
    void startGetPulseDistributionSlave(double measurement_time,
                                        int selected_SPAD,
                                        int pixel_nr,
                                        bool mode);
    void startGetClassicalIntensityMeasurement(USB::counting_config conf);
    void startGetScanningIntensityMeasurement(USB::counting_config conf);
    void startGetTimestampingMeasurement(USB::timing_config conf);
    void startLoadAlignment();
    void startSetActiveSpectralWavelengths(double lmin, double lmax);
    void startSetActiveSpectralFrame(int frame);
    void startResetCountersImage(int pix);
    void startResetTimersImage(int pix);
    void startSetActiveCountersImageFrame(int frame);
    void startSetActiveTimersImageFrame(int frame);
    void startSetActiveHistMaster(int pix, int pix_real);
    void startSetActiveHistSlave(int pix, int pix_real);
    void startSetSavePath(QString dir);

public slots:
    void checkDevices();
    void connectDevices();
    void createPixMap(int dev_hw_version);

    // Results of the workers.
    void processInitComplete(bool success,
                             bool master,
                             int hw_version,
                             int fw_version,
                             QString dev_serial,
                             QString mv_serial,
                             bool tdc_ena,
                             uint sync_freq_target,
                             uint add_func,
                             int speed);
    void processAllowVDD();
    void processConnectionLost();
    void processResultSpeed(bool master, double speed);
    void processErrorIntensity();
    void processResultCalibrateBreakdown(double vbd, int valid);
    void processProgress(QString format, int prc);
    void processReadProgress(bool master, long double read);
    void processHandlerProgress(bool master, long double read);
    void processResultDebug(QStringList items, bool append);
    void processResultTemperatures(int dev_master,
                                   double temp_fpga,
                                   double temp_mainpcb,
                                   double temp_chippcb);
    void processResultRunningFreqs(double laser_freq,
                                   double frame_freq,
                                   double line_freq,
                                   double dwell_freq);
    void processResultMask();
    void processResultGate(bool gate_enable, int event);
    void processResultSpectrum(QList<double> wavelength,
                               QList<float> counts,
                               int counts_max,
                               int frame);
    void processResultSpectrumFrames(int frames);
    void processResultSpectrumTop(int index, double wavelength, double counts);
    void processResultSpectrumImage(QImage spectrogram);
    void processResultStream(QByteArray stream_data);
    void processResultCounters(QStringList items);
    void processResultCountersCurves(QList<double> frames,
                                     QList<double> counts,
                                     bool avg,
                                     bool gated);
    void processResultImage(int mode, QImage image, int pix);
    void processResultLive(QList<float> counts, float countsTotal);
    void processResultCalibration(int event);
    void processResultGateRatio(float ratio);
    void processErrorSave();
    void processErrorScan();
    void processErrorClock();
    // A board's timestamp stream ended before its end marker: the run has failed on both boards.
    void processErrorStream(bool master);
    void processResultLiveCounts(int mode, double count_rate);
    void processResultHistogram(QList<double> time, QList<int> bins, int pix);
    void processResultTimers(QStringList items);
    void updateBar(int pix, int counts);
    void setDisabledPix(int pix);
    void change_histogram_Pix(int pix);
    void update_pixel_Mask(int pix);

    // Replies to the command client (dropped while no client is connected).
    void processResultServerBin(QByteArray data);
    void processResultServer(QStringList items);

private slots:
    // Timer and shortcut targets. The measurement control, supervision, settings, command
    // server and status report fill these in; until then they do nothing.
    void on_actionSet_timeout_triggered();
    void on_actionHelp_triggered();
    void on_escape();
    void processMeasureProgress();
    void updateTime();
    void updateLaserClock();
    void processSetDDR3Clock();
    void delay_set_gate();
    void serverConnect();
    void serverNewData();
    void serverDisconnect();
    void on_port_Server_currentIndexChanged(int index);
    void processErrorDeprecated();
    void processErrorUnsafe();
    void processInformUnsafe();
    void checkUpdate();
    // Update check: the menu's check (always answered), and the answer of the web server.
    void on_actionCheck_updates_triggered();
    void checkUpdateVersion(QNetworkReply *rep);
    // The web server's answer to a status report (only logged).
    void processReportStatusComplete(QNetworkReply *rep);
    void on_actionToggle_darkmode_triggered();
    void on_actionCalibrate_noise_triggered();
    void on_actionCalibrate_breakdown_triggered();
    void on_actionDisable_noise_correction_triggered();
    void on_button_CalibrateGateRatio_clicked();
    void on_start_Pulse_clicked();
    void programMask();

    // Mask configurator: the typed pixel numbers and the open, save and reset buttons.
    void on_newline_Mask_returnPressed();
    void on_open_Mask_clicked();
    void on_save_Mask_clicked();
    void on_reset_Mask_clicked();
    // Menu services: save path, debug log, display toggles, update check, quitting.
    void on_actionSet_path_triggered();
    void on_save_Debug_clicked();
    void on_actionToggle_liveviewscale_triggered();
    void on_actionToggle_liveviewline_triggered();
    void on_actionToggle_histogram_triggered();
    void on_actionQuit_triggered();

    // Supplies: pixel voltages, drive strength, VDD, fans, peltier, dummy markers, and the
    // reset after an intensity shutdown.
    void on_set_Vq_valueChanged(double value);
    void on_set_Vhold_valueChanged(double value);
    void on_set_Vrecharge_valueChanged(double value);
    void on_set_Vmono_valueChanged(double value);
    void on_set_Vdrive_valueChanged(int value);
    void on_actionDisable_VDD_triggered();
    void on_actionDisable_fans_triggered();
    void enablePeltier();
    void restoreFans();
    void on_actionDisable_dummies_triggered();
    void resetIntensityShutdown();

    // Gate configurator: width and offset (slider and spin box pairs), gating on and off, the
    // gate ratio shown; the diagnostic USB speed test of the settings page.
    void on_slider_GatedWidth_valueChanged(int value);
    void on_slider_GatedOffset_valueChanged(int value);
    void on_set_GatedWidth_valueChanged(int width);
    void on_set_GatedOffset_valueChanged(int offset);
    void on_box_Gated_stateChanged(int state);
    void update_gate_ratio();
    void on_start_TestUSB_clicked();

    // Photon-counting control: start and stop of classical, scanning and live scanning runs,
    // the option boxes of the counting tab, the image frame sliders of the counting,
    // timestamping and spectral tabs, the end of a run and the tab bar.
    void on_start_Counters_clicked();
    void startScan();
    void on_box_CountersClassical_clicked(bool checked);
    void on_box_CountersScanning_clicked(bool checked);
    void on_box_CountersImage_stateChanged(int state);
    void on_box_CountersRaw_stateChanged(int state);
    void on_box_CountersExtDwell_stateChanged(int state);
    void on_box_CountersLive_stateChanged(int state);
    void on_set_CountersGatedStepSize_editingFinished();
    void on_image_CountersText_clicked();
    void on_image_CountersPlay_clicked();
    void on_image_CountersSlider_valueChanged(int value);
    void on_image_TimersText_clicked();
    void on_image_TimersPlay_clicked();
    void on_image_TimersSlider_valueChanged(int value);
    void on_image_SpectrumPlay_clicked();
    void on_image_SpectrumSlider_valueChanged(int value);
    void enableButtons();
    void on_tabWidget_tabBarClicked(int index);
    void on_tabWidget_currentChanged(int index);
    // Timestamping control: start and stop of measurements, length calibrations and pixel
    // alignments, and the option boxes of the timestamping tab.
    void on_start_Timers_clicked();
    void on_box_TimersHist_clicked();
    void on_box_TimersRaw_clicked();
    void on_box_TimersImage_clicked();
    void on_histogram_TimersSlider_valueChanged(int value);
    // Frame play sequences: one step per shown image.
    void increment_image_CountersPlaySequence();
    void increment_image_TimersPlaySequence();

    // Spectrum control: start and stop of spectral measurements, live and measurement mode,
    // the wavelength range and its colour fill; the spectral play sequence (one step per
    // shown spectrum).
    void on_start_Spectrum_clicked();
    void on_box_SpectrumLive_clicked();
    void on_box_SpectrumMeas_clicked();
    void on_set_SpectrumWavelengthMin_valueChanged(int value);
    void on_set_SpectrumWavelengthMax_valueChanged(int value);
    void updateSpectrumGradient();
    void increment_plot_SpectrumPlaySequence();

private:
    // The line of a failed run's result that names the failure (for the status bar).
    static QString failureHeadline(const QStringList &items);
    // Bound of the wait for a worker thread to stop.
    static constexpr int kThreadJoinMs = 5000;

    // Construction and tear-down.
    void initPixmapTables();
    void initColourTables();
    void setupInitialFormState();
    void setupStatusBar();
    void setupPlots();
    void setupShortcutsAndTimers();
    void finishShutdown();
    // Calls `slot` after `ms` unless the window has begun to shut down by then (its delayed
    // notices, the fan restore, the update check, discovery passes).
    void afterDelay(int ms, void (MainWindow::*slot)());

    // System connection.
    void connectWindowSignals();
    void connectWorkerSignals();
    void connectLiveViews();
    // The threads of the running system (none when it is not connected).
    QList<WorkerThread *> workerThreads() const;
    void stopSystem();
    void setLinkPictures(bool connected);
    // Headless: a system that cannot be brought up ends the program with a failure status.
    void endHeadlessBringUp(const QString &reason);

    // Counting runs.
    USB::counting_config countingRecord(bool scanning) const;
    // Spectral runs: the record of a spectral measurement, and the chosen wavelength range on
    // the spectrum plot's axis.
    USB::counting_config spectrumRecord() const;
    void showSpectrumRange();
    // Timestamping runs: the record of a run as the timestamping tab sets it up, and the sync
    // divider of a laser clock frequency (Hz).
    USB::timing_config timingRecord() const;
    static double syncDivider(double frequency);
    // Milliseconds of a steady clock; run times are differences of two values.
    static int millisecondClock();
    // The image frame slider family of the counting, timestamping and spectral tabs. `step` is
    // the tab's increment slot (none: the sequence is not driven).
    void togglePlay(QPushButton *play, QSlider *slider, bool &playing, void (MainWindow::*step)());
    void selectFrame(QPushButton *start,
                     QLabel *frameLabel,
                     int value,
                     void (MainWindow::*frameSignal)(int));
    static void stepSlider(QSlider *slider);
    // Stops one tab's play sequence (the slider stays as it is).
    static void stopPlay(QPushButton *play, bool &playing);

    // Calibrations (noise, breakdown, gate ratio) start only on a system that is up, with VDD
    // on, no intensity shutdown and no run or calibration in progress.
    bool calibrationPossible() const;
    // Tells the user (and a command client) that the calibration `name` was not started.
    void refuseCalibration(const QString &name);
    // Applies the time-out of the open time-out window (a multiple of 5 s, at least 5 s).
    void on_setTimeOutButton_clicked();
    // Applies the plot colours of the present theme to one plot.
    void applyPlotTheme(QCustomPlot *plot, bool graphPen);

    // Shown as a box, or as a line on standard output when nobody can answer it.
    void showNotice(QMessageBox::Icon icon, const QString &title, const QString &text);
    bool interactive() const;

    // Command server.
    // Limits that keep a client from exhausting memory: longer lines are dropped; input is
    // taken in pieces of at most kClientReadBuffer bytes; a client that lets more than
    // kMaxUnsentToClient bytes pile up unread is dropped. A closed client gets kClientCloseMs
    // to take its last replies.
    static constexpr qsizetype kMaxCommandLength = 65536;
    static constexpr qint64 kClientReadBuffer = qint64(1) << 20;
    static constexpr qint64 kMaxUnsentToClient = qint64(512) << 20;
    static constexpr int kClientCloseMs = 5000;
    void changeServerPort(int port, bool dropdown);
    void serverNewCommand(QByteArray commandReceived);
    // Writes to the command client while one is connected.
    void writeToClient(const QByteArray &data);
    // A reply for the command client (nothing when `text` is empty), then `marker` ("DONE" or
    // "ERROR") in strict mode; nothing at all without a client.
    void replyToClient(const QString &text, const QByteArray &marker);
    void releaseClient(QTcpSocket *client, bool graceful);
    void dropClient(bool graceful);
    void showServerState(const QString &picture, const QString &text);

    // Later topics: settings, status report, voltages, mask.
    void checkSettings();
    void readSettings();
    void writeSettings();
    // Tells of a settings file that could not be written (nothing when `problem` is empty).
    void reportSettingsProblem(const QString &problem);
    void processReportStatus(const QString &mv_serial,
                             const QString &dev_serial,
                             const QString &sw_version,
                             const QString &fw_version,
                             const QString &hw_version,
                             const QString &event);
    // A status report of `event` with the system's identity and versions, as every report has.
    void reportStatus(const QString &event);
    // The last report (at closing, or the first one after the deprecation notice) waits this long
    // at most for its answer; after it no report is sent.
    static constexpr int kClosingReportWaitMs = 5000;
    bool lastReportSent = false;
    // Update check: the result of one answer, and its two notices.
    void applyUpdateAnswer(const QByteArray &document);
    void showNewVersion(const QVersionNumber &latest,
                        const QString &changeLog,
                        const QUrl &download);
    void showLatestVersion(const QVersionNumber &latest);
    // Not connected by name (the gating argument): called with set_Vex and box_Gated.
    void on_set_Vex_valueChanged(double vex, bool gated);
    // The two halves of processResultTemperatures: the master's and the slave's readings.
    void processMasterTemperatures(double fpga, double mainPcb, double chipPcb);
    void processSlaveTemperatures(double fpga, double temperature, double humidity);
    // False when the file was not read (cannot be opened, not a regular file, too large):
    // then nothing has changed. The "M" command answers that with an error.
    bool processMaskData(const QString &fileName);
    // The mask editor: maskState on the mask bar; the editor emptied (text, input line, bar).
    void showMask();
    void clearMaskEditor();
    // Supplies: the excess-bias connection, the shown value of a voltage box, and the steps of
    // the power-down (runs end first; the wait for busy boards is bounded).
    void connectPowerControls();
    static double shownValue(QDoubleSpinBox *box, double value);
    void stopRunsForPowerDown();
    // Waits (bounded by kBusyWaitMs) until neither board is busy with a request; false when it
    // gave up (with a debug line) and the caller goes on regardless.
    bool waitForIdleBoards();
    void stopCalibrations(const QString &why);
    static constexpr int kBusyWaitMs = 10000;
    // Longest wait for a breakdown calibration to stop (its step's measurement and read-out).
    static constexpr int kCalibrationStopMs = 3000;
    // Longest wait at the end for the boards' threads to carry out what was queued for them.
    static constexpr int kDrainMs = 3000;
    void drainDeviceLinks();
    // Gate configurator: the drawing of the present gate, the gate of the spin boxes to the
    // boards, and the end of a pulse run (`master`: the board whose free-text result it is).
    void showGateDrawing();
    void emitGateOn();
    void endPulseRun(bool master, const QStringList &items);
    bool pulseRunning = false;   // a pulse distribution is being measured
    bool pulseRunMaster = false; // by the master board (else by the slave)

    std::unique_ptr<Ui::MainWindow> ui;

    // Discovery state.
    int boardsFound = 0;
    std::string masterSerial;
    std::string slaveSerial;
    QString masterDeviceId;
    int initReports = 0;
    bool discoveryPending = false;
    bool systemWasAvailable = false; // the last pass reached the available state
    bool headlessFailed = false;     // a headless run is ending because bring-up failed
    bool shuttingDown = false;

    // Update information.
    QVersionNumber latestVersion;
    QVersionNumber deprecatedBuild;
    bool manualUpdateCheck = false;
    QString savePath;

    // Versions and capabilities from the initialisation.
    int hwVersion = 0;
    int fwVersion = 0;
    int usbSpeedMaster = 0;
    int usbSpeedSlave = 0;
    int flavourQuenlow = 0;
    int serialPrefixValue = 0;
    bool ddr3Capable = false;
    double usbSpeed = 0.0;

    bool breakdownCalibrationDue = false;
    bool peltierEnabled = true;
    bool fansEnabled = true;
    // The fan state read from the settings, applied shortly after the read unless the operator
    // or a client switches the fans before.
    bool storedFans = true;
    bool fanRestorePending = false;
    bool operatorFans() const { return fanRestorePending ? storedFans : fansEnabled; }
    bool vddEnabled = false;
    bool vopEnabled = false;
    bool ddr3Clock = true;
    bool tdcAligned = false;
    bool updateCheckPending = true;
    bool noiseWarningPending = true;
    bool deprecatedVersion = false;
    bool intensityShutdown = false;
    bool clientConnected = false;
    bool tdcEnabled = false;
    bool histogramSeen = false;
    bool timersImageSeen = false;
    bool darkStyle = false;
    bool unsafeDisconnect = false;
    int unsafePowerDowns = 0;

    // Live view and status bar.
    double liveIntegrationTime = 50.0; // ms, of the last live request
    int lowTemperatureCount = 0;       // non-zero while the master's temperatures read too low

    // Temperature supervision: results until the next temperature report, the last five dew
    // points (oldest first, 0 for none), and the status-bar button that turns cooling on again.
    int reportCountdown = 0;
    double dewPointHistory[5] = {0, 0, 0, 0, 0};
    bool humidityWarningShown = false;
    bool gateOnStartup = false;  // gating is switched on once the laser clock is first set up
    double totalCountRate = 0.0; // cps, last total shown in the status bar
    double liveCountsHeld = 0.0; // first of a pair of acquisition rates; 0 when none held

    // Progress of a run: ticks of progressTimer, and bytes per board (entry 1 master, 0 slave).
    int progressTicks = 0;
    int progressTicksExpected = -1; // -1 when the run's length is unknown
    long double readBytes[2] = {0, 0};
    long double handledBytes[2] = {0, 0};

    double breakdownVoltage = 22.0;
    // The measurement tabs (counting, spectral, timestamping, gate, mask): usable only while a
    // system is initialised.
    static constexpr int kMeasurementTabs[] = {2, 3, 4, 6, 7};
    int lastTab = 1;
    int statusInterval = 100;
    double gateRatio = 1.0;
    double calibratedRatio = 1.0;
    double calibratedWidth = 3.0;
    double calibratedFrequency = 0.0;
    double usbTimeOut = 5.0;        // s, of the device links' reads
    QPointer<QSpinBox> timeOutSpin; // of the open time-out window
    int debugRun = 0;               // number of the next debug log file
    bool breakdownCalibrationRunning = false;
    bool noiseCalibrationRunning = false;

    QTcpServer *commandServer = nullptr;
    QPointer<QTcpSocket> commandClient;
    CommandLines commandLines{kMaxCommandLength}; // holds the part line still waiting
    bool readingCommands = false;                 // serverNewData is handing out lines
    QTimer *statusTimer = nullptr;
    QTimer *laserClockTimer = nullptr;
    QTimer *gateTimer = nullptr;
    QTimer *progressTimer = nullptr;
    QTimer *ddr3Timer = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *linkStatusLabel = nullptr;
    QStringListModel *countersModel = nullptr;
    QStringListModel *timersModel = nullptr;
    QStringListModel *debugModel = nullptr; // the message log; add to it with appendToLog
    // Lines the message log holds at most when lines are added to it (a fault that repeats must
    // not make it grow without end); a result that replaces it is shown whole.
    static constexpr qsizetype kMaxLogLines = 10000;
    void appendToLog(const QStringList &lines);
    QList<float> maskState;
    bool maskEdited = false; // the mask text follows the editing (false after a reset)
    // The last programmed pixel mask, sent again after a power-up or an intensity shutdown.
    QList<int> maskArray;
    QList<int> maskArrayMaster;
    QList<int> maskArraySlave;
    QPushButton *enablePeltierButton = nullptr; // status bar, while the peltier was switched off
    QPushButton *shutdownResetButton = nullptr; // status bar, during an intensity shutdown
    QCPItemText *histogramText = nullptr;
    // Labels of the spectral peaks on plot_Spectrum (the strongest has the highest index);
    // created when first needed.
    static constexpr int kSpectrumPeaks = 5;
    QCPItemText *spectrumTopLabels[kSpectrumPeaks] = {};
    int spectrumPlotWidth = 0; // plot width the colour fill was last built for
    int spectrogramHeight = 0; // height of the last spectrogram shown

    // Measurement runs.
    int runStartClock = 0; // millisecond clock at the start of the run
    bool liveScanning = false;
    bool countersPlaying = false;
    bool timersPlaying = false;
    bool spectrumPlaying = false;
    int streamMode = 0;
    int selectedPixel = 320;
    int curveIndex = 0;               // graph of curves_Counters that takes the next running curve
    double gateStepTime = 1.8e-11;    // s per gate step at the present laser clock
    double dwellFrequency = 0.0;      // Hz, measured
    double frameFrequency = 0.0;      // Hz, measured
    double lineFrequency = 0.0;       // Hz, measured
    double laserFrequency = 0.0;      // Hz, measured sync (laser) frequency
    double lastLaserFrequency = 0.0;  // Hz, of the previous frequency result
    double laserClockFrequency = 0.0; // Hz, the laser clock was last configured for
    bool clockLossReported = false;   // the present timestamping run's lost clock was reported

    // Constant tables.
    QList<int> pixmapMasterTable;
    QList<int> pixmapSlaveTable;
    QList<int> pixmapMaster;
    QList<int> pixmapSlave;
    QList<QColor> spectrumColors;
    QList<QColor> curveColors;

    // The processing system: eight workers, each in its own thread, whose owner deletes the
    // worker once the thread has stopped (guarded pointers: they go null with the worker).
    QPointer<USB> usbMaster;
    QPointer<USB> usbSlave;
    QPointer<USBdatahandler> dataHandlerMaster;
    QPointer<USBdatahandler> dataHandlerSlave;
    QPointer<USBtdchandler> tdcHandlerMaster;
    QPointer<USBtdchandler> tdcHandlerSlave;
    QPointer<USBdatamerger> dataMerger;
    QPointer<SpectralProcessor> spectralProcessor;
    std::unique_ptr<WorkerThread> usbMasterThread;
    std::unique_ptr<WorkerThread> dataHandlerMasterThread;
    std::unique_ptr<WorkerThread> tdcHandlerMasterThread;
    std::unique_ptr<WorkerThread> usbSlaveThread;
    std::unique_ptr<WorkerThread> dataHandlerSlaveThread;
    std::unique_ptr<WorkerThread> tdcHandlerSlaveThread;
    std::unique_ptr<WorkerThread> dataMergerThread;
    std::unique_ptr<WorkerThread> spectralProcessorThread;
    bool systemConnected = false;
    // Bring-up counter of the current pair of device links. Every connection gets a fresh one;
    // counters of earlier pairs are kept (a few bytes each) for device links still winding down.
    std::atomic<int> *readyCount = nullptr;
    std::vector<std::unique_ptr<std::atomic<int>>> readyCounters;
};
