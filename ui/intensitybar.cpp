#include "intensitybar.h"

#include <QEnterEvent>
#include <QLine>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>
#include <QRectF>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace {

constexpr std::array<int, 8> kRowCandidates = {1, 2, 4, 8, 10, 16, 20, 32};
constexpr double kRowPitch = 1.3;
// Pixel numbers reported with the mask view are offset so the status bar can tell them apart.
constexpr int kBorderOffset = 2000;
constexpr int kTotalMarker = 999;

int channel(float quotient)
{
    const double scaled = static_cast<double>(quotient) * 255.0;
    if (!(scaled > 0.0))
        return 0;
    if (scaled >= 255.0)
        return 255;
    return static_cast<int>(scaled);
}

// Largest finite count; a stray infinity or NaN must not wash out the whole scale.
float finiteMaximum(const QList<float> &values)
{
    float max = 0.0f;
    bool any = false;
    for (float v : values) {
        if (!std::isfinite(v))
            continue;
        if (!any || v > max) {
            max = v;
            any = true;
        }
    }
    return max;
}

struct BarGeometry
{
    double dot = 1.0; // dot size h
    double top = 0.0; // vertical margin above the first row
};

BarGeometry geometryFor(double w, double h, int rows)
{
    BarGeometry g;
    g.dot = w / (IntensityBar::kPixels / rows + 1);
    g.top = (h - rows * g.dot * kRowPitch) / 2.0;
    return g;
}

} // namespace

