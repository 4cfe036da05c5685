// USBdatamerger: construction, live and classical counting, curves, pixel maps and save path.
#include "usbdatamerger.h"

#include "messagelog.h"
#include "threadhandover.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Largest classical run the merger keeps in memory (totals of every pack and pixel).
constexpr qint64 kTotalsBudgetValues = qint64(256) << 20; // 1 GiB of floats

using messagelog::kSeparator;

// Sends curves as lists of their own: the merger goes on appending to its curve lists while the
// window may still read the ones it was sent, and a shared list's reference count is no
// hand-over the thread sanitizer can see.
void emitCurves(
    USBdatamerger *merger, const QList<double> &x, const QList<double> &y, bool avg, bool gated)
{
    emitQueued([&] {
        emit merger->resultCountersCurves(
            QList<double>(x.cbegin(), x.cend()), QList<double>(y.cbegin(), y.cend()), avg, gated);
    });
}

} // namespace

USBdatamerger::USBdatamerger() = default;
USBdatamerger::~USBdatamerger() = default;

QString USBdatamerger::basePath() const
{
    // An empty path gets no slash: with one, the relative "data/counters/" appended by the callers
    // would turn into a path from the root of the file system.
    if (save_path.isEmpty() || save_path.endsWith(QLatin1Char('/'))
        || save_path.endsWith(QLatin1Char('\\')))
        return save_path;
    return save_path + QLatin1Char('/');
}

// Each list is checked on its own and is never shortened, because `totals` may hold the rows of a
// whole classical run, far more than `pixel_count` entries.
void USBdatamerger::ensureCountingLists()
{
    if (live_counts.size() < pixel_count)
        live_counts.resize(pixel_count);
    if (totals.size() < pixel_count)
        totals.resize(pixel_count);
    if (noise.size() < pixel_count)
        noise.resize(pixel_count);
    // QByteArray::resize leaves new bytes uninitialised, and a stray non-zero byte would flag a
    // pixel as hot, so the missing flags are appended as explicit zeros.
    if (hot_pixels.size() < pixel_count)
        hot_pixels.append(QByteArray(pixel_count - hot_pixels.size(), '\0'));
}

// Until setPixMap has been called both maps are empty, so each value gets -1 and the callers drop
// it. A result of 0 or more is below `pixel_count` and can index the per-pixel lists without
// another check.
int USBdatamerger::arrayPosition(bool master, qsizetype k) const
{
    const QList<int> &map = master ? pixmap_m : pixmap_s;
    if (k < 0 || k >= map.size())
        return -1;
    const int pos = map[k];
    return (pos >= 0 && pos < pixel_count) ? pos : -1;
}

void USBdatamerger::subtractNoise(float *values,
                                  int n,
                                  double gate_ratio,
                                  double integration_time) const
{
    // The ratio has to be finite here: with NaN the test v > 0 below fails, which would turn a
    // whole row of counts into zeros.
    gate_ratio = correctionGateRatio(gate_ratio);
    const qsizetype m = std::min<qsizetype>(n, noise.size());
    for (qsizetype i = 0; i < m; ++i) {
        // Example: 500 counts per second, ratio 0.5 and 100 ms give 500 x 0.5 x 100 / 1000 = 25
        // dark counts, so a reading of 30 becomes 5 and one of 20 becomes 0.
        const double v
            = double(values[i]) - double(noise[i]) * gate_ratio * integration_time / 1000.0;
        values[i] = v > 0 ? float(v) : 0.0f;
    }
}

// Works in place from low to high positions, so a pixel sees the already repaired value of its
// left neighbour. The first and last pixel have one neighbour each and are not repaired
// themselves.
void USBdatamerger::repairHotPixels(float *v, int n) const
{
    if (n <= 2)
        return;
    const qsizetype flags = hot_pixels.size();
    auto hot = [&](int i) { return i < flags && hot_pixels[i] != 0; };
    for (int i = 1; i <= n - 2; ++i) {
        if (!hot(i))
            continue;
        const double left = v[i - 1], right = v[i + 1], self = v[i];
        // A flagged pixel is replaced only if its value stands out: above the sum of both
        // neighbours or below half of the smaller one. Between neighbours 10 and 20, a value of 50
        // or 4 becomes 15, while 25 stays.
        if (!(self > left + right || 0.5 * std::min(left, right) > self))
            continue;
        double sum = 0;
        double count = 0;
        if (!hot(i - 1)) {
            sum += v[i - 1];
            count += 1;
        }
        if (!hot(i + 1)) {
            sum += v[i + 1];
            count += 1;
        } else if (count == 0) {
            // Both direct neighbours are hot, so the pixels two places away are used instead. At i
            // = 1 or i = n - 2 one of them would lie outside the row, and the value is left alone.
            if (i == 1 || i >= n - 2)
                continue;
            if (!hot(i - 2)) {
                sum += v[i - 2];
                count += 1;
            }
            if (!hot(i + 2)) {
                sum += v[i + 2];
                count += 1;
            }
        }
        // With no unflagged pixel within reach the count is 0; the value then stays as measured,
        // and a division by zero is avoided.
        if (count > 0.5)
            v[i] = float(sum / count);
    }
}

