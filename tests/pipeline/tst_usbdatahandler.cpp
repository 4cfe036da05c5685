// Scanning decoder of the data handler: record layout and byte order, records across blocks,
// the countdown check, live rates and live images, and input that does not fit.
#include "records.h"
#include "scanstream.h"
#include "usbdatahandler.h"

#include <QSignalSpy>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <vector>

using scanstream::Pattern;

namespace {

USB::counting_config scanConf(const Pattern &p, bool master, double dwell_us = 10.0)
{
    return records::fromBoard(records::scan(p.x, p.y, p.frames, dwell_us), master);
}

// Handler of the board role and hardware version that gives `channels` pixels.
std::unique_ptr<USBdatahandler> makeHandler(int channels)
{
    const bool master = channels != 170;
    auto h = std::make_unique<USBdatahandler>(master);
    h->processInitComplete(true, master, channels == 160 ? 0 : 1, 1, "S", "M", false);
    return h;
}

struct Frame
{
    QList<QImage> images;
    QList<int> maxima;
    int frame;
    bool valid;
};

QList<Frame> frames(const QSignalSpy &spy)
{
    QList<Frame> out;
    for (const auto &args : spy)
        out.append({args[0].value<QList<QImage>>(),
                    args[1].value<QList<int>>(),
                    args[2].toInt(),
                    args[3].toBool()});
    return out;
}

// Compares decoded frames with the pattern, value by value, maxima running over the scan.
void checkFrames(const QList<Frame> &got, const Pattern &p)
{
    QCOMPARE(got.size(), p.frames);
    QList<int> maxima(p.channels + 1, 0);
    for (int f = 0; f < p.frames; ++f) {
        const Frame &fr = got[f];
        QCOMPARE(fr.frame, f);
        QVERIFY(fr.valid);
        QCOMPARE(fr.images.size(), p.channels + 1);
        for (int ch = 0; ch < p.channels; ++ch) {
            QCOMPARE(fr.images[ch].format(), QImage::Format_Grayscale8);
            QCOMPARE(fr.images[ch].size(), QSize(p.x, p.y));
        }
        QCOMPARE(fr.images[p.channels].format(), QImage::Format_Grayscale16);
        for (int r = 0; r < p.y; ++r) {
            for (int c = 0; c < p.x; ++c) {
                int sum = 0;
                for (int ch = 0; ch < p.channels; ++ch) {
                    const int v = p.count(f, c, r, ch);
                    sum += v;
                    maxima[ch] = std::max(maxima[ch], v);
                    if (fr.images[ch].constScanLine(r)[c] != v)
                        QFAIL(qPrintable(QString("frame %1 pixel %2 at (%3,%4): %5, expected %6")
                                             .arg(f)
                                             .arg(ch)
                                             .arg(c)
                                             .arg(r)
                                             .arg(fr.images[ch].constScanLine(r)[c])
                                             .arg(v)));
                }
                maxima[p.channels] = std::max(maxima[p.channels], sum);
                const auto *s
                    = reinterpret_cast<const quint16 *>(fr.images[p.channels].constScanLine(r));
                QCOMPARE(int(s[c]), sum);
            }
        }
        QCOMPARE(fr.maxima, maxima);
    }
}

// Leaves freed blocks of `bytes` bytes filled with 0xA5 on the heap, so that a buffer of that
// size allocated next and never written shows it.
void dirtyHeap(size_t bytes, int blocks)
{
    std::vector<void *> held;
    for (int i = 0; i < blocks; ++i) {
        void *b = std::malloc(bytes);
        std::memset(b, 0xA5, bytes);
        held.push_back(b);
    }
    for (void *b : held)
        std::free(b);
}

} // namespace

class TestUsbDataHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void decodesWholeAndSplitAtEveryWord_data();
    void decodesWholeAndSplitAtEveryWord();
    void wrongCountdownFailsTheScan_data();
    void wrongCountdownFailsTheScan();
    void liveCountRates_data();
    void liveCountRates();
    void liveImagesAndRetainedSums();
    void inputThatDoesNotFit_data();
    void inputThatDoesNotFit();
    void pixelCountFromInitialisation();
    void initialisationDuringAScan();
};

void TestUsbDataHandler::initTestCase()
{
    qRegisterMetaType<USB::counting_config>();
}

