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
#include <memory>
#include <vector>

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

    // Batches for a TDC handler in another thread: each is written into its lists past the
    // caches, so the reader's processor takes the lines from memory and this one never fetches
    // them (set by the program's wiring; off, a batch is copied into its lists normally).
    void setStreamedBatches(bool on) { streamed_batches = on; }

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
    // The partner board lost its sync clock: passed on to this board's TDC handler behind the
    // blocks already queued here, so it reaches that handler inside the run it belongs to.
    void errorClockPartner(bool master);
    // A timestamping run's stream ended before its end marker (a failed read): the run failed.
    void errorStream(bool master);
    void startClearData(USB::timing_config conf);
    void transferTimestamp(int packlen,
                           QList<int> pixelnrs,
                           QList<int> coarse_times,
                           QList<int> fine_times);
    void transferScanningFrame(QList<QImage> scanning_image,
                               QList<int> scanning_image_max,
                               int frame,
                               bool scanning_valid,
                               USB::counting_config conf);
    void transferScanningLive(QImage scanning_image_live,
                              int scanning_image_live_max,
                              int frame,
                              bool scanning_valid,
                              USB::counting_config conf);
    void transferScanningLiveSpecial(QList<QImage> scanning_image,
                                     int scanning_image_max,
                                     int frame,
                                     bool scanning_valid,
                                     USB::counting_config conf);
    void finishTimestamping(long double duration, long double read_bytes, USB::timing_config conf);
    void finishFineAlignment(USB::timing_config conf);
    void progressHandler(bool master, long double read_progress);
    void resultLiveCounts(int mode, double count_rate);
    void resultTimers(QStringList items);
    void resultCalibration(QStringList items);