void USBdatamerger::processLiveCountingData(QList<int> counts, USB::counting_config conf)
{
    ensureCountingLists();
    for (qsizetype k = 0; k < counts.size(); ++k) {
        const int pos = arrayPosition(conf.master, k);
        if (pos >= 0)
            live_counts[pos] = float(counts[k]);
    }
    // The first half is only stored. The correction has to wait for the second, because the
    // neighbours that repairHotPixels compares may come from the other board.
    if (++live_halves != 2)
        return;
    if (noise_correction.load()) {
        subtractNoise(live_counts.data(), pixel_count, conf.gate_ratio, conf.integration_time);
        repairHotPixels(live_counts.data(), pixel_count);
    }
    double sum = 0;
    float maximum = pixel_count > 0 ? live_counts[0] : 0.0f;
    for (int i = 0; i < pixel_count; ++i) {
        sum += live_counts[i];
        maximum = std::max(maximum, live_counts[i]);
    }
    // A list of its own (mid() of the whole list would share live_counts, which the next
    // read-out writes again).
    const QList<float> frame(live_counts.cbegin(), live_counts.cbegin() + pixel_count);
    emitQueued([&] { emit resultLive(frame, float(sum)); });
    // The second argument carries the largest pixel value of the frame, not its sum. Live frames
    // have no pack number and go out as pack 0.
    if (conf.spectral)
        emitQueued([&] { emit transferSpectralData(frame, maximum, 0, conf); });
    live_halves = 0;
}

