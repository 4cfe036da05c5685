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
};
