// Scanning data path: the data handler's decoder on 131072-byte blocks of one board, and the
// merger joining both boards' frames, each read against the USB 3 link rate.
#include "linkrates.h"
#include "records.h"
#include "scanstream.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"

#include <benchmark/benchmark.h>

#include <QList>

namespace {

constexpr int kBlock = 131072;

USB::counting_config scanConf(int x, int y, int frames, bool master)
{
    return records::fromBoard(records::scan(x, y, frames), master);
}

QList<QByteArray> blocks(const QByteArray &stream)
{
    QList<QByteArray> out;
    for (qsizetype off = 0; off < stream.size(); off += kBlock) {
        QByteArray b = stream.mid(off, kBlock);
        b.resize(kBlock, '\0'); // padded like the board's last block
        out.append(b);
    }
    return out;
}

void setRates(benchmark::State &state, double bytes)
{
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["x_usb3_link"]
        = benchmark::Counter(bytes / linkrates::kUsb3BytesPerSecond, benchmark::Counter::kIsRate);
}

} // namespace

// One board's decode of whole scans: arg 0 = channels (150 master, 170 slave), args 1/2 = x/y.
static void BM_ScanningDecode(benchmark::State &state)
{
    const int channels = int(state.range(0));
    const bool master = channels != 170;
    scanstream::Pattern p;
    p.channels = channels;
    p.x = int(state.range(1));
    p.y = int(state.range(2));
    // Two frames, or one where a frame alone is a few hundred MB of stream.
    p.frames = p.x * p.y > 512 * 512 ? 1 : 2;
    const QByteArray stream = scanstream::build(p);
    const QList<QByteArray> bs = blocks(stream);
    // One long scan: the frames' stream is fed again and again, as the frames of a scan of many
    // frames follow each other (each frame's images are new, or come back from the frame before
    // last once nobody holds them).
    const auto conf = scanConf(p.x, p.y, 1 << 30, master);
    USBdatahandler h(master);
    h.processInitComplete(true, master, 1, 1, "S", "M", false);
    double bytes = 0;
    int packnr = 0;
    for (auto _ : state) {
        for (qsizetype i = 0; i < bs.size(); ++i) {
            const int len = i + 1 < bs.size() ? kBlock : int(stream.size() - i * kBlock);
            h.processScanningData(bs[i], len, packnr++, conf);
            bytes += len;
        }
    }
    setRates(state, bytes);
}
BENCHMARK(BM_ScanningDecode)
    ->Args({150, 128, 128})
    ->Args({170, 128, 128})
    ->Args({150, 256, 256})
    ->Args({150, 512, 512})
    ->Args({170, 512, 512})
    ->Args({150, 1024, 1024})
    ->Args({150, 1024, 1})
    ->Unit(benchmark::kMillisecond);

// Merge of both boards' decoded frames (whole-array images, no saving); throughput is counted
// in the raw bytes the two boards sent for those frames.
static void BM_ScanningMergeFrames(benchmark::State &state)
{
    const int x = int(state.range(0));
    const int y = int(state.range(1));
    const int frames = 4;
    QList<QList<QImage>> frameImages[2];
    QList<QList<int>> frameMaxima[2];
    QList<int> maps[2];
    double rawBytes = 0;
    for (int half = 0; half < 2; ++half) {
        const int channels = half == 0 ? 150 : 170;
        for (int ch = 0; ch < channels; ++ch)
            maps[half].append(half == 0 ? 2 * ch + 1 : (ch < 160 ? 2 * ch : 2 * (ch - 160) + 1));
        scanstream::Pattern p;
        p.channels = channels;
        p.x = x;
        p.y = y;
        p.frames = frames;
        const QByteArray stream = scanstream::build(p);
        rawBytes += double(stream.size());
        USBdatahandler h(half == 0);
        h.processInitComplete(true, half == 0, 1, 1, "S", "M", false);
        QObject::connect(
            &h,
            &USBdatahandler::transferScanningFrame,
            [&, half](QList<QImage> imgs, QList<int> maxima, int, bool, USB::counting_config) {
                frameImages[half].append(imgs);
                frameMaxima[half].append(maxima);
            });
        h.processScanningData(stream, int(stream.size()), 0, scanConf(x, y, frames, half == 0));
    }
    // The slave's ten odd pixels would collide with master pixels in this simple map; keep
    // them inside the array, where they overwrite, as any map entry may.
    for (int &v : maps[1])
        v = std::min(v, 319);
    double bytes = 0;
    for (auto _ : state) {
        USBdatamerger m;
        m.setPixMap(maps[0], maps[1]);
        m.clearScanning();
        for (int f = 0; f < frames; ++f) {
            for (int half = 0; half < 2; ++half)
                m.processScanningFrame(frameImages[half][f],
                                       frameMaxima[half][f],
                                       f,
                                       true,
                                       scanConf(x, y, frames, half == 0));
        }
        bytes += rawBytes;
    }
    setRates(state, bytes);
}
BENCHMARK(BM_ScanningMergeFrames)
    ->Args({128, 128})
    ->Args({512, 512})
    ->Unit(benchmark::kMillisecond);
