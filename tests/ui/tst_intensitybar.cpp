// The intensity bar without a window: colour ramp, rendering into an image, mouse mapping,
// new data, disabled pixels and the signals the status bar and the mask rely on.
#include "intensitybar.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

#include <climits>
#include <cmath>
#include <limits>

namespace {

// 642 x 300 lays the bar out in 10 rows of 32 dots of 642 / 33 pixels.
constexpr int kW = 642;
constexpr int kH = 300;
constexpr int kRows = 10;
constexpr double kDot = 642.0 / 33.0;
const double kTop = (kH - kRows * kDot * 1.3) / 2.0;

// Centre of pixel k's dot in that layout.
QPointF centre(int k)
{
    const int perRow = 320 / kRows;
    const int row = k / perRow;
    const int pos = k % perRow;
    const int col = row % 2 == 0 ? pos : perRow - 1 - pos;
    return {(col + 0.5) * kDot + kDot / 2.0, row * kDot * 1.3 + kTop + kDot / 2.0};
}

QImage render(IntensityBar &bar)
{
    QImage image(bar.size(), QImage::Format_ARGB32);
    image.fill(QColor(0, 0, 255));
    bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QColor at(const QImage &image, QPointF p)
{
    return image.pixelColor(int(p.x()), int(p.y()));
}

bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2
           && std::abs(a.blue() - b.blue()) <= 2;
}

void move(QWidget &w, QPointF p)
{
    QMouseEvent e(
        QEvent::MouseMove, p, w.mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
}

void release(QWidget &w, QPointF p)
{
    QMouseEvent e(QEvent::MouseButtonRelease,
                  p,
                  w.mapToGlobal(p),
                  Qt::LeftButton,
                  Qt::NoButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
}

void enter(QWidget &w, QPointF p = QPointF(1, 1))
{
    QEnterEvent e(p, p, w.mapToGlobal(p));
    QCoreApplication::sendEvent(&w, &e);
}

void leave(QWidget &w)
{
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(&w, &e);
}

QList<float> zeros()
{
    return QList<float>(320, 0.0f);
}

// The bar drawn the plain way, straight onto the image: connector lines, then every dot as a
// radial gradient, with the row count the bar chose.
void drawDirectly(QImage &image, const QList<float> &counts, bool viewLog, int rows)
{
    const double w = image.width();
    const double h = image.height();
    const double fitted = w / (320 / rows + 1);
    const double dot = h > rows * fitted * 1.3 ? fitted : 1.0;
    const double top = (h - rows * dot * 1.3) / 2.0;
    const int perRow = 320 / rows;
    float max = 0.0f;
    for (float v : counts)
        if (std::isfinite(v))
            max = std::max(max, v);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QBrush(Qt::white),
                        double(std::lround(dot / 10.0)),
                        Qt::SolidLine,
                        Qt::SquareCap,
                        Qt::BevelJoin));
    const int left = int(dot);
    const int right = int(perRow * dot);
    for (int i = 0; i < rows; ++i) {
        const double y = i * dot * 1.3 + top + dot / 2.0;
        painter.drawLine(QLine(left, int(y), right, int(y)));
        if (i + 1 < rows) {
            const int x = i % 2 == 0 ? right : left;
            painter.drawLine(QLine(x, int(y), x, int(y + 1.3 * dot)));
        }
    }
    for (int k = 0; k < 320; ++k) {
        const int row = k / perRow;
        const int pos = k % perRow;
        const int col = row % 2 == 0 ? pos : perRow - 1 - pos;
        const QRectF square((col + 0.5) * dot, row * dot * 1.3 + top, dot, dot);
        const float v = counts.at(k);
        const QColor colour = !viewLog    ? IntensityBar::colorFor(v, max)
                              : v == 0.0f ? QColor(0, 0, 0)
                                          : IntensityBar::colorFor(std::log(v), std::log(max));
        QRadialGradient gradient(square.center(), dot / 2.0);
        gradient.setColorAt(0.75, colour);
        gradient.setColorAt(1.0, Qt::transparent);
        painter.fillRect(square, QBrush(gradient));
    }
}

// Largest difference of any channel between two images of one size.
int largestDifference(const QImage &a, const QImage &b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            worst = std::max({worst,
                              std::abs(qRed(p) - qRed(q)),
                              std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)),
                              std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

// Counts the paint events a widget gets and keeps the region of the last one.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *w) { w->installEventFilter(this); }
    int paints = 0;
    QRegion last;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints;
            last = static_cast<QPaintEvent *>(e)->region();
        }
        return false;
    }
};

} // namespace

