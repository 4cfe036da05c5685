// SpectralProcessor: wavelengths, stored spectra, spectrogram, peaks, files and streams.
#include "spectralprocessor.h"

SpectralProcessor::SpectralProcessor() = default;
SpectralProcessor::~SpectralProcessor() = default;

// Stubs until the spectral processing is built.
void SpectralProcessor::processSpectralData(QList<float>, float, int, USB::counting_config) {}
void SpectralProcessor::setActiveSpectralWavelengths(double, double) {}
void SpectralProcessor::setActiveSpectralFrame(int) {}
void SpectralProcessor::setSavePath(QString dir)
{
    save_path = dir;
}
void SpectralProcessor::clearSpectrum() {}
void SpectralProcessor::findSpectralTops(int) {}
void SpectralProcessor::streamSpectralData() {}
void SpectralProcessor::saveSpectralData() {}
void SpectralProcessor::saveSpectralDataText(QString) {}
QByteArray SpectralProcessor::uintBytes(uint val)
{
    return QByteArray::number(val);
}
QImage SpectralProcessor::getColoredImage(QImage, int)
{
    return {};
}
QRgb SpectralProcessor::getColormapValueRed(double, double)
{
    return 0;
}
QRgb SpectralProcessor::getColormapValueBlue(double, double)
{
    return 0;
}
QByteArray SpectralProcessor::spectralText() const
{
    return {};
}
void SpectralProcessor::paintRows(int) {}
