// USBdatamerger: scanning images, colouring, line scans, image saving and streams.
#include "usbdatamerger.h"

#include "messagelog.h"

#include "colourmap.h"
#include "threadhandover.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using messagelog::kSeparator;

// Reads grey value (x, y) of an 8- or 16-bit grey image; 0 outside the image.
inline int greyAt(const QImage &img, int x, int y)
{
    // lineImage takes its width from the run's settings rather than from the image, so positions
    // outside a smaller image are asked for and have to read as 0.
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height())
        return 0;
    // The scan line has to be read with the image's own depth: 16-bit values for this format, and
    // one byte per pixel for any other.
    if (img.format() == QImage::Format_Grayscale16)
        return reinterpret_cast<const quint16 *>(img.constScanLine(y))[x];
    return img.constScanLine(y)[x];
}

QImage asGrey16(const QImage &img)
{
    return img.format() == QImage::Format_Grayscale16
               ? img
               : img.convertToFormat(QImage::Format_Grayscale16);
}

// New image with every byte zero, the row padding included (QImage::fill leaves it alone).
QImage zeroedImage(QSize size, QImage::Format format)
{
    QImage img(size, format);
    // A QImage is null when its size is invalid or its memory could not be allocated; there are
    // then no bytes to clear, and the callers test for a null result.
    if (!img.isNull())
        std::memset(img.bits(), 0, size_t(img.sizeInBytes()));
    return img;
}

// One PNG to be written by the thread pool. QImage shares its pixel data by reference count, so a
// job keeps its picture alive even if clearScanning empties the lists before the file is written.
struct PngJob
{
    QString path;
    QImage image;
};

} // namespace

// ---- colouring ----

QRgb USBdatamerger::getColormapValueRed(double count, double max)
{
    return colourmap::ramp(count, max, false);
}

QRgb USBdatamerger::getColormapValueBlue(double count, double max)
{
    return colourmap::ramp(count, max, true);
}

QImage USBdatamerger::getColoredImage(QImage image_gray, int image_max)
{
    return colourmap::coloured(image_gray, image_max);
}

// Adds two grey images pixel by pixel. The result has the size of the first; where the second is
// smaller it counts as 0, and what reaches beyond the first is cut off. If one image is null, the
// other is returned as 16-bit grey.
QImage USBdatamerger::combineImages(QImage image_A, QImage image_B)
{
    if (image_A.isNull())
        return image_B.isNull() ? QImage() : asGrey16(image_B);
    const QImage a = asGrey16(image_A);
    const QImage b = image_B.isNull() ? QImage() : asGrey16(image_B);
    QImage out = zeroedImage(a.size(), QImage::Format_Grayscale16);
    if (out.isNull())
        return {};
    const int w = a.width();
    const int bw = b.isNull() ? 0 : std::min(w, b.width());
    const int bh = b.isNull() ? 0 : b.height();
    for (int y = 0; y < a.height(); ++y) {
        const quint16 *pa = reinterpret_cast<const quint16 *>(a.constScanLine(y));
        quint16 *po = reinterpret_cast<quint16 *>(out.scanLine(y));
        const quint16 *pb
            = y < bh ? reinterpret_cast<const quint16 *>(b.constScanLine(y)) : nullptr;
        for (int x = 0; x < w; ++x) {
            // The sum is formed as int and capped: 40000 + 30000 gives 65535, whereas a plain
            // 16-bit sum would wrap round to 4464.
            const int v = int(pa[x]) + ((pb && x < bw) ? int(pb[x]) : 0);
            po[x] = quint16(std::min(v, 65535));
        }
    }
    return out;
}

