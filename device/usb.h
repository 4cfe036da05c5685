// Device link of one FPGA board (master or slave). Lives in its own QThread: the window connects
// QThread::started to open() and reaches every other operation through queued slot calls;
// results leave through signals. The run flags are written by the GUI thread and polled here.
#pragma once

#include "boardio.h"
#include "okfrontpanel.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

class USB : public QObject
{
    Q_OBJECT

public:
    // One photon-counting or scanning run. 72 bytes, trivially copyable; every byte not named
    // is zero in a default record.
    struct counting_config
    {
        bool master = true;      // board role of the data, stamped by the device link
        bool from_board = false; // set when the device link stamped `master`
        uint8_t reserved0[6] = {};
        double integration_time = 10.0; // ms (classical) or µs of dwell (scanning)
        bool ext_dwell = false;
        bool ext_frame = false;
        uint8_t reserved1[2] = {};
        int32_t frames = 1;
        int32_t gate_steps = 1;
        int32_t gate_step_size = 1;
        double gate_step_time = 1.8e-11; // s
        int32_t x_elements = 1;
        int32_t y_elements = 1;
        double gate_ratio = 1.0;
        int32_t count_mode = 0; // 0 measurement, 1 noise calibration, 2 and 3 gate-ratio steps
        bool live = false;
        bool spectral = false;
        bool save = false;
        bool scan_file = false;
        bool image = false;
        bool stream = false;
        uint8_t reserved2[6] = {};
    };

    // One timestamping run. 72 bytes, trivially copyable; every byte not named is zero in a
    // default record.
    struct timing_config
    {
        bool master = true;
        bool from_board = false;
        bool tdc_enable = false; // stamped: the board's TDCs are present and active
        uint8_t reserved0[5] = {};
        double integration_time = 10.0; // ms
        int32_t command_bits = 255;
        int32_t tdc_mode = 0; // 0 measurement, 1 length calibration, 2 fine, 3 coarse alignment
        double sync_divider = 32.0;
        double sync_period_ps = 0;
        int32_t x_elements = 1;
        int32_t y_elements = 1;
        bool raw = true;
        bool image = false;
        bool histogram = false;
        uint8_t reserved1[1] = {};
        int32_t hist_bins = 0;
        int32_t hist_step_ps = 10;
        bool fake_counter = false;
        bool hist_split = false;
        bool continuous = false;
        uint8_t reserved2[1] = {};
        int32_t stream_mode = 0; // 0 files, 1 text, 2 binary timestamps, 3 histograms
        uint8_t reserved3[4] = {};
    };

    // Result of initFPGA.
    struct res
    {
        bool frontpanel_enabled = false;
        bool configured = false;
        QList<QString> log_lines;
    };

    // Result of getBasicIntensityMeasurement.
    struct counting_res
    {
        int32_t zero_pixels = 0;
        double total_counts = 0;
        QList<int> counts;
    };

    USB(bool stampRecords, bool isMaster, std::string serial, std::atomic<int> *readyCount);
    ~USB() override;

