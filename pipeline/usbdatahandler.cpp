// USBdatahandler: construction, initialisation, pixel map and the scanning decoder.
//
// Scanning stream: little-endian 32-bit words whose bytes are read from the most significant one
// down, so reading position j of a block sits at memory offset j ^ 3. One record per scan point:
// a 16-bit countdown (elements left in the line), one 8-bit count per pixel and, on 160-pixel
// boards, two pad bytes. Records are whole words and run on across blocks; a record that a block
// ends inside of is kept in `carry` and finished with the next block.
#include "usbdatahandler.h"
#include "threadhandover.h"

#include <QDebug>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Transposes a 16 x 16 byte tile in place. Each round interleaves row i with row i + 8, which
// rotates the (row, column) bit address by one; four rounds swap rows and columns.
inline void transpose16(__m128i a[16])
{
    for (int round = 0; round < 4; ++round) {
        __m128i t[16];
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
        }
        for (int i = 0; i < 16; ++i)
            a[i] = t[i];
    }
}
#endif

// New image with every byte zero, the row padding included (QImage::fill leaves it alone).
QImage zeroedImage(int w, int h, QImage::Format format)
{
    QImage img(w, h, format);
    if (!img.isNull())
        std::memset(img.bits(), 0, size_t(img.sizeInBytes()));
    return img;
}

constexpr size_t kLineBytes = 64;

// A per-pixel image whose memory starts on a cache line, so that a batch of records fills whole
// lines (Qt's own buffers start 16 bytes past one, and a streamed run then fills parts of two).
// The memory is a Qt image a little larger than the one handed out, held until the last copy of
// that one is dropped, in whichever thread: it is freed as Qt frees its own images.
void releaseHolder(void *holder)
{
    delete static_cast<QImage *>(holder);
}

QImage lineAlignedImage(int w, int h)
{
    // Qt's own line length for the format, so the image is the one Qt would have made.
    const qsizetype bpl = ((qsizetype(w) * 8 + 31) >> 5) << 2;
    const int spareRows = int((qsizetype(kLineBytes) + bpl - 1) / bpl);
    if (h > INT_MAX - spareRows || bpl > INT_MAX)
        return QImage();
    QImage memory(int(bpl), h + spareRows, QImage::Format_Grayscale8);
    if (memory.isNull() || memory.bytesPerLine() != bpl)
        return QImage();
    uchar *bits = memory.bits();
    bits
        += (kLineBytes - (reinterpret_cast<uintptr_t>(bits) & (kLineBytes - 1))) & (kLineBytes - 1);
    auto *holder = new QImage(std::move(memory));
    QImage img(bits, w, h, bpl, QImage::Format_Grayscale8, releaseHolder, holder);
    if (img.isNull())
        delete holder; // Qt calls no clean-up for an image it did not make
    return img;
}

} // namespace

USBdatahandler::USBdatahandler(bool master)
    : is_master(master)
{}

USBdatahandler::~USBdatahandler() = default;

void USBdatahandler::processInitComplete(bool success,
                                         bool master,
                                         int hw_version,
                                         int fw_version,
                                         QString dev_serial,
                                         QString mv_serial,
                                         bool tdc_enable)
{
    Q_UNUSED(master)
    Q_UNUSED(fw_version)
    Q_UNUSED(dev_serial)
    Q_UNUSED(mv_serial)
    Q_UNUSED(tdc_enable)
    // A scan was laid out for the old initialisation (its pixel count, its image set): its
    // remaining blocks are ignored. One still in progress fails, as after a bad record; one
    // whose frames are all out has only its padding left.
    const qint64 scanFrames
        = qint64(std::max(1, scan_conf.frames)) * qint64(std::max(1, scan_conf.gate_steps));
    if (scanning_valid) {
        scanning_valid = false;
        stage_count = 0;
        if (frame < scanFrames) {
            qDebug() << "Scanning: board initialised again during a scan, scan dropped";
            emit errorScan(scan_conf.master);
        }
    }
    if (!success)
        return;
    if (hw_version == 0)
        pixel_count = 160;
    else
        pixel_count = is_master ? 150 : 170;
    loadAlignment();
}

