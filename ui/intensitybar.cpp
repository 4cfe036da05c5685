#include "intensitybar.h"

#include <QEnterEvent>
#include <QImage>
#include <QLine>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>
#include <QRectF>
#include <QRegion>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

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

// x * a / 255 on all four channels of a premultiplied pixel, rounded.
inline uint32_t byteMul(uint32_t x, uint32_t a)
{
    uint32_t t = (x & 0xff00ffu) * a;
    t = (t + ((t >> 8) & 0xff00ffu) + 0x800080u) >> 8;
    t &= 0xff00ffu;
    x = ((x >> 8) & 0xff00ffu) * a;
    x = x + ((x >> 8) & 0xff00ffu) + 0x800080u;
    x &= 0xff00ff00u;
    return x | t;
}

// Smallest whole-pixel rectangle holding `r`.
QRect outer(const QRectF &r)
{
    const int x0 = int(std::floor(r.left()));
    const int y0 = int(std::floor(r.top()));
    const int x1 = int(std::ceil(r.right()));
    const int y1 = int(std::ceil(r.bottom()));
    return QRect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
}

} // namespace

struct IntensityBar::Layout
{
    int rows = 1;
    double dot = 1.0;
};

// The bar at one size, in device pixels: `lines` holds the connector lines alone, each dot's
// coverage (the radial gradient in opaque white, edge antialiasing included) is kept as an
// alpha mask over the whole-pixel box of its square, and `bar` is the lines with every dot laid
// over them in its colour, in pixel order as the painter would. A dot whose colour changes is
// composed again inside its box only: the lines there, then every dot whose box meets it.
struct IntensityBar::Cache
{
    struct Dot
    {
        QRect box;
        std::vector<uint8_t> mask;
        std::vector<int>
            overlapping; // dots whose boxes meet this one, in pixel order, itself included
    };

    QSize size;
    qreal ratio = 0;
    int rows = 0;
    double dot = 0;
    QImage lines;
    QImage bar;
    std::array<Dot, IntensityBar::kPixels> dots;
    std::array<QRgb, IntensityBar::kPixels> shown{};
    bool composed = false;
    QRegion content; // device pixels anything is drawn in
    QRect logicalBox[IntensityBar::kPixels];

    bool matches(QSize s, qreal r, const Layout &l) const
    {
        return size == s && ratio == r && rows == l.rows && dot == l.dot && !bar.isNull();
    }

    void build(QSize widgetSize, qreal r, const Layout &l, double top);
    void compose(int k, const QRgb *colours);
    void blend(int j, const QRect &area, QRgb colour);
};

