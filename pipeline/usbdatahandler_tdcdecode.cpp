// USBdatahandler: the word loop of a TDC run. Pixel words, nearly all of a run's data, are decoded
// here with the tracking state held in locals and the delay-line part of their time read from a
// table built at the first block after a calibration; every other word goes through
// processFineTimestamp, with the state handed over before and taken back after. Both use the
// expressions of tdctime.h, so they give bit for bit the same timestamps.
#include "usbdatahandler.h"

#include "tdctime.h"

#include <QtEndian>

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>

using namespace tdctime;

static_assert(tdctime::kTc == USBdatahandler::kCoarsePeriodPs);

namespace {

// Which pixel offsets a run applies.
enum Offsets { NoOffsets, FineOffsets, AllOffsets };

// Truncation toward zero by the processor: INT_MIN when the value is out of range or NaN, where
// truncToInt then decides.
inline int hardwareTrunc(double v)
{
    return _mm_cvttsd_si32(_mm_set_sd(v));
}

} // namespace

void USBdatahandler::prepareLineTimes()
{
    const int n = std::clamp(pixel_count, 0, kTableSlots - 2);
    if (line_times_generation != calibration_generation || line_times_pixels != n) {
        struct Line
        {
            int taps;
            uint64_t binWidthBits;
            int row;
        };
        std::vector<Line> lines;
        line_times.clear();
        for (int ch = 0; ch < n; ++ch) {
            const int taps = tap_count[ch];
            const uint64_t bits = std::bit_cast<uint64_t>(bin_width[ch]);
            const auto same = std::find_if(lines.begin(), lines.end(), [&](const Line &l) {
                return l.taps == taps && l.binWidthBits == bits;
            });
            if (same != lines.end()) {
                line_row[ch] = same->row;
                continue;
            }
            const int row = int(line_times.size());
            line_times.resize(line_times.size() + kLineCodes);
            for (int code = 0; code < kLineCodes; ++code) {
                const int k = code >> 8;
                const int tap = code & 0xFF;
                line_times[size_t(row + code)] =
                    (tap >= 2 && tap - 2 < taps) ? lineTime(k, tap, taps, bin_width[ch])
                                                 : std::numeric_limits<double>::quiet_NaN();
            }
            lines.push_back({taps, bits, row});
            line_row[ch] = row;
        }
        line_times_generation = calibration_generation;
        line_times_pixels = n;
    }
    for (int ch = 0; ch < n; ++ch) {
        coarse_offset_d[ch] = double(coarse_offset[ch]);
        fine_offset_d[ch] = double(fine_offset[ch]);
    }
}

void USBdatahandler::decodeTdcWords(const uchar *block, qint64 blockBytes, int packnr,
                                    qint64 runOffset, bool master)
{
    prepareLineTimes();
    if (run_config.tdc_mode == 3) {
        decodeTdcLoop<NoOffsets, true>(block, blockBytes, packnr, runOffset, master);
        return;
    }
    bool coarse = false;
    bool fine = false;
    for (int ch = 0; ch < line_times_pixels; ++ch) {
        coarse = coarse || coarse_offset[ch] != 0;
        fine = fine || fine_offset[ch] != 0;
    }
    // With a zero coarse offset, T - (0 * period + fine) is T - fine; with both zero, T.
    if (coarse)
        decodeTdcLoop<AllOffsets, false>(block, blockBytes, packnr, runOffset, master);
    else if (fine)
        decodeTdcLoop<FineOffsets, false>(block, blockBytes, packnr, runOffset, master);
    else
        decodeTdcLoop<NoOffsets, false>(block, blockBytes, packnr, runOffset, master);
}

template <int Offsets, bool Aligning>
void USBdatahandler::decodeTdcLoop(const uchar *block, qint64 blockBytes, int packnr,
                                   qint64 runOffset, bool master)
{
    const unsigned n = unsigned(line_times_pixels);
    const int capacity = buffer_capacity;
    const double *lines = line_times.data();
    int count = buffered;
    int counted = buffered; // timestamps up to here are in live_timestamps
    int *pix = pixel_out;
    int *crs = coarse_out;
    int *fin = fine_out;
    double refTime = reference_time;
    double period = sync_period;
    int refCoarse = reference_coarse;
    unsigned refCount = reference_count;
    auto handOver = [&] {
        buffered = count;
        live_timestamps += count - counted;
    };
    auto takeBack = [&] {
        count = counted = buffered;
        pix = pixel_out;
        crs = coarse_out;
        fin = fine_out;
        refTime = reference_time;
        period = sync_period;
        refCoarse = reference_coarse;
        refCount = reference_count;
    };

    enum Step { Done, Skipped, Stopped };
    auto step = [&](qint64 o) __attribute__((always_inline)) {
        const uint32_t word = qFromLittleEndian<uint32_t>(block + o);
        const unsigned channel = word >> 24;
        if (channel < n) {
            const double line = lines[line_row[channel] + int((word >> 14) & 0x3FF)];
            if (std::isnan(line)) // a tap code outside the delay line: dropped
                return word == 0 ? Skipped : Done;
            const int c = int(word & 0x3FFF);
            double time = line + double(c) * kCounterUnitPs;
            if constexpr (Offsets == FineOffsets)
                time -= fine_offset_d[channel];
            else if constexpr (Offsets == AllOffsets)
                time -= coarse_offset_d[channel] * period + fine_offset_d[channel];
            double t = time - refTime;
            if (c < refCoarse)
                t += kCounterTurnPs; // the counter turned over since the reference
            int u = hardwareTrunc(t / period);
            int fine;
            if (u != INT_MIN) [[likely]] {
                u -= int(t < 0);
                fine = hardwareTrunc(t - double(u) * period);
                if (fine == INT_MIN) [[unlikely]]
                    fine = truncToInt(t - double(u) * period);
            } else {
                const Placement p = place(t, period, int(refCount));
                u = p.periods;
                fine = p.fine;
            }
            if constexpr (Aligning)
                measured_coarse[channel] = u;
            pix[count] = int(channel);
            crs[count] = int((refCount + unsigned(u)) & 0xFFFFu);
            fin[count] = fine;
            if (++count >= capacity) {
                handOver();
                sendBatch(buffered);
                takeBack();
            }
            return Done;
        }
        if (word == 0)
            return Skipped;
        if (word == 0xFFFFFFFFu) {
            end_seen = true;
            return Stopped;
        }
        handOver();
        processFineTimestamp(word);
        takeBack();
        if (clock_lost) {
            reportClockLost(block, blockBytes, packnr, o);
            return Stopped;
        }
        return Done;
    };

    // Progress goes out after the first word of every 16384 bytes, unless it was filler.
    qint64 o = 0;
    bool stopped = false;
    while (o < blockBytes && !stopped) {
        const Step first = step(o);
        if (first == Stopped)
            break;
        if (first == Done)
            emit progressHandler(master, (long double)(runOffset + o));
        const qint64 end = std::min(blockBytes, o + kProgressStepBytes);
        for (o += 4; o < end; o += 4) {
            if (step(o) == Stopped) {
                stopped = true;
                break;
            }
        }
    }
    handOver();
}