// Stores one board's pack in its row of `totals` and evaluates a row once both boards have reached
// it. Pack 0 opens the run, and the pack that reaches `run_end` closes it.
void USBdatamerger::processClassicalCountingData(QList<int> counts,
                                                 int packnr,
                                                 USB::counting_config conf)
{
    ensureCountingLists();
    const qint64 packs = qint64(conf.frames) * qint64(conf.gate_steps);
    const bool gated = conf.gate_steps >= 2;

    // Without this test a late pack 0 from the other board would look like the start of a new run.
    // beginClassicalRun and clearScanning lift the block.
    if (idle && failed_unopened) {
        qDebug() << "Classical counting: pack" << packnr << "of a run that failed ignored";
        return;
    }
    // Whichever board delivers pack 0 first opens the run; the other board's pack 0 then finds
    // `idle` false and is stored like any later pack.
    if (packnr == 0 && idle) {
        run_pending = false;
        // The limit is 268435456 values, so with 320 pixels a run may have up to 838860 packs.
        const qint64 values = packs * pixel_count;
        if (packs < 1 || values > kTotalsBudgetValues) {
            if (refused_board == int(conf.master) && refused_packs == packs) {
                refused_board = -1;
                return;
            }
            qDebug() << "Classical counting: run of" << packs << "packs refused";
            refused_board = conf.master ? 0 : 1;
            refused_packs = packs;
            run_open = false;
            emit resultCounters({kSeparator,
                                 QStringLiteral("Classical photon counting measurement."),
                                 QString(),
                                 QStringLiteral("Measurement refused: too much data for the "
                                                "available memory"),
                                 QStringLiteral("ERROR")});
            // `idle` is still true here, so the later packs of the refused run end at the "outside
            // a run" test below.
            return;
        }
        refused_board = -1;
        run_open = true;
        curve_timer.start();
        totals.resize(values);
        curve_x.clear();
        curve_y.clear();
        // -1 means no pack yet. Starting from 0, the test `last_done_pack` >= P would skip pack 0.
        last_done_pack = -1;
        last_master_pack = -1;
        last_slave_pack = -1;
        run_packs = packs;
        run_end = packs - 1;
        idle = false;
    }
    if (idle) {
        qDebug() << "Classical counting: pack" << packnr << "outside a run ignored";
        return;
    }
    // A board that is stopped early sends its last pack with a shortened record; the run then
    // ends at the earliest last pack of any board, so boards stopped at different read-outs
    // still close it.
    if (packs < run_packs)
        run_end = std::min<qint64>(run_end, packnr);

    const qint64 row0 = qint64(packnr) * pixel_count;
    // Pack 5 with 320 pixels starts at 1600 and needs 1920 entries. The test also catches packs
    // that arrive after processInitComplete has cut `totals` back to a single row.
    if (packnr < 0 || row0 + pixel_count > totals.size()) {
        qDebug() << "Classical counting: pack" << packnr << "beyond the run ignored";
        return;
    }
    for (qsizetype k = 0; k < counts.size(); ++k) {
        const int pos = arrayPosition(conf.master, k);
        if (pos >= 0)
            totals[row0 + pos] = float(counts[k]);
    }
    if (conf.master)
        last_master_pack = packnr;
    else
        last_slave_pack = packnr;

    // P is the newest pack that both boards have delivered: with the master at 7 and the slave at
    // 5 it is 5. While one board has sent nothing it is -1, and the next test returns.
    const int P = std::min(last_master_pack, last_slave_pack);
    if (last_done_pack >= P)
        return;
    const qint64 rowP = qint64(P) * pixel_count;
    float *row = totals.data() + rowP;

    // The x value is added before the modes are told apart, so spectral and calibration runs
    // extend `curve_x` too, although they leave `curve_y` empty. setActiveCountersCurve needs just
    // `curve_x` and `totals`.
    curve_x.append(gated ? 1e12 * conf.gate_step_time * conf.gate_step_size * P : double(P));

    // Calibration packs (`count_mode` not 0) must keep their raw counts, as the dark rates and the
    // gate ratio are computed from them. The correction changes the row inside `totals`, so
    // single-pixel curves show corrected values; `last_done_pack` keeps a row from being corrected
    // twice.
    if (noise_correction.load() && conf.count_mode == 0) {
        subtractNoise(row, pixel_count, conf.gate_ratio, conf.integration_time);
        qDebug() << "Gate ratio: " << conf.gate_ratio << conf.integration_time;
        repairHotPixels(row, pixel_count);
    }
    double S = 0;
    float M = pixel_count > 0 ? row[0] : 0.0f;
    for (int i = 0; i < pixel_count; ++i) {
        S += row[i];
        M = std::max(M, row[i]);
    }

    if (conf.count_mode != 0 || conf.spectral) {
        if (conf.count_mode == 1 || conf.spectral) {
            const QList<float> values(row, row + pixel_count);
            if (conf.spectral)
                emitQueued([&] { emit transferSpectralData(values, M, P, conf); });
            else
                analyseNoiseData(values, P);
        } else if (conf.count_mode == 2 || conf.count_mode == 3) {
            analyseGateRatio(conf.count_mode, S);
        }
        last_done_pack = P;
        // Spectral and calibration runs end here, without result lines or a counter file; `idle`
        // lets the next pack 0 open a run.
        if (P >= run_end) {
            idle = true;
            run_open = false;
        }
        return;
    }

    if (P == 0) {
        result_lines.clear();
        result_lines.reserve(qsizetype(std::min<qint64>(packs + 3, qint64(1) << 20)));
        result_lines << kSeparator << QStringLiteral("Classical photon counting measurement.")
                     << QString();
    }
    const bool single = conf.frames == 1 && conf.gate_steps == 1;
    if (single) {
        // Drops the blank line after the title, so the table of a single pack follows it directly.
        if (!result_lines.isEmpty() && result_lines.last().isEmpty())
            result_lines.removeLast();
        result_lines << QStringLiteral("SPAD [#],\tCounts [#],\t\tSPAD [#],\tCounts [#]");
        // Two pixels share a line, so 320 pixels give 160 lines, the first one holding pixels 000
        // and 001.
        for (int j = 0; j + 1 < pixel_count; j += 2) {
            result_lines << QStringLiteral("%1,\t%2,\t\t%3,\t%4")
                                .arg(j, 3, 10, QLatin1Char('0'))
                                .arg(double(row[j]), 0, 'f', 0)
                                .arg(j + 1, 3, 10, QLatin1Char('0'))
                                .arg(double(row[j + 1]), 0, 'f', 0);
        }
    } else {
        curve_y.append(S / pixel_count);
        // Limits the curve updates during a run to about one per 200 ms, and a curve needs at
        // least two points. The complete curve is sent again at the end of the run, whatever the
        // timer says.
        if (curve_timer.nsecsElapsed() > 200000000) {
            if (curve_x.size() > 1)
                emitCurves(this, curve_x, curve_y, true, gated);
            curve_timer.start();
        }
        QString line = QString::number(P);
        line.reserve(pixel_count * 6 + 8);
        for (int i = 0; i < pixel_count; ++i) {
            line += QLatin1Char(',');
            // Noise subtraction and hot-pixel repair leave fractions; the list shows whole counts,
            // so 12.7 is written as 12.
            line += QString::number(qint64(std::trunc(double(row[i]))));
        }
        result_lines << line;
    }

    if (P < run_end) {
        last_done_pack = P;
        return;
    }
    if (curve_x.size() > 1)
        emitCurves(this, curve_x, curve_y, true, single ? false : gated);
    run_open = false;
    emit resultCounters(result_lines);
    if (conf.save) {
        emit progress(QStringLiteral("Saving data"), 0);
        saveCounters(false);
        emit progress(QStringLiteral("Saving data"), 1000);
    }
    emit progress(QStringLiteral("System ready"), 0);
    last_done_pack = P;
    idle = true;
}

