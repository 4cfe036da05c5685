// USBtdchandler: output of a run: streams to the command client, raw and dwell-statistics files
// with their rollover, histogram files on the global thread pool and the end-of-run lines.
#include "threadhandover.h"
#include "usbtdchandler.h"

#include <QDebug>
#include <QDir>
#include <QThread>

namespace {

QString runFolderName(int run_number)
{
    return QStringLiteral("%1").arg(run_number, 3, 10, QLatin1Char('0'));
}

} // namespace

QByteArray USBtdchandler::uintBytes(uint val)
{
    QByteArray out;
    appendDecimal(out, val);
    return out;
}

void USBtdchandler::appendValues(const QList<int> &values, QByteArray &out)
{
    out.reserve(out.size() + values.size() * 11 + 1);
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            out.append(',');
        appendDecimal(out, uint(values[i]));
    }
    out.append('\n');
}

void USBtdchandler::prepareRunFolder()
{
    QString sub = QStringLiteral("data/timers/Run%1/");
    if (run_config.tdc_enable) {
        sub = run_config.histogram && run_config.hist_split ? QStringLiteral("data/tdc_hist/Run%1/")
                                                            : QStringLiteral("data/tdc/Run%1/");
    }
    run_folder = save_path + sub.arg(runFolderName(run_number));
    QDir dir(run_folder);
    if (!dir.exists())
        QDir().mkpath(run_folder);
    // The folder is shared with the other board and with the merger's images: only this
    // board's own raw files are removed.
    const QString pattern
        = is_master ? QStringLiteral("data_master*") : QStringLiteral("data_slave*");
    const QStringList old = dir.entryList({pattern}, QDir::Files);
    for (const QString &name : old)
        dir.remove(name);
}

bool USBtdchandler::openRawFile()
{
    const QString name
        = QStringLiteral("%1%2.txt")
              .arg(is_master ? QStringLiteral("data_master") : QStringLiteral("data_slave"))
              .arg(raw_file_index, 3, 10, QLatin1Char('0'));
    raw_file.setFileName(run_folder + name);
    if (!raw_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        qWarning() << "Cannot open raw data file" << raw_file.fileName();
        save_error = true;
        emit errorSave();
        return false;
    }
    raw_folder_used = true;
    return true;
}

void USBtdchandler::outputBatch()
{
    if (run_config.stream_mode != 0) {
        // Also with the histogram option: whatever was formatted goes out with its batch, so
        // the buffer stays bounded over a long run.
        if (text_buffer.isEmpty())
            return;
        const qint64 backlog = pending_stream_bytes.load();
        if (backlog > kStreamBacklogLimit) {
            qDebug() << "Halt sending data for buffer to clear";
            QThread::msleep(static_cast<unsigned long>(backlog / 1000000));
        }
        emitQueued([&] { emit resultStream(text_buffer); });
        text_buffer = QByteArray();
        return;
    }
    if (run_config.raw || run_config.hist_split)
        saveRawDataFile();
    else
        text_buffer.truncate(0);
}

void USBtdchandler::saveRawDataFile()
{
    if (raw_file_due && !text_buffer.isEmpty()) {
        raw_file_due = false;
        openRawFile();
    }
    raw_file_bytes += text_buffer.size();
    if (raw_file.isOpen() && !text_buffer.isEmpty()) {
        if (raw_file.write(text_buffer) != text_buffer.size() || !raw_file.flush()) {
            qWarning() << "Cannot write raw data file" << raw_file.fileName();
            if (!save_error) {
                save_error = true;
                emit errorSave();
            }
        }
    }
    text_buffer.truncate(0);
    if (text_buffer.capacity() < kTextReserve)
        text_buffer.reserve(kTextReserve);
    if (raw_file_bytes > kRawFileLimit) {
        // A run that ends here leaves no empty next file.
        raw_file_index += 1;
        raw_file.close();
        raw_file_due = !save_error;
        raw_file_bytes = 0;
    }
}

void USBtdchandler::savePackage()
{
    saveRawDataFile();
    raw_file.close();
    messages.append(QStringLiteral("Data saved in '") + run_folder + QStringLiteral("'"));
    run_number += 1;
    raw_folder_used = false;
    emit resultTimers(messages);
}

void USBtdchandler::streamHist(int pix)
{
    if (pix == 0) {
        text_buffer.append(is_master ? "master," : "slave,");
        appendValues(time_axis_ps, text_buffer);
        return;
    }
    if (pix < 1 || pix > pixel_count)
        return;
    const QList<int> &h = histograms[size_t(pix - 1)];
    const qsizetype values = time_axis_ps.size();
    for (qsizetype j = 0; j < values; ++j) {
        if (j > 0)
            text_buffer.append(',');
        appendDecimal(text_buffer, uint(j < h.size() ? h[j] : 0));
    }
    text_buffer.append('\n');
}

