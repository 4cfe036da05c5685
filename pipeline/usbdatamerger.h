// Joins the halves of the pixel array that the two boards deliver: live counting, classical
// counting, scanning images, timing images and result lists, noise calibration and gate ratio.
// One object in a worker thread of its own; inputs are queued slot calls, outputs signals.
#pragma once

#include "usb.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QRgb>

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
    void transferSpectralData(QList<float> counts, double countsTotal, int packnr,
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
    void processInitComplete(bool success, bool master, int hw_version, int fw_version,
                             QString dev_serial, QString mv_serial, bool tdc_ena);
    void loadCalibration();
    void processLiveCountingData(QList<int> counts, USB::counting_config conf);
    void processClassicalCountingData(QList<int> counts, int packnr, USB::counting_config conf);
    void processScanningFrame(QList<QImage> scanning_image, QList<int> scanning_image_max,
                              int frame, bool scanning_valid, USB::counting_config conf);
    void processScanningLive(QImage scanning_image_live, int scanning_image_live_max, int frame,
                             bool scanning_valid, USB::counting_config conf);
    void processScanningLiveSpecial(QList<QImage> scanning_image, int scanning_image_max,
                                    int frame, bool scanning_valid, USB::counting_config conf);
    void processTimersFrame(QList<QImage> timers_image, QList<int> timers_image_max, int frame,
                            bool timers_valid, USB::timing_config conf);
    void processTimersLive(QImage timers_image_live, int timers_image_live_max, int frame,
                           bool timing_valid, USB::timing_config conf);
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
    // ---- whole class and counting ----

    // ---- scanning images ----

    // ---- timing images and joined result lists ----

    // ---- noise calibration and gate ratio ----
};
