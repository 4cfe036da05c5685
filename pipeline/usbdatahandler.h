// Per-board decoder of raw pipe data: scanning blocks into frame images, TDC timestamp words
// into pixel/coarse/fine lists, and the TDC length calibration and pixel alignment. One object
// per board, in a worker thread of its own; inputs arrive as queued slot calls from the board's
// device link, outputs leave as signals to the TDC handler and the merger.
#pragma once

#include "usb.h"

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

class USBdatahandler : public QObject
{
    Q_OBJECT

public:
    explicit USBdatahandler(bool master);
    ~USBdatahandler() override;

    // Slots of one per-pixel table: 170 pixels, the sync reference and a calibration slot.
    static constexpr int kTableSlots = 172;

    // ---- timestamp decode, length calibration and alignment ----
    // Coarse clock period of the TDCs (487.5 MHz), ps.
    static constexpr double kCoarsePeriodPs = 2051.282051282051;
    // Tap-code columns of the length-calibration histogram (tap code = column + 2).
    static constexpr int kTapColumns = 196;
    // Timestamps per batch handed to the TDC handler.
    static constexpr int kBatchCapacity = 8192;

    // Read-only views of the calibration tables, for diagnostics and tests.
    int pixelCount() const { return pixel_count; }
    bool calibrationValid() const { return calibration_valid; }
    int tapCount(int slot) const { return inTable(slot) ? tap_count[slot] : 0; }
    double binWidth(int slot) const { return inTable(slot) ? bin_width[slot] : 0.0; }
    int fineOffset(int slot) const { return inTable(slot) ? fine_offset[slot] : 0; }
    int coarseOffset(int slot) const { return inTable(slot) ? coarse_offset[slot] : 0; }
    int measuredCoarse(int slot) const { return inTable(slot) ? measured_coarse[slot] : 0; }

signals:
    void errorSave();
    void errorScan(bool master);
    void errorClock(bool master);
    void startClearData(USB::timing_config conf);
    void transferTimestamp(int packlen, QList<int> pixelnrs, QList<int> coarse_times,
                           QList<int> fine_times);
    void transferScanningFrame(QList<QImage> scanning_image, QList<int> scanning_image_max,
                               int frame, bool scanning_valid, USB::counting_config conf);
    void transferScanningLive(QImage scanning_image_live, int scanning_image_live_max, int frame,
                              bool scanning_valid, USB::counting_config conf);
    void transferScanningLiveSpecial(QList<QImage> scanning_image, int scanning_image_max,
                                     int frame, bool scanning_valid, USB::counting_config conf);
    void finishTimestamping(long double duration, long double read_bytes, USB::timing_config conf);
    void finishFineAlignment(USB::timing_config conf);
    void progressHandler(bool master, long double read_progress);
    void resultLiveCounts(int mode, double count_rate);
    void resultTimers(QStringList items);
    void resultCalibration(QStringList items);

public slots:
    void processInitComplete(bool success, bool master, int hw_version, int fw_version,
                             QString dev_serial, QString mv_serial, bool tdc_enable);
    void processScanningData(QByteArray pBuffer, int packlen, int packnr,
                             USB::counting_config conf);
    void processTimestampingData(QByteArray pBuffer, int packlen, int packnr,
                                 USB::timing_config conf);
    void processLengthCalibrationData(QByteArray pBuffer, int packlen, int packnr,
                                      USB::timing_config conf);
    void processFinishTimestamping(long double duration, long double read_bytes,
                                   USB::timing_config conf);
    void processFinishFineAlignment(USB::timing_config conf);
    void processFinishCoarseAlignment(USB::timing_config conf);
    void processFinishLengthCalibration(USB::timing_config conf);
    void setPixMap(QList<int> pixmap_m, QList<int> pixmap_s);
    void loadAlignment();

private slots:
    void processCoarseTimestamp(uint32_t readdata);
    void processFineTimestamp(uint32_t readdata);

private:
    // ---- whole class ----
    bool is_master;
    int pixel_count = 0;
    QList<int> pixel_map;
    QStringList messages;

    // ---- scanning decode ----

    // ---- timestamp decode, length calibration and alignment ----
    static bool inTable(int slot) { return slot >= 0 && slot < kTableSlots; }
    void appendTimestamp(int channel, int coarse, int fine);
    void sendBatch(int count);
    void refreshBatchPointers();
    void reportClockLost(const uchar *block, qint64 blockBytes, int packnr, qint64 offset);
    void checkFakeCounter(uint32_t word, int packnr, qint64 offset);
    bool refuseTimingRun(const USB::timing_config &conf);

    USB::timing_config run_config;
    int buffer_capacity = kBatchCapacity;
    int buffered = 0;
    QList<int> pixelnrs, coarse_times, fine_times;
    // Write positions into the three lists, valid while they are unshared.
    int *pixel_out = nullptr;
    int *coarse_out = nullptr;
    int *fine_out = nullptr;
    QElapsedTimer transfer_timer;
    QElapsedTimer start_clock;
    bool clock_lost = false;
    bool end_seen = false;
    int missed_clocks = 0;
    double reference_time = 0;
    double previous_reference_time = 0;
    double sync_period = 0;
    double sync_period_1 = 0;
    double sync_period_2 = 0;
    uint16_t reference_count = 0;
    uint16_t previous_reference_count = 0;
    int reference_coarse = 0;
    int live_timestamps = 0;
    int live_wraps = 0;
    int live_wrap_threshold = 0;
    unsigned fake_expected = 0;
    unsigned fake_last = 0;

    int tap_histogram[kTableSlots][kTapColumns] = {};
    int tap_count[kTableSlots] = {};
    double bin_width[kTableSlots] = {};
    int coarse_offset[kTableSlots] = {};
    int measured_coarse[kTableSlots] = {};
    int fine_offset[kTableSlots] = {};
    bool calibration_valid = false;
};
