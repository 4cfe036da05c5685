// Test rig around a USBdatamerger: the standard pixel maps (master 0..159, slave 160..319),
// live frames and classical packs sent as two board halves, and a probe that reads the noise
// matrix in use back out of the correction it applies to live frames.
#pragma once

#include "records.h"
#include "usbdatamerger.h"

#include <QList>
#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace mergerrig {

constexpr int kPixels = 320;
constexpr int kHalf = 160;

inline void useStandardMaps(USBdatamerger &m)
{
    QList<int> master, slave;
    for (int i = 0; i < kHalf; ++i) {
        master.append(i);
        slave.append(kHalf + i);
    }
    m.setPixMap(master, slave);
}

// One live frame of whole-array values; returns the frame the merger emits.
inline QList<float> liveFrame(USBdatamerger &m,
                              const QList<int> &values,
                              const USB::counting_config &conf)
{
    QSignalSpy spy(&m, &USBdatamerger::resultLive);
    USB::counting_config c = conf;
    c.master = true;
    m.processLiveCountingData(values.mid(0, kHalf), c);
    c.master = false;
    m.processLiveCountingData(values.mid(kHalf, kHalf), c);
    if (spy.size() != 1)
        return {};
    return spy.at(0).at(0).value<QList<float>>();
}

// A classical run: `packs` packs, `counts(pack, pixel)` the count of each pixel.
inline void classicalRun(USBdatamerger &m,
                         USB::counting_config conf,
                         int packs,
                         const std::function<int(int, int)> &counts)
{
    for (int p = 0; p < packs; ++p) {
        QList<int> master, slave;
        for (int i = 0; i < kHalf; ++i) {
            master.append(counts(p, i));
            slave.append(counts(p, kHalf + i));
        }
        conf.master = true;
        m.processClassicalCountingData(master, p, conf);
        conf.master = false;
        m.processClassicalCountingData(slave, p, conf);
    }
}

// What the correction reveals of the matrix in use.
struct Matrix
{
    QList<float> noise; // rate per pixel seen in the subtraction
    QList<int> hot;     // flagged pixels among 1 .. 318 (the repair never touches the ends)
};

// A frame of constant level (exact in float down to quarter counts) shows each pixel's
// subtraction over one second; a frame with one tall pixel shows whether that pixel is
// repaired, i.e. flagged hot.
inline Matrix probe(USBdatamerger &m)
{
    constexpr int level = 4000000;
    Matrix out;
    const QList<float> flat = liveFrame(m, QList<int>(kPixels, level), records::live());
    for (float v : flat)
        out.noise.append(float(level - double(v)));
    for (int i = 1; i < kPixels - 1; ++i) {
        QList<int> frame(kPixels, level);
        frame[i] = 3 * level;
        const QList<float> seen = liveFrame(m, frame, records::live());
        if (seen.size() == kPixels && seen[i] < 2.0f * level)
            out.hot.append(i);
    }
    return out;
}

} // namespace mergerrig