QImage USBdatamerger::lineImage(const QList<QImage> &images,
                                qsizetype first,
                                const USB::counting_config &conf) const
{
    int width = 0;
    bool alongX = true;
    // The element count that equals 1 tells the direction of the line. If both are 1 the image is
    // one column wide; if neither is, the width stays 0 and a null image is returned.
    if (conf.y_elements == 1) {
        width = conf.x_elements;
    } else if (conf.x_elements == 1) {
        width = conf.y_elements;
        alongX = false;
    }
    if (width < 1 || pixel_count < 1)
        return {};
    // The padding has to be zero as well, because processImageData streams the image with its
    // padding. Rows are aligned to 4 bytes, so a line of 5 points takes 8 bytes per row.
    QImage out = zeroedImage(QSize(width, pixel_count), QImage::Format_Grayscale8);
    if (out.isNull())
        return {};
    for (int p = 0; p < pixel_count; ++p) {
        const qsizetype idx = first + p;
        if (idx < 0 || idx >= images.size() || images[idx].isNull())
            continue;
        const QImage &src = images[idx];
        uchar *dst = out.scanLine(p);
        // The target has 8 bits per point, so larger values are capped: 300 is stored as 255
        // instead of wrapping round to 44.
        for (int i = 0; i < width; ++i)
            dst[i] = uchar(std::min(255, alongX ? greyAt(src, i, 0) : greyAt(src, 0, i)));
    }
    return out;
}

// ---- live images ----

void USBdatamerger::processScanningLive(QImage scanning_image_live,
                                        int scanning_image_live_max,
                                        int frame,
                                        bool scanning_valid,
                                        USB::counting_config conf)
{
    // The data handler wrote the pixels before it queued the image (see its hand-over mark).
    handOverAcquire(scanning_image_live.constBits());
    Q_UNUSED(scanning_valid)
    if (conf.master) {
        live_image_master = scanning_image_live;
        live_max_master = scanning_image_live_max;
        live_frame_master = frame;
    } else {
        live_image_slave = scanning_image_live;
        live_max_slave = scanning_image_live_max;
        live_frame_slave = frame;
    }
    // A maximum of 0 stands for a half that has not been delivered. The halves are joined only
    // when they carry the same frame number: with the master at frame 3 and the slave at 2,
    // nothing is shown until the numbers match.
    if (live_max_master != 0 && live_max_slave != 0 && live_frame_master == live_frame_slave) {
        emitQueued([&] {
            // The halves are added pixel by pixel, so the sum of both maxima is an upper bound for
            // the joined image: 12 and 9 give a colour scale up to 21.
            emit resultImage(0,
                             getColoredImage(combineImages(live_image_master, live_image_slave),
                                             live_max_master + live_max_slave),
                             pixel_count);
        });
        // Marks both halves as used, so that a new half is not joined with an old one and each
        // pair is shown once.
        live_max_master = 0;
        live_max_slave = 0;
    }
}

void USBdatamerger::processScanningLiveSpecial(QList<QImage> scanning_image,
                                               int scanning_image_max,
                                               int frame,
                                               bool scanning_valid,
                                               USB::counting_config conf)
{
    // Has to come before the pixels are read; constBits gives the address without detaching the
    // shared image.
    for (const QImage &img : std::as_const(scanning_image))
        handOverAcquire(img.constBits());
    Q_UNUSED(frame)
    Q_UNUSED(scanning_valid)
    if (special_images.size() < pixel_count)
        special_images.resize(pixel_count);
    // The last image is the board's sum image; only the per-pixel images are placed.
    for (qsizetype k = 0; k + 1 < scanning_image.size(); ++k) {
        const int pos = arrayPosition(conf.master, k);
        if (pos >= 0)
            special_images[pos] = scanning_image[k];
    }
    // The larger of the two maxima, not their sum: in a line image each row comes from a single
    // pixel image, so nothing is added up.
    special_max = std::max(special_max, scanning_image_max);
    // The first call only places its images; the second completes the set, shows it and resets the
    // count and the maximum for the next one.
    if (++special_halves != 2)
        return;
    emitQueued([&] {
        emit resultImage(
            0, getColoredImage(lineImage(special_images, 0, conf), special_max), pixel_count);
    });
    special_halves = 0;
    special_max = 0;
}

// ---- frames ----