void IntensityBar::Cache::build(QSize widgetSize, qreal r, const Layout &l, double top)
{
    size = widgetSize;
    ratio = r;
    rows = l.rows;
    dot = l.dot;
    composed = false;
    content = QRegion();
    const double dotSize = l.dot;
    const int perRow = kPixels / l.rows;
    const QSize device(int(std::ceil(widgetSize.width() * r)),
                       int(std::ceil(widgetSize.height() * r)));
    const QRect frame(QPoint(0, 0), device);
    bar = QImage();
    lines = QImage(device, QImage::Format_ARGB32_Premultiplied);
    if (lines.isNull()) {
        bar = QImage();
        return;
    }
    lines.fill(Qt::transparent);

    const double penWidth = static_cast<double>(std::lround(dotSize / 10.0));
    {
        QPainter painter(&lines);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(r, r);
        painter.setPen(
            QPen(QBrush(Qt::white), penWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        const int left = static_cast<int>(dotSize);
        const int right = static_cast<int>(perRow * dotSize);
        // A line reaches half its width (a cosmetic one a pixel) past its ends, and antialiasing
        // one pixel more.
        const double reach = std::max(penWidth, 1.0 / r) / 2.0 + 2.0 / r;
        const auto drawn = [&](const QLine &line) {
            painter.drawLine(line);
            const QRectF span = QRectF(QPointF(line.p1()), QPointF(line.p2())).normalized();
            content += outer(QRectF(span.left() * r - reach * r,
                                    span.top() * r - reach * r,
                                    (span.width() + 2 * reach) * r,
                                    (span.height() + 2 * reach) * r))
                           .intersected(frame);
        };
        for (int i = 0; i < l.rows; ++i) {
            const double y = i * dotSize * kRowPitch + top + dotSize / 2.0;
            drawn(QLine(left, static_cast<int>(y), right, static_cast<int>(y)));
            if (i + 1 < l.rows) {
                const int x = (i % 2 == 0) ? right : left;
                drawn(QLine(x, static_cast<int>(y), x, static_cast<int>(y + kRowPitch * dotSize)));
            }
        }
    }

    // The dots are composed over these lines as they are given colours.
    bar = lines.copy();

    QImage scratch;
    for (int k = 0; k < kPixels; ++k) {
        const int row = k / perRow;
        const int pos = k % perRow;
        const int col = (row % 2 == 0) ? pos : perRow - 1 - pos;
        const QRectF square(
            (col + 0.5) * dotSize, row * dotSize * kRowPitch + top, dotSize, dotSize);
        Dot &d = dots[size_t(k)];
        logicalBox[k] = outer(square).adjusted(-1, -1, 1, 1);
        d.box
            = outer(QRectF(square.x() * r, square.y() * r, square.width() * r, square.height() * r))
                  .intersected(frame);
        d.mask.assign(size_t(d.box.width()) * size_t(d.box.height()), 0);
        d.overlapping.clear();
        if (d.box.isEmpty())
            continue;
        content += d.box;
        if (scratch.width() < d.box.width() || scratch.height() < d.box.height())
            scratch = QImage(std::max(scratch.width(), d.box.width()),
                             std::max(scratch.height(), d.box.height()),
                             QImage::Format_ARGB32_Premultiplied);
        scratch.fill(Qt::transparent);
        {
            QPainter painter(&scratch);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(-d.box.x(), -d.box.y());
            painter.scale(r, r);
            QRadialGradient gradient(square.center(), dotSize / 2.0);
            gradient.setColorAt(0.75, Qt::white);
            gradient.setColorAt(1.0, Qt::transparent);
            painter.fillRect(square, QBrush(gradient));
        }
        for (int y = 0; y < d.box.height(); ++y) {
            const QRgb *line = reinterpret_cast<const QRgb *>(scratch.constScanLine(y));
            uint8_t *m = d.mask.data() + size_t(y) * size_t(d.box.width());
            for (int x = 0; x < d.box.width(); ++x)
                m[x] = uint8_t(qAlpha(line[x]));
        }
    }
    for (int k = 0; k < kPixels; ++k) {
        Dot &d = dots[size_t(k)];
        if (d.box.isEmpty())
            continue;
        for (int j = 0; j < kPixels; ++j) {
            if (j == k || dots[size_t(j)].box.intersects(d.box))
                d.overlapping.push_back(j);
        }
    }
}

void IntensityBar::Cache::blend(int j, const QRect &area, QRgb colour)
{
    const Dot &d = dots[size_t(j)];
    const QRect a = area.intersected(d.box);
    if (a.isEmpty())
        return;
    const int w = a.width();
    for (int y = a.top(); y <= a.bottom(); ++y) {
        const uint8_t *m = d.mask.data() + size_t(y - d.box.top()) * size_t(d.box.width())
                           + size_t(a.left() - d.box.left());
        QRgb *dst = reinterpret_cast<QRgb *>(bar.scanLine(y)) + a.left();
        for (int x = 0; x < w; ++x) {
            const uint32_t alpha = m[x];
            if (alpha == 255)
                dst[x] = colour;
            else if (alpha != 0)
                dst[x] = byteMul(colour, alpha) + byteMul(dst[x], 255 - alpha);
        }
    }
}

void IntensityBar::Cache::compose(int k, const QRgb *colours)
{
    const Dot &d = dots[size_t(k)];
    if (d.box.isEmpty())
        return;
    const size_t bytes = size_t(d.box.width()) * sizeof(QRgb);
    for (int y = d.box.top(); y <= d.box.bottom(); ++y)
        std::memcpy(reinterpret_cast<QRgb *>(bar.scanLine(y)) + d.box.left(),
                    reinterpret_cast<const QRgb *>(lines.constScanLine(y)) + d.box.left(),
                    bytes);
    for (int j : d.overlapping)
        blend(j, d.box, colours[j]);
}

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

    // Only the dots whose colour changed are repainted, while the bar keeps its layout.
    if (!cache || !cache->composed
        || !cache->matches(size(), devicePixelRatioF(), layoutFor(width(), height()))) {
        update();
        return;
    }
    QRgb colours[kPixels];
    dotColours(colours);
    QRegion changed;
    QRect rowSpan;
    int spanRow = -1;
    const int perRow = kPixels / cache->rows;
    for (int k = 0; k < kPixels; ++k) {
        if (k / perRow != spanRow) {
            changed += rowSpan;
            rowSpan = QRect();
            spanRow = k / perRow;
        }
        if (colours[k] != cache->shown[size_t(k)])
            rowSpan |= cache->logicalBox[k];
    }
    changed += rowSpan;
    if (!changed.isEmpty())
        update(changed);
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

void IntensityBar::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBar(painter, event->rect());
}

IntensityBar::Layout IntensityBar::layoutFor(double w, double h) const
{
    Layout l;
    l.rows = rows;
    l.dot = 1.0;
    for (int r : kRowCandidates) {
        const double size = w / (kPixels / r + 1);
        if (!(h > r * size * kRowPitch))
            break;
        l.rows = r;
        l.dot = size;
        if (viewLine)
            break;
    }
    return l;
}

void IntensityBar::dotColours(QRgb out[kPixels]) const
{
    const float max = finiteMaximum(counts);
    const float logMax = std::log(max);
    for (int k = 0; k < kPixels; ++k) {
        const float v = counts.at(k);
        QColor colour;
        if (!viewLog)
            colour = colorFor(v, max);
        else if (v == 0.0f)
            colour = QColor(0, 0, 0);
        else
            colour = colorFor(std::log(v), logMax);
        out[k] = colour.rgb();
    }
}

void IntensityBar::paintBar(QPainter &painter, const QRect &exposed)
{
    const double w = width();
    const double h = height();
    const Layout l = layoutFor(w, h);
    rows = l.rows;
    if (width() <= 0 || height() <= 0)
        return;
    const double top = (h - rows * l.dot * kRowPitch) / 2.0;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;

    if (!cache)
        cache = std::make_unique<Cache>();
    if (!cache->matches(size(), ratio, l))
        cache->build(size(), ratio, l, top);
    if (cache->bar.isNull())
        return;

    QRgb colours[kPixels];
    dotColours(colours);
    for (int k = 0; k < kPixels; ++k) {
        if (!cache->composed || colours[k] != cache->shown[size_t(k)]) {
            cache->shown[size_t(k)] = colours[k];
            cache->compose(k, colours);
        }
    }
    cache->composed = true;

    // Everything outside the drawn parts is transparent in the composed bar: only those parts
    // inside the exposed area are laid onto the device.
    const QRect exposedDevice = outer(QRectF(exposed.x() * ratio,
                                             exposed.y() * ratio,
                                             exposed.width() * ratio,
                                             exposed.height() * ratio));
    for (const QRect &part : cache->content.intersected(exposedDevice)) {
        painter.drawImage(
            QRectF(part.x() / ratio, part.y() / ratio, part.width() / ratio, part.height() / ratio),
            cache->bar,
            QRectF(part));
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