void USBtdchandler::processFinishTimestamping(long double duration,
                                              long double read_bytes,
                                              USB::timing_config conf)
{
    qDebug() << "Timestamping ends" << (conf.master ? "true" : "false");

    if (clock_error || stream_error || run_refused) {
        // Files written so far stay: what they hold is good, but the rest of the run is missing.
        if (raw_folder_used)
            emitQueued([&] {
                emit resultDebug(
                    {QString(40, QLatin1Char('-')),
                     QStringLiteral("Timestamping run failed: the %1 files in '%2' are "
                                    "incomplete")
                         .arg(is_master ? QStringLiteral("master") : QStringLiteral("slave"),
                              run_folder)},
                    true);
            });
        messages.clear();
        emitQueued([&] { emit resultTimers({QStringLiteral("ERROR")}); });
        // A failed run keeps the number a good one would have taken (also when its stream
        // failed before any file was opened), so both boards' next runs share a folder again.
        const bool numbered = conf.stream_mode == 0 && !conf.image
                              && (conf.raw || conf.hist_split || conf.histogram);
        if (numbered && !raw_folder_used)
            run_number += 1;
    } else {
        messages.append(QStringLiteral("Read complete"));
        messages.append(QStringLiteral("%1").arg(double(read_bytes / 1048576.0L), 0, 'f', 5));
        messages.append(QStringLiteral("%1").arg(double(duration), 0, 'f', 5));
        const bool hist_only = conf.histogram && !conf.hist_split;
        if (conf.image) {
            messages.append(QString::number(frame_index + 1) + QStringLiteral(" frames completed"));
            messages.append(QStringLiteral("DONE"));
            emit resultTimers(messages);
        } else if (conf.stream_mode != 0) {
            if (hist_only && run_config.histogram) {
                for (int pix = 0; pix <= pixel_count; ++pix)
                    streamHist(pix);
                emitLiveHistogram();
            }
            if (!text_buffer.isEmpty())
                emitQueued([&] { emit resultStream(text_buffer); });
            messages.clear();
            messages.append(QStringLiteral("DONE"));
            emit resultTimers(messages);
        } else if (conf.raw || conf.hist_split) {
            savePackage();
        } else if (conf.histogram) {
            emitLiveHistogram();
            saveHist(conf);
        } else {
            // No output option: the read figures alone end the run.
            emit resultTimers(messages);
        }
    }

    // The raw file is closed at every end, so the next run can open it again; a folder that
    // received raw files keeps them: the next run gets a new number.
    raw_file.close();
    if (raw_folder_used) {
        raw_folder_used = false;
        run_number += 1;
    }
    text_buffer = QByteArray();
    stream_error = false;
}

void USBtdchandler::saveHist(USB::timing_config conf)
{
    const QString sub = conf.tdc_enable && conf.tdc_mode == 0
                            ? QStringLiteral("data/tdc_hist/Run%1/")
                            : QStringLiteral("data/timers/Run%1/");
    const QString folder = save_path + sub.arg(runFolderName(run_number));
    messages.append(QStringLiteral("Data saved in '") + folder + QStringLiteral("'"));
    QDir().mkpath(folder);
    save_error = false;
    hist_save_failed = std::make_shared<std::atomic<bool>>(false);
    emit progress(QStringLiteral("Saving histograms"), 0);
    const int n = pixel_count;
    for (int i = 0; i <= n; ++i) {
        const QString filename
            = i == n
                  ? folder + QStringLiteral("pixtimeaxis.txt")
                  : folder
                        + QStringLiteral("pix%1.txt").arg(globalPixel(i), 3, 10, QLatin1Char('0'));
        saveHistText(conf, filename, i);
        emit progress(QStringLiteral("Saving histograms"), (i + 1) * 1000 / n);
    }
    emit resultTimers(messages);
    if (conf.tdc_mode == 0)
        run_number += 1;
}

// Starts the pool task that writes one histogram file (pix = pixel count: the time axis). The
// task gets its own copy of the values, so later runs cannot change what it writes.
void USBtdchandler::saveHistText(USB::timing_config, QString filename, int pix)
{
    QList<int> values;
    if (pix == pixel_count)
        values = time_axis_ps;
    else if (pix >= 0 && pix < kMaxPixels)
        values = histograms[size_t(pix)];
    values.detach();
    auto failed = hist_save_failed ? hist_save_failed : std::make_shared<std::atomic<bool>>(false);
    auto tasks = pool_tasks;
    {
        std::lock_guard lock(tasks->mutex);
        tasks->running += 1;
    }
    startOnGlobalPool([this, tasks, failed, filename, values]() {
        QByteArray text;
        appendValues(values, text);
        QFile file(filename);
        bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (ok) {
            ok = file.write(text) == text.size() && file.flush();
            file.close();
        }
        if (!ok && !failed->exchange(true)) {
            qWarning() << "Cannot write histogram file" << filename;
            emit errorSave();
        }
        std::lock_guard lock(tasks->mutex);
        tasks->running -= 1;
        tasks->idle.notify_all();
    });
}

// There is no binary histogram file.
void USBtdchandler::saveHistBin() {}