class TestIntensityBar : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    void colourRamp_data();
    void colourRamp();
    void truncation();
    void renderedColours();
    void logarithmicView();
    void nonFiniteCountsDrawBlack();
    void rowSearch();
    void looksAsDrawnDirectly_data();
    void looksAsDrawnDirectly();
    void repaintsOnlyChangedDots();
    void mouseMapping_data();
    void mouseMapping();
    void hoverReportsOnlyChanges();
    void borderOffsetsHoverNotClick();
    void releaseMapsItsOwnPosition();
    void enterMapsItsOwnPosition();
    void zeroWidthIgnoresTheMouse();
    void newDataSizeAndSignals();
    void disabledPixels();
};

void TestIntensityBar::construction()
{
    IntensityBar bar;
    QVERIFY(bar.testAttribute(Qt::WA_MouseTracking));
    QVERIFY(bar.sizePolicy().hasHeightForWidth());
    QCOMPARE(bar.heightForWidth(299), 299);
    QCOMPARE(bar.heightForWidth(300), 0);
    QCOMPARE(bar.pixelCounts(), zeros());
    QCOMPARE(bar.hoveredPixel(), 0);
    QCOMPARE(bar.rowCount(), 1);
    QVERIFY(bar.isViewLog());
    QVERIFY(!bar.isViewLine());
    QVERIFY(!bar.hasBorder());
}

void TestIntensityBar::colourRamp_data()
{
    QTest::addColumn<float>("v");
    QTest::addColumn<float>("max");
    QTest::addColumn<QColor>("colour");
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    QTest::newRow("zero") << 0.0f << 300.0f << QColor(0, 0, 0);
    QTest::newRow("below one") << 0.9f << 300.0f << QColor(0, 0, 0);
    QTest::newRow("max below one") << 0.5f << 0.9f << QColor(0, 0, 0);
    QTest::newRow("red band") << 50.0f << 300.0f << QColor(127, 0, 0);
    QTest::newRow("red to yellow") << 100.0f << 300.0f << QColor(255, 0, 0);
    QTest::newRow("yellow band") << 150.0f << 300.0f << QColor(255, 127, 0);
    QTest::newRow("yellow to white") << 200.0f << 300.0f << QColor(255, 255, 0);
    QTest::newRow("white band") << 250.0f << 300.0f << QColor(255, 255, 127);
    QTest::newRow("maximum") << 300.0f << 300.0f << QColor(255, 255, 255);
    QTest::newRow("above maximum clamps") << 3000.0f << 300.0f << QColor(255, 255, 255);
    QTest::newRow("NaN value") << nan << 300.0f << QColor(0, 0, 0);
    QTest::newRow("infinite value") << inf << 300.0f << QColor(0, 0, 0);
    QTest::newRow("NaN maximum") << 10.0f << nan << QColor(0, 0, 0);
    QTest::newRow("infinite maximum") << 10.0f << inf << QColor(0, 0, 0);
}

void TestIntensityBar::colourRamp()
{
    QFETCH(float, v);
    QFETCH(float, max);
    QFETCH(QColor, colour);
    const QColor c = IntensityBar::colorFor(v, max);
    QCOMPARE(c, colour);
    QCOMPARE(c.alpha(), 255);
}

void TestIntensityBar::truncation()
{
    QCOMPARE(IntensityBar::truncatedCount(2.9), 2);
    QCOMPARE(IntensityBar::truncatedCount(-2.9), -2);
    QCOMPARE(IntensityBar::truncatedCount(std::nan("")), 0);
    QCOMPARE(IntensityBar::truncatedCount(1e20), INT_MAX);
    QCOMPARE(IntensityBar::truncatedCount(-1e20), INT_MIN);
    QCOMPARE(IntensityBar::truncatedCount(std::numeric_limits<double>::infinity()), INT_MAX);
}

