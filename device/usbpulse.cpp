// Device link: pulse distribution of one SPAD and the USB speed test.
#include "threadhandover.h"
#include "usb.h"

#include "messagelog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include <vector>

namespace {

using messagelog::kSeparator;
// Each iteration of testUSB moves one block of this size, which is why its report can give the
// iteration count directly as MB.
constexpr long kTestBlock = 1048576;
// The histogram has 1024 bins of four bytes, which matches the loop that decodes it in
// getPulseDistribution.
constexpr long kHistogramBytes = 4096;

} // namespace

// Starts one distance or width histogram on the board, blocks the thread while it collects, then
// reads it through the pipe and emits it as text. An unpowered board returns at once with no
// result, while a refused or failed run emits the collected lines plus an error.
void USB::getPulseDistribution(double measurement_time, int selected_SPAD, int pixel_nr, bool mode)
{
    if (!powered)
        return;
    QStringList list{kSeparator};
    auto fail = [&] {
        list << QStringLiteral("SPAD distance or width measurement: failed to read from system")
             << QStringLiteral("ERROR");
        emit resultDebug(list, true);
    };
    // The time is in ms and becomes a number of clock periods. With a 10 ns period, 100 ms gives
    // 10,000,000, which fits below 0xFFFFFF (16,777,215). The negated comparison in the check
    // below also catches a time that is not a number.
    const double clocksExact = 1e6 * measurement_time / clockPeriodNs;
    // A SPAD the board does not have, or a time beyond the 24-bit counter, would corrupt the
    // command words.
    if (selected_SPAD < 0 || selected_SPAD >= pixelCount || selected_SPAD > 0xFFFF
        || !(clocksExact >= 0) || clocksExact > 0xFFFFFF) {
        qDebug() << "Pulse distribution refused: SPAD" << selected_SPAD << "time"
                 << measurement_time;
        fail();
        return;
    }

    board.wireIn(WireIn::PulseDistribution, 0);
    board.wireIn(WireIn::PulseDistribution, 0x10000000);
    QThread::msleep(3);
    board.wireIn(WireIn::PulseDistribution, 0x20000000 + uint32_t(selected_SPAD));
    const uint32_t clocks = uint32_t(clocksExact);
    if (mode) {
        board.wireIn(WireIn::PulseDistribution, 0x40000000 + clocks);
        list << QStringLiteral("Start pulse distance measurement");
    } else {
        board.wireIn(WireIn::PulseDistribution, 0x30000000 + clocks);
        list << QStringLiteral("Start pulse width measurement");
    }
    QThread::msleep(int(0.8 * measurement_time));
    board.wireIn(WireIn::PulseDistribution, 0x50000000);

    std::vector<unsigned char> buffer(kHistogramBytes);
    const long rc = board.readPipe(PipeOut::PulseHistogram, kHistogramBytes, buffer.data());
    // A short transfer counts as a failure, so no partly filled histogram is decoded.
    if (rc != kHistogramBytes) {
        fail();
        return;
    }
    list << QStringLiteral("on SPAD %1 for %2 ms.").arg(pixel_nr).arg(measurement_time)
         << QStringLiteral("Time [ns], Counts [#]");
    // Bins arrive with the low byte first, so bytes 01 02 00 00 are 513 counts. The label is the
    // bin number times 10, padded to four digits: bin 3 prints as 0030.
    for (int k = 0; k < 1024; ++k) {
        const unsigned char *b = buffer.data() + 4 * k;
        const uint32_t count = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16)
                               | (uint32_t(b[3]) << 24);
        list << QStringLiteral("%1,%2").arg(k * 10, 4, 10, QLatin1Char('0')).arg(count);
    }
    list << kSeparator << QStringLiteral("Read complete");
    emit resultDebug(list, false);
}

void USB::testUSB(int iterations)
{
    QStringList list{kSeparator, logPrefix + QStringLiteral("FPGA USB speed-test.")};
    std::vector<unsigned char> buffer(static_cast<size_t>(kTestBlock));
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iterations; ++i) {
        const long rc
            = board.readBlockPipe(PipeOut::SpeedTest, blockSize, kTestBlock, buffer.data());
        if (rc != kTestBlock) {
            emitQueued([&] {
                emit resultDebug(
                    {kSeparator, QStringLiteral("Test USB: failed to read from system")}, true);
            });
            return;
        }
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    // The guard keeps a zero duration from dividing. As an example, 100 blocks in 400 ms give 250
    // MB/s.
    const double speed = ms > 0 ? iterations / (ms / 1000.0) : 0.0;
    // While no speed is stored yet, the result is kept and goes out through resultSpeed only.
    // Later calls leave the stored value alone and emit the text report.
    if (measuredSpeed < 0.1) {
        measuredSpeed = speed;
        emit resultSpeed(isMaster, speed);
        return;
    }
    list
        << QStringLiteral("Read complete")
        << QStringLiteral("The amount of data was %1 MB").arg(iterations)
        << QStringLiteral("The read took %1 ms").arg(ms, 4, 'f', 2, QLatin1Char('0'))
        << QStringLiteral("The transfer speed was %1 MB/s").arg(speed, 4, 'f', 1, QLatin1Char('0'));
    emit resultDebug(list, true);
}
