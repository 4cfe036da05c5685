// USBtdchandler: construction, initialisation, run start and the batch loop (histograms, dwell
// counts, markers and the timestamp formats written into the text buffer).
#include "usbtdchandler.h"
#include "threadhandover.h"

#include <QDebug>
#include <QDir>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The bin of a fine time: the division by the bin width `step` as a multiply by `magic` and a
// shift (see setBinDivisor); -1 when it lies outside every bin.
inline int binOf(int fine, uint64_t magic, int shift, int64_t step)
{
    if (magic == 0)
        return -1; // no usable bin width: every hit is out of the histogram
    if (fine >= 0)
        return int((uint64_t(uint32_t(fine)) * magic) >> shift);
    // Truncation toward zero: only fine times within one bin below 0 land in bin 0.
    return -int64_t(fine) < step ? 0 : -1;
}

// The first pass of a histogram run (see processTimestamp) eight entries at a time with 256-bit
// registers, on processors that have them: for each entry on a pixel whose bin lies in the
// histogram, the address of its count, as the entry-by-entry pass finds it (binOf's values for a
// `magic` below 2^32, which setBinDivisor's always is). Markers change nothing in such a run and
// are passed over with the other entries of no pixel. Goes from `i` while whole groups of eight
// fit before `count` and returns where it stopped. `hp` has an entry for every pixel below `n`.
__attribute__((target("avx2"))) int avx2HistogramTargets(const int *P,
                                                         const int *F,
                                                         int i,
                                                         int count,
                                                         int n,
                                                         int bins,
                                                         uint32_t magic,
                                                         int shift,
                                                         int step,
                                                         int *const *hp,
                                                         int **targets,
                                                         int &k)
{
    const __m256i pixels = _mm256_set1_epi32(n);
    const __m256i binCount = _mm256_set1_epi32(bins);
    const __m256i none = _mm256_set1_epi32(-1);
    const __m256i belowBin = _mm256_set1_epi32(-step);
    const __m256i multiplier = _mm256_set1_epi64x(magic);
    const __m128i shiftCount = _mm_cvtsi32_si128(shift);
    for (; i + 8 <= count; i += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(P + i));
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(F + i));
        const __m256i onPixel
            = _mm256_and_si256(_mm256_cmpgt_epi32(p, none), _mm256_cmpgt_epi32(pixels, p));
        // f >= 0: (f * magic) >> shift, the even and the odd entries in 64-bit halves.
        const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(f, multiplier), shiftCount);
        const __m256i odd
            = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(f, 32), multiplier), shiftCount);
        const __m256i quotient = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
        // f < 0: bin 0 within one bin below 0 (-f < step), else none.
        const __m256i nearZero = _mm256_cmpgt_epi32(f, belowBin);
        const __m256i b = _mm256_blendv_epi8(quotient,
                                             _mm256_andnot_si256(nearZero, none),
                                             _mm256_cmpgt_epi32(_mm256_setzero_si256(), f));
        const __m256i counted = _mm256_and_si256(
            onPixel,
            _mm256_and_si256(_mm256_cmpgt_epi32(b, none), _mm256_cmpgt_epi32(binCount, b)));
        // The counts' addresses: the pixel's histogram (null without one) plus the bin, four to
        // a register.
        const __m128i pLow = _mm256_castsi256_si128(p);
        const __m128i pHigh = _mm256_extracti128_si256(p, 1);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i baseLow
            = _mm256_mask_i32gather_epi64(zero,
                                          reinterpret_cast<const long long *>(hp),
                                          pLow,
                                          _mm256_cvtepi32_epi64(_mm256_castsi256_si128(counted)),
                                          8);
        const __m256i baseHigh = _mm256_mask_i32gather_epi64(
            zero,
            reinterpret_cast<const long long *>(hp),
            pHigh,
            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(counted, 1)),
            8);
        const __m256i addrLow = _mm256_add_epi64(
            baseLow, _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(b)), 2));
        const __m256i addrHigh = _mm256_add_epi64(
            baseHigh, _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(b, 1)), 2));
        const unsigned noCount
            = unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(baseLow, zero))))
              | unsigned(
                    _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(baseHigh, zero))))
                    << 4;
        const unsigned lanes = ~noCount & 0xFFu;
        if (lanes == 0xFF) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(targets + k), addrLow);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(targets + k + 4), addrHigh);
            k += 8;
        } else {
            alignas(32) int *addresses[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(addresses), addrLow);
            _mm256_store_si256(reinterpret_cast<__m256i *>(addresses + 4), addrHigh);
            for (unsigned rest = lanes; rest != 0; rest &= rest - 1)
                targets[k++] = addresses[std::countr_zero(rest)];
        }
    }
    return i;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

