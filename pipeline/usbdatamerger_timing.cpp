// USBdatamerger: timing images of both boards merged frame by frame (saved or streamed), the
// live timing image, and the join of the two boards' result lists.
#include "usbdatamerger.h"

#include "threadhandover.h"

#include <QDebug>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

namespace {

double lineNumber(const QStringList &items, qsizetype i)
{
    // A line that is missing or does not parse counts as 0.
    return i < items.size() ? items[i].toDouble() : 0.0;
}

bool isError(const QStringList &items)
{
    return !items.isEmpty() && items.first() == QLatin1String("ERROR");
}

} // namespace

void USBdatamerger::processTimersFrame(QList<QImage> timers_image,
                                       QList<int> timers_image_max,
                                       int frame,
                                       bool,
                                       USB::timing_config conf)
{
    // The TDC handler wrote the pixels and maxima before it queued them (see its hand-over marks).
    for (const QImage &img : std::as_const(timers_image))
        handOverAcquire(img.constBits());
    // The marks go by the address of the data, so the lists are read through const access: a
    // non-const call could detach them and give another address.
    handOverAcquire(timers_image_max.constData());
    if (frame < 0 || timers_image.isEmpty())
        return;
    // Computed in 64 bits, as frame times pixels can pass the int range. The lists only ever grow
    // here, so a late frame of the slower board finds its slots in place.
    const qint64 needed = qint64(pixel_count) * (qint64(frame) + 1);
    if (timer_pixel_images.size() < needed)
        timer_pixel_images.resize(needed);
    timer_pixel_maxima.resize(timer_pixel_images.size());
    qDebug() << "Timers frame complete" << conf.master << frame << timer_done_frames;

    // Per-pixel images in the board's order, then the board's sum image.
    const QList<int> &map = conf.master ? pixmap_m : pixmap_s;
    // The last image is the board's sum, not a pixel: 151 images mean 150 pixels, with the sum at
    // index 150.
    const qsizetype board_pixels = timers_image.size() - 1;
    // Frames lie one after another in one flat list. With 320 pixels, pixel 5 of frame 2 is at 2 *
    // 320 + 5 = 645.
    const qint64 base = qint64(frame) * pixel_count;
    for (qsizetype k = 0; k < board_pixels && k < map.size(); ++k) {
        const int pix = map[k];
        // Map entries outside the merged range are skipped, which keeps the writes below inside
        // this frame's block.
        if (pix < 0 || pix >= pixel_count)
            continue;
        timer_pixel_images[base + pix] = timers_image[k];
        timer_pixel_maxima[base + pix] = k < timers_image_max.size() ? timers_image_max[k] : 0;
    }
    if (conf.master)
        timer_master_frame = frame;
    else
        timer_slave_frame = frame;

    const QImage &sum = timers_image.last();
    const int sum_max = board_pixels < timers_image_max.size() ? timers_image_max[board_pixels] : 0;
    if (frame >= timer_frame_images.size()) {
        // Frame 2 arriving on an empty list leaves entries 0 and 1 null and lands at index 2.
        timer_frame_images.resize(frame); // a skipped frame stays null
        timer_frame_images.append(sum);
        timer_frame_max = sum_max;
    } else if (timer_frame_images[frame].isNull()) {
        // A null entry was skipped earlier, so this board is the first to deliver the frame and
        // there is nothing to combine yet.
        timer_frame_images[frame] = sum;
        timer_frame_max = sum_max;
    } else {
        timer_frame_images[frame] = combineImages(timer_frame_images[frame], sum);
        timer_frame_max += sum_max;
    }

    // A frame is complete once both boards have passed the last completed one. With -1 done and
    // the master at 0, the slave still at -1 stops here; when the slave reaches 0, frame 0 is
    // completed.
    if (timer_done_frames >= timer_master_frame || timer_done_frames >= timer_slave_frame)
        return;
    timer_done_frames += 1;
    const int mode = 1 + (conf.tdc_enable ? 1 : 0);
    if (conf.stream_mode == 0) {
        saveImageData(mode, timer_done_frames);
    } else {
        for (int p = 0; p < pixel_count; ++p)
            processImageData(mode, p, timer_done_frames, false, true, false);
    }
}

void USBdatamerger::processTimersLive(
    QImage timers_image_live, int timers_image_live_max, int frame, bool, USB::timing_config conf)
{
    // Pairs with the release the TDC handler makes on the same pixels before queueing, so its
    // writes are ordered before the reads here.
    handOverAcquire(timers_image_live.constBits());
    if (conf.master) {
        timer_live_master = timers_image_live;
        timer_live_max_master = timers_image_live_max;
        timer_live_frame_master = frame;
    } else {
        timer_live_slave = timers_image_live;
        timer_live_max_slave = timers_image_live_max;
        timer_live_frame_slave = frame;
    }
    // A maximum of 0 stands for "nothing waiting", so an all-black live image is not shown. Master
    // frame 3 with maximum 40 waits while the slave is at frame 2; slave frame 3 with maximum 25
    // then shows the pair, scaled to 65.
    if (timer_live_max_master != 0 && timer_live_max_slave != 0
        && timer_live_frame_master == timer_live_frame_slave) {
        emitQueued([&] {
            emit resultImage(1,
                             getColoredImage(combineImages(timer_live_master, timer_live_slave),
                                             timer_live_max_master + timer_live_max_slave),
                             pixel_count);
        });
        // Both boards must deliver again before the next live image goes out.
        timer_live_max_master = 0;
        timer_live_max_slave = 0;
    }
}

