// USBdatahandler: the word loop of a TDC run. Pixel words, nearly all of a run's data, are decoded
// here with the tracking state held in locals and the delay-line part of their time read from a
// table built at the first block after a calibration (by the SSE2 quads) or worked out from the
// pixel's tap count and bin width by the same expression (elsewhere); every other word goes through
// processFineTimestamp, with the state handed over before and taken back after. Both use the
// expressions of tdctime.h, so they give bit for bit the same timestamps.
#include "threadhandover.h"
#include "usbdatahandler.h"

#include "tdctime.h"

#include <QtEndian>

#include <immintrin.h>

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

// Pixel words four at a time with 256-bit registers, on processors that have them: the same
// values as the SSE2 quads below. The delay-line part comes from the pixel's tap count and bin
// width by lineTime's own expression (what the table holds, without the table's dependent load
// and its cache misses); the rest are the SSE2 quads' operations in their order. Decodes from `o`
// while whole quads of pixel words fit before `end` and before `capacity`; returns where it
// stopped. Stopped at a quad that needs the word-by-word path, `oneByOne` is the number of its
// words up to and including the first that needs it (1 to 4), else 0.
struct QuadRun
{
    const uchar *block;
    const int *taps;            // delay-line taps by pixel
    const double *binWidth;     // ps per tap by pixel
    const double *fineOffset;   // null without offsets
    const double *coarseOffset; // null unless coarse offsets apply
    unsigned pixels;
    double refTime;
    double period;
    int refCoarse;
    unsigned refCount;
    int *pix;
    int *crs;
    int *fin;
};

// The first of four 32-bit lanes whose byte mask bits are not all set.
inline int firstClearLane(int mask)
{
    return std::countr_zero(unsigned(~mask) & 0xFFFFu) / 4;
}