void TestUsbDataHandler::decodesWholeAndSplitAtEveryWord_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("splitStep"); // words between the split points tried
    QTest::newRow("master 150") << 150 << 3 << 1;
    QTest::newRow("slave 170") << 170 << 3 << 1;
    QTest::newRow("hw0 160") << 160 << 3 << 1;
    // Rows long enough for whole batches of records and a remainder.
    QTest::newRow("master 150, 83 wide") << 150 << 83 << 97;
    QTest::newRow("slave 170, 83 wide") << 170 << 83 << 97;
    // Frames far larger than the caches are written past them; the second row starts off the
    // 16-byte grid those stores need.
    QTest::newRow("master 150, frames past the caches") << 150 << 60001 << 4500001;
}

void TestUsbDataHandler::decodesWholeAndSplitAtEveryWord()
{
    QFETCH(int, channels);
    QFETCH(int, x);
    QFETCH(int, splitStep);
    Pattern p;
    p.channels = channels;
    p.x = x;
    p.y = 2;
    p.frames = 2;
    const QByteArray stream = scanstream::build(p);
    const auto conf = scanConf(p, channels != 170);

    {
        auto h = makeHandler(channels);
        QSignalSpy spy(h.get(), &USBdatahandler::transferScanningFrame);
        h->processScanningData(stream, int(stream.size()), 0, conf);
        checkFrames(frames(spy), p);
    }
    auto h = makeHandler(channels);
    QSignalSpy spy(h.get(), &USBdatahandler::transferScanningFrame);
    QSignalSpy errors(h.get(), &USBdatahandler::errorScan);
    for (qsizetype cut = 4; cut < stream.size(); cut += 4 * splitStep) {
        spy.clear();
        // The first block carries the whole buffer, as a device-link block does; only the
        // first `cut` bytes are valid.
        QByteArray first = stream;
        first.replace(cut, first.size() - cut, QByteArray(first.size() - cut, '\x55'));
        h->processScanningData(first, int(cut), 0, conf);
        h->processScanningData(stream.mid(cut), int(stream.size() - cut), 1, conf);
        checkFrames(frames(spy), p);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QString("split at byte %1").arg(cut)));
    }
    QCOMPARE(errors.count(), 0);
}

void TestUsbDataHandler::wrongCountdownFailsTheScan_data()
{
    QTest::addColumn<int>("badColumn");
    // Where the stream is split into two blocks, in bytes from the start of the bad record
    // (-1: one block).
    QTest::addColumn<int>("cut");
    QTest::addColumn<bool>("fails");
    QTest::newRow("first element") << 0 << -1 << true;
    QTest::newRow("middle element") << 1 << -1 << true;
    QTest::newRow("line end accepts any") << 3 << -1 << false;
    QTest::newRow("bad record opens the second block") << 1 << 0 << true;
    QTest::newRow("block ends after the countdown word") << 1 << 4 << true;
    QTest::newRow("block ends inside the counts") << 2 << 80 << true;
}

void TestUsbDataHandler::wrongCountdownFailsTheScan()
{
    QFETCH(int, badColumn);
    QFETCH(int, cut);
    QFETCH(bool, fails);
    Pattern p;
    p.x = 4;
    p.y = 2;
    p.frames = 2;
    p.countdown = [badColumn](int f, int c, int r) {
        return (f == 0 && r == 1 && c == badColumn) ? 0x1234 : -1;
    };
    const QByteArray stream = scanstream::build(p);
    const auto conf = scanConf(p, true);
    auto h = makeHandler(150);
    QSignalSpy framesSpy(h.get(), &USBdatahandler::transferScanningFrame);
    QSignalSpy errors(h.get(), &USBdatahandler::errorScan);
    QSignalSpy live(h.get(), &USBdatahandler::transferScanningLive);
    QSignalSpy rates(h.get(), &USBdatahandler::resultLiveCounts);
    if (fails) {
        // role, expected, received, received low byte, frame, row, column
        const QString line = QString("Incorrect checksum:  true %1 %2 %3 0 1 %4")
                                 .arg(p.x - badColumn - 1)
                                 .arg(0x1234)
                                 .arg(0x34)
                                 .arg(badColumn);
        QTest::ignoreMessage(QtDebugMsg, qPrintable(line));
    }
    const int split = cut < 0 ? int(stream.size()) : (p.x + badColumn) * 152 + cut;
    h->processScanningData(stream.left(split), split, 0, conf);
    if (split < stream.size())
        h->processScanningData(stream.mid(split), int(stream.size() - split), 1, conf);
    if (!fails) {
        QCOMPARE(errors.count(), 0);
        QCOMPARE(framesSpy.count(), 2);
        return;
    }
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toBool(), true);
    QCOMPARE(framesSpy.count(), 0);
    // Later blocks of the failed scan are ignored entirely.
    QTest::qSleep(60);
    h->processScanningData(stream, int(stream.size()), 2, conf);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(framesSpy.count(), 0);
    QCOMPARE(live.count(), 0);
    QCOMPARE(rates.count(), 0);
    // The next scan starts afresh.
    Pattern good = p;
    good.countdown = [](int, int, int) { return -1; };
    h->processScanningData(scanstream::build(good), int(stream.size()), 0, conf);
    QCOMPARE(framesSpy.count(), 2);
}

