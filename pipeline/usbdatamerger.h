// Joins the halves of the pixel array that the two boards deliver: live counting, classical
// counting, scanning images, timing images and result lists, noise calibration and gate ratio.
// One object in a worker thread of its own; inputs are queued slot calls, outputs signals.
#pragma once

#include "usb.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <atomic>

class USBdatamerger : public QObject
{
    Q_OBJECT

public:
    USBdatamerger();
    ~USBdatamerger() override;

    // Dark-count subtraction and hot-pixel repair; written by the GUI thread directly.
    std::atomic<bool> noise_correction{false};

signals:
    void errorSave();
    void progress(QString format, int prc);
    void requestCalibration(QString devid, bool hot, bool noise, bool dead, bool gain);
    void transferSpectralData(QList<float> counts,
                              double countsTotal,
                              int packnr,
                              USB::counting_config conf);
    void resultLive(QList<float> counts, float countsTotal);
    void resultCounters(QStringList items);
    void resultCountersCurves(QList<double> frames, QList<double> counts, bool avg, bool gated);
    void resultTimers(QStringList items);
    void resultImage(int mode, QImage image, int pix);
    void resultStream(QByteArray stream_data);
    void resultCalibration(int event);
    void resultGateRatio(float ratio);

public slots:
    void processInitComplete(bool success,
                             bool master,
                             int hw_version,
                             int fw_version,
                             QString dev_serial,
                             QString mv_serial,
                             bool tdc_ena);
    void loadCalibration();
    void processLiveCountingData(QList<int> counts, USB::counting_config conf);
    void processClassicalCountingData(QList<int> counts, int packnr, USB::counting_config conf);
    void processScanningFrame(QList<QImage> scanning_image,
                              QList<int> scanning_image_max,
                              int frame,
                              bool scanning_valid,
                              USB::counting_config conf);
    void processScanningLive(QImage scanning_image_live,
                             int scanning_image_live_max,
                             int frame,
                             bool scanning_valid,
                             USB::counting_config conf);
    void processScanningLiveSpecial(QList<QImage> scanning_image,
                                    int scanning_image_max,
                                    int frame,
                                    bool scanning_valid,
                                    USB::counting_config conf);
    void processTimersFrame(QList<QImage> timers_image,
                            QList<int> timers_image_max,
                            int frame,
                            bool timers_valid,
                            USB::timing_config conf);
    void processTimersLive(QImage timers_image_live,
                           int timers_image_live_max,
                           int frame,
                           bool timing_valid,
                           USB::timing_config conf);
    void processResultTimers(QStringList items_in);
    void processResultCalibration(QStringList items_in);
    void processResultAlignment(QStringList items_in);
    void setActiveCountersCurve(int pix);
    void setActiveCountersImagePixel(int pix);
    void setActiveCountersImageFrame(int frame);
    void setActiveTimersImagePixel(int pix);
    void setActiveTimersImageFrame(int frame);
    void setPixMap(QList<int> pixmap_m, QList<int> pixmap_s);
    void setSavePath(QString dir);
    void clearScanning();
    void clearTimers();
    // The result lines of a board's failed or aborted counting or scanning run: the first of a
    // run ends it and goes on as the run's result; the other board's lines of the same run are
    // dropped.
    void processCountingFailure(QStringList items);
    // The window starts a classical run (a live read-out is none): a board's failure that comes
    // before either board's first pack still ends it, and the other board's packs of it are then
    // not taken for a run.
    void beginClassicalRun(USB::counting_config conf);
    // A board's scanning data were found corrupt: the window ends that run itself, so the
    // boards' lines of it are dropped.
    void processErrorScan(bool master);

private slots:
    void saveCounters(bool scanning);
    void processFinishScanning(USB::counting_config conf, bool scanning_valid);
    void processImageData(int mode, int pix, int frame, bool save, bool stream, bool live);
    void saveImageData(int mode, int frame);
    void analyseNoiseData(QList<float> counts, int packnr);
    QByteArray uintBytes(uint val);
    QImage combineImages(QImage image_A, QImage image_B);
    QImage getColoredImage(QImage image_gray, int image_max);
    QRgb getColormapValueRed(double count, double max);
    QRgb getColormapValueBlue(double count, double max);

private:
    // ---- whole class and counting (usbdatamerger.cpp) ----

    // Correction of one row of `n` counts in array order, applied by live and classical
    // counting while `noise_correction` is set: subtractNoise removes the dark counts
    // (`noise`[i] counts per second x gate ratio x integration time in ms / 1000, floored at 0),
    // repairHotPixels replaces outliers among the pixels flagged in `hot_pixels` by the mean of
    // their unflagged neighbours. Both read `noise` and `hot_pixels` only where those lists
    // reach; a shorter list leaves the remaining pixels uncorrected.
    void subtractNoise(float *values, int n, double gate_ratio, double integration_time) const;
    void repairHotPixels(float *values, int n) const;
    // Sizes `live_counts`, `totals`, `noise` and `hot_pixels` to at least `pixel_count` entries
    // when initialisation has not done so (new entries 0).
    void ensureCountingLists();
    // Array position of value k of a block from the board `master`, or -1 when the board's map
    // has no entry k or the entry lies outside the array.
    int arrayPosition(bool master, qsizetype k) const;
    // `save_path` with a separator at its end (empty stays empty).
    QString basePath() const;