// Two decimal digits per table entry, so a value is formatted with one division per pair.
constexpr char kDigitPairs[]
    = "00010203040506070809101112131415161718192021222324252627282930313233"
      "34353637383940414243444546474849505152535455565758596061626364656667"
      "6869707172737475767778798081828384858687888990919293949596979899";

// Writes the decimal digits of val at dst (at most 10) and returns the end. The digits go
// straight to their place, from the last one back.
char *putDecimal(char *dst, uint val)
{
    int digits = 1;
    for (uint bound = 10; digits < 10 && val >= bound; bound *= 10)
        ++digits;
    char *const end = dst + digits;
    char *p = end;
    while (val >= 100) {
        const uint pair = (val % 100) * 2;
        val /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (val >= 10) {
        *--p = kDigitPairs[val * 2 + 1];
        *--p = kDigitPairs[val * 2];
    } else {
        *--p = char('0' + val);
    }
    return end;
}

} // namespace

void USBtdchandler::appendRaw(QByteArray &out, const char *src, qsizetype len)
{
    // Grows in place within the reserved capacity (append goes through a slower insert).
    const qsizetype at = out.size();
    out.resize(at + len);
    std::memcpy(out.data() + at, src, size_t(len));
}

void USBtdchandler::appendDecimal(QByteArray &out, uint val)
{
    char tmp[10];
    appendRaw(out, tmp, putDecimal(tmp, val) - tmp);
}

USBtdchandler::USBtdchandler(bool master)
    : is_master(master)
{
    role_prefix = master ? QByteArrayLiteral("1,") : QByteArrayLiteral("0,");
    role_byte = master ? 1 : 0;
    setBinDivisor(run_config.hist_step_ps);
}

USBtdchandler::~USBtdchandler()
{
    // Histogram tasks still running report through this object: let them finish.
    std::unique_lock lock(pool_tasks->mutex);
    pool_tasks->idle.wait(lock, [this] { return pool_tasks->running == 0; });
}

void USBtdchandler::processInitComplete(
    bool success, bool, int hw_version, int, QString, QString, bool)
{
    if (!success)
        return;
    if (hw_version == 0) {
        pixel_count = 160;
        if (is_master) {
            active_hist_pixel = 94;
            active_hist_real = 0;
        } else {
            active_hist_pixel = 199;
            active_hist_real = 400;
        }
    } else if (is_master) {
        pixel_count = 150;
        active_hist_pixel = 199;
        active_hist_real = 400;
    } else {
        pixel_count = 170;
        active_hist_pixel = 115;
        active_hist_real = 0;
    }
}

void USBtdchandler::setPixMap(QList<int> pixmap_m, QList<int> pixmap_s)
{
    pixel_map = is_master ? pixmap_m : pixmap_s;
    role_prefix = is_master ? QByteArrayLiteral("1,") : QByteArrayLiteral("0,");
    role_byte = is_master ? 1 : 0;
}

void USBtdchandler::setActiveHist(int pix, int pix_real)
{
    active_hist_pixel = pix;
    active_hist_real = pix_real;
    if (!time_axis.isEmpty() && pix >= 0 && pix < pixel_count)
        emitQueued([&] { emit resultHistogram(time_axis, histograms[size_t(pix)], pix_real); });
}

void USBtdchandler::setSavePath(QString dir)
{
    save_path = dir;
}

void USBtdchandler::processErrorClock(bool master)
{
    qDebug() << "Timestamping: sync clock lost on the" << (master ? "master" : "slave");
    clock_error = true;
}

void USBtdchandler::processErrorStream(bool master)
{
    qDebug() << "Timestamping: stream of the" << (master ? "master" : "slave") << "incomplete";
    stream_error = true;
}

int USBtdchandler::globalPixel(int local) const
{
    // A map too short for the board falls back to the local number.
    return local >= 0 && local < pixel_map.size() ? pixel_map[local] : local;
}