void TestUsbDataHandler::liveCountRates_data()
{
    QTest::addColumn<double>("dwell");
    QTest::addColumn<int>("period");
    QTest::newRow("100 us") << 100.0 << 1000;
    QTest::newRow("50000 us") << 50000.0 << 2;
    QTest::newRow("50001 us") << 50001.0 << 0;
    QTest::newRow("zero dwell") << 0.0 << 0;
}

void TestUsbDataHandler::liveCountRates()
{
    QFETCH(double, dwell);
    QFETCH(int, period);
    Pattern p;
    p.x = 50;
    p.y = 40; // 2000 records
    p.count = [](int, int c, int r, int ch) { return uint8_t((c + r + ch) % 3); };
    const QByteArray stream = scanstream::build(p);
    auto h = makeHandler(150);
    QSignalSpy rates(h.get(), &USBdatahandler::resultLiveCounts);
    h->processScanningData(stream, int(stream.size()), 0, scanConf(p, true, dwell));
    if (period == 0) {
        QCOMPARE(rates.count(), 0);
        return;
    }
    QCOMPARE(rates.count(), 2000 / period);
    // The first rate: the sums of the first `period` records per 0.1 s.
    qint64 sum = 0;
    for (int k = 0; k < period; ++k)
        for (int ch = 0; ch < 150; ++ch)
            sum += p.count(0, k % p.x, k / p.x, ch);
    QCOMPARE(rates.first()[0].toInt(), 0);
    QCOMPARE(rates.first()[1].toDouble(), double(sum) / 0.1);
}

