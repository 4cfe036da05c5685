// Timestamp decoding of the data handler, on word streams built by hand: the decoded triples,
// the sync reference tracking and its accepted intervals, a lost clock, batching, the end
// marker, progress, counter wraps with their markers and live rates, and fake-counter checks.
#include "tdcstream.h"
#include "usbdatahandler.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace tdcstream;

namespace {

constexpr int kLength = 128;          // taps per delay line in these tests
constexpr int64_t kPeriodTaps = 1560; // 25000 ps at Tc / 128 per tap
constexpr int64_t kRefTaps = 32 * kPeriodTaps;
constexpr int64_t kTurnTaps = 16384 * 4 * kLength; // one turn of the coarse counter
constexpr double kTap = USBdatahandler::kCoarsePeriodPs / kLength;

class Stream
{
public:
    explicit Stream(int n)
        : n_(n)
    {}
    Stream &ref(int64_t taps) { return add(wordAtTap(n_, taps, kLength)); }
    Stream &hit(int channel, int64_t taps) { return add(wordAtTap(channel, taps, kLength)); }
    Stream &add(uint32_t w)
    {
        words.push_back(w);
        return *this;
    }
    QByteArray bytes(int minBytes = 0) const { return block(words, minBytes); }
    std::vector<uint32_t> words;

private:
    int n_;
};

} // namespace

