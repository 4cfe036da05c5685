// USBdatahandler: timestamp decoding. Turns the board's 32-bit TDC (or coarse) words into
// (channel, sync-period number, time within the period) triples, follows the sync reference
// input, and hands the triples to the TDC handler in batches of preallocated lists.
#include "threadhandover.h"
#include "usbdatahandler.h"

#include "tdctime.h"

#include <QDebug>
#include <QtEndian>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using namespace tdctime;

constexpr qint64 kBatchIntervalNs = 900000;

// Truncates to an integer and keeps it modulo 65536.
inline uint16_t wrap16(double v)
{
    const double whole = std::trunc(v);
    if (whole >= 0 && whole < 4294967296.0)
        return uint16_t(uint32_t(whole)); // the usual case, exactly what fmod gives
    double x = std::fmod(whole, 65536.0);
    if (!std::isfinite(x))
        return 0;
    if (x < 0)
        x += 65536.0;
    return uint16_t(x);
}

inline bool validSyncPeriod(double ps)
{
    return std::isfinite(ps) && ps > 0;
}

} // namespace

const char *USBdatahandler::timingRefusal(const USB::timing_config &conf) const
{
    if (!conf.tdc_enable)
        return nullptr;
    if (!calibration_valid)
        return "No valid calibration";
    if (!validSyncPeriod(conf.sync_period_ps))
        // A period of zero (the record's default) or a non-finite one cannot place any word.
        return "No valid synchronisation period";
    return nullptr;
}

// A refused run is reported once, at its end: every report is one board's result of the run,
// which the merger pairs with the other board's.
bool USBdatahandler::refuseTimingRun(const USB::timing_config &conf)
{
    const char *reason = timingRefusal(conf);
    if (!reason)
        return false;
    run_open = false;
    messages.clear();
    messages.append(QString::fromLatin1(reason));
    emit resultTimers(messages);
    return true;
}

void USBdatahandler::refreshBatchPointers()
{
    if (!batch_stage)
        batch_stage = std::make_unique<BatchStage>();
    pixel_out = batch_stage->pixels;
    coarse_out = batch_stage->coarse;
    fine_out = batch_stage->fine;
}

namespace {

// `capacity` entries at `to`: the first `count` from `from`, the rest 0. Streamed, they are
// written with non-temporal stores: their lines go to memory without being fetched first.
void fillBatchList(int *to, const int *from, int count, int capacity, bool streamed)
{
    int i = 0;
    if (streamed) {
        for (; i < count && (quintptr(to + i) & 15) != 0; ++i)
            to[i] = from[i];
        if ((quintptr(to + i) & 15) == 0) {
            for (; i + 4 <= count; i += 4)
                _mm_stream_si128(reinterpret_cast<__m128i *>(to + i),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)));
            for (; i < count; ++i)
                to[i] = from[i];
            for (; i < capacity && (quintptr(to + i) & 15) != 0; ++i)
                to[i] = 0;
            for (; i + 4 <= capacity; i += 4)
                _mm_stream_si128(reinterpret_cast<__m128i *>(to + i), _mm_setzero_si128());
        }
    }
    if (i < count) {
        std::memcpy(to + i, from + i, size_t(count - i) * sizeof(int));
        i = count;
    }
    if (i < capacity)
        std::memset(to + i, 0, size_t(capacity - i) * sizeof(int));
}

} // namespace

void USBdatahandler::sendBatch(int count)
{
    // The three lists of a batch share one block of memory (Qt's own block with its share
    // count; the entries are not cleared first), each list holding one share of it: one
    // allocation per batch rather than three, and one release when the last of them goes. A
    // list changed by its receiver is copied first, as any shared list is.
    const int capacity = buffer_capacity;
    const auto [header, to] = QTypedArrayData<int>::allocate(qsizetype(capacity) * 3);
    Q_CHECK_PTR(header);
    fillBatchList(to, pixel_out, count, capacity, streamed_batches);
    fillBatchList(to + capacity, coarse_out, count, capacity, streamed_batches);
    fillBatchList(to + 2 * capacity, fine_out, count, capacity, streamed_batches);
    header->ref();
    header->ref();
    pixelnrs = QList<int>(QArrayDataPointer<int>(header, to, capacity));
    coarse_times = QList<int>(QArrayDataPointer<int>(header, to + capacity, capacity));
    fine_times = QList<int>(QArrayDataPointer<int>(header, to + 2 * capacity, capacity));
    if (streamed_batches)
        _mm_sfence(); // the streamed lines are in memory before the TDC handler is told of them
    emitQueued([&] { emit transferTimestamp(count, pixelnrs, coarse_times, fine_times); });
    pixelnrs = QList<int>();
    coarse_times = QList<int>();
    fine_times = QList<int>();
    buffered = 0;
    transfer_timer.restart();
}