void TestUsbDataHandler::liveImagesAndRetainedSums()
{
    // A two-dimensional scan shows the sum image live, a line scan the per-pixel images.
    for (const QSize size : {QSize(4, 4), QSize(8, 1), QSize(1, 5)}) {
        Pattern p;
        p.x = size.width();
        p.y = size.height();
        const QByteArray stream = scanstream::build(p);
        auto h = makeHandler(150);
        QSignalSpy live(h.get(), &USBdatahandler::transferScanningLive);
        QSignalSpy special(h.get(), &USBdatahandler::transferScanningLiveSpecial);
        const int rec = 152;
        dirtyHeap(size_t(QImage(p.x, p.y, QImage::Format_Grayscale8).sizeInBytes()), 4000);
        h->processScanningData(stream.left(2 * rec), 2 * rec, 0, scanConf(p, true));
        QTest::qSleep(60);
        h->processScanningData(
            stream.mid(2 * rec), int(stream.size() - 2 * rec), 1, scanConf(p, true));
        const bool line = p.x == 1 || p.y == 1;
        QCOMPARE(live.count(), line ? 0 : 1);
        QCOMPARE(special.count(), line ? 1 : 0);
        if (!line) {
            // Emitted after the third record: the snapshot keeps what was decoded by then.
            const QImage img = live.first()[0].value<QImage>();
            const auto at = [&](int c, int r) {
                return int(reinterpret_cast<const quint16 *>(img.constScanLine(r))[c]);
            };
            int s0 = 0;
            for (int ch = 0; ch < 150; ++ch)
                s0 += p.count(0, 2, 0, ch);
            QCOMPARE(at(2, 0), s0);
            QCOMPARE(at(3, 0), 0);
            QCOMPARE(at(3, 3), 0);
        } else {
            const QList<QImage> imgs = special.first()[0].value<QList<QImage>>();
            QCOMPARE(imgs.size(), 151);
            // The three records decoded by then, zeros in the elements not yet scanned and in
            // the row padding: every byte of each per-pixel image.
            for (int ch = 0; ch < 150; ++ch) {
                QImage want(p.x, p.y, QImage::Format_Grayscale8);
                std::memset(want.bits(), 0, size_t(want.sizeInBytes()));
                for (int k = 0; k < 3; ++k) {
                    const int c = p.x == 1 ? 0 : k, r = p.x == 1 ? k : 0;
                    want.scanLine(r)[c] = p.count(0, c, r, ch);
                }
                const QByteArray got(reinterpret_cast<const char *>(imgs[ch].constBits()),
                                     imgs[ch].sizeInBytes());
                const QByteArray exp(reinterpret_cast<const char *>(want.constBits()),
                                     want.sizeInBytes());
                if (got != exp)
                    QFAIL(qPrintable(QString("pixel %1: %2, expected %3")
                                         .arg(ch)
                                         .arg(got.toHex(' '))
                                         .arg(exp.toHex(' '))));
            }
            int m = 0;
            for (int k = 0; k < 3; ++k)
                for (int ch = 0; ch < 150; ++ch)
                    m = std::max(m, int(p.count(0, p.x == 1 ? 0 : k, p.x == 1 ? k : 0, ch)));
            QCOMPARE(special.first()[1].toInt(), m);
        }
    }

    // A live scan of unchanged size starts with the previous scan's sums; a new size starts
    // black.
    for (const bool sameSize : {true, false}) {
        Pattern a;
        a.x = 3;
        a.y = 3;
        auto h = makeHandler(150);
        auto conf = scanConf(a, true);
        conf.live = true;
        const QByteArray sa = scanstream::build(a);
        h->processScanningData(sa, int(sa.size()), 0, conf);
        Pattern b = a;
        if (!sameSize)
            b.y = 4;
        b.count = [](int, int, int, int) { return uint8_t(1); };
        auto confB = scanConf(b, true);
        confB.live = true;
        const QByteArray sb = scanstream::build(b);
        QSignalSpy live(h.get(), &USBdatahandler::transferScanningLive);
        h->processScanningData(sb.left(152), 152, 0, confB);
        QTest::qSleep(60);
        h->processScanningData(sb.mid(152, 152), 152, 1, confB);
        QCOMPARE(live.count(), 1);
        const QImage img = live.first()[0].value<QImage>();
        const auto at = [&](int c, int r) {
            return int(reinterpret_cast<const quint16 *>(img.constScanLine(r))[c]);
        };
        QCOMPARE(at(0, 0), 150);
        QCOMPARE(at(1, 0), 150);
        int old = 0;
        for (int ch = 0; ch < 150; ++ch)
            old += a.count(0, 2, 2, ch);
        QCOMPARE(at(2, 2), sameSize ? old : 0);
    }
}

void TestUsbDataHandler::inputThatDoesNotFit_data()
{
    QTest::addColumn<bool>("initialised");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("packlen"); // -1: the buffer's size
    QTest::addColumn<bool>("refused");
    QTest::newRow("before initialisation") << false << 2 << 2 << -1 << true;
    QTest::newRow("x below 1") << true << 0 << 2 << -1 << true;
    QTest::newRow("y below 1") << true << 2 << -3 << -1 << true;
    QTest::newRow("beyond the memory budget") << true << 200000 << 200000 << -1 << true;
    QTest::newRow("packlen beyond the buffer") << true << 2 << 2 << 1 << false;
    QTest::newRow("packlen not whole words") << true << 2 << 2 << 2 << false;
    QTest::newRow("negative packlen") << true << 2 << 2 << 3 << false;
}