void USBdatamerger::showActiveTimersImage()
{
    const int frame = active_timer_frame;
    const int pix = active_timer_pixel;
    if (frame < 0)
        return;
    // The index one past the last pixel selects the sum image of the frame.
    if (pix == pixel_count) {
        if (frame < timer_frame_images.size())
            processImageData(1, pixel_count, frame, false, false, true);
    } else if (pix >= 0 && pix < pixel_count
               && qint64(frame) * pixel_count + pix < timer_pixel_images.size()) {
        processImageData(1, pix, frame, false, false, false);
    }
}

void USBdatamerger::setActiveTimersImagePixel(int pix)
{
    active_timer_pixel = pix;
    showActiveTimersImage();
}

void USBdatamerger::setActiveTimersImageFrame(int frame)
{
    active_timer_frame = frame;
    showActiveTimersImage();
}

void USBdatamerger::clearTimers()
{
    // Drops a result list still waiting for its partner, so the next one starts a new pair.
    idle = true;
    timer_pixel_images.clear();
    timer_frame_images.clear();
    timer_pixel_maxima.clear();
    {
        QMutexLocker lock(&image_messages_mutex);
        image_messages.clear();
    }
    timer_live_max_master = 0;
    timer_live_max_slave = 0;
    timer_frame_max = 0;
    // Frames count from 0, so -1 means none yet; the first completed frame steps this to 0.
    timer_done_frames = -1;
    timer_master_frame = -1;
    timer_slave_frame = -1;
    active_timer_pixel = pixel_count;
}

// The first list of a pair is held; the second completes the join. Returns false while
// waiting for the second.
bool USBdatamerger::pairResultLists(const QStringList &items_in)
{
    // The three joins share this flag and the held list, so both lists of one kind must arrive
    // before a list of another kind.
    if (idle) {
        result_lines = items_in;
        idle = false;
        return false;
    }
    idle = true;
    return true;
}

void USBdatamerger::processResultTimers(QStringList items_in)
{
    if (!pairResultLists(items_in))
        return;
    const QStringList first = result_lines;
    QStringList list;
    if (isError(first) || isError(items_in)) {
        // One board lost its run: the joined run failed.
        list.append(QStringLiteral("ERROR"));
    } else if (!first.isEmpty() && !items_in.isEmpty()
               && first.first() == QLatin1String("Read complete")
               && items_in.first() == QLatin1String("Read complete")) {
        // The boards read side by side: amounts add up, while the slower board sets the time. 12
        // MB in 400 ms and 8 MB in 500 ms give 20 MB in 500 ms, or 40 MB/s.
        const double amount = lineNumber(first, 1) + lineNumber(items_in, 1);
        const double time = std::max(lineNumber(first, 2), lineNumber(items_in, 2));
        const double speed = time > 0 ? amount / (time / 1000.0) : 0.0;
        list.append(QStringLiteral("Read complete"));
        list.append(QStringLiteral("The amount of data was %1 MB").arg(amount, 0, 'f', 1));
        list.append(QStringLiteral("The read took %1 ms").arg(time, 0, 'f', 1));
        list.append(QStringLiteral("The transfer speed was %1 MB/s").arg(speed, 0, 'f', 1));
        if (items_in.size() > 3) {
            // The merged frame count replaces the board's own line: with frame 4 completed last,
            // "5" is reported.
            if (items_in[3].contains(QLatin1String("frames completed")) && timer_done_frames >= 0) {
                qDebug() << "Timers last image" << timer_done_frames << timer_pixel_images.size();
                processImageData(1, pixel_count, timer_done_frames, false, false, true);
                // Blocks this thread, so the result goes out at least 200 ms after the last image
                // was handed on.
                QThread::msleep(200);
                timer_run_offset += timer_done_frames + 1;
                list.append(QString::number(timer_done_frames + 1));
            } else {
                list.append(items_in[3]);
            }
        }
    } else {
        // Neither an error nor two complete reads: the second list is passed on unchanged and the
        // first is dropped.
        list = items_in;
    }
    emitQueued([&] { emit resultTimers(list); });
}

void USBdatamerger::processResultCalibration(QStringList items_in)
{
    if (!pairResultLists(items_in))
        return;
    const QString done = QStringLiteral("TDC length calibration completed");
    // Both lists must end in exactly this text; an empty list counts as a failure.
    const bool ok = !result_lines.isEmpty() && result_lines.last() == done && !items_in.isEmpty()
                    && items_in.last() == done;
    emitQueued(
        [&] { emit resultTimers({ok ? done : QStringLiteral("TDC length calibration failed")}); });
}

void USBdatamerger::processResultAlignment(QStringList items_in)
{
    if (!pairResultLists(items_in))
        return;
    QStringList list = result_lines;
    // The lines stand in order of arrival, not master before slave.
    list.append(items_in);
    list.append(QStringLiteral("TDC alignment procedure completed"));
    emitQueued([&] { emit resultTimers(list); });
}
