// The phase-offset file: its parser for any pixel count, then the file itself as the data handler
// loads it at its initialisation and applies it to the hits of a run.
#include "fuzzinput.h"
#include "phaseoffsets.h"
#include "tdcfuzz.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    fuzzinput::scratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using fuzzinput::require;
    FuzzedDataProvider in(data, size);
    const bool master = in.ConsumeBool();
    const int hw = in.ConsumeBool() ? 1 : 0;
    // Zero and -1 are in the range too, so the parser also meets counts that no pixel list can
    // have.
    const int count = in.ConsumeIntegralInRange(-1, 180);
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QByteArray content(rest.data(), qsizetype(rest.size()));

    // The 7 is a sentinel: a refused parse must leave the list untouched, an accepted one must
    // hold exactly `count` entries.
    QList<int> offsets{7};
    const bool parsed = phaseoffsets::parse(content, count, &offsets);
    require(parsed ? offsets.size() == count : offsets == QList<int>{7});

    {
        // The inner scope closes the file, so its bytes are written out before the handler loads
        // it.
        QFile file(phaseoffsets::filePath(master));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(content);
    }
    USBdatahandler &handler = tdcfuzz::calibratedHandler(master, hw, 9); // lines of 8 taps
    tdcfuzz::clearOffsets(handler, master);
    handler.processInitComplete(true, master, hw, 21, {}, {}, true); // loads the file
    // Read after the initialisation, which can change the pixel count.
    const int n = handler.pixelCount();
    USB::timing_config conf;
    conf.master = master;
    conf.tdc_enable = true;
    conf.sync_period_ps = 25000.0;
    conf.sync_divider = 1.0;
    // Integer division: 200000 / 2051 gives 97, so `p % period` below stays within 0..96.
    const int64_t period = 25000 * 8 / 2051;
    std::vector<uint32_t> words;
    for (int64_t r = 1; r <= 4; ++r) {
        // Channel n, one past the last pixel, opens each period; for r = 1 it is at 97 and the
        // pixels at 97 to 193, before the next at 194.
        words.push_back(tdcfuzz::wordAtTap(n, r * period, 8));
        for (int p = 0; p < n; ++p)
            words.push_back(tdcfuzz::wordAtTap(p, r * period + p % period, 8));
    }
    words.push_back(0xFFFFFFFFu);
    handler.processTimestampingData(tdcfuzz::block(words), int(words.size() * 4), 0, conf);
    handler.processFinishTimestamping(1.0, 1.0, conf);
    QFile::remove(phaseoffsets::filePath(master));
    return 0;
}
