// TDC words and a length calibration for the fuzz targets of the timestamp decoder.
#pragma once

#include "fuzzinput.h"
#include "usbdatahandler.h"

#include <QByteArray>
#include <QtEndian>

#include <cstdint>
#include <memory>
#include <vector>

namespace tdcfuzz {

FUZZ_HELPER inline uint32_t word(int channel, int k, int tap, int c)
{
    return (uint32_t(channel & 0xFF) << 24) | (uint32_t(k & 3) << 22) | (uint32_t(tap & 0xFF) << 14)
           | uint32_t(c & 0x3FFF);
}

// The word of an event `taps` delay-line taps after the coarse counter's reset, on a line of
// `length` taps (the decoder gives back taps x Tc / length).
FUZZ_HELPER inline uint32_t wordAtTap(int channel, int64_t taps, int length)
{
    const int64_t perCounter = 4 * int64_t(length);
    const int c = int((taps / perCounter) % 16384);
    const int64_t r = taps % perCounter;
    return word(channel, int(r / length), length + 1 - int(r % length), c);
}

FUZZ_HELPER inline QByteArray block(const std::vector<uint32_t> &words)
{
    QByteArray out(qsizetype(words.size()) * 4, '\0');
    for (size_t i = 0; i < words.size(); ++i)
        qToLittleEndian<uint32_t>(words[i], out.data() + 4 * i);
    return out;
}

// A code-density calibration that measures `lengths[row]` taps on every delay line: the rows of
// the pixel groups (their first pixel), the reference input and the marker inputs (channel 225).
FUZZ_HELPER inline void calibrate(USBdatahandler &h, const std::vector<int> &lengths, int hits = 51)
{
    const int n = h.pixelCount();
    std::vector<uint32_t> words;
    size_t row = 0;
    auto fill = [&](int channel) {
        const int length = lengths.empty() ? 64 : lengths[row++ % lengths.size()];
        for (int tap = 2; tap <= length + 1; ++tap)
            for (int i = 0; i < hits; ++i)
                words.push_back(word(channel, 0, tap, i));
    };
    for (int g = 0; g < n; g += 4)
        fill(g);
    fill(n);
    fill(225);
    USB::timing_config conf;
    conf.tdc_enable = true;
    conf.tdc_mode = 1;
    h.processLengthCalibrationData(block(words), int(words.size() * 4), 0, conf);
    h.processFinishLengthCalibration(conf);
}

// Delay-line lengths of the calibrations the timestamp targets run on: one line length for every
// group, several, the shortest and longest lengths the decoder takes, and ones it refuses.
inline std::vector<int> lengthPattern(int pattern)
{
    static const std::vector<int> patterns[] = {
        {64},
        {1},
        {2},
        {193},
        {194},
        {100, 128},
        {5, 190, 17},
        {128, 128, 129},
        {40},
        {8},
        {3, 4},
        {150, 60, 1, 193},
        {0},
        {64, 0},
        {30},
        {160},
    };
    return patterns[unsigned(pattern) % 16];
}
constexpr int kLengthPatterns = 16;

// A handler of the role and hardware version, calibrated on the pattern's lengths once per
// process: the calibration's code-density stream is far longer than any input.
inline USBdatahandler &calibratedHandler(bool master, int hw, int pattern)
{
    static std::unique_ptr<USBdatahandler> pool[2][2][kLengthPatterns];
    auto &h = pool[master][hw != 0][pattern % kLengthPatterns];
    if (!h) {
        h = std::make_unique<USBdatahandler>(master);
        h->processInitComplete(true, master, hw, 21, {}, {}, true);
        calibrate(*h, lengthPattern(pattern));
    }
    return *h;
}

// Clears what a run of an earlier input left in the tables of a pooled handler: the fine offsets
// (cleared at the start of a fine alignment) and the coarse offsets (at the start of a coarse
// alignment). The coarse values an alignment measured stay; an alignment's end takes only those
// of the pixels it saw.
inline void clearOffsets(USBdatahandler &h, bool master)
{
    USB::timing_config conf;
    conf.master = master;
    conf.tdc_enable = true;
    conf.sync_period_ps = 25000.0;
    for (const int mode : {2, 3}) {
        conf.tdc_mode = mode;
        h.processTimestampingData(QByteArray(), 0, 0, conf);
    }
}

} // namespace tdcfuzz