    // Written by the GUI thread, polled by the device-link loops.
    std::atomic<bool> timingRun{false};
    std::atomic<bool> countingRun{false};
    // Read by the GUI thread: an operation is using the board.
    std::atomic<bool> busy{false};
    // A breakdown calibration runs for many seconds in this object's thread. The GUI thread
    // numbers each one it asks for (`calibrationTicket`, set before the request) and stops those
    // up to a number (`stoppedTicket`) when the sensor is powered down or the system ends: such a
    // calibration stops at its next step, or at its start if it has not begun, without a result,
    // so that the power-down queued behind it reaches the board in order. `calibrating` tells
    // while one runs.
    std::atomic<unsigned> calibrationTicket{0};
    std::atomic<unsigned> stoppedTicket{0};
    std::atomic<bool> calibrating{false};

signals:
    void initComplete(bool success,
                      bool master,
                      int hw_version,
                      int fw_version,
                      QString dev_serial,
                      QString mv_serial,
                      bool tdc_enable,
                      uint sync_freq_target,
                      uint add_func,
                      int speed);
    void allowVDD();
    void connectionLost();
    void errorIntensity();
    void resultSpeed(bool master, double speed);
    void resultTemperatures(int dev_master,
                            double temp_fpga,
                            double temp_mainpcb,
                            double temp_chippcb);
    void resultDebug(QStringList items, bool append);
    void resultCounters(QStringList items);
    void resultRunningFreqs(double laser_freq,
                            double frame_freq,
                            double line_freq,
                            double dwell_freq);
    void resultCalibrateBreakdown(double vbd, int valid);
    void resultMask();
    void resultGate(bool gate_enable, int event);
    void progressRead(bool master, long double read_bytes);
    void progress(QString format, int prc);
    void transferLiveCountingData(QList<int> counts, USB::counting_config conf);
    void transferClassicalCountingData(QList<int> counts, int packnr, USB::counting_config conf);
    void transferScanningData(QByteArray pBuffer,
                              int packlen,
                              int packnr,
                              USB::counting_config conf);
    void transferTimestampingData(QByteArray pBuffer,
                                  int packlen,
                                  int packnr,
                                  USB::timing_config conf);
    void transferLengthCalibrationData(QByteArray pBuffer,
                                       int packlen,
                                       int packnr,
                                       USB::timing_config conf);
    void finishScanning(USB::counting_config conf);
    void finishTimestamping(long double duration, long double read_bytes, USB::timing_config conf);
    void finishFineAlignment(USB::timing_config conf);
    void finishCoarseAlignment(USB::timing_config conf);
    void finishLengthCalibration(USB::timing_config conf);
    void close();

public slots:
    void open();
    void resetConnection();
    void resetSystem();
    void resetIntensityOverload();
    void checkStatus();
    void calibrateBreakdown();
    void setVhold(double voltage);
    void setVrecharge(double voltage);
    void setVmono(double voltage);
    void setVq(double voltage);
    void setDriveStrength(bool high);
    void setVOP(double voltage);
    void setVOPEnable(bool enable);
    void setVDDEnable(bool enable);
    void setFanEnable(bool enable);
    void setPeltierEnable(bool enable);
    void setDummies(bool enable);
    void setGate(bool gate_enable, int gate_width, int gate_offset, double gate_period);
    void setLaserClock(int sel, int multiplier);
    void setDDR3Clock(bool enable);
    void setMask(QList<int> mask_array, QList<int> mask_array_master, QList<int> mask_array_slave);
    void resetMask();
    void setUSBTimeOut(double time);
    void testUSB(int iterations);
    void getPulseDistribution(double measurement_time, int selected_SPAD, int pixel_nr, bool mode);
    void getClassicalIntensityMeasurement(USB::counting_config conf);
    void getScanningIntensityMeasurement(USB::counting_config conf);
    void getTimestampingMeasurement(USB::timing_config conf);

private slots:
    USB::res initFPGA(QStringList items);
    USB::counting_res getBasicIntensityMeasurement(double measurement_time);
    void getTemperatures();
    void setTimestampingMeasurement(USB::timing_config conf);
    void doTimestampingMeasurement(USB::timing_config conf);
    void stopTimestampingMeasurement();

private:
    okFrontPanel_HANDLE frontPanel = nullptr;
    BoardIo board{frontPanel}; // word-level access through `frontPanel`
    bool stampRecords;
    bool isMaster;
    std::string serial;
    std::atomic<int> *readyCount;
    QString logPrefix;
    QString deviceId;
    int hwVersion = 0;
    int pixelCount = 320;
    double clockPeriodNs = 9.92;
    int blockSize = 4096;
    int timeoutPeriods = 1;
    std::atomic<bool> powered{false};
    // VDD was switched off on purpose (not lost): a board that still answers is not reported lost.
    bool supplyOff = false;
    bool answersWithSupplyOff();
    bool tdcEnabled = false;
    bool ddr3Present = false;
    bool ddr3ClockOn = false;
    bool slowGateClock = false;
    int shutdownResets = 3;
    // An intensity trip latched when the gate was set up: the set-up's protection reset clears
    // it on the board, so the next status poll takes it from here.
    bool tripBeforeGate = false;
    int lastVopCode = -10;
    int lastVqCode = -1;
    int lastVholdCode = -1;
    int lastVrechargeCode = -1;
    int lastVmonoCode = -1;
    QElapsedTimer readTimer;
    long double readDuration = 0;
    long double readBytes = 0;
    int packageCount = 0;
    double measuredSpeed = 0;
    // Last value of each alternating sensor channel.
    uint16_t lastTempChannel1 = 0;
    uint16_t lastTempChannel2 = 0;
    uint16_t lastHumidityTemp = 0;
    uint16_t lastHumidity = 0;

