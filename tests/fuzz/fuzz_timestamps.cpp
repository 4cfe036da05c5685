// The timestamp decoder of a board's data handler, after a length calibration of one of a set of
// line-length patterns: runs of every mode with any sync period and divider, fed with streams of
// reference words at regular or broken intervals, pixel hits, markers, filler, end markers and
// plain words, in blocks of any length, with the run ends in between.
#include "fuzzinput.h"
#include "tdcfuzz.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    fuzzinput::scratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using fuzzinput::edgeOr;
    FuzzedDataProvider in(data, size);
    const bool master = in.ConsumeBool();
    const int hw = in.ConsumeBool() ? 1 : 0;
    const int pattern = in.ConsumeIntegralInRange(0, tdcfuzz::kLengthPatterns - 1);
    USBdatahandler &handler = tdcfuzz::calibratedHandler(master, hw, pattern);
    tdcfuzz::clearOffsets(handler, master);
    const int n = handler.pixelCount();
    // The words below are built on the first line's length.
    const int length = std::max(tdcfuzz::lengthPattern(pattern)[0], 1);

    USB::timing_config conf;
    conf.master = master;
    conf.tdc_enable = true;
    int packnr = 0;
    int64_t cursor = 0; // taps since the coarse counter's reset
    int64_t period = 1; // sync period in taps
    std::vector<uint32_t> words;
    const auto newRun = [&] {
        conf.tdc_enable = in.ConsumeIntegralInRange(0, 7) != 0;
        conf.tdc_mode = edgeOr<int32_t>(in, {0, 2, 3, 1, -1});
        conf.sync_period_ps = edgeOr<double>(
            in, {25000.0, 12500.0, 1e6, 2051.0, 1.0, 1e-300, 1e300, 0.0, -25000.0, NAN, INFINITY});
        conf.sync_divider = edgeOr<double>(in, {32.0, 1.0, 4.0, 0.0, -1.0, 1e9, NAN});
        conf.histogram = in.ConsumeBool();
        conf.fake_counter = in.ConsumeIntegralInRange(0, 7) == 0;
        const double p
            = conf.sync_period_ps * conf.sync_divider / (USBdatahandler::kCoarsePeriodPs / length);
        period = std::isfinite(p) && p >= 1 && p < 1e9 ? int64_t(p) : 1000;
        cursor = 0;
        packnr = 0;
        words.clear();
    };
    const auto flush = [&] {
        const QByteArray b = tdcfuzz::block(words);
        const int packlen
            = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int>() : int(b.size());
        handler.processTimestampingData(b, packlen, packnr++, conf);
        words.clear();
    };
    newRun();
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0:
            newRun();
            break;
        case 1:
            flush();
            break;
        case 2: {
            const int end = in.ConsumeIntegralInRange(0, 3);
            if (end == 0)
                handler.processFinishTimestamping(1.0, 1.0, conf);
            else if (end == 1)
                handler.processFinishCoarseAlignment(conf);
            else if (end == 2)
                handler.processFinishFineAlignment(conf);
            else
                handler.processErrorClockPartner(!master);
            break;
        }
        case 3: // a plain word
            words.push_back(in.ConsumeIntegral<uint32_t>());
            break;
        case 4:
            words.push_back(in.ConsumeBool() ? 0u : 0xFFFFFFFFu);
            break;
        case 5: // a marker or a further input
            words.push_back(
                tdcfuzz::wordAtTap(in.ConsumeIntegralInRange(n + 1, 255),
                                   cursor + in.ConsumeIntegralInRange<int64_t>(0, period),
                                   length));
            break;
        case 6:
        case 7:
        case 8: { // the next reference: on time, a few periods late, or anywhere
            const int late = in.ConsumeIntegralInRange(0, 7);
            cursor += late < 5   ? period
                      : late < 7 ? late - 3
                                 : in.ConsumeIntegralInRange<int64_t>(0, 8 * period);
            words.push_back(tdcfuzz::wordAtTap(n, cursor, length));
            break;
        }
        default: { // hits on pixels within the present period
            const int hits = in.ConsumeIntegralInRange(1, 64);
            for (int i = 0; i < hits && in.remaining_bytes() > 0; ++i)
                words.push_back(
                    tdcfuzz::wordAtTap(in.ConsumeIntegralInRange(0, std::max(n - 1, 0)),
                                       cursor + in.ConsumeIntegralInRange<int64_t>(0, period),
                                       length));
            break;
        }
        }
    }
    if (!words.empty())
        flush();
    handler.processFinishTimestamping(1.0, 1.0, conf);
    return 0;
}