inline void USBdatahandler::appendTimestamp(int channel, int coarse, int fine)
{
    pixel_out[buffered] = channel;
    coarse_out[buffered] = coarse;
    fine_out[buffered] = fine;
    if (++buffered >= buffer_capacity)
        sendBatch(buffered);
}

void USBdatahandler::processTimestampingData(QByteArray pBuffer,
                                             int packlen,
                                             int packnr,
                                             USB::timing_config conf)
{
    if (timingRefusal(conf))
        return; // reported at the run's end

    if (packnr == 0) {
        run_open = true;
        emit startClearData(conf);
        transfer_timer.restart();
        buffered = 0;
        refreshBatchPointers();
        missed_clocks = 0;
        clock_lost = false;
        end_seen = false;
        run_config = conf;
        start_clock.start();
        live_timestamps = 0;
        live_wraps = 0;
        live_wrap_threshold = 0;
        if (validSyncPeriod(conf.sync_period_ps)) {
            const double perRate = 1e11 / conf.sync_period_ps / 65536.0;
            live_wrap_threshold = perRate < 2147483647.0 ? int(perRate) : 2147483647;
        }
        if (conf.tdc_enable) {
            reference_time = 0;
            previous_reference_time = 0;
            sync_period = conf.sync_period_ps;
            sync_period_1 = conf.sync_period_ps;
            sync_period_2 = conf.sync_period_ps;
            reference_count = 0;
            const int last = std::min(pixel_count, kTableSlots - 1);
            if (conf.tdc_mode == 2)
                std::fill(fine_offset, fine_offset + last + 1, 0);
            else if (conf.tdc_mode == 3)
                std::fill(coarse_offset, coarse_offset + last + 1, 0);
        }
    } else if (conf.tdc_enable && conf.tdc_mode == 3) {
        // A coarse alignment is one short stream per pixel, numbered on across the streams:
        // the end marker closes only the stream it ends, the next pixel's stream follows.
        end_seen = false;
    }

    if (clock_lost || end_seen)
        return;
    if (pixel_out == nullptr)
        refreshBatchPointers(); // a run that began without its first block

    qint64 blockBytes = std::min<qint64>(std::max(packlen, 0), pBuffer.size()) & ~qint64(3);
    const uchar *block = reinterpret_cast<const uchar *>(pBuffer.constData());
    const qint64 runOffset = qint64(packnr) * qint64(packlen);
    const bool fake = conf.fake_counter;
    const bool tdc = conf.tdc_enable;

    if (tdc && !fake) {
        decodeTdcWords(block, blockBytes, packnr, runOffset, conf.master);
        blockBytes = 0; // done
    }
    for (qint64 o = 0; o < blockBytes; o += 4) {
        const uint32_t word = qFromLittleEndian<uint32_t>(block + o);
        if (word == 0)
            continue;
        if (word == 0xFFFFFFFFu) {
            end_seen = true;
            break;
        }
        if (fake)
            checkFakeCounter(word, packnr, o);
        else if (tdc)
            processFineTimestamp(word);
        else
            processCoarseTimestamp(word);
        if (clock_lost) {
            reportClockLost(block, blockBytes, packnr, o);
            break;
        }
        if ((o % kProgressStepBytes) == 0)
            emitQueued([&] { emit progressHandler(conf.master, (long double)(runOffset + o)); });
    }

    if (buffered > 0 && transfer_timer.nsecsElapsed() > kBatchIntervalNs)
        sendBatch(buffered);
}

void USBdatahandler::processCoarseTimestamp(uint32_t readdata)
{
    const int channel = int(readdata >> 24);
    appendTimestamp(channel, int(readdata & 0xFFFFFF), channel == pixel_count ? -1 : 0);
}

