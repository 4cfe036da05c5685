// USBdatamerger: noise matrix, noise calibration and gate ratio.
#include "usbdatamerger.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>

#include <cmath>

namespace {

// A dark count rate above this many counts per second marks a pixel hot.
constexpr double kHotPixelCps = 10000.0;
// The calibration run: 200 packs of 100 ms each.
constexpr int kNoisePacks = 200;
constexpr double kNoisePackSeconds = 0.1;
// Longest line of a matrix file that is still read as a number.
constexpr qint64 kMaxLineLength = 256;

// The serial names a file in the program directory; it comes from the board, so only the
// characters real serials use are kept and it can never form a path.
QString fileSafeSerial(const QString &serial)
{
    QString safe;
    safe.reserve(serial.size());
    for (const QChar c : serial) {
        const ushort u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-')
            safe.append(c);
    }
    return safe;
}

// Reads one line of at most kMaxLineLength characters; a longer one is consumed whole and
// returned empty (it cannot hold a number).
QByteArray readMatrixLine(QFile &file)
{
    QByteArray line = file.readLine(kMaxLineLength + 1);
    if (line.endsWith('\n') || file.atEnd())
        return line;
    while (!file.atEnd()) {
        const QByteArray rest = file.readLine(4096);
        if (rest.isEmpty() || rest.endsWith('\n'))
            break;
    }
    return {};
}

} // namespace

QString USBdatamerger::noiseMatrixFileName() const
{
    return QStringLiteral("Noisy_matrix_") + dev_serial + QStringLiteral(".txt");
}

void USBdatamerger::processInitComplete(bool success,
                                        bool master,
                                        int hw_version,
                                        int fw_version,
                                        QString dev_serial_in,
                                        QString mv_serial,
                                        bool tdc_ena)
{
    Q_UNUSED(success);
    Q_UNUSED(hw_version);
    Q_UNUSED(fw_version);
    Q_UNUSED(mv_serial);
    Q_UNUSED(tdc_ena);
    // The noise matrix belongs to the master board's serial.
    if (!master)
        return;

    dev_serial = fileSafeSerial(dev_serial_in);
    if (dev_serial != dev_serial_in)
        qDebug() << "Noise matrix: serial" << dev_serial_in << "used as" << dev_serial;

    totals.resize(pixel_count);
    live_counts.resize(pixel_count);
    noise.resize(pixel_count);
    noise.fill(0.0f);
    hot_pixels.resize(pixel_count);
    hot_pixels.fill('\0');
    noise_packs = -1; // a calibration in progress belongs to the previous system

    if (!QFile::exists(noiseMatrixFileName()))
        emit requestCalibration(dev_serial, false, true, false, false);
    loadCalibration();
}

void USBdatamerger::loadCalibration()
{
    QFile file(noiseMatrixFileName());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    ensureCountingLists();

    // One rate per pixel in array order; lines beyond the array are not read.
    for (int i = 0; i < pixel_count && !file.atEnd(); ++i) {
        const QByteArray line = readMatrixLine(file);
        bool ok = false;
        const float value = QString::fromLatin1(line).trimmed().toFloat(&ok); // C locale
        if (!ok || !std::isfinite(value) || !(value > 0.0f))
            continue;
        noise[i] = value;
        if (value > kHotPixelCps)
            hot_pixels[i] = 1;
    }
    noise_correction = true;
}

void USBdatamerger::analyseNoiseData(QList<float> counts, int packnr)
{
    // The sums are kept apart from the matrix in use: a calibration that is stopped before
    // its last pack leaves the correction as it was.
    if (packnr == 0) {
        noise_sum.fill(0.0, pixel_count);
        noise_packs = 0;
    }
    if (noise_packs < 0) {
        qDebug() << "Noise calibration: pack" << packnr << "outside a calibration run";
        return;
    }
    const qsizetype n = std::min<qsizetype>(counts.size(), noise_sum.size());
    for (qsizetype i = 0; i < n; ++i)
        noise_sum[i] += counts[i];
    ++noise_packs;
    if (packnr < kNoisePacks - 1)
        return;

    // Counts per second: the sum of the packs over their total time (200 x 0.1 s).
    const double seconds = noise_packs * kNoisePackSeconds;
    noise_packs = -1;
    QList<float> rates(pixel_count, 0.0f);
    QByteArray hot(pixel_count, '\0');
    for (int i = 0; i < pixel_count; ++i) {
        rates[i] = float(noise_sum[i] / (seconds > 0 ? seconds : 1.0));
        if (rates[i] > kHotPixelCps) {
            hot[i] = 1;
            qDebug() << "Hot pixel" << i;
        }
    }

    QStringList lines;
    lines.reserve(pixel_count);
    for (float rate : rates)
        lines.append(QString::asprintf("%g", double(rate))); // C locale: "1.5e+06", "0.25"

    // Written to a temporary file and moved into place, so a failed write never leaves a
    // truncated matrix behind.
    QSaveFile file(noiseMatrixFileName());
    file.setDirectWriteFallback(true);
    bool written = false;
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QByteArray text = lines.join(QLatin1Char('\n')).toLatin1();
        if (file.write(text) == text.size())
            written = file.commit();
        else
            file.cancelWriting();
    }
    if (!written) {
        qDebug() << "Noise calibration: cannot write" << noiseMatrixFileName();
        emit errorSave();
        return;
    }

    noise = rates;
    hot_pixels = hot;
    noise_correction = true;
    emit resultCalibration(0);
}

void USBdatamerger::analyseGateRatio(int count_mode, double sum)
{
    if (count_mode == 2) {
        gate_counts = float(sum);
        qDebug() << "Noise 2" << sum;
    } else if (count_mode == 3) {
        gate_counts = float(gate_counts / sum);
        qDebug() << "Noise 3" << sum;
        emit resultGateRatio(gate_counts);
    }
}

double USBdatamerger::correctionGateRatio(double gate_ratio)
{
    if (std::isfinite(gate_ratio) && gate_ratio >= 0.0)
        return gate_ratio;
    qDebug() << "Gate ratio" << gate_ratio << "unusable, 1 used";
    return 1.0;
}