void USBdatamerger::processScanningFrame(QList<QImage> scanning_image,
                                         QList<int> scanning_image_max,
                                         int frame,
                                         bool scanning_valid,
                                         USB::counting_config conf)
{
    for (const QImage &img : std::as_const(scanning_image))
        handOverAcquire(img.constBits());
    const qint64 packs = qint64(conf.frames) * qint64(conf.gate_steps);
    // The frame number becomes a list index below, so a negative one must not pass, and one beyond
    // the run would enlarge the lists. An empty list has no sum image for last() to return.
    if (frame < 0 || frame >= packs || scanning_image.isEmpty()) {
        qDebug() << "Scanning frame" << frame << "outside the run ignored";
        return;
    }
    // Once set, the flag holds until clearScanning and changes how frames are built, shown,
    // streamed and saved.
    if (conf.y_elements == 1 || conf.x_elements == 1)
        line_scan = true;

    // Images are stored frame by frame: pixel 7 of frame 2 is at 2 x 320 + 7 = 647. `pixel_maxima`
    // is kept at the same length and uses the same index.
    const qint64 base = qint64(frame) * pixel_count;
    if (pixel_images.size() < base + pixel_count) {
        pixel_images.resize(base + pixel_count);
        pixel_maxima.resize(pixel_images.size());
    }
    for (qsizetype k = 0; k + 1 < scanning_image.size(); ++k) {
        const int pos = arrayPosition(conf.master, k);
        if (pos < 0)
            continue;
        pixel_images[base + pos] = scanning_image[k];
        pixel_maxima[base + pos] = k < scanning_image_max.size() ? scanning_image_max[k] : 0;
    }
    if (conf.master)
        master_frame = frame;
    else
        slave_frame = frame;

    if (!line_scan) {
        const QImage &sum = scanning_image.last();
        const int sumMax = scanning_image_max.isEmpty() ? 0 : scanning_image_max.last();
        if (frame >= frame_images.size()) {
            // Fills skipped frames with null images, so that the sum appended next gets exactly
            // the index `frame`.
            frame_images.resize(frame);
            frame_images.append(sum);
            // The first board to deliver a new frame restarts the maximum and the second adds its
            // own, 100 + 80 = 180 for example. The value therefore belongs to the newest frame.
            frame_max = sumMax;
        } else {
            frame_images[frame] = combineImages(frame_images[frame], sum);
            frame_max += sumMax;
        }
    }

    // A frame is complete when both boards have passed the last finished one: with `done_frames`
    // at 2, master at 4 and slave at 3, frame 3 is next. One call finishes at most one frame.
    if (done_frames < master_frame && done_frames < slave_frame) {
        const int f = done_frames + 1;
        if (line_scan) {
            if (frame_images.size() <= f)
                frame_images.resize(f + 1);
            const qint64 fbase = qint64(f) * pixel_count;
            // Built only now, because its rows come from both boards. Unlike in an area scan,
            // `frame_max` then grows over the whole run.
            frame_images[f] = lineImage(pixel_images, fbase, conf);
            for (int p = 0; p < pixel_count; ++p)
                frame_max = std::max(frame_max, pixel_maxima[fbase + p]);
        }
        ++done_frames;
        // Streaming takes precedence: a run with both `stream` and `save` set writes no image
        // files here. An area scan sends one block per pixel in array order, a line scan one block
        // per frame.
        if (conf.stream) {
            if (line_scan) {
                processImageData(10, 0, done_frames, false, true, false);
            } else {
                for (int p = 0; p < pixel_count; ++p)
                    processImageData(0, p, done_frames, false, true, false);
            }
        } else if (conf.save) {
            saveImageData(line_scan ? 10 : 0, done_frames);
        }
    }

    if (done_frames == packs - 1) {
        // Moves past the last index so that the end of the run is handled once. With 10 packs it
        // goes from 9 to 10, which no accepted frame number can exceed, and processFinishScanning
        // finds the last frame at `done_frames` - 1.
        done_frames = int(packs);
        processFinishScanning(conf, scanning_valid);
    }
}

void USBdatamerger::processErrorScan(bool master)
{
    Q_UNUSED(master);
    // With the run closed, processCountingFailure drops the failure lines that the boards still
    // send. It makes no difference which board reported the error.
    run_open = false;
}