// Exact unsigned division of values below 2^31 by `step`: with l = ceil(log2 step) and
// k = 31 + l, floor(n / step) = (n * ceil(2^k / step)) >> k.
void USBtdchandler::setBinDivisor(int step)
{
    if (step <= 0) {
        bin_magic = 0;
        bin_shift = 0;
        return;
    }
    int l = 0;
    while ((uint64_t(1) << l) < uint64_t(step))
        ++l;
    bin_shift = 31 + l;
    bin_magic = ((uint64_t(1) << bin_shift) + uint64_t(step) - 1) / uint64_t(step);
}

void USBtdchandler::clearData(USB::timing_config conf)
{
    qDebug() << "Timestamping clear data";
    clock_error = false;
    save_error = false;
    run_refused = false;
    stream_error = false;
    wrap_counter = 0;
    run_config = conf;
    messages.clear();
    text_buffer.truncate(0);
    raw_file_bytes = 0;
    raw_file_due = false;
    raw_file.close();
    raw_folder_used = false;
    setBinDivisor(conf.hist_step_ps);

    const int n = pixel_count;
    const qint64 bins = std::max(0, conf.hist_bins);
    const qint64 elements = qint64(std::max(0, conf.x_elements)) * std::max(0, conf.y_elements);
    const bool hist_too_big = conf.histogram && !conf.hist_split
                              && qint64(n) * bins * qint64(sizeof(int)) > kHistogramBudget;
    const bool image_too_big = conf.image && qint64(n + 1) * elements * 2 > kImageBudget;
    if (hist_too_big || image_too_big) {
        qWarning() << "Timestamping run refused: buffers beyond the memory budget, bins" << bins
                   << "image elements" << elements;
        run_refused = true;
        for (auto &h : histograms)
            h = QList<int>();
        time_axis.clear();
        time_axis_ps.clear();
        timers_image.clear();
        timers_image_max.clear();
        return;
    }

    if (!conf.histogram && !conf.image && text_buffer.capacity() < kTextReserve)
        text_buffer.reserve(kTextReserve);

    if (conf.histogram) {
        hist_timer.start();
        // New lists rather than the old ones refilled: the old axis went out with the last
        // run's histograms, and a list checks whether it is still shared without ordering that
        // check after the window's last read of it.
        QList<double> axis(bins);
        QList<int> axis_ps(bins);
        for (qint64 i = 0; i < bins; ++i) {
            const qint64 t = i * conf.hist_step_ps;
            axis[i] = double(t);
            axis_ps[i] = int(t);
        }
        time_axis = std::move(axis);
        time_axis_ps = std::move(axis_ps);
        for (int p = 0; p < kMaxPixels; ++p) {
            if (p < n && !conf.hist_split)
                histograms[size_t(p)] = QList<int>(bins, 0);
            else
                histograms[size_t(p)] = QList<int>();
        }
    }

    if (conf.image) {
        frame_index = -1;
        line_index = -1;
        dwell_index = 0;
        newTimerImages();
        timers_image_max = QList<int>(n + 1, 0);
        dwell_counts.fill(0);
        image_timer.start();
    }

    if (conf.stream_mode == 0 && (conf.raw || conf.hist_split)) {
        raw_file_index = 0;
        prepareRunFolder();
        openRawFile();
    }
}

void USBtdchandler::newTimerImages()
{
    const int w = std::max(0, run_config.x_elements);
    const int h = std::max(0, run_config.y_elements);
    QList<QImage> images;
    images.reserve(pixel_count + 1);
    for (int q = 0; q <= pixel_count; ++q) {
        // Every byte zero, the row padding of odd widths included (QImage::fill leaves it): the
        // images go out to clients byte for byte.
        QImage img(w, h, QImage::Format_Grayscale16);
        if (!img.isNull())
            std::memset(img.bits(), 0, size_t(img.sizeInBytes()));
        images.append(img);
    }
    timers_image = images;
    live_sum_shared = false;
}

