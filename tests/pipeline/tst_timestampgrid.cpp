// Timestamp decoding of the data handler on streams laid on an exact time grid, where the
// expected timestamps follow from the true times alone: a calibration table with other delay-line
// lengths per group, reference and marker line, with phase offsets; and TDC words through whole
// batches, with the word that fills a batch being a hit, a scanning marker or a wrap marker, an
// end marker inside a block, and the progress of the run. Last, a simulated board's stream
// decoded in one block, in blocks of three words and word by word gives the same timestamps.
#include "phaseoffsets.h"
#include "sim/tdcstream.h" // the simulator's word stream
#include "tdcstream.h"
#include "usbdatahandler.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <random>

using namespace tdcstream;

namespace {

constexpr int kLength = 128; // taps per delay line unless a row says otherwise

// A stream on an exact grid: references 32 sync periods (390 Tc) apart from 390 Tc on, so each
// is accepted and placed where it was measured, and hits a whole number of Tc plus j taps after
// the latest reference. The timestamps the decoder must give follow from the true times alone.
class GridRun
{
public:
    static constexpr double kTc = USBdatahandler::kCoarsePeriodPs;
    static constexpr double kSyncPs = 25000; // 12.1875 Tc

    GridRun(int n, int refLength = kLength, bool histogram = false)
        : n_(n)
        , refLength_(refLength)
        , histogram_(histogram)
    {}

    GridRun &ref()
    {
        ++refs;
        // Half a tap on, so the word stands for the grid time itself.
        words.push_back(
            ksim::tdcwords::referenceWord(n_, refTime() + 0.5 * kTc / refLength_, refLength_));
        const int count = (32 * refs) & 0xFFFF;
        if (count < count_ && !histogram_)
            expected.append({n_, 0, -1}); // the reference count wrapped
        count_ = count;
        return *this;
    }

    // A hit a * Tc + j taps after the latest reference, on a line of `length` taps, for a
    // channel whose loaded phase offset is `offsetPs`.
    GridRun &hit(int channel, int a, int j, int length = kLength, int offsetPs = 0)
    {
        // Keep clear of a whole ps, where rounding could go either way.
        double x = 0;
        for (;; ++j) {
            x = a * kTc + j * kTc / length - offsetPs;
            const double ps = x - std::floor(x / kSyncPs) * kSyncPs;
            if (std::abs(ps - std::round(ps)) > 1e-3 && ps < kSyncPs - 1e-3)
                break;
        }
        const double t = refTime() + a * kTc + (j + 0.5) * kTc / length;
        words.push_back(ksim::tdcwords::tdcWord(channel, t, length));
        const double u = std::floor(x / kSyncPs);
        expected.append({channel, int(32 * refs + int(u)) & 0xFFFF, int(x - u * kSyncPs)});
        return *this;
    }

    // The words in blocks of `blockWords`, the last one padded with filler.
    std::vector<QByteArray> blocks(size_t blockWords) const
    {
        std::vector<QByteArray> out;
        for (size_t at = 0; at < words.size(); at += blockWords) {
            const auto from = words.begin() + qsizetype(at);
            const auto to = words.begin() + qsizetype(std::min(words.size(), at + blockWords));
            out.push_back(block(std::vector<uint32_t>(from, to), int(blockWords * 4)));
        }
        return out;
    }

    int refs = 0;
    std::vector<uint32_t> words;
    QList<Stamp> expected;

private:
    double refTime() const { return refs * 390 * kTc; }
    int n_, refLength_;
    bool histogram_;
    int count_ = 0;
};

} // namespace