void TestUsbDataHandler::inputThatDoesNotFit()
{
    QFETCH(bool, initialised);
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, packlen);
    QFETCH(bool, refused);
    Pattern p; // 2 x 2 records of 152 bytes
    const QByteArray stream = scanstream::build(p);
    Pattern geometry = p;
    geometry.x = x;
    geometry.y = y;
    USBdatahandler h(true);
    if (initialised)
        h.processInitComplete(true, true, 1, 1, "S", "M", false);
    QSignalSpy errors(&h, &USBdatahandler::errorScan);
    QSignalSpy framesSpy(&h, &USBdatahandler::transferScanningFrame);
    // Row codes 1-3 for packlen: the whole stream plus 1000 bytes, 3 bytes short of the stream
    // (not whole words), negative.
    int len = int(stream.size());
    if (packlen == 1)
        len = int(stream.size()) + 1000;
    else if (packlen == 2)
        len = int(stream.size()) - 3;
    else if (packlen == 3)
        len = -5;
    h.processScanningData(stream, len, 0, scanConf(geometry, true));
    if (refused) {
        QCOMPARE(errors.count(), 1);
        QCOMPARE(framesSpy.count(), 0);
        return;
    }
    QCOMPARE(errors.count(), 0);
    QCOMPARE(framesSpy.count(), packlen == 1 ? 1 : 0);
    if (packlen == 2) {
        // The partial word is dropped; the complete last word follows in the next block.
        h.processScanningData(stream.right(4), 4, 1, scanConf(geometry, true));
        QCOMPARE(framesSpy.count(), 1);
        checkFrames(frames(framesSpy), p);
    }
}

void TestUsbDataHandler::pixelCountFromInitialisation()
{
    struct Case
    {
        bool master;
        int hw;
        bool success;
        int records; // record length the handler must expect
    };
    for (const Case c : {Case{true, 1, true, 152},
                         Case{false, 1, true, 172},
                         Case{false, 2, true, 172},
                         Case{true, 0, true, 164},
                         Case{false, 0, true, 164},
                         Case{true, 1, false, 0}}) {
        USBdatahandler h(c.master);
        h.processInitComplete(c.success, c.master, c.hw, 1, "S", "M", false);
        Pattern p;
        p.channels = c.records == 164 ? 160 : c.records - 2;
        if (!c.success)
            p.channels = 150;
        const QByteArray stream = scanstream::build(p);
        QSignalSpy framesSpy(&h, &USBdatahandler::transferScanningFrame);
        QSignalSpy errors(&h, &USBdatahandler::errorScan);
        h.processScanningData(stream, int(stream.size()), 0, scanConf(p, c.master));
        QCOMPARE(framesSpy.count(), c.success ? 1 : 0);
        QCOMPARE(errors.count(), c.success ? 0 : 1);
        if (c.success)
            QCOMPARE(framesSpy.first()[0].value<QList<QImage>>().size(), p.channels + 1);
    }
}

// A new initialisation changes the pixel count while a scan runs (150 to 160): the scan laid
// out for 150 pixels fails and its remaining blocks are dropped, the next scan decodes with 160
// pixels. After a completed scan a new initialisation fails nothing, and what still comes of
// that scan (records beyond its frames) is not decoded into the new layout either.
void TestUsbDataHandler::initialisationDuringAScan()
{
    for (const bool midScan : {true, false}) {
        auto h = makeHandler(150);
        Pattern p;
        p.x = 4;
        p.y = 3;
        const QByteArray stream = scanstream::build(p);
        const qsizetype split = midScan ? 5 * scanstream::recordBytes(150) : stream.size();
        QSignalSpy framesSpy(h.get(), &USBdatahandler::transferScanningFrame);
        QSignalSpy errors(h.get(), &USBdatahandler::errorScan);
        h->processScanningData(stream.left(split), int(split), 0, scanConf(p, true));
        h->processInitComplete(true, true, 0, 1, "S", "M", false);
        // The rest of the old scan, which must not be decoded with the new pixel count.
        if (midScan)
            h->processScanningData(
                stream.mid(split), int(stream.size() - split), 1, scanConf(p, true));
        else
            h->processScanningData(stream, int(stream.size()), 1, scanConf(p, true));
        QCOMPARE(errors.count(), midScan ? 1 : 0);
        if (midScan)
            QCOMPARE(errors.first().first().toBool(), true);
        QCOMPARE(framesSpy.count(), midScan ? 0 : 1);
        framesSpy.clear();

        Pattern wide = p;
        wide.channels = 160;
        const QByteArray next = scanstream::build(wide);
        h->processScanningData(next, int(next.size()), 0, scanConf(wide, true));
        QCOMPARE(errors.count(), midScan ? 1 : 0);
        checkFrames(frames(framesSpy), wide);
    }
}

QTEST_GUILESS_MAIN(TestUsbDataHandler)
#include "tst_usbdatahandler.moc"