class TestTimestampDecode : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<USBdatahandler> h;
    int n = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir::setCurrent(dir.path())); // no phase-offset file is found
    }

    void init()
    {
        h = masterBoard();
        n = h->pixelCount();
        QCOMPARE(n, 150);
        QVERIFY(calibrateUniform(*h, kLength));
    }

    void decodeOracle()
    {
        DebugCapture debug;
        Batches out(*h);
        QSignalSpy clock(h.get(), &USBdatahandler::errorClock);
        // Two references 32 periods apart just before a turn of the coarse counter; the first
        // is measured against a reference time of 0 and uses up the one tolerated miss.
        const int64_t r0 = kTurnTaps - 2 * kRefTaps;
        const int64_t r1 = r0 + kRefTaps;
        const int64_t markerC = 16290; // coarse counter of the further marker input
        Stream s(n);
        s.ref(r0).ref(r1);
        s.hit(5, r1 + 2 * kPeriodTaps + 700);
        s.hit(149, r1 + 1);
        s.hit(n + 1, r1 + 10);                   // unused input: dropped
        s.add(word(7, 0, 1, 16290));             // tap below 2: dropped
        s.add(word(7, 0, kLength + 2, 16290));   // beyond the delay line: dropped
        s.add(word(7, 0, kLength + 1, 16290));   // last tap of the line: kept
        s.hit(226, r1 + 5 * kPeriodTaps + 3);    // scanning marker on the marker slot
        s.add(word(200, 2, 77, int(markerC)));   // further marker input: coarse counter only
        s.hit(9, r1 + 40 * kPeriodTaps + 100);   // after the counter turned over
        s.hit(10, r1 - 100);                     // just before the reference
        s.hit(11, r1 + 1000).hit(12, r1 + 1001); // withheld at the end
        s.add(0xFFFFFFFFu);
        feed(*h, s.bytes(), 0, timingRecord());
        h->processFinishTimestamping(1, 4, timingRecord());

        const QList<Stamp> expected = {
            {5, 34, int(700 * kTap)},
            {149, 32, int(1 * kTap)},
            {7, 33, int(int(16290 * 512 - r1 - kPeriodTaps) * kTap)},
            {226, 37, int(3 * kTap)},
            {200, 33, 0}, // (16290 * 512 - r1) taps = 1.149 periods, plus the 32 counted
            {9, 72, int(100 * kTap)},
            {10, 31, int(25000 - 100 * kTap)},
            {11, 32, int(1000 * kTap)},
            {12, 32, int(1001 * kTap)},
        };
        const QList<Stamp> got = out.stamps();
        QVERIFY2(sentAllButLastTwo(got, expected), toString(got.value(got.size() - 1)));
        QCOMPARE(got.mid(0, 7), expected.mid(0, 7));
        QCOMPARE(clock.count(), 0);
        QCOMPARE(debug.linesStartingWith("TDC X clocks missed").size(), 1);
        QCOMPARE(debug.linesStartingWith("Finish timestamping measurement handler"),
                 QStringList{"Finish timestamping measurement handler false"});
        QCOMPARE(debug.linesStartingWith("Processing time handler:").size(), 1);
    }

    void coarseWords()
    {
        Batches out(*h);
        USB::timing_config conf;
        conf.tdc_enable = false; // a board without TDCs; no calibration or sync period needed
        Stream s(n);
        s.add(0x05123456u).add(0x96ABCDEFu).add(0x00000001u).add(0x01000002u).add(0x02000003u);
        feed(*h, s.bytes(), 0, conf);
        h->processFinishTimestamping(1, 4, conf);
        const QList<Stamp> expected
            = {{5, 0x123456, 0}, {150, 0xABCDEF, -1}, {0, 1, 0}, {1, 2, 0}, {2, 3, 0}};
        QVERIFY(sentAllButLastTwo(out.stamps(), expected));
    }

    void referenceIntervals_data()
    {
        QTest::addColumn<double>("periods");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("count"); // reference count after the third reference, or -1
        QTest::newRow("one period") << 1.0 << 0 << QString() << 64;
        QTest::newRow("10% short") << 0.9 << 0 << QString() << 64;
        QTest::newRow("13% short") << 0.87 << 0 << QString() << 64;
        QTest::newRow("14% long") << 1.14 << 0 << QString() << 64;
        QTest::newRow("two periods") << 2.0 << 0 << QString() << 96;
        QTest::newRow("three periods") << 3.0 << 0 << "TDC 2 clocks missed" << 128;
        QTest::newRow("four periods") << 4.0 << 0 << "TDC 3 clocks missed" << 160;
        QTest::newRow("16% long") << 1.16 << 0 << "TDC X clocks missed" << -1;
        QTest::newRow("two and a half") << 2.5 << 0 << "TDC X clocks missed" << -1;
        QTest::newRow("five periods") << 5.0 << 0 << "TDC X clocks missed" << -1;
        // While aligning, an irregular interval is dropped and the run goes on.
        QTest::newRow("aligning, two and a half") << 2.5 << 3 << QString() << 32;
    }

    void referenceIntervals()
    {
        QFETCH(double, periods);
        QFETCH(int, mode);
        QFETCH(QString, line);
        QFETCH(int, count);
        DebugCapture debug;
        Batches out(*h);
        QSignalSpy clock(h.get(), &USBdatahandler::errorClock);
        const USB::timing_config conf = timingRecord(mode);
        const int64_t r1 = 1000 + kRefTaps;
        const int64_t r2 = r1 + int64_t(std::llround(periods * kRefTaps));
        // An accepted reference is placed halfway between its measured time and the one
        // predicted from the previous reference; a dropped one stays where it was measured.
        // The period becomes the mean of the last four intervals.
        double base = double(r2);
        double periodTaps = kPeriodTaps;
        if (count > 0 && mode != 3) {
            const int m = (count - 32) / 32;
            base = (r2 + r1 + m * kRefTaps) / 2.0;
            periodTaps = (double(r2 - r1) / m / 32 + 3 * kPeriodTaps) / 4;
        }
        const int64_t hitA = r2 + kPeriodTaps + 400;
        const int64_t hitB = r2 + 60;
        Stream s(n);
        s.ref(1000).ref(r1).ref(r2).hit(3, hitA).hit(4, hitB);
        s.hit(5, r2 + 70).hit(5, r2 + 80);
        feed(*h, s.bytes(), 0, conf);
        if (count < 0) {
            // Later blocks of a run whose clock was lost are ignored, a further bad interval too.
            Stream more(n);
            more.ref(r2 + 7 * kRefTaps).hit(3, r2 + 7 * kRefTaps + 5);
            more.hit(4, r2 + 7 * kRefTaps + 6).hit(4, r2 + 7 * kRefTaps + 7);
            feed(*h, more.bytes(), 1, conf);
        }
        QSignalSpy finished(h.get(), &USBdatahandler::finishTimestamping);
        h->processFinishTimestamping(1, 4, conf);
        QCOMPARE(finished.count(), 1);

        const QStringList missed = debug.linesStartingWith("TDC ");
        if (count < 0) {
            QCOMPARE(clock.count(), 1);
            QCOMPARE(clock.first().first().toBool(), true);
            QCOMPARE(missed.size(), 2); // the first reference and this one
            QVERIFY(missed.last().startsWith(line + " 32 "));
            QCOMPARE(debug.linesStartingWith("Clock lost").size(), 1);
            QVERIFY(out.stamps().isEmpty());
            QCOMPARE(debug.linesStartingWith("Finish timestamping measurement handler"),
                     QStringList{"Finish timestamping measurement handler true"});
            return;
        }
        QCOMPARE(clock.count(), 0);
        QCOMPARE(debug.linesStartingWith("Clock lost").size(), 0);
        if (line.isEmpty()) {
            QCOMPARE(missed.size(), mode == 3 ? 0 : 1);
        } else {
            QCOMPARE(missed.size(), 2);
            QVERIFY2(missed.last().startsWith(line + QStringLiteral(" %1 ").arg(count)),
                     qPrintable(missed.last()));
        }
        const QList<Stamp> got = out.stamps();
        QVERIFY(got.size() >= 2);
        QCOMPARE(got[0].channel, 3);
        QCOMPARE(got[0].coarse, count + int(std::floor((hitA - base) / periodTaps)));
        QCOMPARE(got[1].channel, 4);
        QCOMPARE(got[1].coarse, count + int(std::floor((hitB - base) / periodTaps)));
        if (periods == 1.0) // a regular reference is placed exactly
            QCOMPARE(got[0].fine, int(400 * kTap));
    }

    void clockLostReport_data()
    {
        QTest::addColumn<int>("failingWord");
        QTest::addColumn<int>("blockWords");
        QTest::addColumn<int>("lines");
        // From 8 words after the failing word back to at most 50 words before it, inside the
        // block only.
        QTest::newRow("near the start, short block") << 3 << 6 << 5;
        QTest::newRow("first word after the second") << 1 << 40 << 9;
        QTest::newRow("deep in the block") << 100 << 200 << 59;
        QTest::newRow("last word of the block") << 100 << 101 << 51;
    }

    void clockLostReport()
    {
        QFETCH(int, failingWord);
        QFETCH(int, blockWords);
        QFETCH(int, lines);
        DebugCapture debug;
        QSignalSpy clock(h.get(), &USBdatahandler::errorClock);
        feed(*h, block({0, 0}), 0, timingRecord()); // the run begins
        Stream s(n);
        s.ref(1000); // first miss
        for (int i = 1; i < failingWord; ++i)
            s.hit(i % 100, 1000 + i);
        s.ref(1000 + 12345); // second miss
        for (int i = failingWord + 1; i < blockWords; ++i)
            s.hit(i % 100, 20000 + i);
        const QByteArray data = s.bytes();
        feed(*h, data, 2, timingRecord()); // not a first block: tracking starts from its reset
        QCOMPARE(clock.count(), 1);
        const QStringList all = debug.lines();
        const qsizetype at = all.indexOf(QStringLiteral("Clock lost 2 %1").arg(failingWord * 4));
        QVERIFY2(at >= 0, qPrintable(all.join('\n')));
        const QStringList report = all.mid(at + 1);
        QCOMPARE(report.size(), lines);
        for (const QString &l : report) {
            const QStringList f = l.split(' ');
            QCOMPARE(f.size(), 3);
            const int d = f[0].toInt();
            const int o = failingWord * 4 - d;
            QVERIFY(o >= 0 && o + 4 <= data.size());
            const uint32_t w = qFromLittleEndian<uint32_t>(data.constData() + o);
            QCOMPARE(f[1].toUInt(), w >> 24);
            QCOMPARE(f[2].toUInt(), w & 0x3FFF);
        }
    }

    // Batches copied into their lists normally, and streamed past the caches (as for a TDC
    // handler in another thread): the same lists either way.
    void batching_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("copied") << false;
        QTest::newRow("streamed") << true;
    }

    void batching()
    {
        QFETCH(bool, streamed);
        h->setStreamedBatches(streamed);
        Batches out(*h);
        USB::timing_config conf;
        conf.tdc_enable = false;
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < 12000; ++i)
            all.push_back(((i % 150) << 24) | (i + 1));
        const std::vector<uint32_t> first(all.begin(), all.begin() + 5000);
        const std::vector<uint32_t> second(all.begin() + 5000, all.end());
        QElapsedTimer t;
        t.start();
        feed(*h, block(first), 0, conf);
        bool quick = t.nsecsElapsed() < 800000;
        if (quick)
            QCOMPARE(out.spy.count(), 0); // under 0.9 ms since the run began: nothing yet
        t.restart();
        feed(*h, block(second), 1, conf);
        quick = quick && t.nsecsElapsed() < 800000;
        // A full batch goes out as soon as the lists are full, across the block boundary.
        QVERIFY(out.spy.count() >= 1);
        for (const QList<QVariant> &args : out.spy) {
            QVERIFY(args[0].toInt() <= 8192);
            QCOMPARE(args[1].value<QList<int>>().size(), 8192);
            QCOMPARE(args[3].value<QList<int>>().size(), 8192);
        }
        if (quick)
            QCOMPARE(out.spy.first().first().toInt(), 8192);
        const int before = int(out.stamps().size());
        // A block of filler only sends the pending batch once 0.9 ms have passed.
        QTest::qSleep(2);
        feed(*h, block(std::vector<uint32_t>(64, 0)), 2, conf);
        QCOMPARE(out.stamps().size(), 12000);
        if (quick)
            QCOMPARE(before, 8192);
        h->processFinishTimestamping(1, 4, conf); // nothing is left
        const QList<Stamp> got = out.stamps();
        QCOMPARE(got.size(), 12000);
        for (int i = 0; i < 12000; ++i)
            QCOMPARE(got[i], (Stamp{i % 150, i + 1, 0}));
        // Past its timestamps a batch holds zeros, not what an earlier batch left there.
        for (const QList<QVariant> &args : out.spy)
            for (int list = 1; list <= 3; ++list) {
                const QList<int> entries = args[list].value<QList<int>>();
                QCOMPARE(entries.size(), 8192);
                for (qsizetype i = args[0].toInt(); i < entries.size(); ++i)
                    QCOMPARE(entries[i], 0);
            }
    }

    void batchesAreSnapshots()
    {
        Batches out(*h);
        USB::timing_config conf;
        conf.tdc_enable = false;
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < 3 * 8192; ++i)
            words.push_back((1u << 24) | i);
        feed(*h, block(words), 0, conf);
        QCOMPARE(out.spy.count(), 3);
        for (int b = 0; b < 3; ++b) {
            const QList<int> c = out.spy[b][2].value<QList<int>>();
            QCOMPARE(c.first(), b * 8192);
            QCOMPARE(c.last(), b * 8192 + 8191);
        }
        // A receiver that changes one list of a batch, or grows it, after the others were let
        // go of, changes its own list only; the lists it keeps stay whole.
        QList<int> pixels = out.spy[1][1].value<QList<int>>();
        const QList<int> coarse = out.spy[1][2].value<QList<int>>();
        out.spy.clear();
        pixels[8191] = -1;
        pixels.append(QList<int>(4096, -2));
        pixels.squeeze();
        QCOMPARE(pixels.size(), 8192 + 4096);
        QCOMPARE(pixels[8190], 1);
        QCOMPARE(coarse.size(), 8192);
        for (int i = 0; i < 8192; ++i)
            QCOMPARE(coarse[i], 8192 + i);
    }

    void endMarkerAndProgress()
    {
        Batches out(*h);
        QSignalSpy progress(h.get(), &USBdatahandler::progressHandler);
        USB::timing_config conf;
        conf.tdc_enable = false;
        conf.master = false;
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < 16384; ++i)
            words.push_back((2u << 24) | (i + 1));
        words[10000] = 0xFFFFFFFFu; // at byte 40000
        const QByteArray data = block(words);
        feed(*h, data, 0, conf);
        feed(*h, block({0x02000001u, 0x02000002u}), 1, conf); // ignored after the marker
        h->processFinishTimestamping(1, 4, conf);
        const QList<Stamp> got = out.stamps();
        // Either everything before the marker, less the two withheld at the end, or all of it
        // when the block end already sent the batch.
        QVERIFY(got.size() == 9998 || got.size() == 10000);
        for (int i = 0; i < got.size(); ++i)
            QCOMPARE(got[i].coarse, i + 1);
        QCOMPARE(progress.count(), 3); // bytes 0, 16384, 32768
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(progress[i][0].toBool(), false);
            QCOMPARE(progress[i][1].value<long double>(), (long double)(i * 16384));
        }

        // Progress beyond 2 GiB is counted in 64 bits.
        progress.clear();
        conf.master = true;
        feed(*h, block({0x01000001u}), 0, conf);
        h->processTimestampingData(block({0x01000001u}), 1048576, 5000, conf);
        QCOMPARE(progress.count(), 2);
        QCOMPARE(progress[1][1].value<long double>(), (long double)5000 * 1048576);
    }

    void malformedBlocks()
    {
        Batches out(*h);
        USB::timing_config conf;
        conf.tdc_enable = false;
        const QByteArray data = block({0x01000001u, 0x01000002u, 0x01000003u});
        feed(*h, QByteArray(), 0, conf);
        h->processTimestampingData(data, 1 << 20, 1, conf); // claims more than it holds
        h->processTimestampingData(data, 10, 2, conf);      // a partial last word
        h->processTimestampingData(data, -4, 3, conf);
        h->processFinishTimestamping(0, 0, conf);
        // Three words, then two: the partial word and the claimed rest are not read.
        const QList<Stamp> all = {{1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 1, 0}, {1, 2, 0}};
        QVERIFY(sentAllButLastTwo(out.stamps(), all));
    }

    void wrapMarkersAndLiveRate_data()
    {
        QTest::addColumn<bool>("histogram");
        QTest::addColumn<int>("divider");
        QTest::addColumn<int>("periodTaps");
        QTest::addColumn<int>("wraps");
        QTest::addColumn<int>("rates"); // live rates expected after `wraps` counter wraps
        // 40 MHz: 61 wraps of the 16-bit count per live rate (0.1 s of sync periods).
        QTest::newRow("40 MHz, markers") << false << 32 << 1560 << 61 << 1;
        QTest::newRow("40 MHz, histogram") << true << 32 << 1560 << 61 << 1;
        QTest::newRow("40 MHz, short") << false << 32 << 1560 << 3 << 0;
        // 500 kHz: under one wrap per 0.1 s, so every wrap gives a rate.
        QTest::newRow("500 kHz") << false << 8 << 124800 << 3 << 3;
    }

    void wrapMarkersAndLiveRate()
    {
        QFETCH(bool, histogram);
        QFETCH(int, divider);
        QFETCH(int, periodTaps);
        QFETCH(int, wraps);
        QFETCH(int, rates);
        Batches out(*h);
        QSignalSpy live(h.get(), &USBdatahandler::resultLiveCounts);
        USB::timing_config conf = timingRecord();
        conf.histogram = histogram;
        conf.sync_divider = divider;
        conf.sync_period_ps = periodTaps * kTap;
        const int64_t refTaps = int64_t(divider) * periodTaps;
        const int refsPerWrap = 65536 / divider;
        Stream s(n);
        s.ref(0); // the first, judged against 0, is the tolerated miss
        int64_t t = 0;
        const int refs = wraps * refsPerWrap;
        for (int i = 1; i <= refs; ++i) {
            t += refTaps;
            s.ref(t);
            s.hit(i % 150, t + 7);
        }
        s.hit(0, t + 9).hit(0, t + 10).add(0xFFFFFFFFu);
        feed(*h, s.bytes(), 0, conf);
        h->processFinishTimestamping(1, 4, conf);

        const QList<Stamp> got = out.stamps();
        QList<int> markerAt;
        for (int i = 0; i < got.size(); ++i)
            if (got[i].channel == n)
                markerAt.append(i);
        if (histogram) {
            QVERIFY(markerAt.isEmpty());
        } else {
            QCOMPARE(markerAt.size(), wraps);
            for (int w = 0; w < wraps; ++w) {
                QCOMPARE(got[markerAt[w]], (Stamp{n, 0, -1}));
                // Right after the reference that wrapped the count, before its hit, whose
                // coarse time starts again from 0.
                QCOMPARE(got[markerAt[w] + 1].coarse, 0);
            }
        }
        const int sent = refs + (histogram ? 0 : wraps);
        QVERIFY(got.size() == sent || got.size() == sent + 2); // the last two withheld
        QCOMPARE(live.count(), rates);
        if (rates > 0) {
            // Pixel timestamps since the run began, per 0.1 s.
            const int hitsBefore = (wraps / rates) * refsPerWrap - 1;
            QCOMPARE(live.first()[0].toInt(), 1);
            QCOMPARE(live.first()[1].toDouble(), hitsBefore / 0.1);
        }
    }

    void fakeCounter()
    {
        DebugCapture debug;
        Batches out(*h);
        USB::timing_config conf;
        conf.tdc_enable = false;
        conf.fake_counter = true;
        auto fake = [](int top, uint32_t counter) {
            return ksim::tdcwords::fakeCounterWord(top, counter);
        };
        std::vector<uint32_t> run1;
        for (unsigned c = 1; c <= 10; ++c)
            run1.push_back(fake(4, c));
        run1.push_back(fake(4, 12));   // a gap
        run1.push_back(fake(200, 13)); // a bad top byte
        run1.push_back(fake(8, 13));   // 13 is still the one expected
        run1.push_back(0x7FFFFFFFu);   // top byte 127 (allowed), a jump to the last value
        run1.push_back(fake(4, 1));    // which wraps back to 1
        feed(*h, block(run1), 0, conf);
        feed(*h, block({fake(4, 2)}), 1, conf);
        feed(*h, block({fake(4, 3)}), 128, conf);
        h->processFinishTimestamping(1, 4, conf);
        // The next run carries on from the counter value the first one ended with.
        feed(*h, block({fake(4, 4), fake(4, 6)}), 0, conf);
        h->processFinishTimestamping(1, 4, conf);

        QVERIFY(out.stamps().isEmpty());
        QCOMPARE(debug.linesStartingWith("Fake counter mode package"),
                 (QStringList{"Fake counter mode package 0",
                              "Fake counter mode package 128",
                              "Fake counter mode package 0"}));
        QCOMPARE(debug.linesStartingWith("Overflow"), QStringList{"Overflow 0 44 13 12 200"});
        QCOMPARE(debug.linesStartingWith("Incorrect data"),
                 (QStringList{"Incorrect data 0 0 1 0 0 4", // a new handler expects 0
                              "Incorrect data 0 40 12 11 10 4",
                              "Incorrect data 0 52 67108863 14 13 127",
                              "Incorrect data 0 4 6 5 4 4"}));
    }

    void refusedRuns_data()
    {
        QTest::addColumn<bool>("calibrated");
        QTest::addColumn<double>("period");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no calibration") << false << 25000.0 << "No valid calibration";
        QTest::newRow("period 0") << true << 0.0 << "No valid synchronisation period";
        QTest::newRow("negative period") << true << -25000.0 << "No valid synchronisation period";
        QTest::newRow("infinite period")
            << true << std::numeric_limits<double>::infinity() << "No valid synchronisation period";
        QTest::newRow("NaN period") << true << std::numeric_limits<double>::quiet_NaN()
                                    << "No valid synchronisation period";
    }

    void refusedRuns()
    {
        QFETCH(bool, calibrated);
        QFETCH(double, period);
        QFETCH(QString, reason);
        USBdatahandler fresh(true);
        fresh.processInitComplete(true, true, 1, 0, {}, {}, true);
        if (calibrated)
            QVERIFY(calibrateUniform(fresh, kLength));
        Batches out(fresh);
        QSignalSpy results(&fresh, &USBdatahandler::resultTimers);
        QSignalSpy started(&fresh, &USBdatahandler::startClearData);
        QSignalSpy finished(&fresh, &USBdatahandler::finishTimestamping);
        QSignalSpy progress(&fresh, &USBdatahandler::progressHandler);
        USB::timing_config conf = timingRecord();
        conf.sync_period_ps = period;
        Stream s(150);
        s.ref(0).ref(kRefTaps).hit(1, kRefTaps + 5).hit(1, kRefTaps + 6).hit(1, kRefTaps + 7);
        fresh.processTimestampingData(s.bytes(), int(s.bytes().size()), 0, conf);
        fresh.processTimestampingData(s.bytes(), int(s.bytes().size()), 1, conf);
        // The blocks are dropped without a word: the refusal is the board's one result of
        // the run, at its end.
        QCOMPARE(results.count(), 0);
        fresh.processFinishTimestamping(1, 4, conf);
        QCOMPARE(results.count(), 1);
        QCOMPARE(results.first()[0].toStringList(), QStringList{reason});
        QCOMPARE(started.count(), 0);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(progress.count(), 0);
        QCOMPARE(out.spy.count(), 0);

        // Without TDCs the sync period is not needed.
        conf.tdc_enable = false;
        fresh.processTimestampingData(block({0x01000005u, 0x01000006u, 0x01000007u}), 12, 0, conf);
        fresh.processFinishTimestamping(1, 12, conf);
        QCOMPARE(finished.count(), 1);
        QVERIFY(out.stamps().size() == 1 || out.stamps().size() == 3);
    }
};

QTEST_GUILESS_MAIN(TestTimestampDecode)
#include "tst_timestampdecode.moc"