void USBdatahandler::setPixMap(QList<int> pixmap_m, QList<int> pixmap_s)
{
    pixel_map = is_master ? pixmap_m : pixmap_s;
}

// ---- scanning ----

void USBdatahandler::startScan(const USB::counting_config &conf)
{
    const int n = pixel_count;
    scanning_valid = false;
    record_state = 0;
    record_sum = 0;
    column = 0;
    row = 0;
    frame = 0;
    live_sum = 0;
    live_records = 0;
    live_period = -1;
    if (conf.integration_time > 0 && conf.integration_time <= 50000)
        live_period = int(std::min(100000.0 / conf.integration_time, double(INT_MAX)));

    QImage retained;
    if (conf.live && n > 0 && scanning_image.size() > n)
        retained = scanning_image.constLast();
    // Fresh lists: the last ones may still be shared with the merger, and a list is never
    // written in place after an unordered check of its share count.
    scanning_image = QList<QImage>();
    scanning_image_max = QList<int>();
    images_shared = true;
    pixels_fresh = true;
    sum_shared = true;
    std::fill(std::begin(pixel_max), std::end(pixel_max), uint8_t(0));
    sum_max = 0;
    scan_x = conf.x_elements;
    scan_y = conf.y_elements;
    live_timer.start();
    stage_count = 0;

    if (n <= 0) {
        qDebug() << "Scanning data received before initialisation, scan refused";
        emit errorScan(conf.master);
        return;
    }
    if (scan_x < 1 || scan_y < 1) {
        qDebug() << "Scanning: invalid scan size" << scan_x << scan_y << ", scan refused";
        emit errorScan(conf.master);
        return;
    }
    // Buffer size of one frame (N Grayscale8 images and a Grayscale16 sum), in 64 bits.
    const qint64 bpl8 = (qint64(scan_x) + 3) & ~qint64(3);
    const qint64 bpl16 = (qint64(scan_x) * 2 + 3) & ~qint64(3);
    const qint64 y = scan_y;
    if (bpl16 > kScanImageBudgetBytes / y || (bpl8 * y) > (kScanImageBudgetBytes - bpl16 * y) / n) {
        qDebug() << "Scanning: images of" << scan_x << "x" << scan_y
                 << "exceed the memory budget, scan refused";
        emit errorScan(conf.master);
        return;
    }

    record_bytes = (n == 160) ? n + 4 : n + 2;
    // Per-pixel images of a frame far larger than the caches are written past them: reading
    // their lines in first only to overwrite them would double the memory traffic.
    stream_stores = bpl8 * y * n > kStreamImagesBytes;
    scanning_image.reserve(n + 1);
    scanning_image_max = QList<int>(n + 1, 0);
    for (int p = 0; p < n; ++p)
        scanning_image.append(QImage());
    QImage sum;
    if (!retained.isNull() && retained.width() == scan_x && retained.height() == scan_y
        && retained.format() == QImage::Format_Grayscale16) {
        sum = retained;
    } else {
        sum = zeroedImage(scan_x, scan_y, QImage::Format_Grayscale16);
    }
    scanning_image.append(sum);
    if (sum.isNull() || !prepareWrite()) {
        qDebug() << "Scanning: could not allocate images of" << scan_x << "x" << scan_y;
        scanning_image = QList<QImage>();
        scanning_image_max = QList<int>();
        emit errorScan(conf.master);
        return;
    }
    scanning_valid = true;
}