    QString save_path;
    QString dev_serial = QStringLiteral("0000000000");
    QElapsedTimer curve_timer;
    QStringList result_lines;
    QStringList image_messages; // guarded by image_messages_mutex
    mutable QMutex image_messages_mutex;
    bool idle = true;
    int pixel_count = 320;
    int live_halves = 0;
    int master_pixels = 170;
    int slave_pixels = 170;
    int last_done_pack = 0;
    int last_master_pack = 0;
    int last_slave_pack = 0;
    qint64 run_packs = 0; // frames x gate steps of the running classical run
    qint64 run_end = 0;   // last pack of the running classical run (earliest any board announced)
    // A counting or scanning run has started (the window's clearScanning, or a classical run's
    // first pack) and its result has not gone out yet.
    bool run_open = false;
    // A classical run the window has started whose first pack has not come yet; one that failed
    // before it did (its other board's packs are ignored until the next run is started).
    bool run_pending = false;
    bool failed_unopened = false;
    // A refused classical run is reported once: the first pack of the other board of that run
    // (-1: none awaited; 1 master, 0 slave) with the run's number of packs is dropped.
    int refused_board = -1;
    qint64 refused_packs = 0;
    float gate_counts = 1.0f;
    QByteArray hot_pixels;
    QList<float> noise;
    QList<float> live_counts;
    QList<float> totals;
    QList<double> curve_x;
    QList<double> curve_y;
    int classical_run = 0;
    int scanning_run = 0;
    QList<int> pixmap_m;
    QList<int> pixmap_s;

    // ---- scanning images (usbdatamerger_scanning.cpp) ----

    // Line image of a line scan: `pixel_count` rows, row p the values of `images`[first + p]
    // along the scanned line. Missing or null images give black rows.
    QImage lineImage(const QList<QImage> &images,
                     qsizetype first,
                     const USB::counting_config &conf) const;

    bool line_scan = false;
    QList<QImage> pixel_images;
    QList<int> pixel_maxima;
    QList<QImage> frame_images;
    int frame_max = 0;
    int done_frames = -1;
    int master_frame = -1;
    int slave_frame = -1;
    QImage live_image_master;
    QImage live_image_slave;
    int live_max_master = 0;
    int live_max_slave = 0;
    int live_frame_master = 0;
    int live_frame_slave = 0;
    QList<QImage> special_images;
    int special_halves = 0;
    int special_max = 0;
    int active_frame = 0;
    int active_pixel = 320;
    int image_offset = 0;

    // ---- timing images and joined result lists (usbdatamerger_timing.cpp) ----
    // Read by processImageData and saveImageData for modes 1 and 2.
    QList<QImage> timer_pixel_images;
    QList<int> timer_pixel_maxima;
    QList<QImage> timer_frame_images;
    int timer_frame_max = 0;
    int timer_run_offset = 0;
    int timer_done_frames = -1;  // last timing frame both boards delivered
    int timer_master_frame = -1; // last frame of each board
    int timer_slave_frame = -1;
    QImage timer_live_master;
    QImage timer_live_slave;
    int timer_live_max_master = 0;
    int timer_live_max_slave = 0;
    int timer_live_frame_master = 0;
    int timer_live_frame_slave = 0;
    int active_timer_frame = 0;
    int active_timer_pixel = 320; // pixel_count: the whole array

    // Shows the timing image selected by active_timer_frame and active_timer_pixel, if it exists.
    void showActiveTimersImage();
    // Pairs consecutive result lists: stores the first in result_lines and returns false, returns
    // true with the second.
    bool pairResultLists(const QStringList &items_in);

    // ---- noise calibration and gate ratio (usbdatamerger_noise.cpp) ----

    // Gate-ratio calibration step of a classical pack: `count_mode` 2 or 3, `sum` the total of
    // all pixel counts of the pack (uncorrected). Called by classical counting.
    void analyseGateRatio(int count_mode, double sum);
    // Gate ratio the dark-count subtraction uses: a record's ratio that is not finite or is
    // negative (a failed gate-ratio calibration) counts as 1.
    static double correctionGateRatio(double gate_ratio);
    QString noiseMatrixFileName() const;

    // Sums of the noise calibration in progress, one per pixel, and the packs summed so far
    // (-1: no calibration in progress). The matrix in use changes only when it completes.
    QList<double> noise_sum;
    int noise_packs = -1;
};