void TestIntensityBar::renderedColours()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    bar.setViewLog(false);
    QList<float> c = zeros();
    c[0] = 300.0f;   // row 0, first dot: white
    c[5] = 50.0f;    // dark red
    c[33] = 150.0f;  // row 1 runs right to left: second dot from the right, orange
    c[319] = 100.0f; // last pixel, row 9 (odd): leftmost dot, pure red
    bar.dataChanged(c, 600.0f);
    const QImage image = render(bar);
    QCOMPARE(bar.rowCount(), kRows);

    QVERIFY(near(at(image, centre(0)), QColor(255, 255, 255)));
    QVERIFY(near(at(image, centre(5)), QColor(127, 0, 0)));
    QVERIFY(near(at(image, centre(33)), QColor(255, 127, 0)));
    QVERIFY(near(at(image, centre(319)), QColor(255, 0, 0)));
    QVERIFY(near(at(image, centre(1)), QColor(0, 0, 0)));
    // Serpentine order: pixel 33 sits at column 30 of row 1, pixel 319 at column 0 of row 9.
    QCOMPARE(int(centre(33).x()), int(31 * kDot));
    QCOMPARE(int(centre(319).x()), int(kDot));
    // Round dots: the corner of a square shows the background.
    const QPointF corner = centre(0) - QPointF(kDot / 2 - 0.5, kDot / 2 - 0.5);
    QCOMPARE(at(image, corner), QColor(0, 0, 255));
    // White connector from the right end of row 0 down to row 1, seen in the gap between rows.
    const QColor line = image.pixelColor(int(32 * kDot), int(kTop + kDot * 1.15));
    QVERIFY2(line.red() > 240 && line.green() > 240 && line.blue() > 240, qPrintable(line.name()));
    // No connector at the left end after an even row.
    QCOMPARE(image.pixelColor(int(kDot), int(kTop + kDot * 1.15)), QColor(0, 0, 255));
}

void TestIntensityBar::logarithmicView()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    QList<float> c = zeros();
    c[10] = 2.0f;
    c[11] = 3.0f;
    c[12] = 1000.0f;
    bar.dataChanged(c, 0.0f);
    const QImage image = render(bar);
    QVERIFY(near(at(image, centre(10)), QColor(0, 0, 0)));
    QVERIFY(!near(at(image, centre(11)), QColor(0, 0, 0)));
    QVERIFY(near(at(image, centre(12)), QColor(255, 255, 255)));
    QVERIFY(near(at(image, centre(13)), QColor(0, 0, 0)));
    // ln 3 / ln 1000 lies in the red band.
    QCOMPARE(at(image, centre(11)).green(), 0);
}

void TestIntensityBar::nonFiniteCountsDrawBlack()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    bar.setViewLog(false);
    QList<float> c = zeros();
    c[0] = 90.0f;
    c[1] = std::numeric_limits<float>::infinity();
    c[2] = std::numeric_limits<float>::quiet_NaN();
    c[3] = -50.0f;
    c[4] = 30.0f;
    bar.dataChanged(c, std::numeric_limits<float>::quiet_NaN());
    const QImage image = render(bar);
    // The scale comes from the finite counts: 90 stays white and 30 reaches full red.
    QVERIFY(near(at(image, centre(0)), QColor(255, 255, 255)));
    QVERIFY(near(at(image, centre(1)), QColor(0, 0, 0)));
    QVERIFY(near(at(image, centre(2)), QColor(0, 0, 0)));
    QVERIFY(near(at(image, centre(3)), QColor(0, 0, 0)));
    QVERIFY(near(at(image, centre(4)), QColor(255, 0, 0)));
}

void TestIntensityBar::rowSearch()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    render(bar);
    QCOMPARE(bar.rowCount(), 10);

    bar.setViewLine(true);
    render(bar);
    QCOMPARE(bar.rowCount(), 1);

    bar.setViewLine(false);
    bar.resize(642, 100); // 4 rows of 7.9 pixel dots need 41 pixels, 8 rows 163
    render(bar);
    QCOMPARE(bar.rowCount(), 4);

    // Too flat for even one row: the previous row count stays and the dots shrink to 1 pixel.
    bar.setViewLine(true);
    bar.resize(642, 2);
    const QImage image = render(bar);
    QCOMPARE(bar.rowCount(), 4);
    QCOMPARE(image.size(), QSize(642, 2));
}

