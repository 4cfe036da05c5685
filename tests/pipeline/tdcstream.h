// Building TDC word streams by hand for the data-handler tests: words from their fields or from
// a time counted in taps, blocks from word lists, debug-line capture and a uniform length
// calibration.
#pragma once

#include "tdcwords.h"
#include "usbdatahandler.h"

#include <QByteArray>
#include <QStringList>
#include <QtEndian>

#include <cstdint>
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

// Collects the debug lines written while it exists.
class DebugCapture
{
public:
    DebugCapture();
    ~DebugCapture();
    QStringList lines() const;
    QStringList linesStartingWith(const QString &prefix) const;
    void clear();
};

// A timing record for a 40 MHz sync clock with one reference word every 32 edges.
USB::timing_config timingRecord(int tdcMode = 0);

// Feeds a code-density run with `length` taps on every delay line the board has and ends the
// calibration; returns the handler's verdict.
bool calibrateUniform(USBdatahandler &handler, int length);

} // namespace tdcstream
