// USBtdchandler: dwell statistics of split histograms and the fine pixel alignment.
#include "usbtdchandler.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <cmath>

// One group "role,n,mode,count,mean" of the dwell that just ended; the last pixel ends the line.
void USBtdchandler::makeHistDwell(int pix)
{
    if (pix < 0 || pix >= kMaxPixels)
        return;
    // In this mode the list holds one bin number per hit, not counts per bin; sorting puts equal
    // bins side by side so one pass can measure each run.
    QList<int> &hits = histograms[size_t(pix)];
    std::sort(hits.begin(), hits.end());
    const qsizetype n = hits.size();
    int mode = 0;
    // A dwell without hits skips the block below and is written as 0,0,1,0.
    qsizetype best = 1;
    qint64 mean = 0;
    if (n > 0) {
        best = 0;
        qint64 sum = 0;
        qsizetype i = 0;
        while (i < n) {
            qsizetype j = i;
            while (j < n && hits[j] == hits[i]) {
                sum += hits[j];
                ++j;
            }
            if (j - i > best) { // strictly longer: ties keep the smaller bin
                best = j - i;
                mode = hits[i];
            }
            i = j;
        }
        // Integer division drops the fraction: hits 5,3,5,9 give n 4, mode 5, count 2 and mean 22
        // / 4 = 5.
        mean = sum / n;
    }
    text_buffer.append(role_prefix);
    appendDecimal(text_buffer, uint(n));
    text_buffer.append(',');
    appendDecimal(text_buffer, uint(mode));
    text_buffer.append(',');
    appendDecimal(text_buffer, uint(best));
    text_buffer.append(',');
    appendDecimal(text_buffer, uint(mean));
    // Groups carry no pixel number, so a line is only readable if pixels are handled in ascending
    // order up to the last.
    text_buffer.append(pix == pixel_count - 1 ? '\n' : ',');
    hits.resize(0);
}

void USBtdchandler::processFinishFineAlignment(USB::timing_config)
{
    messages.clear();
    messages.append(QStringLiteral("Alignment procedure completed"));
    const int n_pix = pixel_count;
    const int step = run_config.hist_step_ps;
    const int axis_n = int(time_axis_ps.size());
    const int last = axis_n > 0 ? time_axis_ps.last() : 0;
    const int second = axis_n > 1 ? time_axis_ps[1] : 0;

    for (int i = 0; i < n_pix; ++i) {
        const QList<int> &h = histograms[size_t(i)];
        const int n = int(h.size());
        // Stays at n when no bin rises above the level, as in a flat histogram or one with fewer
        // than two bins.
        int edge = n;
        if (n >= 2) {
            const int max = *std::max_element(h.cbegin(), h.cend());
            const int min = *std::min_element(h.cbegin() + 1, h.cend());
            // Three quarters of the way from min to max: 1000 and 200 give 800. The 64-bit product
            // keeps large counts from overflowing.
            const int level = int((3 * qint64(max) + min) / 4);
            for (int j = 0; j < n; ++j) {
                if (h[j] > level) {
                    edge = j - 1;
                    break;
                }
            }
        }
        const int pix_nr = globalPixel(i);
        qDebug() << "Alignment" << pix_nr << edge << last << second << step << axis_n;
        // With last 99900 and step 100, edge 150 gives 50 and an offset of 5000 ps; edge 20 gives
        // -79, which wraps to 920 and 92000 ps.
        double m = std::trunc(edge - last / 1000.0);
        if (m < 0)
            m = std::trunc(last / 100.0 + m);
        const int offset = int(m) * step;
        phase_offsets[size_t(i)] = offset;
        messages.append(
            QStringLiteral("\tPixel %1, offset %2 ns").arg(pix_nr).arg(offset / 1000.0, 0, 'f', 2));
    }

    // The relative name resolves against the working directory, not save_path.
    QFile file(is_master ? QStringLiteral("Lumetra_tdc_phase_offsets_master.txt")
                         : QStringLiteral("Lumetra_tdc_phase_offsets_slave.txt"));
    // The new offsets are already in phase_offsets, so a file failure loses only the file and the
    // result message.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit errorSave();
        return;
    }
    QByteArray content;
    for (int i = 0; i < n_pix; ++i) {
        if (i > 0)
            content.append('\n');
        content.append(QByteArray::number(phase_offsets[size_t(i)]));
    }
    // Flushing before the check brings out errors that buffered writing would hide.
    const bool written = file.write(content) == content.size() && file.flush();
    file.close();
    if (!written) {
        emit errorSave();
        return;
    }
    emit resultAlignment(messages);
}