void TestIntensityBar::looksAsDrawnDirectly_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("viewLog");
    QTest::addColumn<bool>("viewLine");

    QTest::newRow("small square, log") << QSize(150, 120) << true << false;
    QTest::newRow("ten rows, linear") << QSize(642, 300) << false << false;
    QTest::newRow("wide, four rows") << QSize(770, 100) << false << false;
    QTest::newRow("single row") << QSize(770, 350) << true << true;
    QTest::newRow("too flat for a row") << QSize(642, 2) << false << true;
    QTest::newRow("full screen") << QSize(1920, 980) << true << false;
}

// The bar keeps what it drew and redraws only the dots whose colour changed: whatever it
// shows must stay what drawing it whole, the plain way, gives, also after new data.
void TestIntensityBar::looksAsDrawnDirectly()
{
    QFETCH(QSize, size);
    QFETCH(bool, viewLog);
    QFETCH(bool, viewLine);
    IntensityBar bar;
    bar.resize(size);
    bar.setViewLog(viewLog);
    bar.setViewLine(viewLine);
    QList<float> c = zeros();
    for (int k = 0; k < 320; ++k)
        c[k] = float((k * 37) % 301);
    const auto compare = [&](const char *when) {
        QImage shown(size, QImage::Format_ARGB32_Premultiplied);
        shown.fill(QColor(0, 0, 255));
        bar.render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
        QImage plain(size, QImage::Format_ARGB32_Premultiplied);
        plain.fill(QColor(0, 0, 255));
        drawDirectly(plain, bar.pixelCounts(), viewLog, bar.rowCount());
        const int diff = largestDifference(shown, plain);
        QVERIFY2(diff <= 2, qPrintable(QString("%1: off by %2").arg(when).arg(diff)));
    };
    bar.dataChanged(c, 0.0f);
    compare("first data");
    // Neighbours changing together and alone, the maximum moving, one dot going dark.
    c[0] = 900.0f;
    c[1] = 2.0f;
    c[2] = 450.0f;
    c[100] = 0.0f;
    c[319] = 3.0f;
    bar.dataChanged(c, 0.0f);
    compare("new data");
    bar.dataChanged(c, 0.0f);
    compare("same data");
    // A flag changed and the caller repaints.
    bar.setViewLog(!viewLog);
    viewLog = !viewLog;
    compare("scale switched");
}

void TestIntensityBar::repaintsOnlyChangedDots()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    bar.setViewLog(false);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QList<float> c = zeros();
    c[0] = 300.0f;
    bar.dataChanged(c, 0.0f);
    PaintWatch watch(&bar);
    QTRY_COMPARE(watch.paints, 1);

    // One dot changes colour: one repaint, of about that dot's square.
    c[40] = 150.0f;
    bar.dataChanged(c, 0.0f);
    QTRY_COMPARE(watch.paints, 2);
    const QRect area = watch.last.boundingRect();
    QVERIFY2(area.contains(centre(40).toPoint()), qPrintable(QString::number(area.width())));
    QVERIFY(area.width() < 2 * kDot + 4 && area.height() < 2 * kDot + 4);

    // Counts that leave every colour as it was repaint nothing.
    c[41] = 0.5f;
    bar.dataChanged(c, 0.0f);
    QTest::qWait(50);
    QCOMPARE(watch.paints, 2);

    // Several data sets before the event loop runs are one repaint.
    c[0] = 600.0f;
    bar.dataChanged(c, 0.0f);
    c[0] = 900.0f;
    bar.dataChanged(c, 0.0f);
    QTRY_COMPARE(watch.paints, 3);
    QTest::qWait(50);
    QCOMPARE(watch.paints, 3);
}

