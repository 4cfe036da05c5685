// Per-board consumer of decoded TDC timestamps: per-pixel time histograms, per-dwell statistics,
// timer images driven by the scanning markers, timestamp streams and raw files, histogram files
// and the fine pixel alignment. One object per board, in a worker thread of its own; batches
// arrive as queued slot calls from the board's data handler.
#pragma once

#include "usb.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class USBtdchandler : public QObject
{
    Q_OBJECT

public:
    explicit USBtdchandler(bool master);
    ~USBtdchandler() override;

    // Per-pixel tables hold the largest board (170 pixels).
    static constexpr int kMaxPixels = 170;
    // Channel that stands for a wrap of the reference counter in timestamp output.
    static constexpr uint kWrapChannel = 234;
    // A raw file is continued in the next one once it holds more than this many bytes.
    static constexpr qint64 kRawFileLimit = 52428800;
    // Capacity kept in the text buffer of runs that write timestamps.
    static constexpr qint64 kTextReserve = 52428900;
    // Backlog in the command client's socket above which streaming pauses.
    static constexpr qint64 kStreamBacklogLimit = 134217728;
    // Largest histogram and image buffers a run may ask for (bytes each).
    static constexpr qint64 kHistogramBudget = qint64(256) << 20;
    static constexpr qint64 kImageBudget = qint64(256) << 20;

    // Set on both boards' handlers when either board loses its sync clock (by the window, and
    // by processErrorClock, which the data handlers reach before their run's end).
    std::atomic<bool> clock_error{false};
    // Bytes still waiting in the command client's socket; written by the window.
    std::atomic<qint64> pending_stream_bytes{0};

signals:
    void errorSave();
    void resultDebug(QStringList items, bool append);
    void transferTimersFrame(QList<QImage> timers_image,
                             QList<int> timers_image_max,
                             int frame,
                             bool timers_valid,
                             USB::timing_config conf);
    void transferTimersLive(QImage timers_image_live,
                            int timers_image_live_max,
                            int frame,
                            bool timing_valid,
                            USB::timing_config conf);
    void progressHandler(long double read_progress);
    void progress(QString format, int prc);
    void resultImage(int mode, QImage image, int pix);
    void resultTimers(QStringList items);
    void resultAlignment(QStringList items);
    void resultHistogram(QList<double> time, QList<int> bins, int pix);
    void resultStream(QByteArray stream_data);

public slots:
    void processInitComplete(bool success,
                             bool master,
                             int hw_version,
                             int fw_version,
                             QString dev_serial,
                             QString mv_serial,
                             bool tdc_ena);
    void clearData(USB::timing_config conf);
    void processTimestamp(int packlen,
                          QList<int> pixelnrs,
                          QList<int> coarse_times,
                          QList<int> fine_times);
    void processFinishTimestamping(long double duration,
                                   long double read_bytes,
                                   USB::timing_config conf);
    void processFinishFineAlignment(USB::timing_config conf);
    void setPixMap(QList<int> pixmap_m, QList<int> pixmap_s);
    void setActiveHist(int pix, int pix_real);
    void setSavePath(QString dir);
    // Failures of the current run, from either board's data handler (the clock) or from this
    // board's (the stream): the run ends with "ERROR".
    void processErrorClock(bool master);
    void processErrorStream(bool master);

private slots:
    void makeTimestamp(uint pix, uint coarse_time, uint fine_time);
    void makeHistDwell(int pix);
    void savePackage();
    void saveRawDataFile();
    void saveHist(USB::timing_config conf);
    void saveHistText(USB::timing_config conf, QString filename, int pix);
    void saveHistBin();
    void streamHist(int pix);
    QByteArray uintBytes(uint val);

private:
    // ---- whole class ----
    bool is_master;
    int pixel_count = kMaxPixels;
    bool save_error = false;
    bool run_refused = false;  // the run asked for more buffer memory than allowed
    bool stream_error = false; // this board's stream ended before its end marker
    USB::timing_config run_config;
    QStringList messages;
    QByteArray text_buffer;
    QByteArray role_prefix = "0,";
    char role_byte = 0;
    QList<int> pixel_map;
    int globalPixel(int local) const;
    // Decimal digits of val appended without allocating when the buffer has room.
    static void appendDecimal(QByteArray &out, uint val);
    static void appendRaw(QByteArray &out, const char *src, qsizetype len);

    // ---- histograms and dwell statistics ----
    std::array<QList<int>, kMaxPixels> histograms;
    std::vector<int *> fill_targets; // the counts a batch adds to, in order
    QList<double> time_axis;
    QList<int> time_axis_ps;
    int active_hist_pixel = 199;
    int active_hist_real = 400;
    QElapsedTimer hist_timer;
    // Bin of a fine time: the division by the bin width done as a multiply and a shift.
    uint64_t bin_magic = 0;
    int bin_shift = 0;
    void setBinDivisor(int step);

    // ---- timer images ----
    QList<QImage> timers_image;
    QList<int> timers_image_max;
    bool live_sum_shared = false; // the sum image went out as the live image since it was made
    QElapsedTimer image_timer;
    std::array<int, kMaxPixels + 1> dwell_counts{};
    int dwell_index = 0;
    int line_index = -1;
    int frame_index = -1;
    uint16_t wrap_counter = 0;
    void newTimerImages();
    void applyMarker(int marker);

    // ---- fine alignment ----
    std::array<int, kMaxPixels> phase_offsets{};

    // ---- streams and files ----
    QString save_path;
    int run_number = 0;
    QString run_folder;
    QFile raw_file;
    int raw_file_index = 0;
    bool raw_file_due = false; // after a rollover: the next file opens with its first bytes
    qint64 raw_file_bytes = 0;
    bool raw_folder_used = false; // a raw file of the current run was opened in run_folder
    void prepareRunFolder();
    bool openRawFile();
    void outputBatch();
    void emitLiveHistogram();
    static void appendValues(const QList<int> &values, QByteArray &out);

    // Histogram files are written on the global thread pool; the destructor waits for the
    // tasks still running, since they report failures through this object.
    struct PoolTasks
    {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<PoolTasks> pool_tasks = std::make_shared<PoolTasks>();
    std::shared_ptr<std::atomic<bool>> hist_save_failed;
};