IntensityBar::IntensityBar(QWidget *parent)
    : QWidget(parent)
    , counts(kPixels, 0.0f)
{
    setAttribute(Qt::WA_MouseTracking);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

IntensityBar::~IntensityBar() = default;

int IntensityBar::heightForWidth(int w) const
{
    return w < 300 ? w : 0;
}

QColor IntensityBar::colorFor(float v, float max)
{
    if (!std::isfinite(v) || !std::isfinite(max) || v < 1.0f || max < 1.0f)
        return QColor(0, 0, 0);
    const float third = max / 3.0f;
    if (v < third)
        return QColor(channel(v / third), 0, 0);
    if (v < (max + max) / 3.0f)
        return QColor(255, channel((v - third) / third), 0);
    return QColor(255, 255, channel((v - 2.0f * max / 3.0f) / third));
}

int IntensityBar::truncatedCount(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

void IntensityBar::dataChanged(QList<float> newCounts, float countsTotal)
{
    counts = std::move(newCounts);
    if (counts.size() != kPixels)
        counts.resize(kPixels, 0.0f);
    for (int pix : std::as_const(disabledPix))
        counts[pix] = 0.0f;

    if (underMouse)
        reportHover();
    else
        emit pixTotal(kTotalMarker, truncatedCount(countsTotal));
    update();
}

void IntensityBar::setDisabledPix(int pix)
{
    // Only real pixel numbers can be masked; anything else would index past the counts.
    if (pix < 0 || pix >= kPixels)
        return;
    const qsizetype at = disabledPix.indexOf(pix);
    if (at >= 0)
        disabledPix.removeAt(at);
    else
        disabledPix.append(pix);
}

void IntensityBar::setViewLog(bool log)
{
    viewLog = log;
}

void IntensityBar::setBorder(bool bor)
{
    border = bor;
}

void IntensityBar::setViewLine(bool line)
{
    viewLine = line;
}

void IntensityBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBar(painter);
}

void IntensityBar::paintBar(QPainter &painter)
{
    const double w = width();
    const double h = height();

    double dot = 1.0;
    bool fitted = false;
    for (int r : kRowCandidates) {
        const double size = w / (kPixels / r + 1);
        if (!(h > r * size * kRowPitch))
            break;
        rows = r;
        dot = size;
        fitted = true;
        if (viewLine)
            break;
    }
    if (!fitted)
        dot = 1.0;

    const int perRow = kPixels / rows;
    const double top = (h - rows * dot * kRowPitch) / 2.0;
    const float max = finiteMaximum(counts);

    QPen pen(QBrush(Qt::white),
             static_cast<double>(std::lround(dot / 10.0)),
             Qt::SolidLine,
             Qt::SquareCap,
             Qt::BevelJoin);
    painter.setPen(pen);

    const int left = static_cast<int>(dot);
    const int right = static_cast<int>(perRow * dot);
    for (int i = 0; i < rows; ++i) {
        const double y = i * dot * kRowPitch + top + dot / 2.0;
        painter.drawLine(QLine(left, static_cast<int>(y), right, static_cast<int>(y)));
        if (i + 1 < rows) {
            const int x = (i % 2 == 0) ? right : left;
            painter.drawLine(
                QLine(x, static_cast<int>(y), x, static_cast<int>(y + kRowPitch * dot)));
        }
    }

    const float logMax = std::log(max);
    for (int k = 0; k < kPixels; ++k) {
        const int row = k / perRow;
        const int pos = k % perRow;
        const int col = (row % 2 == 0) ? pos : perRow - 1 - pos;
        const QRectF square((col + 0.5) * dot, row * dot * kRowPitch + top, dot, dot);

        const float v = counts.at(k);
        QColor colour;
        if (!viewLog)
            colour = colorFor(v, max);
        else if (v == 0.0f)
            colour = QColor(0, 0, 0);
        else
            colour = colorFor(std::log(v), logMax);

        QRadialGradient gradient(square.center(), dot / 2.0);
        gradient.setColorAt(0.75, colour);
        gradient.setColorAt(1.0, Qt::transparent);
        painter.fillRect(square, QBrush(gradient));
    }
}

bool IntensityBar::mapPosition(double x, double y)
{
    const double w = width();
    if (!(w > 0.0))
        return false;
    const BarGeometry g = geometryFor(w, height(), rows);
    const int perRow = kPixels / rows;

    // Positions outside the widget (a drag leaving it) are held to one row/column beyond the
    // bar, which still maps them to the nearest end pixel without overflowing.
    const double rowF = std::clamp(
        std::floor((y - g.top) / (kRowPitch * g.dot)), -1.0, static_cast<double>(rows));
    const double colF = std::clamp(std::floor(x / g.dot - 0.5), -1.0, static_cast<double>(perRow));
    const int row = static_cast<int>(rowF);
    const int col = static_cast<int>(colF);

    int pix
        = (row % 2 == 0) ? (row * kPixels) / rows + col : ((row + 1) * kPixels) / rows - col - 1;
    pix = std::clamp(pix, 0, kPixels - 1);
    if (pix == hoverPix)
        return false;
    hoverPix = pix;
    reportHover();
    return true;
}

void IntensityBar::reportHover()
{
    emit pixMouse(border ? hoverPix + kBorderOffset : hoverPix,
                  truncatedCount(counts.at(hoverPix)));
}

void IntensityBar::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF p = event->position();
    mapPosition(p.x(), p.y());
}

void IntensityBar::mouseReleaseEvent(QMouseEvent *event)
{
    // A click without a preceding move (touch, a window raised under the cursor) must still
    // pick the pixel under the release, not the one hovered last.
    const QPointF p = event->position();
    mapPosition(p.x(), p.y());
    emit pixClicked(hoverPix, truncatedCount(counts.at(hoverPix)));
}

void IntensityBar::enterEvent(QEnterEvent *event)
{
    underMouse = true;
    // A window that appears under a resting cursor gets an enter but no move: the status bar
    // must name the pixel under the cursor, not the one hovered before, and it showed the
    // total while the mouse was outside.
    const QPointF p = event->position();
    if (width() > 0 && !mapPosition(p.x(), p.y()))
        reportHover();
    QWidget::enterEvent(event);
}

void IntensityBar::leaveEvent(QEvent *event)
{
    underMouse = false;
    QWidget::leaveEvent(event);
}