void TestIntensityBar::mouseMapping_data()
{
    QTest::addColumn<QPointF>("pos");
    QTest::addColumn<int>("pixel");

    QTest::newRow("first dot") << centre(0) << 0;
    QTest::newRow("row 0 third dot") << centre(2) << 2;
    QTest::newRow("row 1 runs back") << centre(33) << 33;
    QTest::newRow("row 1 right end") << centre(32) << 32;
    QTest::newRow("last pixel") << centre(319) << 319;
    QTest::newRow("middle") << centre(170) << 170;
    QTest::newRow("gap below a dot belongs to its row")
        << centre(40) + QPointF(0, kDot * 0.6) << 40;
    QTest::newRow("above the first row") << QPointF(300, 1) << 0;
    QTest::newRow("below the last row") << QPointF(300, kH - 1) << 319;
    QTest::newRow("far outside above") << QPointF(-5000, -5000) << 0;
    QTest::newRow("far outside below") << QPointF(1e9, 1e9) << 319;
}

void TestIntensityBar::mouseMapping()
{
    QFETCH(QPointF, pos);
    QFETCH(int, pixel);
    IntensityBar bar;
    bar.resize(kW, kH);
    render(bar); // the mapping uses the row count of the last paint
    QList<float> c = zeros();
    for (int k = 0; k < 320; ++k)
        c[k] = k + 0.75f;
    bar.dataChanged(c, 0.0f);

    // Start from a pixel that is not the expected one, so a change is always reported.
    const QPointF other = pixel == 150 ? centre(151) : centre(150);
    move(bar, other);
    QSignalSpy spy(&bar, &IntensityBar::pixMouse);
    move(bar, pos);
    QCOMPARE(bar.hoveredPixel(), pixel);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), pixel);
    QCOMPARE(spy.at(0).at(1).toInt(), pixel); // k + 0.75 truncated
}

void TestIntensityBar::hoverReportsOnlyChanges()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    render(bar);
    QSignalSpy spy(&bar, &IntensityBar::pixMouse);
    move(bar, centre(7));
    move(bar, centre(7) + QPointF(2, 2));
    move(bar, centre(7) - QPointF(3, 1));
    QCOMPARE(spy.count(), 1);
    move(bar, centre(8));
    QCOMPARE(spy.count(), 2);
}

void TestIntensityBar::borderOffsetsHoverNotClick()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    bar.setBorder(true);
    render(bar);
    QList<float> c = zeros();
    c[5] = 42.9f;
    bar.dataChanged(c, 0.0f);
    QSignalSpy hover(&bar, &IntensityBar::pixMouse);
    QSignalSpy click(&bar, &IntensityBar::pixClicked);
    move(bar, centre(5));
    release(bar, centre(5));
    QCOMPARE(hover.count(), 1);
    QCOMPARE(hover.at(0), (QVariantList{2005, 42}));
    QCOMPARE(click.count(), 1);
    QCOMPARE(click.at(0), (QVariantList{5, 42}));
}

void TestIntensityBar::releaseMapsItsOwnPosition()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    render(bar);
    QList<float> c = zeros();
    c[200] = 7.0f;
    bar.dataChanged(c, 0.0f);
    move(bar, centre(3));
    QSignalSpy click(&bar, &IntensityBar::pixClicked);
    // No move reached the bar before this release (a touch, a window raised under the cursor).
    release(bar, centre(200));
    QCOMPARE(click.count(), 1);
    QCOMPARE(click.at(0), (QVariantList{200, 7}));
    // Every release is a click, also on the same pixel.
    release(bar, centre(200));
    QCOMPARE(click.count(), 2);
}

void TestIntensityBar::enterMapsItsOwnPosition()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    render(bar);
    QList<float> c = zeros();
    c[3] = 4.5f;
    c[250] = 11.0f;
    bar.dataChanged(c, 0.0f);
    move(bar, centre(3));
    leave(bar);

    // The window appears under a cursor resting on pixel 250: only the enter event says so.
    QSignalSpy hover(&bar, &IntensityBar::pixMouse);
    enter(bar, centre(250));
    QCOMPARE(bar.hoveredPixel(), 250);
    QCOMPARE(hover.count(), 1);
    QCOMPARE(hover.at(0), (QVariantList{250, 11}));
    leave(bar);

    // Coming back over the pixel hovered last names it again: outside, the bar showed the total.
    enter(bar, centre(250));
    QCOMPARE(hover.count(), 2);
    QCOMPARE(hover.at(1), (QVariantList{250, 11}));
    leave(bar);

    // The mask view offsets the reported pixel as for a move.
    bar.setBorder(true);
    enter(bar, centre(3));
    QCOMPARE(hover.count(), 3);
    QCOMPARE(hover.at(2), (QVariantList{2003, 4}));
    // The following move over the same pixel changes nothing.
    move(bar, centre(3) + QPointF(1, 1));
    QCOMPARE(hover.count(), 3);
}

