/*
 * Paints a timing diagram of stacked pulse traces that scales with the widget. The setters store a
 * value and request a repaint; paintEvent then has paintSignals derive the whole layout from the
 * current size, so no geometry is kept between paints. paintSignals describes each signal as a
 * Trace, and drawTrace repeats it over the periods.
 */
#include "gatedsim.h"

#include <QLineF>
#include <QPainter>
#include <QPen>

#include <cmath>

namespace {

// Left edge of the traces (room for the labels) and start of the dashed baselines.
constexpr double kTraceLeft = 140.0;
constexpr double kBaselineLeft = 112.0;
constexpr int kPeriods = 4;

// Widget coordinates of the first pulse: len is a length, while end is the absolute x where the
// first period stops.
struct Trace
{
    double x0;
    double len;
    double end;
    double highY;
    double lowY;
    double baselineY;
};

void drawTrace(
    QPainter &painter, const Trace &t, double period, const QPen &solid, const QPen &dashed)
{
    painter.setPen(solid);
    for (int k = 0; k < kPeriods; ++k) {
        const double x = t.x0 + k * period;
        painter.drawLine(QLineF(x, t.lowY, x, t.highY));
        painter.drawLine(QLineF(x, t.highY, x + t.len, t.highY));
        painter.drawLine(QLineF(x + t.len, t.highY, x + t.len, t.lowY));
        painter.drawLine(QLineF(x + t.len, t.lowY, x + (t.end - t.x0), t.lowY));
    }
    // The baseline starts left of the pulses and, as end is already one period past x0, runs about
    // 4.1 periods beyond x0.
    painter.setPen(dashed);
    painter.drawLine(
        QLineF(kBaselineLeft, t.baselineY, std::trunc(t.end + 3.1 * period), t.baselineY));
    painter.setPen(solid);
}

} // namespace

GatedSim::GatedSim(QWidget *parent)
    : QWidget(parent)
{}

QFont GatedSim::labelFont(const QFont &base)
{
    // pointSize() is -1 for a font sized in pixels, hence the two branches. The result is
    // truncated: 9 points become 13.
    QFont font(base);
    if (font.pointSize() > 0)
        font.setPointSize(static_cast<int>(font.pointSize() * 1.5));
    else if (font.pixelSize() > 0)
        font.setPixelSize(static_cast<int>(font.pixelSize() * 1.5));
    return font;
}

void GatedSim::setGateWidth(int width)
{
    gateWidth = width;
    update();
}

void GatedSim::setGateOffset(int offset)
{
    gateOffset = offset;
    update();
}

void GatedSim::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSignals(painter);
}

// An empty override leaves the event accepted, whereas QWidget's own handler would ignore it and
// let it pass to the parent.
void GatedSim::mouseMoveEvent(QMouseEvent *) {}

void GatedSim::mouseReleaseEvent(QMouseEvent *) {}

void GatedSim::paintSignals(QPainter &painter)
{
    const int w = width();
    const int h = height();
    const int period = w / 6;
    const bool gating = gateWidth != 100;
    // With gating, three rows and three spaces fill the height: h = 480 gives row 120 and space
    // 40, so the lowest trace ends at 480.
    const int row = gating ? h / 4 : h / 3;
    const int space = gating ? h / 12 : h / 9;

    const QColor colour = darkMode ? QColor(Qt::white) : QColor(Qt::black);
    // Integer division: a row under 20 gives width 0, which Qt draws as a one-pixel line.
    const QPen solid(QBrush(colour), row / 20, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    const QPen dashed(QBrush(colour), row / 30, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(solid);
    painter.setFont(labelFont(painter.font()));

    // The offset is a fraction of the period: divide as floating point, or every offset below
    // a whole period would draw the gate at the same place.
    double gateShift = (gateOffset / 1000.0 - 0.025) * period;
    double syncShift = 0.0;
    // No trace may start left of kTraceLeft, so a negative gate shift moves the sync trace right
    // instead. With period 200, offset 0 gives -5: sync shifts by 5, the gate by 0.
    if (gateShift < 0.0) {
        syncShift = -gateShift;
        gateShift = 0.0;
    }

    const double syncX0 = std::trunc(kTraceLeft + syncShift);
    const Trace sync{syncX0,
                     std::trunc(w / 12 + kTraceLeft + syncShift) - syncX0,
                     std::trunc(period + kTraceLeft + syncShift),
                     double(space),
                     double(row + space),
                     double(row + space)};
    painter.drawText(0, row / 2 + space, QStringLiteral("Sync. clock"));
    drawTrace(painter, sync, period, solid, dashed);

    const double gateX0 = std::trunc(kTraceLeft + gateShift);
    const double gateEnd = std::trunc(period + kTraceLeft + gateShift);
    if (gating) {
        const Trace recharge{gateX0,
                             std::trunc(0.05 * period + kTraceLeft + gateShift) - gateX0,
                             gateEnd,
                             double(2 * row + 3 * space),
                             double(3 * row + 3 * space),
                             double(3 * row + 3 * space)};
        painter.drawText(0, static_cast<int>(2.5 * row + 3 * space), QStringLiteral("Recharge"));
        drawTrace(painter, recharge, period, solid, dashed);
    }

    // Widened to 64 bits so the product cannot overflow; the division drops fractions, so 50
    // percent of 133 gives 66.
    const double open = double((qint64(gateWidth) * period) / 100);
    const double gateHigh = row + 2 * space;
    // Without gating lowY equals highY, so the pulses merge into one flat high line above the
    // dashed baseline.
    const Trace gate{gateX0,
                     std::trunc(open + kTraceLeft + gateShift) - gateX0,
                     gateEnd,
                     gateHigh,
                     gating ? double(2 * row + 2 * space) : gateHigh,
                     double(2 * row + 2 * space)};
    painter.drawText(0, static_cast<int>(2 * space + 1.5 * row), QStringLiteral("Gate"));
    drawTrace(painter, gate, period, solid, dashed);
}