void USBdatamerger::processFinishScanning(USB::counting_config conf, bool scanning_valid)
{
    run_open = false;
    QStringList lines{
        kSeparator, QStringLiteral("Scanning photon counting measurement."), QString()};
    // Sent before the validity test, so the receiver of the stream gets its end mark for a
    // corrupted run too.
    if (conf.stream)
        emitQueued([&] { emit resultStream(QByteArrayLiteral("DONE")); });
    if (!scanning_valid) {
        lines << QStringLiteral("Received corrupted data");
        emit resultCounters(lines);
        return;
    }
    if (conf.scan_file && conf.save) {
        emit progress(QStringLiteral("Saving data"), 0);
        const QString dir = basePath() + QStringLiteral("data/counters/");
        QDir().mkpath(dir);
        const QString name
            = dir + QStringLiteral("Run_scanning%1.txt").arg(scanning_run, 3, 10, QLatin1Char('0'));
        QFile file(name);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write("EMPTY");
            file.close();
            ++scanning_run;
            emit progress(QStringLiteral("Saving data"), 1000);
            lines << QString() << QStringLiteral("Data saved in '") + name + QLatin1Char('\'');
        } else {
            // The run still ends with its result lines, so the window and a command client
            // see the end of the scan.
            emit errorSave();
        }
    }
    const qint64 packs = qint64(conf.frames) * qint64(conf.gate_steps);
    if (conf.image) {
        // The pixel number `pixel_count` stands for the whole array, and the last argument selects
        // the frame image instead of a single pixel's.
        processImageData(0, pixel_count, done_frames - 1, false, false, true);
        emit progress(QStringLiteral("Processing image"), 1000);
        if (conf.save)
            QThread::msleep(200);
        QMutexLocker lock(&image_messages_mutex);
        lines << image_messages;
    }
    // Every saving run moves the numbering on, so the next run never overwrites its images.
    if (conf.save)
        image_offset += int(packs);
    emit resultCounters(lines);
}

// ---- display, streams and files ----

void USBdatamerger::processImageData(
    int mode, int pix, int frame, bool save, bool stream, bool live)
{
    Q_UNUSED(save)
    if (frame < 0 || pix < 0)
        return;
    const bool timing = mode == 1 || mode == 2;
    const QList<QImage> &pixels = timing ? timer_pixel_images : pixel_images;
    const QList<QImage> &frames = timing ? timer_frame_images : frame_images;
    const QList<int> &maxima = timing ? timer_pixel_maxima : pixel_maxima;
    // With `pix` equal to `pixel_count` this index would hit the first pixel of the next frame,
    // which is why the branches that use it also test `pix` on its own.
    const qint64 idx = qint64(frame) * pixel_count + pix;

    if (stream) {
        QImage img;
        if (mode == 10) {
            if (frame < frames.size())
                img = frames[frame];
        } else if (pix < pixel_count && idx < pixels.size()) {
            img = pixels[idx];
        }
        // A missing image sends no block at all, not an empty one.
        if (img.isNull())
            return;
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // Raw pixel bytes including the row padding, without size or format: writeRawData adds no
        // length, so the receiver has to know the image layout.
        out.writeRawData(reinterpret_cast<const char *>(img.constBits()), int(img.sizeInBytes()));
        emitQueued([&] { emit resultStream(bytes); });
        return;
    }
    if (live) {
        if (frame >= frames.size())
            return;
        emitQueued([&] {
            emit resultImage(
                mode, getColoredImage(frames[frame], timing ? timer_frame_max : frame_max), pix);
        });
        return;
    }
    if (pix >= pixel_count || idx >= pixels.size())
        return;
    emitQueued([&] {
        emit resultImage(
            mode, getColoredImage(pixels[idx], pix < maxima.size() ? maxima[pix] : 0), pix);
    });
}