void USBtdchandler::makeTimestamp(uint pix, uint coarse_time, uint fine_time)
{
    // The record is written in place (composing it elsewhere and copying it costs a
    // store-forwarding stall per record); the buffer holds room for the batch.
    constexpr qsizetype kMaxRecord = 28;
    const qsizetype at = text_buffer.size();
    text_buffer.resize(at + kMaxRecord);
    char *const rec = text_buffer.data() + at;
    char *w = rec;
    switch (run_config.stream_mode) {
    case 1:
        *w++ = role_prefix.at(0);
        *w++ = ',';
        w = putDecimal(w, pix);
        *w++ = ',';
        w = putDecimal(w, coarse_time);
        if (run_config.tdc_enable) {
            *w++ = ',';
            w = putDecimal(w, fine_time);
        }
        *w++ = '\n';
        break;
    case 2:
        *w++ = role_byte;
        *w++ = char(pix & 0xFF);
        if (run_config.tdc_enable) {
            *w++ = char((coarse_time >> 8) & 0xFF);
            *w++ = char(coarse_time & 0xFF);
            *w++ = char((fine_time >> 16) & 0xFF);
            *w++ = char((fine_time >> 8) & 0xFF);
            *w++ = char(fine_time & 0xFF);
        } else {
            *w++ = char((coarse_time >> 24) & 0xFF);
            *w++ = char((coarse_time >> 16) & 0xFF);
            *w++ = char((coarse_time >> 8) & 0xFF);
            *w++ = char(coarse_time & 0xFF);
        }
        break;
    default:
        if (!run_config.raw)
            break;
        w = putDecimal(w, pix);
        *w++ = ',';
        w = putDecimal(w, coarse_time);
        if (run_config.tdc_enable
            && (pix < uint(pixel_count) || (pix >= 225 && pix <= 231) || pix == kWrapChannel)) {
            *w++ = ',';
            w = putDecimal(w, fine_time);
        }
        *w++ = '\n';
        break;
    }
    text_buffer.resize(at + (w - rec));
}

// Frame start, line start and dwell end of a scanning marker (bits 2, 1, 0), in that order.
void USBtdchandler::applyMarker(int marker)
{
    const int n = pixel_count;
    const bool image = run_config.image && timers_image.size() == n + 1;
    if ((marker & 4) && image) {
        dwell_index = 0;
        line_index = -1;
        frame_index += 1;
        if (frame_index >= 1) {
            // The merger reads the pixels in its thread (it takes the marks at its slot's start).
            for (const QImage &img : std::as_const(timers_image))
                handOverRelease(img.constBits());
            handOverRelease(timers_image_max.constData());
            emitQueued([&] {
                emit transferTimersFrame(
                    timers_image, timers_image_max, frame_index - 1, true, run_config);
            });
            newTimerImages();
            // The maxima run on over the run: a list of their own, not the one that went out.
            timers_image_max = QList<int>(timers_image_max.cbegin(), timers_image_max.cend());
        }
    }
    if ((marker & 2) && image) {
        dwell_index = 0;
        line_index += 1;
        dwell_counts.fill(0);
    }
    if (marker & 1) {
        if (run_config.histogram && run_config.hist_split)
            for (int q = 0; q < n; ++q)
                makeHistDwell(q);
        if (image) {
            if (dwell_index >= 0 && dwell_index < run_config.x_elements && line_index >= 0
                && line_index < run_config.y_elements && frame_index >= 0) {
                if (live_sum_shared) {
                    // A copy of its own rather than a detach: once the merger let go of the
                    // live image, a detach would write into it again, and Qt's check of that
                    // sharing is not ordered after the merger's last reads.
                    timers_image[n] = timers_image[n].copy();
                    live_sum_shared = false;
                }
                for (int q = 0; q <= n; ++q) {
                    const int v = std::min(dwell_counts[size_t(q)], 65535);
                    auto *line = reinterpret_cast<quint16 *>(timers_image[q].scanLine(line_index));
                    line[dwell_index] = quint16(v);
                    if (v > timers_image_max[q])
                        timers_image_max[q] = v;
                    dwell_counts[size_t(q)] = 0;
                }
            }
            dwell_index += 1;
        }
    }
}

