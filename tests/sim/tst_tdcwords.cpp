// Timestamp stream words: the encoding of event times on a delay line and its inverse, the
// stream and duration words of the TDC engine, coarse and test-pattern words.
#include "tdcwords.h"

#include <QTest>

#include <cmath>
#include <random>

using namespace ksim::tdcwords;

// Checks the 32-bit words of the TDC stream against worked constants and against their own
// inverses. The slots keep no state in the object and can run in any order; boundaries and
// streamWords run once per row of their data functions. Tap numbers fall as time rises within a
// coarse period, from taps + 1 at its start to 2 at its end, which explains the expected taps.
class TdcWordsTest : public QObject
{
    Q_OBJECT

private slots:
    void workedWord()
    {
        // t = 1000100 ps: c = 121, remainder 7279.49 ps = 3 Tc + 82.3 bins of Tc/150.
        const uint32_t w = tdcWord(5, 1000100.0, 150);
        // The word packs 5 << 24, 3 << 22, 69 << 14 and 121. The tap follows from the 82 whole
        // bins passed: 150 + 1 - 82 = 69.
        QCOMPARE(w, 0x05D14079u);
        const TdcFields f = unpackTdc(w);
        QCOMPARE(f.channel, 5);
        QCOMPARE(f.pass, 3);
        QCOMPARE(f.tap, 69);
        QCOMPARE(f.coarse, 121);
        // Decoding yields the start of the tap's bin, here 4.27 ps before the event; a bin is
        // about 13.7 ps wide.
        QVERIFY(std::abs(decodeTime(w, 150) - 1000095.7264957265) < 1e-6);
        // The host's formula: (L (k+1) - tap + 1) Tc/L + c 4 Tc.
        QVERIFY(std::abs(decodeTime(w, 150)
                         - ((150.0 * 4 - 69 + 1) * kCoarsePeriodPs / 150 + 121 * kCounterUnitPs))
                < 1e-6);
    }

    void roundTripWithinOneTap()
    {
        // The fixed seed makes a failure repeatable. Times span five counter wraps, but a word
        // holds only the time within one, hence the fmod before comparing.
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> time(0.0, 5.0 * kCounterWrapPs);
        std::uniform_int_distribution<int> length(kMinLineTaps, kMaxLineTaps);
        for (int i = 0; i < 200000; ++i) {
            const double t = time(rng);
            const int taps = length(rng);
            const uint32_t w = tdcWord(7, t, taps);
            const TdcFields f = unpackTdc(w);
            QVERIFY(tapValid(f.tap, taps));
            QVERIFY(w != kFiller && w != kEndMarker);
            const double wrapped = std::fmod(t, kCounterWrapPs);
            const double back = decodeTime(w, taps);
            const double bin = kCoarsePeriodPs / taps;
            // The event lies in the tap the word names (allowing for rounding at tap edges).
            if (!(back <= wrapped + 1e-6 && wrapped < back + bin + 1e-6))
                QFAIL(qPrintable(QStringLiteral("t %1 taps %2 decoded %3")
                                     .arg(t, 0, 'f', 3)
                                     .arg(taps)
                                     .arg(back, 0, 'f', 3)));
        }
    }

    void boundaries_data()
    {
        // Times sit on or just beside an edge, by less than one bin, so that wrong rounding shows.
        // With 150 taps, 0.01 ps before the first period ends is bin 149, so the tap is 150 + 1 -
        // 149 = 2.
        QTest::addColumn<double>("t");
        QTest::addColumn<int>("taps");
        QTest::addColumn<int>("pass");
        QTest::addColumn<int>("tap");
        QTest::addColumn<int>("coarse");
        QTest::newRow("zero") << 0.0 << 150 << 0 << 151 << 0;
        QTest::newRow("last tap of a period") << kCoarsePeriodPs - 0.01 << 150 << 0 << 2 << 0;
        QTest::newRow("second pass") << kCoarsePeriodPs + 0.5 << 120 << 1 << 121 << 0;
        QTest::newRow("last bin before c steps") << kCounterUnitPs - 0.01 << 190 << 3 << 2 << 0;
        QTest::newRow("counter wrap") << kCounterWrapPs + 1.0 << 150 << 0 << 151 << 0;
        QTest::newRow("last step before the wrap")
            << kCounterWrapPs - 1.0 << 100 << 3 << 2 << kCounterSteps - 1;
    }

