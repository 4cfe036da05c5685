// The scanning decoder of a board's data handler: scans of any geometry and record layout, fed
// with blocks of any length that carry well-formed records (right countdowns, any counts),
// damaged records or plain bytes, with new scans and new initialisations in between.
#include "fuzzinput.h"
#include "usbdatahandler.h"

#include <QtEndian>

#include <algorithm>
#include <vector>

namespace {

// The bytes of records in reading order become words whose first byte is the most
// significant one (little-endian in memory).
FUZZ_HELPER QByteArray wireOrder(const std::vector<uint8_t> &reading)
{
    QByteArray out(qsizetype(reading.size() + 3) & ~qsizetype(3), '\0');
    for (size_t j = 0; j < reading.size(); ++j)
        out[qsizetype(j ^ 3)] = char(reading[j]);
    return out;
}

FUZZ_HELPER void appendCounts(std::vector<uint8_t> &out, int count, uint8_t fill, uint8_t step)
{
    for (int p = 0; p < count; ++p)
        out.push_back(uint8_t(fill + p * step));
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
    using fuzzinput::edgeOr;
    FuzzedDataProvider in(data, size);
    const bool master = in.ConsumeBool();
    int hw = in.ConsumeBool() ? 1 : 0;
    USBdatahandler handler(master);
    handler.processInitComplete(true, master, hw, 21, {}, {}, true);
    USB::counting_config conf;
    conf.master = master;
    int packnr = 0;
    int column = 0; // of the next well-formed record
    const auto newScan = [&] {
        conf.x_elements = edgeOr<int32_t>(in, {1, 2, 3, 16, 17, 64, 0, -1, 4096});
        conf.y_elements = edgeOr<int32_t>(in, {1, 2, 5, 16, 0, -3, 4096});
        // Frames of at most 4096 elements (700 KiB of images), so that many inputs run; the
        // refusal of larger ones is a plain size check.
        if (qint64(conf.x_elements) * conf.y_elements > 4096) {
            conf.x_elements = std::min(conf.x_elements, 4096);
            conf.y_elements = 1;
        }
        conf.frames = edgeOr<int32_t>(in, {1, 2, 0, -1});
        conf.gate_steps = edgeOr<int32_t>(in, {1, 2});
        conf.integration_time = edgeOr<double>(in, {10.0, 1.0, 0.0, -1.0, 1e-300, 50000.0});
        conf.live = in.ConsumeBool();
        packnr = 0;
        column = 0;
    };
    newScan();
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
            newScan();
            break;
        case 1:
            hw = in.ConsumeIntegralInRange(0, 2);
            handler.processInitComplete(in.ConsumeBool(), master, hw, 21, {}, {}, true);
            break;
        case 2: { // bytes as they come
            const QByteArray block = fuzzinput::bytes(in, 2048);
            const int packlen = in.ConsumeBool() ? int(block.size()) : in.ConsumeIntegral<int>();
            handler.processScanningData(block, packlen, packnr++, conf);
            break;
        }
        default: { // well-formed records, perhaps one byte changed, in blocks cut anywhere
            const int n = std::max(handler.pixelCount(), 1);
            const int recordBytes = n == 160 ? n + 4 : n + 2;
            const int records = in.ConsumeIntegralInRange(1, 12);
            const int x = std::max(conf.x_elements, 1);
            std::vector<uint8_t> reading;
            reading.reserve(size_t(records * recordBytes));
            for (int r = 0; r < records; ++r) {
                const int countdown = (x - column - 1) & 0xFFFF;
                column = (column + 1) % x;
                reading.push_back(uint8_t(countdown >> 8));
                reading.push_back(uint8_t(countdown));
                const uint8_t fill = in.ConsumeIntegral<uint8_t>();
                const uint8_t step = in.ConsumeIntegral<uint8_t>();
                appendCounts(reading, recordBytes - 2, fill, step);
            }
            if (in.ConsumeIntegralInRange(0, 7) == 0)
                reading[in.ConsumeIntegralInRange<size_t>(0, reading.size() - 1)]
                    ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
            const QByteArray stream = wireOrder(reading);
            qsizetype at = 0;
            while (at < stream.size()) {
                qsizetype cut = in.ConsumeBool() ? stream.size() - at
                                                 : 4 * in.ConsumeIntegralInRange<qsizetype>(0, 64);
                if (in.ConsumeIntegralInRange(0, 15) == 0)
                    cut += in.ConsumeIntegralInRange(1, 3); // a block that is no whole words
                cut = std::min(cut, stream.size() - at);
                const QByteArray block = stream.mid(at, cut);
                handler.processScanningData(block, int(block.size()), packnr++, conf);
                at += cut;
            }
            break;
        }
        }
    }
    return 0;
}