void USBtdchandler::processTimestamp(int packlen,
                                     QList<int> pixelnrs,
                                     QList<int> coarse_times,
                                     QList<int> fine_times)
{
    if (clock_error || save_error || run_refused)
        return;
    const qsizetype avail = std::min({pixelnrs.size(), coarse_times.size(), fine_times.size()});
    const int count = int(std::clamp<qsizetype>(packlen, 0, avail));
    const int *P = pixelnrs.constData();
    const int *C = coarse_times.constData();
    const int *F = fine_times.constData();

    const int n = pixel_count;
    const bool ts_out
        = run_config.stream_mode == 1 || run_config.stream_mode == 2 || run_config.raw;
    const bool hist = run_config.histogram && !run_config.hist_split;
    const bool split = run_config.histogram && run_config.hist_split;
    const bool image = run_config.image && timers_image.size() == n + 1;
    const int bins = std::max(0, run_config.hist_bins);

    // Room for the batch's records (at most 28 bytes each), so formatting does not reallocate.
    if (ts_out && text_buffer.capacity() - text_buffer.size() < qsizetype(count) * 28)
        text_buffer.reserve(text_buffer.size() + qsizetype(count) * 28);

    // Write positions of the histograms, detached once per batch.
    int *hp[kMaxPixels] = {};
    if (hist && !ts_out)
        for (int p = 0; p < n; ++p)
            if (histograms[size_t(p)].size() == bins) {
                hp[p] = histograms[size_t(p)].data();
                // A live histogram the window has let go of is written in place again (the
                // window marks the end of its reads).
                handOverAcquire(hp[p]);
            }

    // The bin constants held in locals: the counts written below could otherwise be the members
    // they are read from, which would have them loaded again for every hit.
    const uint64_t magic = bin_magic;
    const int shift = bin_shift;
    const int64_t step = run_config.hist_step_ps;

    // A histogram run, the usual kind, in two passes: first the count each hit adds to, then
    // the additions, a short loop in which many of these (mostly cache misses) are under way at
    // once. Markers change nothing of a histogram in this kind of run.
    const bool plain = hist && !ts_out && !split && !image;
    if (plain) {
        fill_targets.resize(size_t(count));
        int **targets = fill_targets.data();
        int k = 0;
        const bool wide = kHaveAvx2 && magic != 0 && magic < (uint64_t(1) << 32) && n >= 0;
        const int wholeGroups
            = wide ? avx2HistogramTargets(
                  P, F, 0, count, n, bins, uint32_t(magic), shift, int(step), hp, targets, k)
                   : 0;
        // Entry by entry: the last few, or all without AVX2.
        for (int i = wholeGroups; i < count; ++i) {
            const int p = P[i];
            if (unsigned(p) < unsigned(n)) {
                const int b = binOf(F[i], magic, shift, step);
                int *const counts = hp[p];
                if (b >= 0 && b < bins && counts)
                    targets[k++] = counts + b;
            } else if (p >= 225 && p <= 231) {
                applyMarker(p - 224);
            }
        }
        for (int j = 0; j < k; ++j)
            ++*targets[j];
    }

    for (int i = 0; !plain && i < count; ++i) {
        const int p = P[i];
        if (p < 0)
            continue; // empty entry (-1, 0); no other negative channel exists
        if (p < n) {
            if (ts_out) {
                makeTimestamp(uint(p), uint(C[i]), uint(F[i]));
                continue;
            }
            const int b = binOf(F[i], magic, shift, step);
            const bool in_range = b >= 0 && b < bins;
            if (in_range && hp[p]) {
                ++hp[p][b];
            } else if (in_range && split) {
                histograms[size_t(p)].append(b);
            } else if (image) {
                ++dwell_counts[size_t(p)];
                ++dwell_counts[size_t(n)];
            }
            continue;
        }
        if (p == n) {
            if (ts_out) {
                makeTimestamp(kWrapChannel, 0, wrap_counter);
                ++wrap_counter;
            }
            continue;
        }
        if (p == n + 1)
            continue;
        if (ts_out)
            makeTimestamp(uint(p), uint(C[i]), uint(F[i]));
        if (p >= 225 && p <= 231)
            applyMarker(p - 224);
    }

    outputBatch();

    if (hist && hist_timer.elapsed() > 100 && active_hist_pixel >= 0 && active_hist_pixel < n) {
        emitLiveHistogram();
        hist_timer.start();
    }
    if (image && frame_index >= 0 && image_timer.elapsed() > 100) {
        const QImage &sum = std::as_const(timers_image)[n];
        handOverRelease(sum.constBits());
        emitQueued([&] {
            emit transferTimersLive(sum, timers_image_max.at(n), frame_index, true, run_config);
        });
        live_sum_shared = true;
        image_timer.start();
    }
}

void USBtdchandler::emitLiveHistogram()
{
    if (active_hist_pixel >= 0 && active_hist_pixel < pixel_count)
        emitQueued([&] {
            emit resultHistogram(
                time_axis, histograms[size_t(active_hist_pixel)], active_hist_real);
        });
}
