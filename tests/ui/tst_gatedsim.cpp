// The gate timing drawing rendered into an image: trace levels and edges for given widths and
// offsets, the layout with and without gating, the dark colours and the label font.
#include "gatedsim.h"
#include "logcapture.h"

#include <QApplication>
#include <QImage>
#include <QTest>

namespace {

// 600 x 300: period P = 100 pixels.
constexpr int kW = 600;
constexpr int kH = 300;

QImage render(GatedSim &sim, QColor background = Qt::white)
{
    sim.resize(kW, kH);
    QImage image(sim.size(), QImage::Format_ARGB32);
    image.fill(background);
    sim.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool inked(const QImage &image, int x, int y, bool dark = false)
{
    const int g = qGray(image.pixel(x, y));
    return dark ? g > 200 : g < 60;
}

// Vertical scan: is there ink anywhere in column x between y0 and y1?
bool inkedColumn(const QImage &image, int x, int y0, int y1)
{
    for (int y = y0; y <= y1; ++y)
        if (inked(image, x, y))
            return true;
    return false;
}

} // namespace

class TestGatedSim : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void withoutGating();
    void gateUnderSyncEdge();
    void smallOffsetShiftsTheSync();
    void fractionalOffsetMovesTheGate();
    void darkMode();
    void labelFont();
};

void TestGatedSim::defaults()
{
    GatedSim sim;
    QCOMPARE(sim.widthPercent(), 100);
    QCOMPARE(sim.offsetPermille(), 0);
    QVERIFY(!sim.darkMode);
    sim.setGateWidth(40);
    sim.setGateOffset(-120);
    QCOMPARE(sim.widthPercent(), 40);
    QCOMPARE(sim.offsetPermille(), -120);
}

void TestGatedSim::withoutGating()
{
    // Three rows (R = 100, U = 33). Offset 0 gives L = -2.5: the sync starts at x = 142.
    GatedSim sim;
    sim.setGateOffset(400); // ignored for the layout while gating is off
    sim.setGateOffset(0);
    const QImage image = render(sim);

    // Sync clock: high at y = 33 from 142 to 192, rising edges every 100 pixels.
    QVERIFY(inked(image, 167, 33));
    QVERIFY(inked(image, 142, 80));
    QVERIFY(inked(image, 192, 80));
    QVERIFY(!inked(image, 167, 80));
    QVERIFY(inked(image, 242, 80));
    QVERIFY(inked(image, 442, 80));
    QVERIFY(!inked(image, 217, 33));
    // Gate always open: a flat line at its high level y = 166, no edges below or above it.
    QVERIFY(inked(image, 300, 166));
    QVERIFY(!inkedColumn(image, 140, 140, 160));
    QVERIFY(!inkedColumn(image, 140, 172, 190));
    // No recharge trace: nothing below the gate's dashed baseline at y = 266 except text.
    QVERIFY(!inkedColumn(image, 300, 272, kH - 1));
}

void TestGatedSim::gateUnderSyncEdge()
{
    // With gating: R = 75, U = 25. Offset 25 gives L = 0 and S = 0.
    GatedSim sim;
    sim.setGateWidth(50);
    sim.setGateOffset(25);
    const QImage image = render(sim);

    // Sync rising edge at 140 (y 25..100) and the gate's rising edge right under it.
    QVERIFY(inked(image, 140, 60));
    QVERIFY(inked(image, 140, 160));
    // Gate open for half a period: high at y = 125 from 140 to 190, low at 200 after it.
    QVERIFY(inked(image, 165, 125));
    QVERIFY(inked(image, 190, 160));
    QVERIFY(!inked(image, 165, 160));
    QVERIFY(inked(image, 215, 200));
    QVERIFY(!inked(image, 215, 125));
    // Recharge: a 5-pixel pulse from 140 at high y = 225, low y = 300 - 1.
    QVERIFY(inked(image, 140, 260));
    QVERIFY(inked(image, 145, 260));
    QVERIFY(!inked(image, 160, 260));
    QVERIFY(inked(image, 142, 225));
}

void TestGatedSim::smallOffsetShiftsTheSync()
{
    // Offset 0 with gating: L = -2.5, so the sync moves right (S = 2.5) and the gate stays.
    GatedSim sim;
    sim.setGateWidth(50);
    sim.setGateOffset(0);
    const QImage image = render(sim);
    QVERIFY(inked(image, 142, 60));
    QVERIFY(!inked(image, 138, 60));
    QVERIFY(inked(image, 140, 160));
}

void TestGatedSim::fractionalOffsetMovesTheGate()
{
    // Half a period: L = (0.5 - 0.025) * 100 = 47.5, so the gate rises at 187, not at 140.
    GatedSim sim;
    sim.setGateWidth(30);
    sim.setGateOffset(500);
    const QImage image = render(sim);
    QVERIFY(inked(image, 187, 160));
    QVERIFY(!inked(image, 140, 160));
    QVERIFY(inked(image, 217, 160)); // falls 30 pixels later
    QVERIFY(inked(image, 140, 60));  // the sync clock is not shifted
}

void TestGatedSim::darkMode()
{
    GatedSim sim;
    sim.setGateWidth(50);
    sim.setGateOffset(25);
    sim.darkMode = true;
    const QImage image = render(sim, Qt::black);
    QVERIFY(inked(image, 140, 60, true));
    QVERIFY(inked(image, 165, 125, true));
    QVERIFY(inked(image, 140, 260, true));
    // Labels in white too: some white in the label column of the sync row.
    bool text = false;
    for (int x = 0; x < 110 && !text; ++x)
        for (int y = 25; y < 70 && !text; ++y)
            text = inked(image, x, y, true);
    QVERIFY(text);
}

void TestGatedSim::labelFont()
{
    QFont points;
    points.setPointSize(10);
    QCOMPARE(GatedSim::labelFont(points).pointSize(), 15);

    QFont pixels;
    pixels.setPixelSize(20);
    QCOMPARE(GatedSim::labelFont(pixels).pixelSize(), 30);

    // A style sheet that sizes the font in pixels must not provoke an invalid point size.
    GatedSim sim;
    sim.setStyleSheet(QStringLiteral("font-size: 20px"));
    sim.ensurePolished();
    QCOMPARE(sim.font().pixelSize(), 20);
    QStringList warnings;
    QImage image;
    {
        const testsupport::MessageLog log(testsupport::MessageLog::Keep::Warning);
        image = render(sim);
        warnings = log.lines();
    }
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));

    // And the drawn label is the grown one: "Sync. clock" (baseline 83 without gating) stands
    // about 30 pixels tall from its capitals to the tail of the y, not the 20 of the sheet.
    int top = kH, bottom = -1;
    for (int y = 0; y < 125; ++y)
        for (int x = 0; x < 110; ++x)
            if (inked(image, x, y)) {
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
    QVERIFY2(bottom - top + 1 >= 25, qPrintable(QStringLiteral("%1..%2").arg(top).arg(bottom)));
}

QTEST_MAIN(TestGatedSim)
#include "tst_gatedsim.moc"
