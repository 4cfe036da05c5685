// Device link: timestamping runs. One measurement sets the TDC block up, starts the stream and
// reads 1 MiB blocks from the timestamp pipe until the block that ends with the end marker; the
// length calibration and the coarse alignment are series of short measurements.
#include "threadhandover.h"
#include "usb.h"

#include "messagelog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

using messagelog::kSeparator;
constexpr long kTimestampBlock = 1048576;
constexpr uint32_t kStopWord = 0x90000000;
constexpr uint32_t kField28 = 0x0FFFFFFF;
// DDR3 readiness after a restart takes about 10 ms; a memory that does not come up ends the run.
constexpr qint64 kDdr3ReadyLimitMs = 1000;

bool endsWithEndMarker(const QByteArray &block)
{
    const qsizetype n = block.size();
    return n >= 4 && uchar(block[n - 1]) == 0xFF && uchar(block[n - 2]) == 0xFF
           && uchar(block[n - 3]) == 0xFF && uchar(block[n - 4]) == 0xFF;
}

int perMille(qint64 done, qint64 total)
{
    return total > 0 ? int(std::clamp<qint64>(done * 1000 / total, 0, 1000)) : 1000;
}

} // namespace

uint32_t USB::timingStartBits(const USB::timing_config &conf)
{
    uint32_t bits = uint32_t(conf.command_bits);
    if (conf.tdc_mode == 1)
        bits += 0x1000000;
    else if (conf.tdc_mode == 3)
        bits += 0x2000000;
    return bits & kField28;
}

uint32_t USB::timingDuration(const USB::timing_config &conf) const
{
    const double units = 1e6 * conf.integration_time / (1024 * clockPeriodNs);
    // A negative, non-finite or too long time would spill into the command nibble.
    if (!(units >= 0) || units > double(kField28)) {
        qDebug() << "Timestamping duration" << conf.integration_time << "ms out of range, limited";
        return units > 0 ? kField28 : 0;
    }
    return uint32_t(units);
}

uint32_t USB::timingStreamWord(const USB::timing_config &conf)
{
    uint32_t mode = 5;
    if (conf.continuous)
        mode = 7;
    else if (conf.tdc_mode == 1 || conf.tdc_mode == 3)
        mode = 1;
    const double d = conf.sync_divider;
    uint32_t divider = 4;
    if (d < 2)
        divider = 7;
    else if (d < 3)
        divider = 0;
    else if (d < 5)
        divider = 1;
    else if (d < 9)
        divider = 2;
    else if (d < 17)
        divider = 3;
    return 0x30000000 + mode + 8 * divider;
}

void USB::failTimingRun(const QString &line)
{
    timingFailed = true;
    // A board that no longer answers is reported as lost; the run still finishes.
    if (!board.updateWireOuts()) {
        powered = false;
        emit connectionLost();
    }
    emitQueued([&] { emit resultDebug({kSeparator, line}, true); });
}

void USB::setTimestampingMeasurement(USB::timing_config conf)
{
    board.wireIn(WireIn::Timestamping, 0);
    board.wireIn(WireIn::Timestamping, 0xB00007FF);
    if (ddr3Present) {
        if (!board.updateWireOuts()) {
            failTimingRun(QStringLiteral("Timestamping measurement: failed to read from system"));
            return;
        }
        if (!(board.wireOut(WireOut::MemoryStatus) & (1u << 14))) {
            // The memory may have lost readiness while its clock is still marked on: restart it
            // whatever the flag says, and give it a bounded time.
            startDDR3Memory();
            QElapsedTimer wait;
            wait.start();
            for (;;) {
                QThread::msleep(1);
                if (!board.updateWireOuts()) {
                    failTimingRun(
                        QStringLiteral("Timestamping measurement: failed to read from system"));
                    return;
                }
                if (board.wireOut(WireOut::MemoryStatus) & (1u << 14))
                    break;
                if (wait.elapsed() > kDdr3ReadyLimitMs) {
                    qDebug() << "DDR3 memory not ready after" << wait.elapsed() << "ms";
                    failTimingRun(
                        QStringLiteral("Timestamping measurement: DDR3 memory not ready"));
                    return;
                }
            }
        } else if (!ddr3ClockOn) {
            setDDR3Clock(true);
        }
    }
    board.wireIn(WireIn::Timestamping, 0x10000000 + timingStartBits(conf));
    board.wireIn(WireIn::Timestamping, 0x20000000 + timingDuration(conf));
}