void USBdatamerger::saveImageData(int mode, int frame)
{
    // Runs on the merger's thread: takes the file names and the frame's images (shared, never
    // written again) and hands them to a task on the global thread pool that writes the PNGs.
    if (frame < 0)
        return;
    QString dir;
    QList<PngJob> jobs;
    const qint64 base = qint64(frame) * pixel_count;
    // Pads to at least three digits: 7 becomes "007", while 1234 keeps its four.
    auto pad3 = [](int v) { return QStringLiteral("%1").arg(v, 3, 10, QLatin1Char('0')); };
    if (mode == 0 || mode == 10) {
        dir = basePath() + QStringLiteral("data/counters/");
        // Continues the numbering over saved runs: after a run of 10 packs saved as 000 to 009,
        // frame 0 of the next one gets 010.
        const int number = frame + image_offset;
        if (mode == 10) {
            if (frame < frame_images.size() && !frame_images[frame].isNull())
                jobs.append(
                    {dir + QStringLiteral("IMG%1.png").arg(pad3(number)), frame_images[frame]});
        } else {
            for (int p = 0; p < pixel_count && base + p < pixel_images.size(); ++p) {
                if (!pixel_images[base + p].isNull())
                    jobs.append({dir + QStringLiteral("IMG%1-%2.png").arg(pad3(number), pad3(p)),
                                 pixel_images[base + p]});
            }
        }
    } else if (mode == 1 || mode == 2) {
        // Timing images get a folder per frame, so their file names need just the pixel number.
        dir = basePath()
              + (mode == 1 ? QStringLiteral("data/timers/Run%1/")
                           : QStringLiteral("data/tdc/Run%1/"))
                    .arg(frame + timer_run_offset);
        for (int p = 0; p < pixel_count && base + p < timer_pixel_images.size(); ++p) {
            if (!timer_pixel_images[base + p].isNull())
                jobs.append(
                    {dir + QStringLiteral("IMG%1.png").arg(p), timer_pixel_images[base + p]});
        }
    } else {
        return;
    }
    {
        // The lines are added when the jobs are queued, not when the files are written, so
        // processFinishScanning can list them right afterwards.
        QMutexLocker lock(&image_messages_mutex);
        for (const PngJob &job : std::as_const(jobs))
            image_messages.append(QStringLiteral("Image saved in '") + job.path
                                  + QLatin1Char('\''));
    }
    // Folder and jobs are captured by value because the task may run after this method has
    // returned. It uses no member of the merger, so later calls can change the lists meanwhile.
    startOnGlobalPool([dir, jobs]() {
        QDir().mkpath(dir);
        for (const PngJob &job : jobs) {
            if (!job.image.save(job.path, "PNG", 100))
                qDebug() << "Image could not be saved:" << job.path;
        }
    });
}

// ---- selection and clearing ----

void USBdatamerger::setActiveCountersImagePixel(int pix)
{
    // The choice is kept even if there is nothing to show yet; setActiveCountersImageFrame uses it
    // for the next frame selected.
    active_pixel = pix;
    if (active_frame < 0)
        return;
    // In a line scan the frame image already has one row per pixel, so it is shown whatever pixel
    // is chosen.
    if (pix == pixel_count || line_scan) {
        if (active_frame < frame_images.size())
            processImageData(0, pixel_count, active_frame, false, false, true);
    } else if (pix >= 0 && pix < pixel_count
               && qint64(active_frame) * pixel_count + pix < pixel_images.size()) {
        processImageData(0, pix, active_frame, false, false, false);
    }
}

void USBdatamerger::setActiveCountersImageFrame(int frame)
{
    // A negative number is stored too; setActiveCountersImagePixel then shows nothing until a
    // valid frame is selected.
    active_frame = frame;
    if (frame < 0)
        return;
    if (active_pixel == pixel_count) {
        if (frame < frame_images.size())
            processImageData(0, pixel_count, frame, false, false, true);
    } else if (active_pixel >= 0 && active_pixel < pixel_count
               && qint64(frame) * pixel_count + active_pixel < pixel_images.size()) {
        processImageData(0, active_pixel, frame, false, false, false);
    }
}

// Has to run before each scan: a finished run leaves `done_frames` at its number of packs, and
// without the reset to -1 the frames of an equally long scan would never count as complete.
// `image_offset` and `scanning_run` are left alone, so file numbers go on across scans.
void USBdatamerger::clearScanning()
{
    // Ends a classical run that is still open, so its remaining packs are ignored.
    idle = true;
    run_open = true;
    run_pending = false;
    failed_unopened = false;
    refused_board = -1;
    line_scan = false;
    special_halves = 0;
    special_max = 0;
    live_max_master = 0;
    live_max_slave = 0;
    pixel_images.clear();
    frame_images.clear();
    pixel_maxima.clear();
    {
        QMutexLocker lock(&image_messages_mutex);
        image_messages.clear();
    }
    frame_max = 0;
    done_frames = -1;
    master_frame = -1;
    slave_frame = -1;
    active_pixel = pixel_count;
}