class TestTimestampGrid : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<USBdatahandler> h;
    int n = 0;

    // A board calibrated on the simulated board's own uneven delay lines, with its phase offsets
    // loaded (`fine`) and coarse offsets from an alignment (`coarse`); null if that failed.
    std::unique_ptr<USBdatahandler> simulatedBoard(const ksim::TdcModel &model,
                                                   bool fine,
                                                   bool coarse)
    {
        std::map<int, int> lengths{{n, model.referenceTaps()}, {225, model.markerTaps()}};
        for (int g = 0; g < n; g += 4)
            lengths[g] = model.channelTaps(g);
        QByteArray offsets;
        for (int i = 0; i < n; ++i)
            offsets += (i ? "\n" : "") + QByteArray::number(int(model.phaseOffsetPs(i)) - 700);
        {
            QFile f(phaseoffsets::fileName(true));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return nullptr;
            f.write(offsets);
        }
        auto hd = masterBoard();
        if (!calibrateLengths(*hd, kLength, lengths))
            return nullptr;
        if (fine)
            hd->loadAlignment();
        if (coarse) {
            // Hits 0 to 4 periods after the references, by pixel.
            GridRun align(n);
            align.ref();
            for (int r = 0; r < 3; ++r) {
                align.ref();
                for (int i = 0; i < n; ++i)
                    align.hit(i, int(std::ceil((i % 5) * 12.1875)) + 1, 3);
            }
            feed(*hd, block(align.words), 0, timingRecord(3));
            hd->processFinishCoarseAlignment(timingRecord(3));
            if (hd->coarseOffset(9) != 4)
                return nullptr;
        }
        QFile::remove(phaseoffsets::fileName(true));
        return hd;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir::setCurrent(dir.path()));
    }

    void init()
    {
        h = masterBoard();
        n = h->pixelCount();
        QCOMPARE(n, 150);
        QVERIFY(calibrateUniform(*h, kLength));
    }

    void calibratedTableOracle_data()
    {
        QTest::addColumn<int>("refs"); // references before the hit
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("length"); // the channel's delay line
        QTest::addColumn<int>("a");      // Tc after the reference
        QTest::addColumn<int>("j");      // taps on top
        QTest::addColumn<int>("offset"); // phase offset loaded for the pixel, ps
        // Pixels 0-3 on 100 taps, 4-7 on 150, the reference on 170, the marker line on 90.
        QTest::newRow("pixel 2, 100 taps") << 2 << 2 << 100 << 5 << 37 << 0;
        QTest::newRow("pixel 7, last tap of 150") << 2 << 7 << 150 << 30 << 149 << 0;
        QTest::newRow("pixel 4, first tap") << 3 << 4 << 150 << 1 << 0 << 0;
        QTest::newRow("pixel 149, 41 periods on") << 2 << 149 << 128 << 500 << 64 << 0;
        // Before the reference and in its counter step (an earlier step is taken for a turn of
        // the counter): the first reference is 1.5 Tc into its step.
        QTest::newRow("before the reference") << 1 << 1 << 100 << -1 << 10 << 0;
        QTest::newRow("frame marker on the marker line") << 2 << 228 << 90 << 13 << 45 << 0;
        QTest::newRow("dwell marker") << 2 << 225 << 90 << 100 << 89 << 0;
        // Reference 168 is at 65520 Tc, the hit after the coarse counter turned over.
        QTest::newRow("after the counter turn") << 168 << 6 << 150 << 30 << 77 << 0;
        QTest::newRow("phase offset") << 2 << 3 << 100 << 20 << 3 << 1234;
        QTest::newRow("negative phase offset") << 2 << 9 << 128 << 20 << 3 << -5000;
        QTest::newRow("offset into the previous period") << 2 << 10 << 128 << 1 << 0 << 4000;
    }

    void calibratedTableOracle()
    {
        QFETCH(int, refs);
        QFETCH(int, channel);
        QFETCH(int, length);
        QFETCH(int, a);
        QFETCH(int, j);
        QFETCH(int, offset);
        QVERIFY(calibrateLengths(*h, kLength, {{0, 100}, {4, 150}, {n, 170}, {225, 90}}));
        QCOMPARE(h->tapCount(3), 100);
        QCOMPARE(h->tapCount(n), 170);
        QCOMPARE(h->tapCount(n + 1), 90);
        QByteArray offsets;
        for (int i = 0; i < n; ++i)
            offsets += (i ? "\n" : "") + QByteArray::number(i == channel ? offset : 0);
        {
            QFile f(phaseoffsets::fileName(true));
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(offsets);
        }
        h->loadAlignment();
        QFile::remove(phaseoffsets::fileName(true));

        DebugCapture debug;
        Batches out(*h);
        GridRun run(n, 170);
        for (int r = 0; r < refs; ++r)
            run.ref();
        run.hit(channel, a, j, length, offset);
        run.hit(20, 3, 3).hit(21, 4, 4); // withheld at the end
        feed(*h, block(run.words), 0, timingRecord());
        h->processFinishTimestamping(1, 4, timingRecord());
        QCOMPARE(debug.linesStartingWith("TDC ").size(), 0); // every reference accepted
        QVERIFY(!out.stamps().isEmpty());
        QCOMPARE(out.stamps().first(), run.expected.first());
    }

    void tdcBatches_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("histogram");
        QTest::newRow("full batches across blocks") << "plain" << false;
        QTest::newRow("a scanning marker fills the batch") << "marker" << false;
        QTest::newRow("a wrap marker fills the batch") << "wrap" << false;
        QTest::newRow("no wrap marker with histograms") << "wrap" << true;
        QTest::newRow("end marker in the second block") << "end" << false;
    }

    // TDC words through whole batches: every timestamp once and in order, batches of 8192 that
    // never change after they went out, whatever word fills them; progress of the slave.
    void tdcBatches()
    {
        QFETCH(QString, layout);
        QFETCH(bool, histogram);
        constexpr size_t kBlockWords = 7000;
        USB::timing_config conf = timingRecord();
        conf.master = false;
        conf.histogram = histogram;
        GridRun run(n, kLength, histogram);
        auto hits = [&](int count) {
            for (int i = 0; i < count; ++i)
                run.hit((run.refs * 7 + i) % n, (i * 53) % 380, (i * 37) % kLength);
        };
        if (layout == "wrap") {
            // The 2048th reference wraps the count: its marker is entry 8192.
            run.ref();
            hits(3);
            for (int r = 1; r < 2048; ++r) {
                hits(4);
                run.ref();
            }
            hits(100);
        } else {
            bool marked = false;
            for (int r = 0; r < 900; ++r) {
                run.ref();
                hits(24);
                if (layout == "marker" && run.expected.size() > 8150 && !marked) {
                    while (run.expected.size() < 8191)
                        hits(1);
                    run.hit(228, 100, 3);
                    marked = true;
                }
            }
        }
        if (layout == "end") {
            // Cut the run at word 10000 (byte 12000 of the second block).
            const int cut = 10000;
            int kept = 0;
            for (int w = 0; w < cut; ++w)
                if ((run.words[w] >> 24) != uint32_t(n))
                    ++kept;
            run.expected = run.expected.mid(0, kept);
            run.words.insert(run.words.begin() + cut, 0xFFFFFFFFu);
        }
        const QList<Stamp> expected = run.expected;
        const std::vector<QByteArray> blocks = run.blocks(kBlockWords);

        Batches out(*h);
        QSignalSpy progress(h.get(), &USBdatahandler::progressHandler);
        QElapsedTimer t;
        t.start();
        for (size_t b = 0; b < blocks.size(); ++b)
            feed(*h, blocks[b], int(b), conf);
        const bool quick = t.nsecsElapsed() < 800000;
        h->processFinishTimestamping(1, 4, conf);

        const QList<Stamp> got = out.stamps();
        QVERIFY2(sentAllButLastTwo(got, expected),
                 qPrintable(QStringLiteral("%1 of %2").arg(got.size()).arg(expected.size())));
        for (const QList<QVariant> &args : out.spy) {
            QVERIFY(args[0].toInt() <= 8192);
            QCOMPARE(args[1].value<QList<int>>().size(), 8192);
        }
        if (quick && expected.size() > 8192)
            QCOMPARE(out.spy.first().first().toInt(), 8192);
        if (layout != "plain" && layout != "end")
            QCOMPARE(got[8191], expected[8191]);
        if (layout == "wrap")
            QCOMPARE(got[8191].channel == n, !histogram);

        // Progress at every 16384th byte that holds a word, up to the end marker.
        QList<long double> at;
        bool stopped = false;
        for (size_t b = 0; b < blocks.size() && !stopped; ++b) {
            for (qsizetype o = 0; o < blocks[b].size(); o += 4) {
                const uint32_t w = qFromLittleEndian<uint32_t>(blocks[b].constData() + o);
                if (w == 0xFFFFFFFFu) {
                    stopped = true;
                    break;
                }
                if (w != 0 && o % 16384 == 0)
                    at.append((long double)(b * kBlockWords * 4 + size_t(o)));
            }
        }
        QCOMPARE(progress.count(), at.size());
        for (int i = 0; i < at.size(); ++i) {
            QCOMPARE(progress[i][0].toBool(), false);
            QCOMPARE(progress[i][1].value<long double>(), at[i]);
        }
    }

    void blockSizesDecodeAlike_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("fine");   // phase offsets loaded
        QTest::addColumn<bool>("coarse"); // coarse offsets from an alignment
        QTest::addColumn<bool>("markers");
        QTest::newRow("no offsets") << 0 << false << false << false;
        QTest::newRow("phase offsets, scanning markers") << 0 << true << false << true;
        QTest::newRow("coarse and phase offsets") << 0 << true << true << false;
        QTest::newRow("coarse alignment") << 3 << false << false << false;
    }

    // The photons, references and markers of a simulated board, on its own uneven delay lines,
    // decoded from one block, from blocks of three words, and word by word through the single
    // word decoder: the same timestamps (and, while aligning, the same measured offsets).
    void blockSizesDecodeAlike()
    {
        QFETCH(int, mode);
        QFETCH(bool, fine);
        QFETCH(bool, coarse);
        QFETCH(bool, markers);
        const ksim::TdcModel model({}, {}, n, 1, 0, 11);
        std::unique_ptr<USBdatahandler> handlers[3];
        for (auto &hd : handlers) {
            hd = simulatedBoard(model, fine, coarse);
            QVERIFY(hd);
        }

        ksim::TdcRun run;
        run.lightCps.assign(size_t(n), 3e5);
        run.darkCps.assign(size_t(n), 2e4);
        if (markers)
            run.markers = ksim::MarkerSource::Dummy;
        ksim::TdcStream stream(model, run, 5);
        std::vector<uint32_t> words;
        stream.generate(3e8, words); // 0.3 ms
        QVERIFY(words.size() > 10000);
        const USB::timing_config conf = timingRecord(mode);

        Batches whole(*handlers[0]), threes(*handlers[1]), single(*handlers[2]);
        feed(*handlers[0], block(words), 0, conf);
        for (size_t at = 0; at < words.size(); at += 3) {
            const std::vector<uint32_t> part(words.begin() + qsizetype(at),
                                             words.begin()
                                                 + qsizetype(std::min(words.size(), at + 3)));
            feed(*handlers[1], block(part), int(at / 3), conf);
        }
        feed(*handlers[2], block({0}), 0, conf); // the run begins
        for (uint32_t w : words)
            if (w != 0 && w != 0xFFFFFFFFu)
                QVERIFY(QMetaObject::invokeMethod(handlers[2].get(),
                                                  "processFineTimestamp",
                                                  Qt::DirectConnection,
                                                  Q_ARG(uint32_t, w)));
        for (auto &hd : handlers)
            hd->processFinishTimestamping(1, 4, conf);

        // The run's end withholds the last two, unless a block end sent them already.
        const QList<Stamp> a = whole.stamps();
        const QList<Stamp> b = threes.stamps();
        const QList<Stamp> c = single.stamps();
        const qsizetype m = std::min({a.size(), b.size(), c.size()});
        QVERIFY(m > 10000);
        QVERIFY(std::max({a.size(), b.size(), c.size()}) - m <= 2);
        QCOMPARE(a.mid(0, m), c.mid(0, m));
        QCOMPARE(b.mid(0, m), c.mid(0, m));
        for (int i = 0; i < n; ++i) {
            QCOMPARE(handlers[0]->measuredCoarse(i), handlers[2]->measuredCoarse(i));
            QCOMPARE(handlers[1]->measuredCoarse(i), handlers[2]->measuredCoarse(i));
        }
    }

    void oddWordsDecodeAlike_data()
    {
        QTest::addColumn<bool>("fine");
        QTest::addColumn<bool>("coarse");
        QTest::addColumn<unsigned>("seed");
        QTest::newRow("no offsets") << false << false << 1u;
        QTest::newRow("phase offsets") << true << false << 2u;
        QTest::newRow("coarse and phase offsets") << true << true << 3u;
    }

    // A simulated board's stream with odd words strewn through it (filler, tap codes on and just
    // off each delay line, counters anywhere in their turn, the ignored channel, marker inputs,
    // channels beyond them), cut into blocks of random sizes: the block decoder gives the same
    // timestamps as the single word decoder, word for word.
    void oddWordsDecodeAlike()
    {
        QFETCH(bool, fine);
        QFETCH(bool, coarse);
        QFETCH(unsigned, seed);
        const ksim::TdcModel model({}, {}, n, 1, 0, 11);
        std::unique_ptr<USBdatahandler> blocks = simulatedBoard(model, fine, coarse);
        std::unique_ptr<USBdatahandler> single = simulatedBoard(model, fine, coarse);
        QVERIFY(blocks && single);

        ksim::TdcRun run;
        run.lightCps.assign(size_t(n), 3e5);
        run.darkCps.assign(size_t(n), 2e4);
        run.markers = ksim::MarkerSource::Dummy;
        ksim::TdcStream stream(model, run, 5);
        std::vector<uint32_t> clean;
        stream.generate(1e9, clean); // 1 ms
        std::mt19937 rng(seed);
        auto pick = [&rng](int from, int to) {
            return std::uniform_int_distribution<int>(from, to)(rng);
        };
        auto odd = [&]() -> uint32_t {
            const int channel = pick(0, n - 1);
            const int taps = model.channelTaps(channel / 4 * 4);
            const int c = pick(0, 16383);
            switch (pick(0, 6)) {
            case 0:
                return 0;
            case 1: // anywhere on or off the line
                return word(channel, pick(0, 3), pick(0, 255), c);
            case 2: // the taps at the ends of the line and just past them
                return word(channel, pick(0, 3), std::clamp(taps + pick(-1, 3), 0, 255), c);
            case 3:
                return word(channel, pick(0, 3), pick(0, 2), c);
            case 4:
                return word(n + 1, pick(0, 3), pick(0, 255), c);
            case 5:
                return word(pick(225, 231), pick(0, 3), pick(2, 80), c);
            default:
                return word(pick(n + 2, 254), pick(0, 3), pick(0, 255), c);
            }
        };
        std::vector<uint32_t> words;
        for (uint32_t w : clean) {
            words.push_back(w);
            if (pick(0, 15) == 0)
                for (int k = pick(1, 6); k > 0; --k)
                    words.push_back(odd());
        }
        QVERIFY(words.size() > 40000);
        const USB::timing_config conf = timingRecord(0);

        Batches got(*blocks), want(*single);
        int packnr = 0;
        for (size_t at = 0; at < words.size(); ++packnr) {
            const size_t to = std::min(words.size(), at + size_t(pick(1, 3000)));
            feed(*blocks,
                 block(std::vector<uint32_t>(words.begin() + qsizetype(at),
                                             words.begin() + qsizetype(to))),
                 packnr,
                 conf);
            at = to;
        }
        feed(*single, block({0}), 0, conf);
        for (uint32_t w : words)
            if (w != 0 && w != 0xFFFFFFFFu)
                QVERIFY(QMetaObject::invokeMethod(single.get(),
                                                  "processFineTimestamp",
                                                  Qt::DirectConnection,
                                                  Q_ARG(uint32_t, w)));
        blocks->processFinishTimestamping(1, 4, conf);
        single->processFinishTimestamping(1, 4, conf);

        const QList<Stamp> a = got.stamps();
        const QList<Stamp> b = want.stamps();
        const qsizetype m = std::min(a.size(), b.size());
        QVERIFY(m > 30000);
        QVERIFY(std::max(a.size(), b.size()) - m <= 2);
        QCOMPARE(a.mid(0, m), b.mid(0, m));
    }
};

QTEST_GUILESS_MAIN(TestTimestampGrid)
#include "tst_timestampgrid.moc"
