// SpectralProcessor: wavelengths, stored spectra, spectrogram, peaks, files and streams.
#include "spectralprocessor.h"

#include "colourmap.h"
#include "threadhandover.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {

constexpr qint64 kRepaintIntervalNs = 200'000'000; // 200 ms

// Saturating conversion of a count or wavelength to the unsigned value written to text.
uint saturatingUint(double value)
{
    if (!(value > 0.0))
        return 0; // also NaN
    // Casting a double outside the target's range is undefined behaviour, so the limits are tested
    // before the cast.
    if (value >= static_cast<double>(UINT_MAX))
        return UINT_MAX;
    return static_cast<uint>(value);
}

// Saturating conversion of the running maximum to the int of the result signal.
int saturatingInt(double value)
{
    // NaN fails both comparisons below and would reach the cast, so it is sorted out first.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

} // namespace

SpectralProcessor::SpectralProcessor() = default;
SpectralProcessor::~SpectralProcessor() = default;

// A new list each time: the window may still hold the one its last spectra came with, whose
// buffer is not written again here (the share count that would tell is kept inside Qt).
void SpectralProcessor::setActiveSpectralWavelengths(double lmin, double lmax)
{
    QList<double> axis;
    axis.reserve(pixel_count);
    // The axis starts at lmin and ends one step short of lmax: 400 to 720 gives steps of 1 and a
    // last value of 719.
    const double step = (lmax - lmin) / pixel_count;
    for (int i = 0; i < pixel_count; ++i)
        axis.append(lmin + step * i);
    wavelengths.swap(axis);
}

void SpectralProcessor::setSavePath(QString dir)
{
    save_path = dir;
}

// Makes the processor ready for a new run and lifts the block a stopped run leaves behind. The
// stored spectra stay in their list; with spectrum_rows at 0 they are no longer shown or written,
// and new ones overwrite them from slot 0.
void SpectralProcessor::clearSpectrum()
{
    spectrum_stop = false;
    spectrum_stopped = false;
    write_index = 0;
    active_spectrum = -1;
    spectrum_rows = 0;
    spectrum_max = 0.0f;
}

bool SpectralProcessor::repaintDue() const
{
    // A timer that was never started is invalid and counts as not due.
    return spectrum_timer.isValid() && spectrum_timer.nsecsElapsed() > kRepaintIntervalNs;
}

