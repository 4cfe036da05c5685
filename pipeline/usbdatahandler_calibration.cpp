// USBdatahandler: TDC length calibration (code-density histograms of the delay lines), the
// coarse alignment of the pixels in whole sync periods, the end of a fine alignment and the
// phase offsets read back from the board's phase-offset file.
#include "threadhandover.h"
#include "usbdatahandler.h"

#include "phaseoffsets.h"

#include <QDebug>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// A tap column counts as part of the delay line from this many code-density hits on.
constexpr int kFilledColumnHits = 51;
// Longest delay line the decoder accepts, in taps.
constexpr int kMaxTaps = 193;
// Columns evaluated by the length calibration (columns 0 and 1 are not).
constexpr int kFirstEvaluatedColumn = 2;

} // namespace

void USBdatahandler::processLengthCalibrationData(QByteArray pBuffer,
                                                  int packlen,
                                                  int packnr,
                                                  USB::timing_config)
{
    if (packnr == 0) {
        std::memset(tap_histogram, 0, sizeof(tap_histogram));
        std::memset(tap_count, 0, sizeof(tap_count));
        ++calibration_generation;
    }
    const int n = pixel_count;
    const qint64 blockBytes = std::min<qint64>(std::max(packlen, 0), pBuffer.size()) & ~qint64(3);
    const uchar *block = reinterpret_cast<const uchar *>(pBuffer.constData());
    for (qint64 o = 0; o < blockBytes; o += 4) {
        const uint32_t word = qFromLittleEndian<uint32_t>(block + o);
        int channel = int(word >> 24);
        if (channel == 225)
            channel = n + 1;
        if (channel > n + 1)
            continue; // also the end marker
        const int column = int((word >> 14) & 0xFF) - 2;
        if (column < 0 || column >= kTapColumns)
            continue; // also the filler words
        ++tap_histogram[channel][column];
    }
}

void USBdatahandler::processFinishLengthCalibration(USB::timing_config)
{
    messages.clear();
    calibration_valid = true;
    ++calibration_generation;
    const int n = pixel_count;
    for (int i = 0; i <= n + 1 && i < kTableSlots; ++i) {
        // Four neighbouring pixels share one delay-line length, measured on the first of them.
        const int row = (i >= n) ? i : (i / 4) * 4;
        long long sum = 0;
        int length = 0;
        for (int col = kFirstEvaluatedColumn; col < kTapColumns; ++col) {
            sum += tap_histogram[row][col];
            if (tap_histogram[row][col] >= kFilledColumnHits)
                length = col + 1;
        }
        if (length == 0 || length > kMaxTaps)
            calibration_valid = false;
        qDebug() << i << "," << length << "," << sum;
        tap_count[i] = length;
        bin_width[i] = length > 0 ? kCoarsePeriodPs / length : 0.0;
    }
    messages.append(calibration_valid ? QStringLiteral("TDC length calibration completed")
                                      : QStringLiteral("TDC length calibration failed"));
    emitQueued([&] { emit resultCalibration(QStringList(messages.cbegin(), messages.cend())); });
}

void USBdatahandler::processFinishCoarseAlignment(USB::timing_config conf)
{
    // A refused run measured nothing: the offsets stay as they were.
    if (refuseTimingRun(conf))
        return;
    run_open = false;
    for (int i = 0; i < pixel_count && i < kTableSlots; ++i) {
        coarse_offset[i] = measured_coarse[i];
        qDebug() << "Alignment value of pix" << is_master << i << coarse_offset[i];
    }
    messages = QStringList{QStringLiteral("TDC coarse alignment completed")};
    emit resultTimers(messages);
}

void USBdatahandler::processFinishFineAlignment(USB::timing_config conf)
{
    // A refused run has no phases to align; its end must not rewrite the phase-offset file.
    if (refuseTimingRun(conf))
        return;
    run_open = false;
    // The TDC handler builds its phase histograms from every hit, so the pending batch goes
    // out first, by the same rule as at the end of a timestamping run.
    if (buffered > 2)
        sendBatch(buffered - 2);
    buffered = 0;
    emit finishFineAlignment(conf);
}

void USBdatahandler::loadAlignment()
{
    const int n = pixel_count;
    if (n <= 0 || n > kTableSlots)
        return;
    QList<int> offsets;
    if (!phaseoffsets::read(is_master, n, &offsets))
        return;
    for (int i = 0; i < n; ++i)
        fine_offset[i] = offsets[i];
}