void USBdatamerger::beginClassicalRun(USB::counting_config conf)
{
    if (conf.live)
        return;
    run_pending = true;
    failed_unopened = false;
}

void USBdatamerger::processCountingFailure(QStringList items)
{
    if (!run_open && !run_pending) {
        qDebug() << "Counting: result lines of a run already ended dropped";
        return;
    }
    // A classical run that fails before its first pack: the other board's packs of it follow.
    failed_unopened = run_pending;
    // Cleared only after `failed_unopened` has taken its value; the other way round, the other
    // board's packs would not be recognised as part of the failed run.
    run_pending = false;
    run_open = false;
    // The classical run is over; packs the other board still sends are not part of a run.
    idle = true;
    emit resultCounters(items);
}

void USBdatamerger::setActiveCountersCurve(int pix)
{
    if (curve_x.size() <= 1 || pix < 0 || pix >= pixel_count)
        return;
    QList<double> curve;
    curve.reserve(curve_x.size());
    for (qsizetype k = 0; k < curve_x.size(); ++k) {
        // Rows follow each other pack by pack: pixel 5 of pack 2 is at 5 + 320 x 2 = 645. An index
        // past the end, possible after `totals` was cut back, gives 0.
        const qint64 idx = qint64(pix) + qint64(pixel_count) * k;
        curve.append(idx < totals.size() ? double(totals[idx]) : 0.0);
    }
    emitCurves(this, curve_x, curve, false, false);
}

void USBdatamerger::setPixMap(QList<int> pixmap_m_in, QList<int> pixmap_s_in)
{
    pixmap_m = pixmap_m_in;
    pixmap_s = pixmap_s_in;
    master_pixels = int(pixmap_m.size());
    slave_pixels = int(pixmap_s.size());
}

void USBdatamerger::setSavePath(QString dir)
{
    save_path = dir;
}

void USBdatamerger::saveCounters(bool scanning)
{
    const QString dir = basePath() + QStringLiteral("data/counters/");
    QDir().mkpath(dir);
    // A reference, so that the increment at the end advances the right counter. It is reached only
    // once the file could be opened; after a failure the next attempt uses the same number.
    int &run = scanning ? scanning_run : classical_run;
    const QString name = dir
                         + (scanning ? QStringLiteral("Run_scanning%1.txt")
                                     : QStringLiteral("Run_classical%1.txt"))
                               .arg(run, 3, 10, QLatin1Char('0'));
    QFile file(name);
    // The result of mkpath is not looked at: a folder that could not be created shows up here as a
    // file that does not open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit errorSave();
        return;
    }
    QTextStream out(&file);
    out << result_lines.join(QLatin1Char('\n'));
    out.flush();
    file.close();
    ++run;
}

// Gives the decimal digits as text, not the binary value: 42 becomes the two characters "42".
QByteArray USBdatamerger::uintBytes(uint val)
{
    return QByteArray::number(val);
}