// Makes every image writable before the next record is stored: per-pixel images handed out with
// a frame are replaced by new ones (every element is written again before the next frame goes
// out); images handed out as live images are detached. Caches the write pointers.
bool USBdatahandler::prepareWrite()
{
    const int n = pixel_count;
    // A list handed out with a frame or a live line is copied (image handles only) instead of
    // being detached in place: the merger may drop its copy at any moment.
    if (pixels_fresh || images_shared)
        scanning_image = QList<QImage>(scanning_image.cbegin(), scanning_image.cend());
    if (pixels_fresh) {
        // A line scan shows its per-pixel images live, before their last columns are written:
        // those are cleared whole.
        const bool line_scan = scan_x == 1 || scan_y == 1;
        for (int p = 0; p < n; ++p) {
            // Every element is written before the frame goes out; only the row padding is
            // cleared here, so no uninitialised byte ever leaves with an image.
            QImage &img = scanning_image[p];
            // Alignment matters where lines are streamed past the caches; a frame that stays
            // in them is cheaper in Qt's own buffers.
            img = stream_stores ? lineAlignedImage(scan_x, scan_y)
                                : QImage(scan_x, scan_y, QImage::Format_Grayscale8);
            if (img.isNull())
                return false;
            uchar *bits = img.bits();
            const qsizetype bpl = img.bytesPerLine();
            if (line_scan) {
                std::memset(bits, 0, size_t(img.sizeInBytes()));
            } else if (bpl > scan_x) {
                for (int y = 0; y < scan_y; ++y)
                    std::memset(bits + y * bpl + scan_x, 0, size_t(bpl - scan_x));
            }
        }
        pixels_fresh = false;
        images_shared = true;
    }
    if (images_shared) {
        for (int p = 0; p < n; ++p) {
            pixel_bits[p] = scanning_image[p].bits();
            if (!pixel_bits[p])
                return false;
        }
        pixel_bpl = scanning_image[0].bytesPerLine();
        images_shared = false;
    }
    if (sum_shared) {
        // A copy of its own rather than a detach: once the merger let go of the image handed
        // out, a detach would write into it again, and Qt's check of that sharing is not ordered
        // after the merger's last reads.
        scanning_image[n] = scanning_image[n].copy();
        sum_bits = reinterpret_cast<quint16 *>(scanning_image[n].bits());
        if (!sum_bits)
            return false;
        sum_bpl = scanning_image[n].bytesPerLine() / 2;
        sum_shared = false;
    }
    return true;
}

void USBdatahandler::failScan(int expected, int received)
{
    scanning_valid = false;
    qDebug().noquote() << "Incorrect checksum: " << (is_master ? "true" : "false") << expected
                       << received << (received & 0xFF) << frame << row << column;
    emit errorScan(scan_conf.master);
}

QList<int> USBdatahandler::maximaList() const
{
    QList<int> m(pixel_count + 1);
    for (int p = 0; p < pixel_count; ++p)
        m[p] = pixel_max[p];
    m[pixel_count] = sum_max;
    return m;
}

uint8_t *USBdatahandler::stageSlot()
{
    if (stage_count == 0) {
        stage_row = row;
        stage_column = column;
        // A batch ends where the images' cache lines do, so that it fills whole lines.
        static_assert(kStageRecords % kLineBytes == 0);
        const uintptr_t at
            = reinterpret_cast<uintptr_t>(pixel_bits[0] + qsizetype(row) * pixel_bpl + column);
        stage_limit = kStageRecords - int(at & (kLineBytes - 1));
    }
    return stage + stage_count * kStageStride;
}