__attribute__((target("avx2"))) qint64 avx2Quads(
    const QuadRun &r, qint64 o, qint64 end, int &count, int capacity, int &oneByOne)
{
    const __m128i pixels = _mm_set1_epi32(int(r.pixels));
    const __m128i tapMask = _mm_set1_epi32(0x3FF);
    const __m128i counterMask = _mm_set1_epi32(0x3FFF);
    const __m128i outOfRange = _mm_set1_epi32(INT_MIN);
    const __m256d unit = _mm256_set1_pd(kCounterUnitPs);
    const __m256d turn = _mm256_set1_pd(kCounterTurnPs);
    const __m256d ref = _mm256_set1_pd(r.refTime);
    const __m256d p = _mm256_set1_pd(r.period);
    const __m128i refC = _mm_set1_epi32(r.refCoarse);
    const __m128i refN = _mm_set1_epi32(int(r.refCount));
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    const __m256i evens = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m128i low8 = _mm_set1_epi32(0xFF);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i two = _mm_set1_epi32(2);
    int *const pix = r.pix;
    int *const crs = r.crs;
    int *const fin = r.fin;
    int n = count;
    oneByOne = 0;
    int firstLane = 0;         // of the quad that ended the first pass early
    constexpr int kChunk = 16; // quads
    alignas(32) __m256d times[kChunk];
    alignas(32) __m256d widths[kChunk];
    alignas(32) __m256d offsets[kChunk];
    alignas(16) __m128i steps[kChunk];
    alignas(16) __m128i counters[kChunk];
    alignas(16) __m128i channels[kChunk];
    alignas(16) __m128i truncated[kChunk];
    alignas(16) __m128i periods[kChunk];
    for (;;) {
        const int room = int(std::min<qint64>((end - o) / 16, (capacity - n) / 4));
        const int want = std::min(room, kChunk);
        if (want <= 0)
            break;
        // Four passes over the chunk, each a short chain of steps per quad whose results the next
        // pass takes up: the quads of a pass do not wait for each other, so many of them are
        // under way at once (one long chain per quad left the processor waiting on it). First
        // the words' fields and their pixels' delay lines, while the quads are all pixel words
        // on their lines.
        int got = 0;
        for (; got < want; ++got) {
            const __m128i w
                = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.block + o + 16 * got));
            const __m128i ch = _mm_srli_epi32(w, 24);
            const int pixelLanes = _mm_movemask_epi8(_mm_cmplt_epi32(ch, pixels));
            if (pixelLanes != 0xFFFF) {
                firstLane = firstClearLane(pixelLanes);
                break;
            }
            const __m128i code = _mm_and_si128(_mm_srli_epi32(w, 14), tapMask);
            const __m128i c = _mm_and_si128(w, counterMask);
            const unsigned ch0 = unsigned(_mm_cvtsi128_si32(ch));
            const unsigned ch1 = unsigned(_mm_extract_epi32(ch, 1));
            const unsigned ch2 = unsigned(_mm_extract_epi32(ch, 2));
            const unsigned ch3 = unsigned(_mm_extract_epi32(ch, 3));
            const __m128i tap = _mm_and_si128(code, low8);
            const __m128i passes = _mm_add_epi32(_mm_srli_epi32(code, 8), one);
            const __m128i taps = _mm_setr_epi32(r.taps[ch0], r.taps[ch1], r.taps[ch2], r.taps[ch3]);
            const __m256d width = _mm256_setr_pd(
                r.binWidth[ch0], r.binWidth[ch1], r.binWidth[ch2], r.binWidth[ch3]);
            // 2 <= tap and tap - 2 < taps, else a tap code outside the delay line, or filler.
            const __m128i onLine = _mm_and_si128(_mm_cmpgt_epi32(tap, one),
                                                 _mm_cmpgt_epi32(_mm_add_epi32(taps, two), tap));
            const int lineLanes = _mm_movemask_epi8(onLine);
            if (lineLanes != 0xFFFF) {
                firstLane = firstClearLane(lineLanes);
                break;
            }
            steps[got] = _mm_add_epi32(_mm_sub_epi32(_mm_mullo_epi32(taps, passes), tap), one);
            widths[got] = width;
            counters[got] = c;
            if (r.fineOffset) {
                __m256d off = _mm256_setr_pd(
                    r.fineOffset[ch0], r.fineOffset[ch1], r.fineOffset[ch2], r.fineOffset[ch3]);
                if (r.coarseOffset)
                    off = _mm256_add_pd(_mm256_mul_pd(_mm256_setr_pd(r.coarseOffset[ch0],
                                                                     r.coarseOffset[ch1],
                                                                     r.coarseOffset[ch2],
                                                                     r.coarseOffset[ch3]),
                                                      p),
                                        off);
                offsets[got] = off;
            }
            channels[got] = ch;
        }
        // The time of every word since the counter's reset, against the reference.
        for (int i = 0; i < got; ++i) {
            const __m128i c = counters[i];
            const __m256d line = _mm256_mul_pd(_mm256_cvtepi32_pd(steps[i]), widths[i]);
            __m256d t = _mm256_add_pd(line, _mm256_mul_pd(_mm256_cvtepi32_pd(c), unit));
            if (r.fineOffset)
                t = _mm256_sub_pd(t, offsets[i]);
            t = _mm256_sub_pd(t, ref);
            const __m128i below = _mm_cmplt_epi32(c, refC);
            times[i] = _mm256_add_pd(
                t, _mm256_and_pd(_mm256_castsi256_pd(_mm256_cvtepi32_epi64(below)), turn));
        }
        // Whole periods after the reference: truncated toward zero, one less before it.
        for (int i = 0; i < got; ++i) {
            const __m256d t = times[i];
            const __m128i u = _mm256_cvttpd_epi32(_mm256_div_pd(t, p));
            const __m256i negative = _mm256_permutevar8x32_epi32(
                _mm256_castpd_si256(_mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_LT_OQ)), evens);
            truncated[i] = u;
            periods[i] = _mm_add_epi32(u, _mm256_castsi256_si128(negative));
        }
        // The time within the period; the quads go out while all their values are in int range.
        int done = 0;
        for (; done < got; ++done) {
            const __m256d t = times[done];
            const __m128i u = periods[done];
            __m128i bad = _mm_cmpeq_epi32(truncated[done], outOfRange);
            const __m256d f = _mm256_sub_pd(t, _mm256_mul_pd(_mm256_cvtepi32_pd(u), p));
            const __m128i fine = _mm256_cvttpd_epi32(f);
            bad = _mm_or_si128(bad, _mm_cmpeq_epi32(fine, outOfRange));
            const int badLanes = _mm_movemask_epi8(bad);
            if (badLanes != 0) {
                oneByOne = std::countr_zero(unsigned(badLanes)) / 4 + 1;
                break;
            }
            const __m128i coarse = _mm_and_si128(_mm_add_epi32(u, refN), low16);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(pix + n), channels[done]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(crs + n), coarse);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(fin + n), fine);
            n += 4;
        }
        o += 16 * done;
        if (done < got)
            break; // the quad at o needs the word-by-word path
        if (got < want) {
            oneByOne = firstLane + 1;
            break;
        }
    }
    count = n;
    return o;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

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
                line_times[size_t(row + code)] = (tap >= 2 && tap - 2 < taps)
                                                     ? lineTime(k, tap, taps, bin_width[ch])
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