    static constexpr std::array<int, 6> drpAddresses{20, 21, 79, 24, 25, 26};
    static const std::array<std::array<uint32_t, 6>, 32> drpTable;

    // ---- helpers of the slots ----
    // A bias DAC word: code = int(scale * voltage), limited to the DAC's 12 bits, plus the
    // channel nibble; sent on the power wire-in unless it repeats the last word.
    void sendDacWord(const char *name,
                     double voltage,
                     double scale,
                     int channel,
                     uint32_t command,
                     int &lastWord);
    // Bring-up could not be completed: reports the lines and initComplete(false, ...), and the
    // loss of a board that stopped answering. The caller has counted the board as ready.
    void failBringUp(const QStringList &list, const QString &devSerial, int usbSpeed, bool lost);
    // Runs the DDR3 clock and (re)starts the memory, whatever `ddr3ClockOn` says.
    void startDDR3Memory();

    // ---- timestamping (usbtiming.cpp) ----
    // Timestamping wire-in fields of a run: selection (28 bits), duration in units of 1024 clocks
    // (28 bits) and the stream-start word with its mode and divider codes.
    static uint32_t timingStartBits(const USB::timing_config &conf);
    uint32_t timingDuration(const USB::timing_config &conf) const;
    static uint32_t timingStreamWord(const USB::timing_config &conf);
    // One measurement (set-up and read-out); false when it failed.
    bool runTimestampingMeasurement(const USB::timing_config &conf);
    // Ends a measurement that could not be completed: reports the line, checks the board.
    void failTimingRun(const QString &line);
    bool timingFailed = false;
};