void USB::doTimestampingMeasurement(USB::timing_config conf)
{
    board.wireIn(WireIn::Timestamping, timingStreamWord(conf));
    readBytes = 0;
    readTimer.start();
    for (;;) {
        if (!timingRun.load()) {
            board.wireIn(WireIn::Timestamping, kStopWord);
            timingRun = true;
        }
        QByteArray block(kTimestampBlock, Qt::Uninitialized);
        const long rc = board.readBlockPipe(PipeOut::TimestampData,
                                            blockSize,
                                            kTimestampBlock,
                                            reinterpret_cast<unsigned char *>(block.data()));
        if (rc != kTimestampBlock) {
            // A short transfer is no block either.
            qDebug() << "Timestamp pipe read failed" << rc << "at block" << packageCount;
            failTimingRun(QStringLiteral("Timestamping measurement: failed to read from system"));
            break;
        }
        readBytes += kTimestampBlock;
        const bool last = endsWithEndMarker(block);
        if (conf.tdc_mode == 1) {
            emit transferLengthCalibrationData(block, int(kTimestampBlock), packageCount, conf);
        } else {
            emit transferTimestampingData(block, int(kTimestampBlock), packageCount, conf);
            emitQueued([&] { emit progressRead(conf.master, readBytes); });
        }
        ++packageCount;
        if (last)
            break;
    }
    readDuration = readTimer.elapsed();
}

bool USB::runTimestampingMeasurement(const USB::timing_config &conf)
{
    timingFailed = false;
    setTimestampingMeasurement(conf);
    if (!timingFailed)
        doTimestampingMeasurement(conf);
    return !timingFailed;
}

void USB::getTimestampingMeasurement(USB::timing_config conf)
{
    if (stampRecords) {
        conf.master = isMaster;
        conf.from_board = true;
    }
    conf.tdc_enable = tdcEnabled;
    readDuration = 0;
    readBytes = 0;

    // Runs that place words within the sync period need a usable period; refused before the
    // board is touched, the run still ends. The data handler reports the refusal, once per
    // board, as the board's result of the run.
    const bool needsPeriod = tdcEnabled && conf.tdc_mode != 1;
    if (needsPeriod && !(std::isfinite(conf.sync_period_ps) && conf.sync_period_ps > 0)) {
        qDebug() << "Timestamping run refused: sync period" << conf.sync_period_ps << "ps";
        packageCount = 0;
        if (conf.tdc_mode == 2)
            emit finishFineAlignment(conf);
        else if (conf.tdc_mode == 3)
            emit finishCoarseAlignment(conf);
        else if (conf.tdc_mode == 0)
            emit finishTimestamping(readDuration, readBytes, conf);
        return;
    }

    const int n = pixelCount;
    if (!tdcEnabled) {
        packageCount = 0;
        runTimestampingMeasurement(conf);
        emit finishTimestamping(readDuration, readBytes, conf);
        return;
    }
    switch (conf.tdc_mode) {
    case 0:
        packageCount = 0;
        runTimestampingMeasurement(conf);
        emit finishTimestamping(readDuration, readBytes, conf);
        break;
    case 1:
        packageCount = 0;
        conf.integration_time = 50.0;
        for (int g = 0; g <= n + 3; g += 4) {
            conf.command_bits = g == n + 2 ? n : g;
            if (!runTimestampingMeasurement(conf))
                break;
            emit progress(QStringLiteral("Calibrating length"), perMille(g + 1, n));
        }
        emit finishLengthCalibration(conf);
        break;
    case 2:
        packageCount = 0;
        runTimestampingMeasurement(conf);
        emit finishFineAlignment(conf);
        break;
    case 3:
        packageCount = 0;
        for (int i = 0; i < n; ++i) {
            conf.command_bits = i;
            if (!runTimestampingMeasurement(conf))
                break;
            emit progress(QStringLiteral("Calibrating coarse offset"), perMille(i + 1, n));
        }
        emit finishCoarseAlignment(conf);
        break;
    default:
        break;
    }
}

void USB::stopTimestampingMeasurement()
{
    board.wireIn(WireIn::Timestamping, kStopWord);
    timingRun = true;
}