void USBdatahandler::decodeTdcWords(
    const uchar *block, qint64 blockBytes, int packnr, qint64 runOffset, bool master)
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

template<int Offsets, bool Aligning>
void USBdatahandler::decodeTdcLoop(
    const uchar *block, qint64 blockBytes, int packnr, qint64 runOffset, bool master)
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
    auto step = [&](qint64 o) __attribute__((always_inline))
    {
        const uint32_t word = qFromLittleEndian<uint32_t>(block + o);
        const unsigned channel = word >> 24;
        if (channel < n) {
            // The table's value, worked out: the table itself is seldom in cache here.
            const int tap = int((word >> 14) & 0xFF);
            const int taps = tap_count[channel];
            if (tap < 2 || tap - 2 >= taps) // a tap code outside the delay line: dropped
                return word == 0 ? Skipped : Done;
            const double line = lineTime(int((word >> 22) & 0x3), tap, taps, bin_width[channel]);
            if (std::isnan(line))
                return Done;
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

    // Four pixel words at once, each operation done on all of them in SSE2 registers; false,
    // with nothing changed, when any of them needs more than that (a word that is no pixel word,
    // a tap code outside its delay line, a value out of int range).
    const __m128i pixels = _mm_set1_epi32(int(n));
    const __m128i tapMask = _mm_set1_epi32(0x3FF);
    const __m128i counterMask = _mm_set1_epi32(0x3FFF);
    const __m128i outOfRange = _mm_set1_epi32(INT_MIN);
    const __m128d unit = _mm_set1_pd(kCounterUnitPs);
    const __m128d turn = _mm_set1_pd(kCounterTurnPs);
    auto quad = [&](qint64 o, __m128d ref, __m128d p, __m128i refC, __m128i refN)
        __attribute__((always_inline))
    {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + o));
        const __m128i ch = _mm_srli_epi32(w, 24);
        if (_mm_movemask_epi8(_mm_cmplt_epi32(ch, pixels)) != 0xFFFF)
            return false;
        const __m128i code = _mm_and_si128(_mm_srli_epi32(w, 14), tapMask);
        const __m128i c = _mm_and_si128(w, counterMask);
        const int ch0 = _mm_extract_epi16(ch, 0);
        const int ch1 = _mm_extract_epi16(ch, 2);
        const int ch2 = _mm_extract_epi16(ch, 4);
        const int ch3 = _mm_extract_epi16(ch, 6);
        const __m128d l01 = _mm_setr_pd(lines[line_row[ch0] + _mm_extract_epi16(code, 0)],
                                        lines[line_row[ch1] + _mm_extract_epi16(code, 2)]);
        const __m128d l23 = _mm_setr_pd(lines[line_row[ch2] + _mm_extract_epi16(code, 4)],
                                        lines[line_row[ch3] + _mm_extract_epi16(code, 6)]);
        if (_mm_movemask_pd(_mm_or_pd(_mm_cmpunord_pd(l01, l01), _mm_cmpunord_pd(l23, l23))))
            return false; // a tap code outside the delay line, or filler
        __m128d t01 = _mm_add_pd(l01, _mm_mul_pd(_mm_cvtepi32_pd(c), unit));
        __m128d t23 = _mm_add_pd(
            l23, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(c, _MM_SHUFFLE(3, 2, 3, 2))), unit));
        if constexpr (Offsets != NoOffsets) {
            __m128d o01 = _mm_setr_pd(fine_offset_d[ch0], fine_offset_d[ch1]);
            __m128d o23 = _mm_setr_pd(fine_offset_d[ch2], fine_offset_d[ch3]);
            if constexpr (Offsets == AllOffsets) {
                o01 = _mm_add_pd(
                    _mm_mul_pd(_mm_setr_pd(coarse_offset_d[ch0], coarse_offset_d[ch1]), p), o01);
                o23 = _mm_add_pd(
                    _mm_mul_pd(_mm_setr_pd(coarse_offset_d[ch2], coarse_offset_d[ch3]), p), o23);
            }
            t01 = _mm_sub_pd(t01, o01);
            t23 = _mm_sub_pd(t23, o23);
        }
        t01 = _mm_sub_pd(t01, ref);
        t23 = _mm_sub_pd(t23, ref);
        // Plus a counter turn where c is below the reference's (adding +0 elsewhere).
        const __m128i below = _mm_cmplt_epi32(c, refC);
        t01 = _mm_add_pd(t01, _mm_and_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(below, below)), turn));
        t23 = _mm_add_pd(t23, _mm_and_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(below, below)), turn));
        __m128i u = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_div_pd(t01, p)),
                                       _mm_cvttpd_epi32(_mm_div_pd(t23, p)));
        __m128i bad = _mm_cmpeq_epi32(u, outOfRange);
        const __m128 negative = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmplt_pd(t01, _mm_setzero_pd())),
                                               _mm_castpd_ps(_mm_cmplt_pd(t23, _mm_setzero_pd())),
                                               _MM_SHUFFLE(2, 0, 2, 0));
        u = _mm_add_epi32(u, _mm_castps_si128(negative)); // one period less before the reference
        const __m128d f01 = _mm_sub_pd(t01, _mm_mul_pd(_mm_cvtepi32_pd(u), p));
        const __m128d f23 = _mm_sub_pd(
            t23, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(u, _MM_SHUFFLE(3, 2, 3, 2))), p));
        const __m128i fine = _mm_unpacklo_epi64(_mm_cvttpd_epi32(f01), _mm_cvttpd_epi32(f23));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi32(fine, outOfRange));
        if (_mm_movemask_epi8(bad) != 0)
            return false;
        const __m128i coarse = _mm_and_si128(_mm_add_epi32(u, refN), _mm_set1_epi32(0xFFFF));
        if constexpr (Aligning) {
            measured_coarse[ch0] = _mm_cvtsi128_si32(u);
            measured_coarse[ch1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(u, _MM_SHUFFLE(1, 1, 1, 1)));
            measured_coarse[ch2] = _mm_cvtsi128_si32(_mm_shuffle_epi32(u, _MM_SHUFFLE(2, 2, 2, 2)));
            measured_coarse[ch3] = _mm_cvtsi128_si32(_mm_shuffle_epi32(u, _MM_SHUFFLE(3, 3, 3, 3)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pix + count), ch);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(crs + count), coarse);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(fin + count), fine);
        count += 4;
        if (count >= capacity) {
            handOver();
            sendBatch(buffered);
            takeBack(); // the batch starts again at 0; the tracking state stays as it is
        }
        return true;
    };

    // Progress goes out after the first word of every 16384 bytes, unless it was filler.
    qint64 o = 0;
    bool stopped = false;
    while (o < blockBytes && !stopped) {
        const Step first = step(o);
        if (first == Stopped)
            break;
        if (first == Done)
            emitQueued([&] { emit progressHandler(master, (long double)(runOffset + o)); });
        const qint64 end = std::min(blockBytes, o + kProgressStepBytes);
        o += 4;
        while (o < end) {
            // Runs of pixel words four at a time, against the tracking state as it is now.
            const __m128d ref = _mm_set1_pd(refTime);
            const __m128d p = _mm_set1_pd(period);
            const __m128i refC = _mm_set1_epi32(refCoarse);
            const __m128i refN = _mm_set1_epi32(int(refCount));
            if (kHaveAvx2 && !Aligning) {
                const QuadRun run{block,
                                  tap_count,
                                  bin_width,
                                  Offsets == NoOffsets ? nullptr : fine_offset_d,
                                  Offsets == AllOffsets ? coarse_offset_d : nullptr,
                                  n,
                                  refTime,
                                  period,
                                  refCoarse,
                                  refCount,
                                  pix,
                                  crs,
                                  fin};
                int oneByOne = 0;
                o = avx2Quads(run, o, end, count, capacity, oneByOne);
                if (count >= capacity) {
                    handOver();
                    sendBatch(buffered);
                    takeBack(); // the batch starts again at 0; the tracking state stays as it is
                    continue;
                }
                if (oneByOne > 0) {
                    // The quad's words up to the one that stopped it, the other way; the SSE2
                    // quads would stop at the same word.
                    for (; oneByOne > 0 && o < end; --oneByOne, o += 4)
                        if (step(o) == Stopped) {
                            stopped = true;
                            break;
                        }
                    if (stopped)
                        break;
                    continue;
                }
            }
            while (o + 16 <= end && count + 4 <= capacity && quad(o, ref, p, refC, refN))
                o += 16;
            if (o >= end)
                break;
            // One word the other way: whatever the quads left, a full batch included.
            if (step(o) == Stopped) {
                stopped = true;
                break;
            }
            o += 4;
        }
    }
    handOver();
}