static_assert(std::is_trivially_copyable_v<USB::counting_config>);
static_assert(std::is_trivially_copyable_v<USB::timing_config>);
static_assert(sizeof(USB::counting_config) == 72 && alignof(USB::counting_config) == 8);
static_assert(sizeof(USB::timing_config) == 72 && alignof(USB::timing_config) == 8);
static_assert(offsetof(USB::counting_config, master) == 0);
static_assert(offsetof(USB::counting_config, from_board) == 1);
static_assert(offsetof(USB::counting_config, integration_time) == 8);
static_assert(offsetof(USB::counting_config, ext_dwell) == 16);
static_assert(offsetof(USB::counting_config, ext_frame) == 17);
static_assert(offsetof(USB::counting_config, frames) == 20);
static_assert(offsetof(USB::counting_config, gate_steps) == 24);
static_assert(offsetof(USB::counting_config, gate_step_size) == 28);
static_assert(offsetof(USB::counting_config, gate_step_time) == 32);
static_assert(offsetof(USB::counting_config, x_elements) == 40);
static_assert(offsetof(USB::counting_config, y_elements) == 44);
static_assert(offsetof(USB::counting_config, gate_ratio) == 48);
static_assert(offsetof(USB::counting_config, count_mode) == 56);
static_assert(offsetof(USB::counting_config, live) == 60);
static_assert(offsetof(USB::counting_config, spectral) == 61);
static_assert(offsetof(USB::counting_config, save) == 62);
static_assert(offsetof(USB::counting_config, scan_file) == 63);
static_assert(offsetof(USB::counting_config, image) == 64);
static_assert(offsetof(USB::counting_config, stream) == 65);
static_assert(offsetof(USB::timing_config, master) == 0);
static_assert(offsetof(USB::timing_config, from_board) == 1);
static_assert(offsetof(USB::timing_config, tdc_enable) == 2);
static_assert(offsetof(USB::timing_config, integration_time) == 8);
static_assert(offsetof(USB::timing_config, command_bits) == 16);
static_assert(offsetof(USB::timing_config, tdc_mode) == 20);
static_assert(offsetof(USB::timing_config, sync_divider) == 24);
static_assert(offsetof(USB::timing_config, sync_period_ps) == 32);
static_assert(offsetof(USB::timing_config, x_elements) == 40);
static_assert(offsetof(USB::timing_config, y_elements) == 44);
static_assert(offsetof(USB::timing_config, raw) == 48);
static_assert(offsetof(USB::timing_config, image) == 49);
static_assert(offsetof(USB::timing_config, histogram) == 50);
static_assert(offsetof(USB::timing_config, hist_bins) == 52);
static_assert(offsetof(USB::timing_config, hist_step_ps) == 56);
static_assert(offsetof(USB::timing_config, fake_counter) == 60);
static_assert(offsetof(USB::timing_config, hist_split) == 61);
static_assert(offsetof(USB::timing_config, continuous) == 62);
static_assert(offsetof(USB::timing_config, stream_mode) == 64);

// Defaults of a default-constructed record (every byte not named is zero).
static_assert(USB::counting_config{}.master && !USB::counting_config{}.from_board);
static_assert(USB::counting_config{}.integration_time == 10.0);
static_assert(!USB::counting_config{}.ext_dwell && !USB::counting_config{}.ext_frame);
static_assert(USB::counting_config{}.frames == 1 && USB::counting_config{}.gate_steps == 1);
static_assert(USB::counting_config{}.gate_step_size == 1);
static_assert(USB::counting_config{}.gate_step_time == 1.8e-11);
static_assert(USB::counting_config{}.x_elements == 1 && USB::counting_config{}.y_elements == 1);
static_assert(USB::counting_config{}.gate_ratio == 1.0 && USB::counting_config{}.count_mode == 0);
static_assert(!USB::counting_config{}.live && !USB::counting_config{}.spectral
              && !USB::counting_config{}.save && !USB::counting_config{}.scan_file
              && !USB::counting_config{}.image && !USB::counting_config{}.stream);
static_assert(USB::timing_config{}.master && !USB::timing_config{}.from_board
              && !USB::timing_config{}.tdc_enable);
static_assert(USB::timing_config{}.integration_time == 10.0);
static_assert(USB::timing_config{}.command_bits == 255 && USB::timing_config{}.tdc_mode == 0);
static_assert(USB::timing_config{}.sync_divider == 32.0);
static_assert(USB::timing_config{}.sync_period_ps == 0.0);
static_assert(USB::timing_config{}.x_elements == 1 && USB::timing_config{}.y_elements == 1);
static_assert(USB::timing_config{}.raw && !USB::timing_config{}.image
              && !USB::timing_config{}.histogram);
static_assert(USB::timing_config{}.hist_bins == 0 && USB::timing_config{}.hist_step_ps == 10);
static_assert(!USB::timing_config{}.fake_counter && !USB::timing_config{}.hist_split
              && !USB::timing_config{}.continuous);
static_assert(USB::timing_config{}.stream_mode == 0);

Q_DECLARE_METATYPE(USB::counting_config)
Q_DECLARE_METATYPE(USB::timing_config)
Q_DECLARE_METATYPE(USB::res)
Q_DECLARE_METATYPE(USB::counting_res)