    void boundaries()
    {
        QFETCH(double, t);
        QFETCH(int, taps);
        QFETCH(int, pass);
        QFETCH(int, tap);
        QFETCH(int, coarse);
        const TdcFields f = encodeTime(t, taps);
        QCOMPARE(f.pass, pass);
        QCOMPARE(f.tap, tap);
        QCOMPARE(f.coarse, coarse);
    }

    void referenceAndMarkerChannels()
    {
        // The top byte carries the channel. The marker channels fit 224 plus flag bits: 1 for the
        // dwell end, 6 for frame and line start together, so all three give 231.
        QCOMPARE(referenceWord(150, 0.0, 160) >> 24, 150u);
        QCOMPARE(markerWord(FrameStart | LineStart, 0.0, 160) >> 24, 230u);
        QCOMPARE(markerWord(DwellEnd, 0.0, 160) >> 24, 225u);
        QCOMPARE(markerWord(FrameStart | LineStart | DwellEnd, 0.0, 160) >> 24, 231u);
    }

    void streamWords_data()
    {
        QTest::addColumn<uint32_t>("word");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("divider");
        // Rows follow the dividers and columns the modes below. The low three bits are the mode,
        // the bits above them the divider code: 0x3D is mode 5 with code 7 for divider 1, while
        // 0x05 to 0x25 hold codes 0 to 4 for dividers 2 to 32.
        const uint32_t words[6][3] = {{0x3000003D, 0x3000003F, 0x30000039},
                                      {0x30000005, 0x30000007, 0x30000001},
                                      {0x3000000D, 0x3000000F, 0x30000009},
                                      {0x30000015, 0x30000017, 0x30000011},
                                      {0x3000001D, 0x3000001F, 0x30000019},
                                      {0x30000025, 0x30000027, 0x30000021}};
        const int dividers[6] = {1, 2, 4, 8, 16, 32};
        const int modes[3] = {5, 7, 1};
        for (int d = 0; d < 6; ++d)
            for (int m = 0; m < 3; ++m)
                QTest::addRow("mode %d divider %d", modes[m], dividers[d])
                    << words[d][m] << modes[m] << dividers[d];
    }

    void streamWords()
    {
        QFETCH(uint32_t, word);
        QFETCH(int, mode);
        QFETCH(int, divider);
        const StreamWord s = parseStreamWord(word);
        QCOMPARE(s.mode, mode);
        QCOMPARE(s.divider(), divider);
        QCOMPARE(s.continuous(), mode == 7);
        QCOMPARE(s.calibration(), mode == 1);
        QCOMPARE(streamWord(s.mode, s.dividerCode), word);
    }

    void durations()
    {
        // 10, 50 and 100 ms as the host sends them: 0x200003D8, 0x2000133A, 0x20002674.
        QVERIFY(std::abs(durationNs(0x3D8) - 9.99555e6) < 10.0);
        QVERIFY(std::abs(durationNs(0x133A) - 49.998e6) < 1e3);
        QVERIFY(std::abs(durationNs(0x2674) - 99.996e6) < 1e3);
        // The count is rounded down: 0x3D8 is 984 ticks of 10158.08 ns, and one more would pass 10
        // ms.
        QVERIFY(durationNs(0x3D8) <= 10e6 && durationNs(0x3D8) > 10e6 - 10158.08);
    }

    void coarseAndTestWords()
    {
        // The count is cut to 24 bits to keep it out of the channel byte: the leading 1 of
        // 0x1234567 is gone.
        QCOMPARE(coarseWord(3, 0x1234567), 0x03234567u);
        QCOMPARE(coarseWrapWord(150), 0x96000000u);
        QCOMPARE(fakeCounterWord(63, 0x3FFFFFF), 0x3FFFFFFFu);
        // The test counter wraps from this value to 1, skipping 0.
        QCOMPARE(nextFakeCounter(0x3FFFFFF), 1u);
        QCOMPARE(nextFakeCounter(1), 2u);
    }
};

QTEST_APPLESS_MAIN(TdcWordsTest)
#include "tst_tdcwords.moc"
