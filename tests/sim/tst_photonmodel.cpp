// The simulated sensor's light and response: wiring of channels to pixels, and which sensor
// states give counts.
#include "bench.h"
#include "photonmodel.h"

#include <QtTest>

#include <set>

using namespace ksim;

class TestPhotonModel : public QObject
{
    Q_OBJECT

private slots:
    void wiringCoversEveryPixelOnce_data();
    void wiringCoversEveryPixelOnce();
    void countRateFollowsSensorState();
    void configuredLinesAndHotPixels();
};

void TestPhotonModel::wiringCoversEveryPixelOnce_data()
{
    QTest::addColumn<int>("hw");
    QTest::addColumn<int>("masterChannels");
    QTest::newRow("hw0") << 0 << 160;
    QTest::newRow("hw1") << 1 << 150;
    QTest::newRow("hw2") << 2 << 160;
}

// Walks all channels of both halves. Range, uniqueness and the final number of pixels together
// prove that every pixel is served exactly once, and the inverse function must lead back to the
// same half and channel.
void TestPhotonModel::wiringCoversEveryPixelOnce()
{
    QFETCH(int, hw);
    QFETCH(int, masterChannels);
    QCOMPARE(channelCount(hw, 0), masterChannels);
    QCOMPARE(channelCount(hw, 0) + channelCount(hw, 1), kPixels);
    std::set<int> seen;
    for (int half = 0; half < 2; ++half) {
        for (int c = 0; c < channelCount(hw, half); ++c) {
            const int p = channelToPixel(hw, half, c);
            QVERIFY(p >= 0 && p < kPixels);
            // insert() reports false in `second` when the pixel was already in the set.
            QVERIFY2(seen.insert(p).second, "pixel served twice");
            int h2 = -1, c2 = -1;
            QVERIFY(pixelToChannel(hw, p, &h2, &c2));
            QCOMPARE(h2, half);
            QCOMPARE(c2, c);
        }
    }
    QCOMPARE(int(seen.size()), kPixels);
    // Channels just outside the range give -1 on both sides; the valid ones end at channelCount -
    // 1.
    QCOMPARE(channelToPixel(hw, 0, -1), -1);
    QCOMPARE(channelToPixel(hw, 1, channelCount(hw, 1)), -1);
    // Fixed points of the wiring: a permuted table would still pass the checks above.
    if (hw == 1) {
        QCOMPARE(channelToPixel(1, 0, 0), 267);
        QCOMPARE(channelToPixel(1, 1, 169), 318);
    }
}

void TestPhotonModel::countRateFollowsSensorState()
{
    ConfigSection cfg("bench");
    // Without spread all pixels share one breakdown voltage, so the thresholds below hold for the
    // pixel chosen.
    cfg.set("breakdown_sigma_v", "0");
    const PhotonModel model(cfg);
    SensorState s;
    s.vdd = {true, true};
    s.vopEnabled = true;
    // Code for about 3 V above the 25.5 V breakdown.
    s.vopCode = int((28.5 / 1.25 - 17.0) * 12.7);
    const int px = 100;
    const double on = model.countRate(px, s, 25.0);
    QVERIFY(on > 1000.0);

    // Each case starts again from a copy of the working state, so only one condition can be the
    // cause of the zero.
    SensorState off = s;
    off.vdd[1] = false;
    QCOMPARE(model.countRate(px, off, 25.0), 0.0);
    off = s;
    off.vopEnabled = false;
    QCOMPARE(model.countRate(px, off, 25.0), 0.0);
    off = s;
    off.chipMask.set(px);
    QCOMPARE(model.countRate(px, off, 25.0), 0.0);
    // The mask acts on single pixels; the neighbour keeps counting.
    QVERIFY(model.countRate(px + 1, off, 25.0) > 0.0);
    off = s;
    off.overloadTripped = true;
    QCOMPARE(model.countRate(px, off, 25.0), 0.0);
    off = s;
    // Gives code 38, about 24.99 V and thus below the 25.5 V breakdown.
    off.vopCode = int((25.0 / 1.25 - 17.0) * 12.7); // below breakdown
    QCOMPARE(model.countRate(px, off, 25.0), 0.0);

    SensorState gated = s;
    gated.gateDuty = 0.25;
    QVERIFY(qAbs(model.countRate(px, gated, 25.0) - 0.25 * on) < 1e-6 * on);
    // More excess bias gives more counts, warmer gives more dark counts.
    SensorState higher = s;
    // Twenty codes are about 2 V more.
    higher.vopCode += 20;
    QVERIFY(model.countRate(px, higher, 25.0) > on);
    QVERIFY(model.countRate(px, s, 45.0) > on);
    QVERIFY(model.maxLightRate(higher) > model.maxLightRate(s));
}

void TestPhotonModel::configuredLinesAndHotPixels()
{
    ConfigSection cfg("bench");
    // The entry that cannot be read is skipped and the two good ones are kept.
    cfg.set("lines", "50:30000:1, bad, 200.5:10000:2");
    // 400 lies beyond the last pixel and x is no number; both are dropped without rejecting the
    // list.
    cfg.set("hot_pixels", "3, 400, x, 9");
    cfg.set("hot_cps", "50000");
    const PhotonModel model(cfg);
    QCOMPARE(int(model.lines().size()), 2);
    QCOMPARE(model.hotPixels(), (std::vector<int>{3, 9}));
    QCOMPARE(model.darkRate(9), 50000.0);
    QVERIFY(model.lightRate(50) > model.lightRate(45) + 20000.0);
    QVERIFY(model.lightRate(200) > model.lightRate(190));

    // The shutter takes away all light, even at the centre of a line. A new model is built from
    // the changed section.
    cfg.set("shutter", "1");
    QCOMPARE(PhotonModel(cfg).lightRate(50), 0.0);
}

QTEST_GUILESS_MAIN(TestPhotonModel)
#include "tst_photonmodel.moc"
