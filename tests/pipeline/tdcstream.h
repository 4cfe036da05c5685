// Building TDC word streams by hand for the data-handler tests: words from their fields or from
// a time counted in taps, blocks from word lists, debug-line capture, length calibrations, and
// the timestamps a handler sent.
#pragma once

#include "logcapture.h"
#include "records.h"
#include "tdcwords.h"
#include "usbdatahandler.h"

#include <QByteArray>
#include <QList>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QtEndian>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tdcstream {

inline uint32_t word(int channel, int k, int tap, int c)
{
    return ksim::tdcwords::packTdc(channel, k, tap, c);
}

// A word for an event `taps` delay-line taps after the coarse-counter reset, on a line of
// `length` taps (one tap = Tc / length): the decoder gives back exactly taps * Tc / length.
inline uint32_t wordAtTap(int channel, int64_t taps, int length)
{
    const int64_t perCounter = 4 * int64_t(length);
    const int c = int((taps / perCounter) % 16384);
    const int64_t r = taps % perCounter;
    const int k = int(r / length);
    const int j = int(r % length);
    return word(channel, k, length + 1 - j, c);
}

inline QByteArray block(const std::vector<uint32_t> &words, int minBytes = 0)
{
    QByteArray out(std::max<qsizetype>(qsizetype(words.size()) * 4, minBytes), '\0');
    for (size_t i = 0; i < words.size(); ++i)
        qToLittleEndian<uint32_t>(words[i], out.data() + 4 * i);
    return out;
}

// Collects the debug lines written while it exists (and hides every other message).
struct DebugCapture : testsupport::MessageLog
{
    DebugCapture()
        : MessageLog(Keep::Debug)
    {}
};

// The master board's data handler after its initialisation (150 pixels).
std::unique_ptr<USBdatahandler> masterBoard();

// A timing record for a 40 MHz sync clock with one reference word every 32 edges.
USB::timing_config timingRecord(int tdcMode = 0);

// Feeds a code-density run with `length` taps on every delay line the board has and ends the
// calibration; returns the handler's verdict.
bool calibrateUniform(USBdatahandler &handler, int length);
// The same with other lengths on some histogram rows (by row channel: the first pixel of a
// group, N for the reference input, 225 for the marker line).
bool calibrateLengths(USBdatahandler &handler, int length, const std::map<int, int> &lengthByRow);

// One decoded timestamp.
struct Stamp
{
    int channel, coarse, fine;
    bool operator==(const Stamp &o) const
    {
        return channel == o.channel && coarse == o.coarse && fine == o.fine;
    }
};

inline char *toString(const Stamp &s)
{
    return QTest::toString(QStringLiteral("(%1, %2, %3)").arg(s.channel).arg(s.coarse).arg(s.fine));
}

// Every timestamp the handler sent, in order, and the sizes of the batches.
struct Batches
{
    explicit Batches(USBdatahandler &h)
        : spy(&h, &USBdatahandler::transferTimestamp)
    {}
    QSignalSpy spy;
    QList<Stamp> stamps() const
    {
        QList<Stamp> out;
        for (const QList<QVariant> &args : spy) {
            const int n = args[0].toInt();
            const QList<int> p = args[1].value<QList<int>>();
            const QList<int> c = args[2].value<QList<int>>();
            const QList<int> f = args[3].value<QList<int>>();
            for (int i = 0; i < n; ++i)
                out.append({p[i], c[i], f[i]});
        }
        return out;
    }
};

// The end of a run withholds the last two timestamps, unless the end of the last block already
// sent them (0.9 ms after the previous batch, which a loaded machine may reach).
inline bool sentAllButLastTwo(const QList<Stamp> &got, const QList<Stamp> &all)
{
    return got == all.mid(0, all.size() - 2) || got == all;
}

inline void feed(USBdatahandler &h,
                 const QByteArray &data,
                 int packnr,
                 const USB::timing_config &conf)
{
    h.processTimestampingData(data, int(data.size()), packnr, conf);
}

} // namespace tdcstream