public slots:
    void processInitComplete(bool success,
                             bool master,
                             int hw_version,
                             int fw_version,
                             QString dev_serial,
                             QString mv_serial,
                             bool tdc_enable);
    void processScanningData(QByteArray pBuffer,
                             int packlen,
                             int packnr,
                             USB::counting_config conf);
    void processTimestampingData(QByteArray pBuffer,
                                 int packlen,
                                 int packnr,
                                 USB::timing_config conf);
    void processLengthCalibrationData(QByteArray pBuffer,
                                      int packlen,
                                      int packnr,
                                      USB::timing_config conf);
    void processErrorClockPartner(bool master);
    void processFinishTimestamping(long double duration,
                                   long double read_bytes,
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

    // ---- scanning decode (usbdatahandler.cpp) ----
    // Largest frame buffer set (N+1 images) one scan may allocate; larger scans are refused.
    static constexpr qint64 kScanImageBudgetBytes = qint64(2) << 30;
    // Longest record: 170 counts and the countdown, or 160 counts, countdown and two pad bytes.
    static constexpr int kMaxRecordBytes = 172;
    // Records are staged in reading order and written into the per-pixel images a batch at a
    // time, so every image row receives whole runs of bytes instead of one byte per record.
    // Long runs (four cache lines) keep the writes of a batch in few places of memory at once.
    static constexpr int kStageRecords = 256;
    static constexpr int kStageStride = 192; // room for 16-byte loads past the last count
    static constexpr qint64 kStreamImagesBytes = qint64(4) << 20;

    void startScan(const USB::counting_config &conf);
    void failScan(int expected, int received);
    bool prepareWrite();
    uint8_t *stageSlot();
    void decodeStagedRecord(uint8_t *rec);
    void flushStage();
    void endRecord();
    void emitLive();
    QList<int> maximaList() const;

    bool scanning_valid = false;
    int record_state = 0; // logical bytes of the current record received so far
    int record_sum = 0;
    int column = 0;
    int row = 0;
    int frame = 0;
    qint64 live_sum = 0;
    int live_records = 0;
    int live_period = -1;
    QElapsedTimer live_timer;
    QList<QImage> scanning_image;
    QList<int> scanning_image_max;

    // Geometry and record of the running scan, latched from its first block.
    int scan_x = 0;
    int scan_y = 0;
    int record_bytes = 0;
    USB::counting_config scan_conf;
    // Write access into the images: row pointers are recomputed after every emission, because an
    // emitted image shares its data with the receiver and must be detached before the next write.
    bool pixels_fresh = true;  // per-pixel images went out with a frame: allocate new ones
    bool images_shared = true; // per-pixel images went out as live images: detach them
    bool sum_shared = true;    // the sum image went out: detach it
    uchar *pixel_bits[kTableSlots] = {};
    bool stream_stores = false; // per-pixel images written with non-temporal stores
    quint16 *sum_bits = nullptr;
    qsizetype pixel_bpl = 0; // bytes per line of the Grayscale8 images
    qsizetype sum_bpl = 0;   // 16-bit words per line of the sum image
    uint8_t pixel_max[kTableSlots] = {};
    int sum_max = 0;
    // A record that a block ends inside of, in reading order.
    uint8_t carry[kMaxRecordBytes] = {};
    // Records of the current row not yet written into the per-pixel images.
    alignas(64) uint8_t stage[kStageRecords * kStageStride] = {};
    int stage_count = 0;
    int stage_limit = kStageRecords; // records of the batch up to the end of a cache line
    unsigned live_check = 0;         // record ends since the live clock was last read
    int stage_row = 0;
    int stage_column = 0;

    // ---- timestamp decode, length calibration and alignment ----
    static bool inTable(int slot) { return slot >= 0 && slot < kTableSlots; }
    void appendTimestamp(int channel, int coarse, int fine);
    void sendBatch(int count);
    void refreshBatchPointers();
    void reportClockLost(const uchar *block, qint64 blockBytes, int packnr, qint64 offset);
    void checkFakeCounter(uint32_t word, int packnr, qint64 offset);
    // Progress goes out at every word this many bytes into the run's data.
    static constexpr qint64 kProgressStepBytes = 16384;
    // The word loop of a TDC run (usbdatahandler_tdcdecode.cpp).
    void decodeTdcWords(
        const uchar *block, qint64 blockBytes, int packnr, qint64 runOffset, bool master);
    template<int Offsets, bool Aligning>
    void decodeTdcLoop(
        const uchar *block, qint64 blockBytes, int packnr, qint64 runOffset, bool master);
    void prepareLineTimes();
    // Why a run with this record is refused (nullptr: it is not); refuseTimingRun reports it.
    const char *timingRefusal(const USB::timing_config &conf) const;
    bool refuseTimingRun(const USB::timing_config &conf);

    USB::timing_config run_config;
    int buffer_capacity = kBatchCapacity;
    int buffered = 0;
    // The batch is gathered in lists of this thread's own that are used again and again, so its
    // stores stay in this processor's cache; sendBatch copies it into three new lists for the TDC
    // handler, which share one block of memory (a list that went out is never written again).
    struct alignas(64) BatchStage
    {
        int pixels[kBatchCapacity];
        int coarse[kBatchCapacity];
        int fine[kBatchCapacity];
    };
    std::unique_ptr<BatchStage> batch_stage;
    bool streamed_batches = false;
    // The batch's lists while it goes out (empty otherwise).
    QList<int> pixelnrs, coarse_times, fine_times;
    // Write positions into the batch.
    int *pixel_out = nullptr;
    int *coarse_out = nullptr;
    int *fine_out = nullptr;
    QElapsedTimer transfer_timer;
    QElapsedTimer start_clock;
    bool clock_lost = false;
    bool end_seen = false;
    bool run_open = false; // a block of the current timestamping run was received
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
    int calibration_generation = 0; // counts changes of tap_count and bin_width

    // Decoding tables of pixel words, rebuilt from tap_count and bin_width when these change:
    // the delay-line part of the time for every pass and tap code (bits 23-14 of a word), one
    // row per distinct delay line, NaN where the tap code is outside the line; each pixel's row.
    static constexpr int kLineCodes = 1024;
    std::vector<double> line_times;
    int line_row[kTableSlots] = {}; // start of the pixel's row in line_times
    int line_times_generation = -1;
    int line_times_pixels = -1;
    // The offsets as doubles, taken at the start of every block.
    double coarse_offset_d[kTableSlots] = {};
    double fine_offset_d[kTableSlots] = {};
};