void SpectralProcessor::processSpectralData(QList<float> counts,
                                            float counts_max,
                                            int packnr,
                                            USB::counting_config conf)
{
    if (spectrum_stopped)
        return;

    const bool live = conf.live;
    const int frames = live ? pixel_count : conf.frames;
    if (frames < 1) {
        qDebug() << "Spectrum ignored: run without frames";
        return;
    }
    if (live) {
        // A ring of pixel_count slots; a ring position left over from a longer run wraps.
        if (write_index >= frames)
            write_index = 0;
    } else if (write_index >= frames) {
        // The run has ended and no clear has come since: there is no slot for this spectrum.
        qDebug() << "Spectrum ignored: the run has ended, pack" << packnr;
        return;
    }

    if (live) {
        if (spectrogram.height() != pixel_count) {
            spectrogram = QImage(pixel_count, pixel_count, QImage::Format_RGB32);
            spectrogram.fill(0);
        }
    } else if (packnr == 0) {
        // Only the image and the repaint interval start anew with pack 0; the write position and
        // the maximum are reset by clearSpectrum().
        spectrum_timer.start();
        spectrogram = QImage(pixel_count, frames, QImage::Format_RGB32);
        spectrogram.fill(0);
    }

    spectrum_max = std::max(spectrum_max, counts_max);

    // Slots filled by an earlier run are overwritten before the list grows.
    if (write_index < spectra.size())
        spectra[write_index] = counts;
    else if (spectra.size() < frames)
        spectra.append(counts);
    if (write_index >= spectra.size()) {
        qDebug() << "Spectrum ignored: no slot" << write_index;
        return;
    }

    // Outside live use a spectrum is stored every time but painted only when the interval has
    // passed, at the last frame or on a stop. The others just advance write_index and appear with
    // the next repaint, which draws all rows from the stored spectra.
    const bool due = repaintDue();
    if (live) {
        spectrum_rows = std::min(spectrum_rows + 1, pixel_count);
    } else if (due || write_index == frames - 1 || spectrum_stop) {
        spectrum_rows = write_index + 1;
    } else {
        ++write_index;
        return;
    }

    // Newest spectrum on top, older ones below it.
    const int rows = std::min(spectrum_rows, spectrogram.height());
    // Every row is painted again because a higher spectrum_max changes the colours of the older
    // ones too.
    for (int r = 0; r < rows; ++r) {
        int k = write_index - r;
        // Wraps round the full live ring: with 320 rows and write_index 2, row 5 gives -3 and so
        // slot 317.
        if (k < 0)
            k += spectrum_rows;
        paintRow(r, k, false);
    }

    findSpectralTops(write_index);
    emitQueued(
        [&] { emit resultSpectrum(wavelengths, counts, saturatingInt(spectrum_max), packnr); });
    emitQueued([&] { emit resultSpectrumImage(spectrogram); });
    if (due)
        spectrum_timer.start();

    ++write_index;
    if (write_index < frames && !spectrum_stop)
        return;
    // Live use goes back to slot 0 and never gets to saving, streaming or the frame count.
    if (live) {
        write_index = 0;
        return;
    }

    // write_index is already one past the last stored spectrum. Setting active_spectrum is what
    // lets setActiveSpectralFrame() accept a selection.
    active_spectrum = write_index - 1;
    // Saving takes precedence when both save and stream are set.
    if (conf.save)
        saveSpectralData();
    else if (conf.stream)
        streamSpectralData();
    emit resultSpectrumFrames(write_index);
    // After a stop, spectra still arriving are dropped at the top of this method until
    // clearSpectrum() is called.
    spectrum_stopped = spectrum_stop;
}

void SpectralProcessor::paintRow(int row, int slot, bool selected)
{
    if (row < 0 || row >= spectrogram.height())
        return;
    // scanLine() detaches the image if a copy is still shared, so a spectrogram already sent out
    // keeps its pixels.
    auto *line = reinterpret_cast<QRgb *>(spectrogram.scanLine(row));
    const int width = spectrogram.width();
    // A slot without a spectrum, or pixels past the end of a short one, are painted black so that
    // nothing older stays in the row.
    const QList<float> *spectrum
        = (slot >= 0 && slot < spectra.size()) ? &spectra.at(slot) : nullptr;
    for (int j = 0; j < width; ++j) {
        if (!spectrum || j >= spectrum->size()) {
            line[j] = qRgb(0, 0, 0);
            continue;
        }
        const double v = spectrum->at(j);
        line[j] = selected ? getColormapValueRed(v, spectrum_max)
                           : getColormapValueBlue(v, spectrum_max);
    }
}

void SpectralProcessor::setActiveSpectralFrame(int frame)
{
    // An active_spectrum of -1 means that no run has ended since the last clear, so there is
    // nothing to select from yet.
    if (spectrum_rows <= 0 || frame < 0 || frame >= spectrum_rows || active_spectrum == -1
        || frame >= spectra.size())
        return;
    active_spectrum = frame;
    // The newest spectrum is on top: with 10 rows, frame 9 is row 0 and frame 0 is row 9.
    // Repainting all rows also takes the red ramp off the frame selected before.
    const int selected_row = spectrum_rows - 1 - frame;
    for (int r = 0; r < spectrum_rows; ++r)
        paintRow(r, spectrum_rows - 1 - r, r == selected_row);
    findSpectralTops(frame);
    emitQueued([&] {
        emit resultSpectrum(wavelengths, spectra.at(frame), saturatingInt(spectrum_max), frame);
    });
    emitQueued([&] { emit resultSpectrumImage(spectrogram); });
}