void TestIntensityBar::zeroWidthIgnoresTheMouse()
{
    IntensityBar bar;
    bar.resize(0, 50);
    QSignalSpy spy(&bar, &IntensityBar::pixMouse);
    move(bar, QPointF(0, 10));
    enter(bar, QPointF(5, 30));
    move(bar, QPointF(5, 30));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(bar.hoveredPixel(), 0);
    // A release maps nothing either: whatever it reports is the pixel hovered before.
    QSignalSpy click(&bar, &IntensityBar::pixClicked);
    release(bar, QPointF(5, 30));
    QCOMPARE(bar.hoveredPixel(), 0);
    for (const QVariantList &c : click)
        QCOMPARE(c.at(0).toInt(), 0);
}

void TestIntensityBar::newDataSizeAndSignals()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    QSignalSpy total(&bar, &IntensityBar::pixTotal);
    QSignalSpy hover(&bar, &IntensityBar::pixMouse);

    bar.dataChanged(QList<float>(100, 5.0f), 1234.9f);
    QCOMPARE(bar.pixelCounts().size(), 320);
    QCOMPARE(bar.pixelCounts().at(99), 5.0f);
    QCOMPARE(bar.pixelCounts().at(100), 0.0f);
    QCOMPARE(bar.pixelCounts().at(319), 0.0f);
    QCOMPARE(total.count(), 1);
    QCOMPARE(total.at(0), (QVariantList{999, 1234}));

    QList<float> many(400, 1.0f);
    many[319] = 9.0f;
    many[320] = 77.0f;
    bar.dataChanged(many, std::numeric_limits<float>::quiet_NaN());
    QCOMPARE(bar.pixelCounts().size(), 320);
    QCOMPARE(bar.pixelCounts().at(319), 9.0f);
    QCOMPARE(total.at(1), (QVariantList{999, 0}));

    // With the mouse inside, every data set re-reports the hovered pixel instead of the total.
    render(bar);
    enter(bar, centre(319));
    QCOMPARE(hover.count(), 1);
    bar.dataChanged(many, 5.0f);
    bar.dataChanged(many, 5.0f);
    QCOMPARE(hover.count(), 3);
    QCOMPARE(hover.at(2), (QVariantList{319, 9}));
    QCOMPARE(total.count(), 2);
    leave(bar);
    bar.dataChanged(many, 5.0f);
    QCOMPARE(total.count(), 3);
    QCOMPARE(hover.count(), 3);
}

void TestIntensityBar::disabledPixels()
{
    IntensityBar bar;
    bar.resize(kW, kH);
    render(bar);
    QList<float> c(320, 10.0f);
    bar.setDisabledPix(5);
    bar.setDisabledPix(9);
    bar.setDisabledPix(9); // toggled off again
    for (int bad : {-1, 320, 2005, INT_MIN, INT_MAX})
        bar.setDisabledPix(bad);
    QCOMPARE(bar.disabledPixels(), QList<int>{5});

    QSignalSpy hover(&bar, &IntensityBar::pixMouse);
    QSignalSpy total(&bar, &IntensityBar::pixTotal);
    bar.dataChanged(c, 3200.0f);
    QCOMPARE(bar.pixelCounts().at(5), 0.0f);
    QCOMPARE(bar.pixelCounts().at(9), 10.0f);
    // The total is passed through, not recomputed from the zeroed counts.
    QCOMPARE(total.at(0), (QVariantList{999, 3200}));

    enter(bar);
    move(bar, centre(5));
    QCOMPARE(hover.last(), (QVariantList{5, 0}));
    // Enabling it again shows only with the next data.
    bar.setDisabledPix(5);
    move(bar, centre(6));
    move(bar, centre(5));
    QCOMPARE(hover.last(), (QVariantList{5, 0}));
    bar.dataChanged(c, 3200.0f);
    QCOMPARE(hover.last(), (QVariantList{5, 10}));
}

QTEST_MAIN(TestIntensityBar)
#include "tst_intensitybar.moc"
