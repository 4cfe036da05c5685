// Turns the merged pixel counts of a spectral run into spectra: pixel-to-wavelength mapping,
// stored spectra of a run (or a ring of them in live use), a spectrogram with one row per
// spectrum, up to five spectral peaks, frame selection, and the run as text file or stream.
// One object in a worker thread of its own; inputs are queued slot calls, outputs signals.
#pragma once

#include "usb.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <QRgb>
#include <QString>

#include <atomic>

class SpectralProcessor : public QObject
{
    Q_OBJECT

public:
    SpectralProcessor();
    ~SpectralProcessor() override;

    // Stop requested; written by the GUI thread directly when the user stops a run.
    std::atomic<bool> spectrum_stop{false};

signals:
    void errorSave();
    void progress(QString format, int prc);
    void resultSpectrum(QList<double> wavelength, QList<float> counts, int counts_max, int frame);
    void resultSpectrumFrames(int frames);
    void resultSpectrumImage(QImage spectrogram);
    void resultSpectrumTop(int index, double wavelength, double counts);
    void resultStream(QByteArray stream_data);

public slots:
    void processSpectralData(QList<float> counts,
                             float counts_max,
                             int packnr,
                             USB::counting_config conf);
    void setActiveSpectralWavelengths(double lmin, double lmax);
    void setActiveSpectralFrame(int frame);
    void setSavePath(QString dir);
    void clearSpectrum();

private slots:
    void findSpectralTops(int loc);
    void streamSpectralData();
    void saveSpectralData();
    void saveSpectralDataText(QString filename);
    QByteArray uintBytes(uint val);
    QImage getColoredImage(QImage image_gray, int image_max);
    QRgb getColormapValueRed(double count, double max);
    QRgb getColormapValueBlue(double count, double max);

private:
    // The spectral text: wavelengths, then one line per stored spectrum.
    QByteArray spectralText();
    // Paints spectrogram row `row` with stored spectrum `slot` (red ramp when selected).
    void paintRow(int row, int slot, bool selected);
    bool repaintDue() const;

    const int pixel_count = 320;
    bool spectrum_stopped = false;
    QString save_path;
    QElapsedTimer spectrum_timer;
    QImage spectrogram;
    QList<double> wavelengths;
    QList<QList<float>> spectra;
    int write_index = 0;
    int active_spectrum = -1;
    int spectrum_rows = 0;
    float spectrum_max = 0.0f;
    int spectrum_run = 0;
};