// Reports the highest local maxima of one stored spectrum, at most five, in rising order of
// counts.
void SpectralProcessor::findSpectralTops(int loc)
{
    QList<std::pair<double, double>> tops;
    if (loc >= 0 && loc < spectra.size()) {
        const QList<float> &s = spectra.at(loc);
        const int n = std::min<qsizetype>(pixel_count, s.size());
        if (n > 4) {
            // The two pixels at either end are left out, as each candidate is compared with two
            // neighbours on both sides.
            for (int i = 2; i <= n - 3; ++i) {
                const double v = s[i];
                // A value of 100 is a peak if the pixels next to it are below 99 and those two
                // away below 98; a flat top of equal positive values gives none.
                if (v > s[i - 1] + 0.01 * v && v > s[i - 2] + 0.02 * v && v > s[i + 1] + 0.01 * v
                    && v > s[i + 2] + 0.02 * v)
                    tops.append({v, i < wavelengths.size() ? wavelengths.at(i) : 0.0});
            }
        }
    }
    // Without a peak, one signal with index 0 and zeros still goes out.
    if (tops.isEmpty())
        tops.append({0.0, 0.0});
    // Pairs sort by counts first, so the highest peaks come last. Of 7 peaks, entries 2 to 6 go
    // out as index 0 to 4, the highest as 4.
    std::sort(tops.begin(), tops.end());
    const qsizetype first = std::max<qsizetype>(0, tops.size() - 5);
    for (qsizetype k = first; k < tops.size(); ++k)
        emitQueued([&] {
            emit resultSpectrumTop(static_cast<int>(k - first), tops[k].second, tops[k].first);
        });
}

QByteArray SpectralProcessor::spectralText()
{
    QByteArray text;
    auto appendLine = [&](auto begin, auto end) {
        for (auto it = begin; it != end; ++it) {
            if (it != begin)
                text.append(',');
            // Values are cut to whole numbers, wavelengths too: 400.9 is written as 400.
            text.append(uintBytes(saturatingUint(*it)));
        }
        text.append('\n');
    };
    appendLine(wavelengths.cbegin(), wavelengths.cend());
    // spectrum_rows keeps out spectra that a longer earlier run left further back in the list.
    for (int k = 0; k < spectrum_rows && k < spectra.size(); ++k)
        appendLine(spectra.at(k).cbegin(), spectra.at(k).cend());
    return text;
}

void SpectralProcessor::streamSpectralData()
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    buffer.write(spectralText());
    // Marks the end of the data and follows the line feed of the last spectrum directly.
    buffer.write("DONE");
    buffer.close();
    emitQueued([&] { emit resultStream(data); });
}

void SpectralProcessor::saveSpectralData()
{
    // save_path is put in front as it stands, so unless empty it has to end with a separator.
    const QString dir = save_path + "data/spectrum/";
    QDir().mkpath(dir);
    emit progress("Saving spectral data", 0);
    // The run number is padded to three digits: run 7 goes to Run007.txt.
    saveSpectralDataText(dir + QString("Run%1.txt").arg(spectrum_run, 3, 10, QChar('0')));
    emit progress("Saving spectral data", 1000);
    ++spectrum_run;
}

void SpectralProcessor::saveSpectralDataText(QString filename)
{
    QFile file(filename);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit errorSave();
        return;
    }
    file.write(spectralText());
    file.flush();
    file.close();
}

QByteArray SpectralProcessor::uintBytes(uint val)
{
    return QByteArray::number(val);
}

QRgb SpectralProcessor::getColormapValueRed(double count, double max)
{
    return colourmap::ramp(count, max, false);
}

QRgb SpectralProcessor::getColormapValueBlue(double count, double max)
{
    return colourmap::ramp(count, max, true);
}

QImage SpectralProcessor::getColoredImage(QImage image_gray, int image_max)
{
    return colourmap::coloured(image_gray, image_max);
}
