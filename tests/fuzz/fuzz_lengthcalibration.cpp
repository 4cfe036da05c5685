// The TDC length calibration of a board's data handler: code-density streams of any words
// (hits on any channel and tap code, filler, end markers) in blocks of any length, then the
// calibration's end, whose tables the timestamp decoder then uses on a short run. A calibration
// may also meet a new initialisation (another pixel count) on its way.
#include "fuzzinput.h"
#include "tdcfuzz.h"

namespace {

// Words of one input at most: a calibration of every line at 8 taps (a whole one at 193 taps is
// about 400000 words, too many for a fuzz input; the evaluation does not depend on the length).
constexpr size_t kMaxWords = 1 << 14;

FUZZ_HELPER void fill(std::vector<uint32_t> &words, int channel, int from, int to, int hits)
{
    for (int tap = from; tap <= to; ++tap)
        for (int i = 0; i < hits; ++i)
            words.push_back(tdcfuzz::word(channel, i & 3, tap, i));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    fuzzinput::scratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool master = in.ConsumeBool();
    USBdatahandler handler(master);
    handler.processInitComplete(true, master, in.ConsumeBool() ? 1 : 0, 21, {}, {}, true);
    USB::timing_config conf;
    conf.master = master;
    conf.tdc_enable = true;
    conf.tdc_mode = 1;
    int packnr = 0;
    std::vector<uint32_t> words;
    int finishes = 0;
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: {
            const QByteArray b = tdcfuzz::block(words);
            const int packlen
                = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<int>() : int(b.size());
            handler.processLengthCalibrationData(b, packlen, packnr++, conf);
            words.clear();
            break;
        }
        case 1: // an end (it evaluates every column of every line: twice per input at most)
            if (finishes < 2) {
                handler.processFinishLengthCalibration(conf);
                ++finishes;
            }
            break;
        case 2:
            handler.processInitComplete(
                true, master, in.ConsumeIntegralInRange(0, 1), 21, {}, {}, true);
            break;
        case 3:
            words.push_back(in.ConsumeIntegral<uint32_t>());
            break;
        default: { // a run of hits filling tap codes of one channel
            const int channel = in.ConsumeIntegralInRange(0, 255);
            const int from = in.ConsumeIntegralInRange(0, 255);
            const int to = std::min(255, from + in.ConsumeIntegralInRange(0, 200));
            // Around the count from which a column belongs to the line, or a few.
            const int hits = fuzzinput::edgeOr<int>(in, {50, 51, 52, 1});
            if (hits >= 1 && hits <= 60 && words.size() < kMaxWords)
                fill(words, channel, from, to, hits);
            break;
        }
        }
    }
    if (finishes == 0) {
        handler.processLengthCalibrationData(
            tdcfuzz::block(words), int(words.size() * 4), packnr, conf);
        handler.processFinishLengthCalibration(conf);
    }
    // Whatever tables came out: a run decodes every word against them.
    conf.tdc_mode = 0;
    conf.sync_period_ps = 25000.0;
    std::vector<uint32_t> run;
    for (size_t i = 0; i < size / 4; ++i)
        run.push_back(uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8
                      | uint32_t(data[4 * i + 2]) << 16 | uint32_t(data[4 * i + 3]) << 24);
    handler.processTimestampingData(tdcfuzz::block(run), int(run.size() * 4), 0, conf);
    handler.processFinishTimestamping(1.0, 1.0, conf);
    for (int slot = 0; slot < USBdatahandler::kTableSlots; ++slot)
        fuzzinput::require(handler.tapCount(slot) >= 0
                           && handler.tapCount(slot) <= USBdatahandler::kTapColumns);
    return 0;
}