// Writes the staged records into the per-pixel images: one run of bytes per image row.
void USBdatahandler::flushStage()
{
    const int count = stage_count;
    if (count == 0)
        return;
    stage_count = 0;
    const qsizetype off = qsizetype(stage_row) * pixel_bpl + stage_column;
    const int n = pixel_count;
    int first = 0;
#if defined(__SSE2__)
    // Tiles of 16 records x 16 pixels; the last pixel tile may read past the counts into the
    // slot's spare bytes, but stores only rows of real pixels. All tiles of a group of 16 pixels
    // are transposed before any is stored, so each pixel's run goes out in one piece.
    const int tiles = count / 16;
    if (tiles > 0) {
        for (int p0 = 0; p0 < n; p0 += 16) {
            __m128i a[kStageRecords / 16][16];
            for (int t = 0; t < tiles; ++t) {
                for (int r = 0; r < 16; ++r)
                    a[t][r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                        stage + (16 * t + r) * kStageStride + 2 + p0));
                transpose16(a[t]);
            }
            const int rows = std::min(16, n - p0);
            for (int q = 0; q < rows; ++q) {
                uint8_t *to = pixel_bits[p0 + q] + off;
                // Only tiles that make up whole cache lines of the run are streamed: a part of
                // a line written past the caches costs a read of the rest from memory.
                int streamFrom = tiles;
                int streamTo = tiles;
                const uintptr_t at = reinterpret_cast<uintptr_t>(to);
                if (stream_stores && (at & 15) == 0) {
                    const uintptr_t lineFrom = (at + kLineBytes - 1) & ~uintptr_t(kLineBytes - 1);
                    const uintptr_t lineTo = (at + uintptr_t(count)) & ~uintptr_t(kLineBytes - 1);
                    if (lineTo > lineFrom) {
                        streamFrom = int(lineFrom - at) / 16;
                        streamTo = int(lineTo - at) / 16;
                    }
                }
                for (int t = 0; t < streamFrom; ++t)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16 * t), a[t][q]);
                for (int t = streamFrom; t < streamTo; ++t)
                    _mm_stream_si128(reinterpret_cast<__m128i *>(to + 16 * t), a[t][q]);
                for (int t = streamTo; t < tiles; ++t)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16 * t), a[t][q]);
            }
        }
        first = 16 * tiles;
    }
    // Streamed stores are ordered before whatever hands the images over.
    if (stream_stores)
        _mm_sfence();
#endif
    for (int p = 0; p < n; ++p) {
        uint8_t *dst = pixel_bits[p] + off;
        const uint8_t *src = stage + 2 + p;
        for (int i = first; i < count; ++i)
            dst[i] = src[i * kStageStride];
    }
}

// One staged record (reading order, countdown checked): sum, maxima, live rate, end of record.
void USBdatahandler::decodeStagedRecord(uint8_t *rec)
{
    const int n = pixel_count;
    const uint8_t *counts = rec + 2;
    uint8_t *mx = pixel_max;
    int sum = 0;
    int p = 0;
#if defined(__SSE2__)
    __m128i sums = _mm_setzero_si128();
    for (; p + 16 <= n; p += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + p));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(c, _mm_setzero_si128()));
        __m128i *m = reinterpret_cast<__m128i *>(mx + p);
        _mm_storeu_si128(m, _mm_max_epu8(_mm_loadu_si128(m), c));
    }
    sum = _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
#endif
    for (; p < n; ++p) {
        sum += counts[p];
        mx[p] = std::max(mx[p], counts[p]);
    }
    ++stage_count;
    // The sum is kept on every board, 160-pixel boards included (their whole-array image would
    // stay black otherwise). At most 170 x 255, so it fits the 16-bit image.
    record_sum = sum;
    sum_bits[qsizetype(row) * sum_bpl + column] = quint16(sum);
    sum_max = std::max(sum_max, sum);
    live_sum += sum;
    if (live_period > 0 && ++live_records >= live_period) {
        emit resultLiveCounts(0, double(live_sum) / 0.1);
        live_sum = 0;
        live_records = 0;
    }
    endRecord();
}

void USBdatahandler::emitLive()
{
    const int n = pixel_count;
    flushStage();
    scanning_image_max = maximaList();
    if (scan_x == 1 || scan_y == 1) {
        int m = 0;
        for (int p = 0; p < n; ++p)
            m = std::max(m, int(pixel_max[p]));
        for (const QImage &img : std::as_const(scanning_image))
            handOverRelease(img.constBits());
        emitQueued([&] {
            emit transferScanningLiveSpecial(scanning_image, m, frame, scanning_valid, scan_conf);
        });
        images_shared = true;
    } else {
        handOverRelease(scanning_image.at(n).constBits());
        emitQueued([&] {
            emit transferScanningLive(
                scanning_image.at(n), sum_max, frame, scanning_valid, scan_conf);
        });
    }
    sum_shared = true;
}