void USBdatahandler::processFineTimestamp(uint32_t readdata)
{
    const int channel = int(readdata >> 24);
    const int k = int((readdata >> 22) & 0x3);
    const int tap = int((readdata >> 14) & 0xFF);
    const int c = int(readdata & 0x3FFF);
    const int n = pixel_count;

    int slot;
    if (channel < n)
        slot = channel;
    else if (channel == n)
        slot = n;
    else if (channel == n + 1)
        return;
    else if (channel >= 225 && channel <= 231)
        slot = n + 1;
    else {
        // A further marker input: only its coarse counter is used.
        double x = double(c) * 4.0 * kTc - reference_time;
        if (x < -57344.0 * kTc)
            x += kCounterTurnPs;
        else if (x > kCounterTurnPs)
            x -= 57344.0 * kTc;
        const int coarse
            = int(unsigned(truncToInt(x / sync_period + double(reference_count))) & 0xFFFFu);
        appendTimestamp(channel, coarse, 0);
        return;
    }

    if (tap < 2 || tap - 2 >= tap_count[slot])
        return;
    double time = tdcTime(k, tap, c, tap_count[slot], bin_width[slot]);

    if (channel != n) {
        if (run_config.tdc_mode != 3)
            time -= double(coarse_offset[slot]) * sync_period + double(fine_offset[slot]);
        const Placement p
            = placeHit(time, c, reference_time, sync_period, reference_coarse, reference_count);
        if (run_config.tdc_mode == 3)
            measured_coarse[slot] = p.periods;
        appendTimestamp(channel, p.coarse, p.fine);
        ++live_timestamps;
        return;
    }

    // The sync reference input.
    const double p0 = sync_period;
    const double p1 = sync_period_1;
    const double p2 = sync_period_2;
    sync_period_2 = p1;
    sync_period_1 = p0;
    reference_coarse = c;
    previous_reference_time = reference_time;
    previous_reference_count = reference_count;
    reference_time = time;
    if (previous_reference_time > reference_time)
        previous_reference_time -= kCounterTurnPs;

    const double div = run_config.sync_divider;
    const double s = run_config.sync_period_ps;
    const double d = (reference_time - previous_reference_time) / div;
    int periods = 0;
    if (d > 0.85 * s && d < 1.15 * s)
        periods = 1;
    else if (d > 1.85 * s && d < 2.15 * s)
        periods = 2;
    else if (d > 2.85 * s && d < 3.15 * s)
        periods = 3;
    else if (d > 3.85 * s && d < 4.15 * s)
        periods = 4;

    if (periods == 0) {
        if (run_config.tdc_mode == 3)
            return; // irregular intervals are expected while aligning
        ++missed_clocks;
        qDebug() << "TDC X clocks missed" << reference_count << d << c << reference_time
                 << previous_reference_time << s << run_config.hist_bins;
        if (missed_clocks >= 2) {
            clock_lost = true;
            emit errorClock(run_config.master);
        }
        return;
    }

    reference_time = (reference_time + previous_reference_time + periods * div * p0) / 2;
    sync_period = (d / periods + p0 + p1 + p2) / 4;
    reference_count = wrap16(double(reference_count) + periods * div);
    if (periods >= 3)
        qDebug() << (periods == 3 ? "TDC 2 clocks missed" : "TDC 3 clocks missed")
                 << reference_count << d << c << reference_time << previous_reference_time;

    if (reference_count < previous_reference_count && !clock_lost) {
        if (++live_wraps >= live_wrap_threshold) {
            emit resultLiveCounts(1, live_timestamps / 0.1);
            live_wraps = 0;
            live_timestamps = 0;
        }
        if (!run_config.histogram)
            appendTimestamp(n, 0, -1);
    }
}

void USBdatahandler::checkFakeCounter(uint32_t word, int packnr, qint64 offset)
{
    const unsigned counter = word & 0x3FFFFFF;
    const unsigned top = word >> 24;
    if (offset == 0 && packnr % 128 == 0)
        qDebug() << "Fake counter mode package" << packnr;
    if (top > unsigned(pixel_count + 10) && top != 63 && top != 127) {
        qDebug() << "Overflow" << packnr << offset << counter << fake_last << top;
    } else {
        if (counter != fake_expected)
            qDebug() << "Incorrect data" << packnr << offset << counter << fake_expected
                     << fake_last << top;
        // The counter runs from 1 to 0x3FFFFFF and starts again at 1.
        fake_expected = counter == 0x3FFFFFF ? 1 : counter + 1;
    }
    fake_last = counter;
}

void USBdatahandler::reportClockLost(const uchar *block,
                                     qint64 blockBytes,
                                     int packnr,
                                     qint64 offset)
{
    qDebug() << "Clock lost" << packnr << offset;
    const qint64 limit = std::min<qint64>(offset, 204);
    for (qint64 d = -32; d < limit; d += 4) {
        const qint64 at = offset - d;
        if (at < 0 || at + 4 > blockBytes)
            continue; // only words inside the block
        const uint32_t word = qFromLittleEndian<uint32_t>(block + at);
        qDebug() << d << (word >> 24) << (word & 0x3FFF);
    }
}

void USBdatahandler::processErrorClockPartner(bool master)
{
    emit errorClockPartner(master);
}

void USBdatahandler::processFinishTimestamping(long double duration,
                                               long double read_bytes,
                                               USB::timing_config conf)
{
    if (refuseTimingRun(conf))
        return;
    if (buffered > 2)
        sendBatch(buffered - 2);
    buffered = 0;
    qDebug() << "Finish timestamping measurement handler" << clock_lost;
    // A stream that stopped before its end marker (or never began) lost the rest of the run;
    // the TDC handler hears of it before the run's end.
    if (!run_open || !(end_seen || clock_lost)) {
        qDebug() << "Timestamping run ended without its end marker, board"
                 << (conf.master ? "master" : "slave");
        emit errorStream(conf.master);
    }
    run_open = false;
    emit finishTimestamping(duration, read_bytes, conf);
    qDebug() << "Processing time handler:" << (start_clock.isValid() ? start_clock.elapsed() : 0)
             << "ms";
}
