// TDC handler: histograms, dwell statistics, timer images, streams, raw files with rollover,
// histogram files, the fine alignment and the lines that end a run, from crafted batches.
#include "records.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One batch as the data handler sends it: three lists of which the first `size()` count.
struct Batch
{
    QList<int> p, c, f;
    Batch &add(int pix, int coarse, int fine)
    {
        p.append(pix);
        c.append(coarse);
        f.append(fine);
        return *this;
    }
    void sendTo(USBtdchandler &h) const { h.processTimestamp(int(p.size()), p, c, f); }
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

// Streams of a run joined in order.
QByteArray streamed(const QSignalSpy &spy)
{
    QByteArray all;
    for (const auto &args : spy)
        all += args.at(0).toByteArray();
    return all;
}

// A 150-pixel master (hardware version 1) with global pixel numbers 10 + local.
void initMaster150(USBtdchandler &h)
{
    h.processInitComplete(true, true, 1, 1, "m", "mv", true);
    QList<int> map;
    for (int i = 0; i < 150; ++i)
        map.append(10 + i);
    h.setPixMap(map, {});
}

void finish(USBtdchandler &h, const USB::timing_config &c)
{
    h.processFinishTimestamping(20.0L, 12.5L * 1048576.0L, c);
}

QStringList lastResult(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QStringList{"<none>"} : spy.last().at(0).toStringList();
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

// Every byte of an image, the row padding included.
QByteArray imageBytes(const QImage &img)
{
    return QByteArray(reinterpret_cast<const char *>(img.constBits()), img.sizeInBytes());
}

QByteArray pngBytes(const QImage &img)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG", 100);
    return bytes;
}

} // namespace

class TestUsbTdcHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules("default.debug=false"); }
    void init()
    {
        QVERIFY(tmp.isValid());
        oldCwd = QDir::currentPath();
        QDir::setCurrent(tmp.path());
    }
    void cleanup()
    {
        QThreadPool::globalInstance()->waitForDone();
        QDir::setCurrent(oldCwd);
    }

    // Hits land in their bin, out-of-range bins and unusable entries never touch memory they
    // do not own, and the live histogram goes to the active pixel.
    void histogramFill()
    {
        USBtdchandler h(true);
        initMaster150(h);
        QSignalSpy hist(&h, &USBtdchandler::resultHistogram);
        auto c = records::processedTiming();
        c.histogram = true;
        c.hist_bins = 5;
        c.hist_step_ps = 100;
        h.clearData(c);

        Batch b;
        b.add(3, 1, 0)
            .add(3, 2, 99)
            .add(3, 3, 100)
            .add(3, 4, 499)   // bins 0, 0, 1, 4
            .add(3, 5, 500)   // beyond the last bin
            .add(3, 6, -50)   // truncates to bin 0
            .add(3, 7, -100)  // bin -1: dropped
            .add(149, 8, 250) // last pixel, bin 2
            .add(-1, 0, 0)
            .add(-7, 5, 5) // empty / bogus entries
            .add(150, 0, -1)
            .add(151, 9, 9)
            .add(240, 9, 9); // wrap, unused, marker
        b.sendTo(h);
        // packlen beyond the lists and a negative packlen are clamped.
        h.processTimestamp(1 << 20, b.p, b.c, b.f);
        h.processTimestamp(-5, b.p, b.c, b.f);

        h.setActiveHist(3, 37);
        QCOMPARE(hist.size(), 1);
        QCOMPARE(hist.last().at(1).value<QList<int>>(), (QList<int>{6, 2, 0, 0, 2}));
        QCOMPARE(hist.last().at(0).value<QList<double>>(), (QList<double>{0, 100, 200, 300, 400}));
        QCOMPARE(hist.last().at(2).toInt(), 37);
        h.setActiveHist(149, 159);
        QCOMPARE(hist.last().at(1).value<QList<int>>(), (QList<int>{0, 0, 2, 0, 0}));
        for (int bad : {150, 160, 199, -1, -100}) {
            h.setActiveHist(bad, 310);
            QCOMPARE(hist.size(), 2);
        }

        // The live histogram follows the active pixel, at most every 100 ms.
        h.setActiveHist(3, 37);
        hist.clear();
        QTest::qWait(120);
        Batch().add(3, 0, 450).sendTo(h);
        Batch().add(3, 0, 450).sendTo(h);
        QCOMPARE(hist.size(), 1);
        QCOMPARE(hist.last().at(1).value<QList<int>>(), (QList<int>{6, 2, 0, 0, 3}));

        // The bin of a fine time agrees with plain division for awkward widths.
        for (int step : {1, 3, 7, 10, 100, 977, 1000, 65535, 1 << 20, 2147483647}) {
            auto cs = records::processedTiming();
            cs.histogram = true;
            cs.hist_step_ps = step;
            cs.hist_bins = 3;
            h.clearData(cs);
            Batch probe;
            const QList<qint64> fines{0,
                                      step - 1,
                                      step,
                                      2LL * step - 1,
                                      2LL * step,
                                      3LL * step - 1,
                                      3LL * step,
                                      2147483647};
            QList<int> expect(3, 0);
            for (qint64 fv : fines) {
                if (fv > 2147483647)
                    continue;
                probe.add(0, 0, int(fv));
                const qint64 bin = fv / step;
                if (bin < 3)
                    expect[bin] += 1;
            }
            probe.sendTo(h);
            h.setActiveHist(0, 0);
            QCOMPARE(hist.last().at(1).value<QList<int>>(), expect);
        }
    }

    // A long batch of every kind of entry in random order, markers and entries of no pixel among
    // the hits (the fill takes whole groups of entries at once where it can): every pixel's
    // histogram holds exactly the hits a plain division puts in its bins.
    void histogramFillMatchesDivision()
    {
        USBtdchandler h(true);
        initMaster150(h);
        QSignalSpy hist(&h, &USBtdchandler::resultHistogram);
        auto c = records::processedTiming();
        c.histogram = true;
        c.hist_bins = 7;
        c.hist_step_ps = 97;
        h.clearData(c);

        std::mt19937 rng(5);
        const auto pick = [&rng](int from, int to) {
            return std::uniform_int_distribution<int>(from, to)(rng);
        };
        std::vector<QList<int>> expected(150, QList<int>(7, 0));
        Batch b;
        for (int i = 0; i < 8189; ++i) { // not a whole number of groups
            const int kind = pick(0, 19);
            const int p = kind == 0   ? pick(225, 231) // marker inputs
                          : kind == 1 ? pick(150, 151) // wrap, unused
                          : kind == 2 ? -1             // empty
                          : kind == 3 ? pick(232, 255)
                                      : pick(0, 149);
            const int f = kind == 4   ? pick(-200, -1)
                          : kind == 5 ? pick(0, 2147483647)
                                      : pick(0, 800);
            b.add(p, i & 0xFFFF, f);
            if (p >= 0 && p < 150) {
                const int bin = f >= 0 ? f / 97 : (-f < 97 ? 0 : -1);
                if (bin >= 0 && bin < 7)
                    ++expected[size_t(p)][bin];
            }
        }
        b.sendTo(h);
        for (int p = 0; p < 150; ++p) {
            h.setActiveHist(p, p);
            QCOMPARE(hist.last().at(1).value<QList<int>>(), expected[size_t(p)]);
        }
    }

    // Markers drive the timer images: frames go out when the next frame starts, a dwell before
    // the first line writes nothing, 231 writes column 0 of line 0 of the new frame, values clamp
    // at 65535, and hits inside the histogram never reach the image.
    void timerImages()
    {
        USBtdchandler h(false);
        h.processInitComplete(true, false, 1, 1, "s", "sv", true); // 170 pixels
        QSignalSpy frames(&h, &USBtdchandler::transferTimersFrame);
        QSignalSpy live(&h, &USBtdchandler::transferTimersLive);
        auto c = records::processedTiming();
        c.image = true;
        c.histogram = true;
        c.hist_bins = 10;
        c.hist_step_ps = 100;
        c.x_elements = 3;
        c.y_elements = 2;
        h.clearData(c);

        Batch b;
        b.add(228, 0, 0);    // first frame: nothing goes out
        b.add(5, 0, 100000); // out of the histogram: counted for the image
        b.add(225, 0, 0);    // dwell before the first line: nothing written
        b.add(226, 0, 0);    // line 0 clears the counts
        b.add(5, 0, 100000).add(5, 0, 100000).add(7, 0, 100000);
        b.add(5, 0, 50);     // inside the histogram: not in the image
        b.add(7, 0, -5000);  // negative bin: image
        b.add(225, 0, 0);    // (0,0): pixel 5 = 2, pixel 7 = 2, sum 4
        b.add(7, 0, 100000); // cleared by the next line start
        b.add(227, 0, 0);    // line 1 and a dwell at (0,1)
        b.add(7, 0, 100000);
        b.sendTo(h);
        QCOMPARE(frames.size(), 0);

        Batch many;
        for (int i = 0; i < 70000; ++i)
            many.add(9, 0, 999999);
        many.add(225, 0, 0);                // (1,1): pixel 9 clamps at 65535
        many.add(225, 0, 0).add(225, 0, 0); // (2,1) and beyond the line: ignored
        many.add(12, 0, 999999);
        many.add(231, 0, 0); // frame 1, line 0, dwell (0,0): nothing counted
        many.sendTo(h);

        QCOMPARE(frames.size(), 1);
        const auto images = frames.at(0).at(0).value<QList<QImage>>();
        const auto maxima = frames.at(0).at(1).value<QList<int>>();
        QCOMPARE(frames.at(0).at(2).toInt(), 0);
        QCOMPARE(frames.at(0).at(3).toBool(), true);
        QCOMPARE(images.size(), 171);
        QCOMPARE(maxima.size(), 171);
        auto px = [](const QImage &img, int x, int y) {
            return int(reinterpret_cast<const quint16 *>(img.constScanLine(y))[x]);
        };
        QCOMPARE(images[5].format(), QImage::Format_Grayscale16);
        QCOMPARE(images[5].size(), QSize(3, 2));
        QCOMPARE(px(images[5], 0, 0), 2);
        QCOMPARE(px(images[7], 0, 0), 2);
        QCOMPARE(px(images[7], 0, 1), 0);
        QCOMPARE(px(images[7], 1, 1), 1);
        QCOMPARE(px(images[170], 0, 0), 4);
        QCOMPARE(px(images[9], 1, 1), 65535);
        QCOMPARE(px(images[170], 1, 1), 65535);
        QCOMPARE(maxima[9], 65535);
        QCOMPARE(maxima[5], 2);
        // Untouched elements are zero.
        for (int q : {0, 5, 100, 170})
            QCOMPARE(px(images[q], 2, 0), 0);

        // The emitted frame does not change when the next frame is written.
        Batch next;
        next.add(226, 0, 0).add(5, 0, 999999).add(225, 0, 0).add(228, 0, 0);
        next.sendTo(h);
        QCOMPARE(frames.size(), 2);
        QCOMPARE(px(images[5], 0, 0), 2);
        const auto second = frames.at(1).at(0).value<QList<QImage>>();
        QCOMPARE(frames.at(1).at(2).toInt(), 1);
        QCOMPARE(px(second[12], 0, 0), 0); // 231's line start cleared the hit before its dwell
        QCOMPARE(px(second[5], 0, 1), 1);
        QCOMPARE(px(second[9], 1, 1), 0); // fresh buffers, zero-filled

        // The live sum image goes out once 100 ms have passed since the last one went (a slow
        // run may have sent some with the batches above already).
        live.clear();
        QTest::qWait(110);
        Batch().add(5, 0, 999999).sendTo(h);
        QCOMPARE(live.size(), 1);
        QCOMPARE(live.last().at(2).toInt(), 2);

        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        finish(h, c);
        QCOMPARE(
            lastResult(result),
            (QStringList{"Read complete", "12.50000", "20.00000", "3 frames completed", "DONE"}));
    }

    // Timer images of an odd width carry two padding bytes per row. Every byte of what leaves
    // (the frames, the live sum, the merger's streams and saved images) equals a zero-filled
    // image holding the counted values, on a heap full of stale bytes.
    void oddWidthImagesAreZeroPadded()
    {
        constexpr int w = 5, h = 3;
        QImage probe(w, h, QImage::Format_Grayscale16);
        QVERIFY(probe.bytesPerLine() > w * 2);
        // Pixel 3 hit twice at (0,0) and once at (4,2); pixel 40 once at (2,1).
        auto expected = [&](int local) {
            QImage img(w, h, QImage::Format_Grayscale16);
            std::memset(img.bits(), 0, size_t(img.sizeInBytes()));
            auto at = [&](int x, int y) -> quint16 & {
                return reinterpret_cast<quint16 *>(img.scanLine(y))[x];
            };
            if (local == 3 || local < 0) {
                at(0, 0) += 2;
                at(4, 2) += 1;
            }
            if (local == 40 || local < 0)
                at(2, 1) += 1;
            return img;
        };
        Batch frame;
        frame.add(228, 0, 0);
        for (int y = 0; y < h; ++y) {
            frame.add(226, 0, 0);
            for (int x = 0; x < w; ++x) {
                if (x == 0 && y == 0)
                    frame.add(3, 0, 1).add(3, 0, 1);
                if (x == 4 && y == 2)
                    frame.add(3, 0, 1);
                if (x == 2 && y == 1)
                    frame.add(40, 0, 1);
                frame.add(225, 0, 0);
            }
        }

        for (const int streamMode : {3, 0}) {
            QTemporaryDir dir;
            USBdatamerger merger;
            QList<int> pm, ps;
            for (int i = 0; i < 150; ++i)
                pm.append(i);
            for (int i = 0; i < 170; ++i)
                ps.append(150 + i);
            merger.setPixMap(pm, ps);
            merger.setSavePath(dir.path() + "/");
            merger.clearTimers();
            QSignalSpy streams(&merger, &USBdatamerger::resultStream);

            for (const bool master : {true, false}) {
                dirtyHeap(size_t(probe.sizeInBytes()), 2000);
                USBtdchandler t(master);
                if (master)
                    initMaster150(t);
                else
                    t.processInitComplete(true, false, 1, 1, "s", "sv", true);
                const int n = master ? 150 : 170;
                QSignalSpy frames(&t, &USBtdchandler::transferTimersFrame);
                QSignalSpy live(&t, &USBtdchandler::transferTimersLive);
                auto c = records::processedTiming();
                c.master = master;
                c.image = true;
                c.tdc_enable = false;
                c.stream_mode = streamMode;
                c.x_elements = w;
                c.y_elements = h;
                t.clearData(c);
                QTest::qWait(110);
                frame.sendTo(t);                  // the live sum after the batch
                Batch().add(228, 0, 0).sendTo(t); // frame 0 goes out
                QCOMPARE(frames.size(), 1);
                QCOMPARE(live.size(), 1);
                QCOMPARE(imageBytes(live.first().at(0).value<QImage>()), imageBytes(expected(-1)));
                const auto images = frames.first().at(0).value<QList<QImage>>();
                QCOMPARE(images.size(), n + 1);
                for (int q = 0; q <= n; ++q) {
                    const QImage want = expected(q == n ? -1 : q);
                    if (imageBytes(images[q]) != imageBytes(want))
                        QFAIL(qPrintable(QString("board pixel %1: %2, expected %3")
                                             .arg(q)
                                             .arg(imageBytes(images[q]).toHex(' '))
                                             .arg(imageBytes(want).toHex(' '))));
                }
                merger.processTimersFrame(
                    images, frames.first().at(1).value<QList<int>>(), 0, true, c);
            }
            QThreadPool::globalInstance()->waitForDone();
            if (streamMode != 0) {
                QCOMPARE(streams.size(), 320);
                for (int p = 0; p < 320; ++p) {
                    const int local = p < 150 ? p : p - 150;
                    QCOMPARE(streams[p].at(0).toByteArray(), imageBytes(expected(local)));
                }
            } else {
                QCOMPARE(streams.size(), 0);
                for (int p = 0; p < 320; ++p) {
                    const int local = p < 150 ? p : p - 150;
                    const QString file = dir.path() + QString("/data/timers/Run0/IMG%1.png").arg(p);
                    QCOMPARE(readFile(file), pngBytes(expected(local)));
                }
            }
        }
    }

    // Dwell statistics: one line per dwell of N groups (role, n, mode, count, mean), written to
    // the run's statistics file.
    void dwellStatistics()
    {
        QTemporaryDir dir;
        USBtdchandler h(true);
        h.processInitComplete(true, true, 0, 1, "m", "mv", true); // 160 pixels
        h.setSavePath(dir.path() + "/");
        auto c = records::processedTiming();
        c.tdc_enable = true;
        c.histogram = true;
        c.hist_split = true;
        c.hist_bins = 10;
        c.hist_step_ps = 100;
        h.clearData(c);

        Batch b;
        for (int fine : {700, 300, 500, 350, 599}) // bins 7, 3, 5, 3, 5
            b.add(2, 0, fine);
        b.add(4, 0, 900).add(4, 0, 100).add(4, 0, 5000); // bins 9, 1 and one out of range
        b.add(225, 0, 0);
        b.add(159, 0, 0);
        b.add(225, 0, 0);
        b.sendTo(h);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        finish(h, c);

        auto line = [](QMap<int, QByteArray> groups) {
            QByteArray out;
            for (int q = 0; q < 160; ++q)
                out += "1," + groups.value(q, "0,0,1,0") + (q == 159 ? "\n" : ",");
            return out;
        };
        const QString folder = dir.path() + "/data/tdc_hist/Run000/";
        QCOMPARE(readFile(folder + "data_master000.txt"),
                 line({{2, "5,3,2,4"}, {4, "2,1,1,5"}}) + line({{159, "1,0,1,0"}}));
        QCOMPARE(lastResult(result),
                 (QStringList{
                     "Read complete", "12.50000", "20.00000", "Data saved in '" + folder + "'"}));
    }

    // The timestamp formats of stream modes 1 and 2 and of raw text.
    void timestampFormats_data()
    {
        QTest::addColumn<bool>("master");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("tdc");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("text, slave, no tdc")
            << false << 1 << false << QByteArray("0,12,345\n0,234,0\n0,228,7\n0,240,9\n");
        QTest::newRow("text, master, tdc")
            << true << 1 << true << QByteArray("1,12,345,6789\n1,234,0,0\n1,228,7,8\n1,240,9,0\n");
        QTest::newRow("binary, master, tdc") << true << 2 << true
                                             << QByteArray::fromHex("010c0159001a85"
                                                                    "01ea00000000 00"
                                                                    "01e40007000008"
                                                                    "01f00009000000");
        QTest::newRow("binary, slave, no tdc") << false << 2 << false
                                               << QByteArray::fromHex("000c00000159"
                                                                      "00ea00000000"
                                                                      "00e400000007"
                                                                      "00f000000009");
    }
    void timestampFormats()
    {
        QFETCH(bool, master);
        QFETCH(int, mode);
        QFETCH(bool, tdc);
        QFETCH(QByteArray, expected);
        USBtdchandler h(master);
        initMaster150(h); // pixel count 150 on a master, 170 on a slave
        QSignalSpy stream(&h, &USBtdchandler::resultStream);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        auto c = records::processedTiming();
        c.master = master;
        c.stream_mode = mode;
        c.tdc_enable = tdc;
        h.clearData(c);
        const int n = master ? 150 : 170;
        Batch().add(12, 345, 6789).add(n, 0, -1).add(228, 7, 8).add(240, 9, 0).sendTo(h);
        QCOMPARE(stream.size(), 1);
        QCOMPARE(streamed(stream), expected);
        finish(h, c);
        QCOMPARE(stream.size(), 1); // nothing left to send
        QCOMPARE(lastResult(result), QStringList{"DONE"});
    }

    void binaryEdgeCase()
    {
        USBtdchandler h(true);
        QSignalSpy stream(&h, &USBtdchandler::resultStream);
        auto c = records::processedTiming();
        c.stream_mode = 2;
        c.tdc_enable = true;
        h.clearData(c);
        Batch().add(3, 0x1234, 0x0A0B0C).sendTo(h);
        QCOMPARE(streamed(stream), QByteArray::fromHex("0103123 40a0b0c"));
    }

    // Raw text lines, the rollover just above 50 MiB, and the folder rules: the run deletes only
    // its own board's old files and the file is closed at every end, "ERROR" included.
    void rawFiles()
    {
        QTemporaryDir dir;
        const QString base = dir.path() + "/";
        const QString folder = base + "data/tdc/Run000/";
        QVERIFY(QDir().mkpath(folder));
        for (const char *name : {"data_master007.txt", "data_slave000.txt", "IMG0.png"}) {
            QFile f(folder + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        USBtdchandler h(true);
        initMaster150(h);
        h.setSavePath(base);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        QSignalSpy saveErr(&h, &USBtdchandler::errorSave);
        auto c = records::processedTiming();
        c.raw = true;
        c.tdc_enable = true;
        h.clearData(c);
        QVERIFY(!QFile::exists(folder + "data_master007.txt"));
        QVERIFY(QFile::exists(folder + "data_slave000.txt"));
        QVERIFY(QFile::exists(folder + "IMG0.png"));

        Batch first;
        first.add(12, 345, 6789)
            .add(150, 0, -1)
            .add(150, 0, -1)
            .add(240, 77, 5)
            .add(228, 8, 9)
            .add(151, 1, 1)
            .add(0, 0, 0);
        first.sendTo(h);
        const QByteArray head = "12,345,6789\n234,0,0\n234,0,1\n240,77\n228,8,9\n0,0,0\n";
        QCOMPARE(readFile(folder + "data_master000.txt"), head);

        // 60 MiB of lines of 32 bytes each.
        Batch big;
        for (int i = 0; i < 8192; ++i)
            big.add(100 + i % 10, 1000000 + i, 1000000000 + i); // "10x,100xxxx,100000xxxx\n"
        const qint64 batchBytes = 8192 * 23;
        const int batches = int((60LL << 20) / batchBytes) + 1;
        for (int i = 0; i < batches; ++i)
            big.sendTo(h);
        finish(h, c);
        QCOMPARE(saveErr.size(), 0);
        const qint64 size0 = QFileInfo(folder + "data_master000.txt").size();
        const qint64 size1 = QFileInfo(folder + "data_master001.txt").size();
        QVERIFY(size0 > 52428800);
        QVERIFY(size0 <= 52428800 + batchBytes);
        QCOMPARE(size0 + size1, qint64(head.size()) + qint64(batches) * batchBytes);
        QVERIFY(!QFile::exists(folder + "data_master002.txt"));
        {
            QFile f(folder + "data_master001.txt");
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray start = f.read(23 * 2);
            QVERIFY(start.endsWith('\n'));
            QCOMPARE(start.count('\n'), 2);
        }
        QCOMPARE(lastResult(result),
                 (QStringList{
                     "Read complete", "12.50000", "20.00000", "Data saved in '" + folder + "'"}));

        // A run that ends after a lost clock reports only ERROR, keeps its file and closes it, so
        // the next run (a new folder) opens its own.
        h.clearData(c);
        const QString folder1 = base + "data/tdc/Run001/";
        Batch().add(1, 2, 3).sendTo(h);
        h.clock_error = true;
        Batch().add(4, 5, 6).sendTo(h); // ignored
        finish(h, c);
        QCOMPARE(lastResult(result), QStringList{"ERROR"});
        QCOMPARE(readFile(folder1 + "data_master000.txt"), QByteArray("1,2,3\n"));
        h.clearData(c);
        Batch().add(7, 8, 9).sendTo(h);
        finish(h, c);
        QCOMPARE(readFile(folder1 + "data_master000.txt"), QByteArray("1,2,3\n"));
        QCOMPARE(readFile(base + "data/tdc/Run002/data_master000.txt"), QByteArray("7,8,9\n"));

        // Without tdc the raw files go to the timers folder and carry no fine time.
        auto nc = c;
        nc.tdc_enable = false;
        h.clearData(nc);
        Batch().add(7, 8, 9).sendTo(h);
        finish(h, nc);
        QCOMPARE(readFile(base + "data/timers/Run003/data_master000.txt"), QByteArray("7,8\n"));
        QCOMPARE(saveErr.size(), 0);
    }

    // A run whose last batch crosses the rollover limit ends without an empty next file; data
    // after the rollover still open it.
    void rolloverOpensTheNextFileWithItsData()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/data/tdc/Run000/";
        USBtdchandler h(true);
        initMaster150(h);
        h.setSavePath(dir.path() + "/");
        QSignalSpy saveErr(&h, &USBtdchandler::errorSave);
        auto c = records::processedTiming();
        c.raw = true;
        c.tdc_enable = true;
        Batch big;
        for (int i = 0; i < 8192; ++i)
            big.add(100 + i % 10, 1000000 + i, 1000000000 + i); // 23 bytes a line
        const qint64 batchBytes = 8192 * 23;
        const int batches = int(52428800 / batchBytes) + 1; // the last one crosses the limit

        h.clearData(c);
        for (int i = 0; i < batches; ++i)
            big.sendTo(h);
        finish(h, c);
        QCOMPARE(QFileInfo(folder + "data_master000.txt").size(), batches * batchBytes);
        QVERIFY(!QFile::exists(folder + "data_master001.txt"));

        const QString folder1 = dir.path() + "/data/tdc/Run001/";
        h.clearData(c);
        for (int i = 0; i < batches; ++i)
            big.sendTo(h);
        Batch().add(1, 2, 3).sendTo(h);
        finish(h, c);
        QCOMPARE(readFile(folder1 + "data_master001.txt"), QByteArray("1,2,3\n"));
        QVERIFY(!QFile::exists(folder1 + "data_master002.txt"));
        QCOMPARE(saveErr.size(), 0);
    }

    // Master and slave of the same run share the folder and both keep all their lines.
    void masterAndSlaveShareFolder()
    {
        QTemporaryDir dir;
        USBtdchandler m(true), s(false);
        m.setSavePath(dir.path() + "/");
        s.setSavePath(dir.path() + "/");
        auto c = records::processedTiming();
        c.raw = true;
        c.tdc_enable = true;
        m.clearData(c);
        Batch().add(1, 1, 1).sendTo(m);
        s.clearData(c);
        Batch().add(2, 2, 2).sendTo(s);
        Batch().add(3, 3, 3).sendTo(m);
        finish(s, c);
        finish(m, c);
        const QString folder = dir.path() + "/data/tdc/Run000/";
        QCOMPARE(readFile(folder + "data_master000.txt"), QByteArray("1,1,1\n3,3,3\n"));
        QCOMPARE(readFile(folder + "data_slave000.txt"), QByteArray("2,2,2\n"));
    }

    // A raw file that cannot be opened reports errorSave once, ignores the run's batches and
    // still ends with the result lines; the next run starts clean.
    void rawFileCannotOpen()
    {
        QTemporaryDir dir;
        QFile blocker(dir.path() + "/blocker");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        USBtdchandler h(true);
        h.setSavePath(dir.path() + "/blocker/");
        QSignalSpy saveErr(&h, &USBtdchandler::errorSave);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        auto c = records::processedTiming();
        c.raw = true;
        h.clearData(c);
        QCOMPARE(saveErr.size(), 1);
        Batch().add(1, 1, 1).sendTo(h);
        finish(h, c);
        QCOMPARE(saveErr.size(), 1);
        QCOMPARE(lastResult(result).first(), QString("Read complete"));
        QCOMPARE(lastResult(result).size(), 4);

        h.setSavePath(dir.path() + "/");
        h.clearData(c);
        Batch().add(1, 1, 1).sendTo(h);
        finish(h, c);
        QCOMPARE(saveErr.size(), 1);
        QCOMPARE(readFile(dir.path() + "/data/timers/Run001/data_master000.txt"),
                 QByteArray("1,1\n"));
    }

    // Histogram files: one per pixel named by the global pixel number, the time axis, progress
    // to just above 1000, the folder by mode, and one errorSave for a failing saving.
    void histogramFiles()
    {
        QTemporaryDir dir;
        USBtdchandler h(true);
        initMaster150(h);
        h.setSavePath(dir.path() + "/");
        QSignalSpy prog(&h, &USBtdchandler::progress);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        QSignalSpy hist(&h, &USBtdchandler::resultHistogram);
        QSignalSpy saveErr(&h, &USBtdchandler::errorSave);
        auto c = records::processedTiming();
        c.tdc_enable = true;
        c.histogram = true;
        c.hist_bins = 4;
        c.hist_step_ps = 250;
        h.setActiveHist(2, 12);
        h.clearData(c);
        Batch().add(0, 0, 10).add(0, 0, 260).add(0, 0, 999).add(0, 0, 999).add(2, 0, 500).sendTo(h);
        hist.clear();
        finish(h, c);
        QThreadPool::globalInstance()->waitForDone();

        const QString folder = dir.path() + "/data/tdc_hist/Run000/";
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 151);
        QCOMPARE(readFile(folder + "pix010.txt"), QByteArray("1,1,0,2\n"));
        QCOMPARE(readFile(folder + "pix012.txt"), QByteArray("0,0,1,0\n"));
        QCOMPARE(readFile(folder + "pix159.txt"), QByteArray("0,0,0,0\n"));
        QCOMPARE(readFile(folder + "pixtimeaxis.txt"), QByteArray("0,250,500,750\n"));
        QCOMPARE(prog.size(), 152);
        QCOMPARE(prog.first().at(1).toInt(), 0);
        QCOMPARE(prog.last().at(1).toInt(), 1006);
        QCOMPARE(prog.last().at(0).toString(), QString("Saving histograms"));
        QCOMPARE(hist.size(), 1); // the live histogram once more
        QCOMPARE(lastResult(result),
                 (QStringList{
                     "Read complete", "12.50000", "20.00000", "Data saved in '" + folder + "'"}));
        QCOMPARE(saveErr.size(), 0);

        // The next measurement run gets the next number; an alignment run (mode 2) saves under
        // timers and keeps the number. A short pixel map falls back to local numbers.
        h.setPixMap({500}, {});
        auto a = c;
        a.tdc_mode = 2;
        h.clearData(a);
        finish(h, a);
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(QFile::exists(dir.path() + "/data/timers/Run001/pix500.txt"));
        QVERIFY(QFile::exists(dir.path() + "/data/timers/Run001/pix001.txt"));
        QVERIFY(QFile::exists(dir.path() + "/data/timers/Run001/pix149.txt"));
        h.clearData(c);
        finish(h, c);
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(QFile::exists(dir.path() + "/data/tdc_hist/Run001/pixtimeaxis.txt"));

        // A folder that cannot be made: one report for the whole saving, and the next run
        // is not affected.
        QFile blocker(dir.path() + "/blocker");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        h.setSavePath(dir.path() + "/blocker/");
        h.clearData(c);
        finish(h, c);
        QThreadPool::globalInstance()->waitForDone();
        QTRY_COMPARE(saveErr.size(), 1);
        h.setSavePath(dir.path() + "/");
        h.clearData(c);
        Batch().add(0, 0, 10).sendTo(h);
        finish(h, c);
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(10);
        QCOMPARE(saveErr.size(), 1);
        QCOMPARE(readFile(dir.path() + "/data/tdc_hist/Run003/pix500.txt"),
                 QByteArray("1,0,0,0\n"));
    }

    // Stream mode 3: histograms at the end (time axis line, then one line per pixel), dwell
    // statistics with every batch; the result is just "DONE".
    void histogramStream()
    {
        USBtdchandler h(false);
        h.processInitComplete(true, false, 0, 1, "s", "sv", true); // 160 pixels
        QSignalSpy stream(&h, &USBtdchandler::resultStream);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        auto c = records::processedTiming();
        c.master = false;
        c.stream_mode = 3;
        c.histogram = true;
        c.hist_bins = 3;
        c.hist_step_ps = 10;
        h.clearData(c);
        Batch().add(0, 0, 5).add(159, 0, 25).add(159, 0, 21).sendTo(h);
        QCOMPARE(stream.size(), 0);
        finish(h, c);
        QByteArray expected = "slave,0,10,20\n1,0,0\n";
        for (int q = 1; q < 159; ++q)
            expected += "0,0,0\n";
        expected += "0,0,2\n";
        QCOMPARE(streamed(stream), expected);
        QCOMPARE(lastResult(result), QStringList{"DONE"});

        c.hist_split = true;
        stream.clear();
        h.clearData(c);
        Batch().add(1, 0, 15).add(225, 0, 0).sendTo(h);
        QCOMPARE(stream.size(), 1);
        QByteArray line;
        for (int q = 0; q < 160; ++q)
            line += QByteArray(q == 1 ? "0,1,1,1,1" : "0,0,0,1,0") + (q == 159 ? "\n" : ",");
        QCOMPARE(streamed(stream), line);
    }

    // A client that does not read: above 128 MiB of backlog the handler pauses before sending.
    void streamBackPressure()
    {
        USBtdchandler h(true);
        QSignalSpy stream(&h, &USBtdchandler::resultStream);
        auto c = records::processedTiming();
        c.stream_mode = 1;
        h.clearData(c);
        QElapsedTimer t;
        h.pending_stream_bytes = 134217728;
        t.start();
        Batch().add(1, 1, 1).sendTo(h);
        QVERIFY(t.elapsed() < 100);
        h.pending_stream_bytes = 134217728 + 1 + 65000000; // about 199 ms
        t.start();
        Batch().add(1, 1, 1).sendTo(h);
        QVERIFY(t.elapsed() >= 190);
        QCOMPARE(stream.size(), 2);
    }

    // The lines that end a run for each option set.
    void endOfRunLines()
    {
        USBtdchandler h(true);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        auto c = records::processedTiming();
        h.clearData(c);
        finish(h, c);
        QCOMPARE(lastResult(result), (QStringList{"Read complete", "12.50000", "20.00000"}));

        auto img = c;
        img.image = true;
        h.clearData(img);
        finish(h, img);
        QCOMPARE(
            lastResult(result),
            (QStringList{"Read complete", "12.50000", "20.00000", "0 frames completed", "DONE"}));

        h.clearData(img);
        h.clock_error = true;
        finish(h, img);
        QCOMPARE(lastResult(result), QStringList{"ERROR"});
    }

    // Buffers beyond the memory budget refuse the run instead of failing to allocate.
    void memoryBudget()
    {
        USBtdchandler h(true);
        QSignalSpy result(&h, &USBtdchandler::resultTimers);
        QSignalSpy hist(&h, &USBtdchandler::resultHistogram);
        auto c = records::processedTiming();
        c.histogram = true;
        c.hist_bins = 2000000000;
        h.clearData(c);
        Batch().add(0, 0, 5).sendTo(h);
        h.setActiveHist(0, 0);
        finish(h, c);
        QCOMPARE(lastResult(result), QStringList{"ERROR"});

        auto i = records::processedTiming();
        i.image = true;
        i.x_elements = 100000;
        i.y_elements = 100000;
        h.clearData(i);
        Batch().add(0, 0, 5).add(231, 0, 0).add(228, 0, 0).sendTo(h);
        finish(h, i);
        QCOMPARE(lastResult(result), QStringList{"ERROR"});

        // Negative sizes and a zero bin width are harmless.
        auto z = records::processedTiming();
        z.image = true;
        z.histogram = true;
        z.hist_bins = -3;
        z.hist_step_ps = 0;
        z.x_elements = -1;
        h.clearData(z);
        Batch().add(0, 0, 5).add(231, 0, 0).add(228, 0, 0).add(225, 0, 0).sendTo(h);
        finish(h, z);
        QCOMPARE(lastResult(result).last(), QString("DONE"));
    }

    // Fine alignment: rising edge per pixel, offset moving it to a tenth of the period, the
    // phase-offset file without a final line feed.
    void fineAlignment()
    {
        USBtdchandler h(true);
        initMaster150(h);
        QSignalSpy align(&h, &USBtdchandler::resultAlignment);
        auto c = records::processedTiming();
        c.tdc_mode = 2;
        c.histogram = true;
        c.hist_bins = 250; // 25 ns in 100 ps bins: L = 24900
        c.hist_step_ps = 100;
        h.clearData(c);
        // Pixel p rises at bin 10 * p (flat background of 1 elsewhere, peak 100).
        Batch b;
        for (int p = 0; p < 150; ++p) {
            b.add(p, 0, 50); // background in bin 0 for all
            const int rise = (10 * p) % 250;
            for (int k = 0; k < 100; ++k)
                b.add(p, 0, rise * 100 + 50);
        }
        b.sendTo(h);
        h.processFinishFineAlignment(c);
        QCOMPARE(align.size(), 1);
        const QStringList lines = align.last().at(0).toStringList();
        QCOMPARE(lines.size(), 151);
        QCOMPARE(lines[0], QString("Alignment procedure completed"));
        // pixel 0: edge -1 -> m = trunc(-1 - 24.9) = -25 -> trunc(249 - 25) = 224 -> 22400 ps
        QCOMPARE(lines[1], QString("\tPixel 10, offset 22.40 ns"));
        // pixel 10: rise at bin 100, edge 99 -> m = trunc(74.1) = 74 -> 7400 ps
        QCOMPARE(lines[11], QString("\tPixel 20, offset 7.40 ns"));
        // pixel 3: rise 30, edge 29 -> m = 4 -> 400 ps
        QCOMPARE(lines[4], QString("\tPixel 13, offset 0.40 ns"));
        const QByteArray file = readFile("Lumetra_tdc_phase_offsets_master.txt");
        QVERIFY(!file.endsWith('\n'));
        const QList<QByteArray> values = file.split('\n');
        QCOMPARE(values.size(), 150);
        QCOMPARE(values[0], QByteArray("22400"));
        QCOMPARE(values[3], QByteArray("400"));
        QCOMPARE(values[10], QByteArray("7400"));
        // Pixel 1 rises at bin 10: edge 9 -> m = trunc(-15.9) = -15 -> trunc(234) = 23400.
        QCOMPARE(values[1], QByteArray("23400"));

        // A histogram without bins: edge = n = 0.
        USBtdchandler s(false);
        s.processInitComplete(true, false, 0, 1, "s", "sv", true);
        auto e = records::processedTiming();
        e.histogram = true;
        e.hist_bins = 1;
        e.hist_step_ps = 100;
        s.clearData(e);
        QSignalSpy salign(&s, &USBtdchandler::resultAlignment);
        s.processFinishFineAlignment(e);
        // n = 1: edge 1, L = 0 -> m = 1 -> 100 ps
        QCOMPARE(readFile("Lumetra_tdc_phase_offsets_slave.txt"),
                 QByteArray("100\n").repeated(159) + "100");

        // The file cannot be written: errorSave and no result lines.
        QFile::remove("Lumetra_tdc_phase_offsets_slave.txt");
        QVERIFY(QDir().mkdir("Lumetra_tdc_phase_offsets_slave.txt"));
        QSignalSpy err(&s, &USBtdchandler::errorSave);
        salign.clear();
        s.processFinishFineAlignment(e);
        QCOMPARE(err.size(), 1);
        QCOMPARE(salign.size(), 0);
        QDir().rmdir("Lumetra_tdc_phase_offsets_slave.txt");
    }

private:
    QTemporaryDir tmp;
    QString oldCwd;
};

QTEST_GUILESS_MAIN(TestUsbTdcHandler)
#include "tst_usbtdchandler.moc"