void USBdatahandler::endRecord()
{
    // The clock is read at the first record end of each block and at every 16th one after it
    // (a live image is at most 15 records late).
    if ((++live_check & 15) == 0 && live_timer.nsecsElapsed() > 50000000) {
        emitLive();
        live_timer.start();
    }
    record_sum = 0;
    if (++column >= scan_x || stage_count >= stage_limit)
        flushStage();
    if (column >= scan_x) {
        column = 0;
        if (++row >= scan_y) {
            scanning_image_max = maximaList();
            for (const QImage &img : std::as_const(scanning_image))
                handOverRelease(img.constBits());
            emitQueued([&] {
                emit transferScanningFrame(
                    scanning_image, scanning_image_max, frame, scanning_valid, scan_conf);
            });
            pixels_fresh = true;
            sum_shared = true;
            ++frame;
            row = 0;
        }
    }
    record_state = 0;
}

void USBdatahandler::processScanningData(QByteArray pBuffer,
                                         int packlen,
                                         int packnr,
                                         USB::counting_config conf)
{
    if (packnr == 0)
        startScan(conf);
    if (!scanning_valid)
        return;
    scan_conf = conf;

    // Only whole words inside the buffer are decoded.
    qsizetype len = std::clamp<qsizetype>(packlen, 0, pBuffer.size());
    if (len % 4 != 0 || len != packlen) {
        qDebug() << "Scanning block" << packnr << "of" << packlen << "bytes in a buffer of"
                 << pBuffer.size() << "bytes: decoding" << (len & ~qsizetype(3)) << "bytes";
        len &= ~qsizetype(3);
    }
    const uchar *b = reinterpret_cast<const uchar *>(pBuffer.constData());
    live_check = 15;
    const int recLen = record_bytes;
    qsizetype pos = 0;

    auto countdownOk = [this](int received) {
        const int expected = (scan_x - column - 1) & 0xFFFF;
        if (received != expected && expected != 0) {
            failScan(expected, received);
            return false;
        }
        return true;
    };
    auto writable = [this]() {
        if ((images_shared || sum_shared || pixels_fresh) && !prepareWrite()) {
            qDebug() << "Scanning: could not allocate images of" << scan_x << "x" << scan_y;
            scanning_valid = false;
            emit errorScan(scan_conf.master);
            return false;
        }
        return true;
    };

    // A record begun in the previous block.
    if (record_state > 0) {
        while (record_state < recLen && pos < len) {
            carry[record_state++] = b[pos ^ 3];
            ++pos;
            if (record_state == 2 && !countdownOk(carry[0] * 256 + carry[1]))
                return;
        }
        if (record_state < recLen)
            return;
        if (!writable())
            return;
        uint8_t *slot = stageSlot();
        std::memcpy(slot, carry, size_t(recLen));
        decodeStagedRecord(slot);
    }

    // Whole records inside the block.
    while (pos + recLen <= len && scanning_valid) {
        const uchar *r = b + pos;
        if (!countdownOk(r[3] * 256 + r[2]))
            return;
        if (!writable())
            return;
        // Reading order: the bytes of every word from the most significant one down.
        uint8_t *slot = stageSlot();
        int k = 0;
#if defined(__SSE2__)
        for (; k + 16 <= recLen; k += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + k));
            // Bytes of each 16-bit half swapped, then the halves of each word.
            v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(slot + k), v);
        }
#endif
        for (; k < recLen; k += 4)
            qToBigEndian<uint32_t>(qFromLittleEndian<uint32_t>(r + k), slot + k);
        decodeStagedRecord(slot);
        pos += recLen;
    }

    // The start of a record that continues in the next block.
    if (!scanning_valid)
        return;
    while (pos < len) {
        carry[record_state++] = b[pos ^ 3];
        ++pos;
        if (record_state == 2 && !countdownOk(carry[0] * 256 + carry[1]))
            return;
    }
}
