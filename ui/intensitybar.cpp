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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) || defined(__i386__)
// (c * a + d * (255 - a) + 128) / 255 per 16-bit channel, as blendSpan mixes.
__attribute__((target("avx2"), always_inline)) inline __m256i mix8(
    __m256i c16, __m256i d16, __m256i a16, __m256i full, __m256i half)
{
    __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(c16, a16),
                                 _mm256_mullo_epi16(d16, _mm256_sub_epi16(full, a16)));
    t = _mm256_add_epi16(t, half);
    return _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
}

// The same mixing as blendSpan, eight pixels at a time, where the processor has 256-bit integer
// registers; returns how many pixels it did (a multiple of eight).
__attribute__((target("avx2"))) int blendSpan8(
    QRgb *out, const QRgb *base, const uint8_t *mask, int n, QRgb colour)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c16 = _mm256_unpacklo_epi8(_mm256_set1_epi32(int(colour)), zero);
    const __m256i full = _mm256_set1_epi16(255);
    const __m256i half = _mm256_set1_epi16(128);
    const __m256i spread = _mm256_set1_epi32(0x01010101);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint64_t m8;
        std::memcpy(&m8, mask + x, 8);
        if (m8 == ~uint64_t(0)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x),
                                _mm256_set1_epi32(int(colour)));
            continue;
        }
        if (m8 == 0) {
            if (out != base)
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i *>(out + x),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + x)));
            continue;
        }
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + x));
        // Each pixel's coverage in its four channel bytes, laid out as the pixels are.
        const __m256i a = _mm256_mullo_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(mask + x))),
            spread);
        const __m256i lo
            = mix8(c16, _mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(a, zero), full, half);
        const __m256i hi
            = mix8(c16, _mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(a, zero), full, half);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_packus_epi16(lo, hi));
    }
    return x;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// out[x] = colour laid over base[x] with coverage mask[x] (premultiplied pixels, opaque
// colour): (colour * a + base * (255 - a)) / 255 per channel, rounded.
void blendSpan(QRgb *out, const QRgb *base, const uint8_t *mask, int n, QRgb colour)
{
    int x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (kHaveAvx2 && n >= 8)
        x = blendSpan8(out, base, mask, n, colour);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i c16 = _mm_unpacklo_epi8(_mm_set1_epi32(int(colour)), zero);
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    const auto mix = [&](__m128i d16, __m128i a16) {
        __m128i t = _mm_add_epi16(_mm_mullo_epi16(c16, a16),
                                  _mm_mullo_epi16(d16, _mm_sub_epi16(full, a16)));
        t = _mm_add_epi16(t, half);
        return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    };
    for (; x + 4 <= n; x += 4) {
        uint32_t m4;
        std::memcpy(&m4, mask + x, 4);
        // Inside the dot's full colour, and outside it, nothing is mixed.
        if (m4 == 0xffffffffu) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_set1_epi32(int(colour)));
            continue;
        }
        if (m4 == 0) {
            if (out != base)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + x)));
            continue;
        }
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + x));
        // Each pixel's coverage spread over its four channels.
        const __m128i m8
            = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(m4)), _mm_cvtsi32_si128(int(m4)));
        const __m128i m16 = _mm_unpacklo_epi8(m8, m8);
        const __m128i aLo = _mm_unpacklo_epi8(m16, zero);
        const __m128i aHi = _mm_unpackhi_epi8(m16, zero);
        const __m128i lo = mix(_mm_unpacklo_epi8(d, zero), aLo);
        const __m128i hi = mix(_mm_unpackhi_epi8(d, zero), aHi);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < n; ++x) {
        const uint32_t a = mask[x];
        const uint32_t b = base[x];
        uint32_t px = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            uint32_t t
                = ((colour >> shift) & 0xffu) * a + ((b >> shift) & 0xffu) * (255u - a) + 128u;
            t = (t + (t >> 8)) >> 8;
            px |= t << shift;
        }
        out[x] = px;
    }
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

// The bar at one size, in device pixels. Each dot's coverage (the radial gradient in opaque
// white, edge antialiasing included) is kept as an alpha mask over the whole-pixel box of its
// square, and the connector lines as the runs of non-transparent pixels of each device line. A
// paint composes, for each band of rows the exposed area meets, the lines and then the dots over
// them in pixel order, each in its colour, as the painter would draw them, in a buffer that
// stays in cache, and lays it onto the device; the lines between the bands are kept drawn.
struct IntensityBar::Cache
{
    struct Dot
    {
        QRect box;
        std::vector<uint8_t> mask;
        // Per line of the box: where coverage starts and ends, and the full-coverage run
        // inside that (box-relative, ends exclusive).
        struct Span
        {
            int from = 0, to = 0, fullFrom = 0, fullTo = 0;
        };
        std::vector<Span> spans;
    };
    struct Run
    {
        int x = 0;
        std::vector<QRgb> pixels;
    };
    struct Band
    {
        QRect area;
        int first = 0; // dots first .. last lie in it
        int last = -1;
    };
    struct Piece
    {
        QRect area;
        QImage image;
    };

    QSize size;
    qreal ratio = 0;
    int rows = 0;
    double dot = 0;
    bool valid = false;
    std::array<Dot, IntensityBar::kPixels> dots;
    std::vector<Run> lineRuns; // one per device line
    std::vector<Band> bands;
    std::vector<Piece> between; // lines outside every band
    std::vector<QRgb> buffer;
    QRect logicalBox[IntensityBar::kPixels];
    std::array<QRgb, IntensityBar::kPixels> lastColours{};
    bool coloursKnown = false;

    bool matches(QSize s, qreal r, const Layout &l) const
    {
        return valid && size == s && ratio == r && rows == l.rows && dot == l.dot;
    }

    void build(QSize widgetSize, qreal r, const Layout &l, double top);
    void paint(QPainter &painter, const QRect &exposed, const QRgb *colours);
    void paintPart(QPainter &painter, const Band &b, const QRect &area, const QRgb *colours);

    static constexpr size_t kBufferPixels = 32768;
};

void IntensityBar::Cache::build(QSize widgetSize, qreal r, const Layout &l, double top)
{
    size = widgetSize;
    ratio = r;
    rows = l.rows;
    dot = l.dot;
    valid = false;
    coloursKnown = false;
    bands.clear();
    between.clear();
    const double dotSize = l.dot;
    const int perRow = kPixels / l.rows;
    const QSize device(int(std::ceil(widgetSize.width() * r)),
                       int(std::ceil(widgetSize.height() * r)));
    const QRect frame(QPoint(0, 0), device);
    QImage lines(device, QImage::Format_ARGB32_Premultiplied);
    if (lines.isNull())
        return;
    lines.fill(Qt::transparent);
    {
        QPainter painter(&lines);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(r, r);
        painter.setPen(QPen(QBrush(Qt::white),
                            static_cast<double>(std::lround(dotSize / 10.0)),
                            Qt::SolidLine,
                            Qt::SquareCap,
                            Qt::BevelJoin));
        const int left = static_cast<int>(dotSize);
        const int right = static_cast<int>(perRow * dotSize);
        for (int i = 0; i < l.rows; ++i) {
            const double y = i * dotSize * kRowPitch + top + dotSize / 2.0;
            painter.drawLine(QLine(left, static_cast<int>(y), right, static_cast<int>(y)));
            if (i + 1 < l.rows) {
                const int x = (i % 2 == 0) ? right : left;
                painter.drawLine(
                    QLine(x, static_cast<int>(y), x, static_cast<int>(y + kRowPitch * dotSize)));
            }
        }
    }
    lineRuns.assign(size_t(device.height()), Run());
    for (int y = 0; y < device.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(lines.constScanLine(y));
        int x0 = 0, x1 = device.width();
        while (x0 < x1 && line[x0] == 0)
            ++x0;
        while (x1 > x0 && line[x1 - 1] == 0)
            --x1;
        lineRuns[size_t(y)].x = x0;
        lineRuns[size_t(y)].pixels.assign(line + x0, line + x1);
    }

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
        if (d.box.isEmpty())
            continue;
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
        d.spans.assign(size_t(d.box.height()), Dot::Span());
        for (int y = 0; y < d.box.height(); ++y) {
            const QRgb *line = reinterpret_cast<const QRgb *>(scratch.constScanLine(y));
            uint8_t *m = d.mask.data() + size_t(y) * size_t(d.box.width());
            for (int x = 0; x < d.box.width(); ++x)
                m[x] = uint8_t(qAlpha(line[x]));
            Dot::Span &sp = d.spans[size_t(y)];
            sp.from = 0;
            sp.to = d.box.width();
            while (sp.from < sp.to && m[sp.from] == 0)
                ++sp.from;
            while (sp.to > sp.from && m[sp.to - 1] == 0)
                --sp.to;
            sp.fullFrom = sp.from;
            while (sp.fullFrom < sp.to && m[sp.fullFrom] != 255)
                ++sp.fullFrom;
            sp.fullTo = sp.fullFrom;
            while (sp.fullTo < sp.to && m[sp.fullTo] == 255)
                ++sp.fullTo;
            // Only one full run is used; coverage after it is mixed again.
        }
    }

    // Bands: the rows of dots, rows whose boxes meet (tiny bars) joined into one.
    for (int row = 0; row < l.rows; ++row) {
        QRect area;
        for (int k = row * perRow; k < (row + 1) * perRow; ++k)
            area |= dots[size_t(k)].box;
        if (!bands.empty() && bands.back().area.intersects(area)) {
            bands.back().area |= area;
            bands.back().last = (row + 1) * perRow - 1;
        } else if (!area.isEmpty()) {
            bands.push_back({area, row * perRow, (row + 1) * perRow - 1});
        }
    }
    // Lines outside the bands, kept as drawn.
    QRegion rest;
    for (int y = 0; y < device.height(); ++y) {
        const Run &run = lineRuns[size_t(y)];
        if (!run.pixels.empty())
            rest += QRect(run.x, y, int(run.pixels.size()), 1);
    }
    for (const Band &b : bands)
        rest -= b.area;
    for (const QRect &piece : rest)
        between.push_back({piece, lines.copy(piece)});
    size_t most = 0;
    for (const Band &b : bands)
        most = std::max(most, size_t(b.area.width()));
    buffer.assign(std::max(most, kBufferPixels), 0u);
    valid = true;
}

void IntensityBar::Cache::paint(QPainter &painter, const QRect &exposed, const QRgb *colours)
{
    for (const Piece &p : between) {
        if (p.area.intersects(exposed))
            painter.drawImage(QRectF(p.area.x() / ratio,
                                     p.area.y() / ratio,
                                     p.area.width() / ratio,
                                     p.area.height() / ratio),
                              p.image);
    }
    for (const Band &b : bands) {
        const QRect whole = b.area.intersected(exposed);
        // A few lines at a time, so the buffer stays in the core's own cache.
        const int step = std::max(1, int(kBufferPixels / std::max(1, whole.width())));
        for (int y0 = whole.top(); y0 <= whole.bottom(); y0 += step)
            paintPart(
                painter,
                b,
                QRect(whole.left(), y0, whole.width(), std::min(step, whole.bottom() + 1 - y0)),
                colours);
    }
}

void IntensityBar::Cache::paintPart(QPainter &painter,
                                    const Band &b,
                                    const QRect &area,
                                    const QRgb *colours)
{
    {
        const int w = area.width();
        // The lines, transparent elsewhere.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            QRgb *out = buffer.data() + size_t(y - area.top()) * size_t(w);
            std::memset(out, 0, size_t(w) * sizeof(QRgb));
            const Run &run = lineRuns[size_t(y)];
            const int x0 = std::max(area.left(), run.x);
            const int x1 = std::min(area.right() + 1, run.x + int(run.pixels.size()));
            if (x0 < x1)
                std::memcpy(out + (x0 - area.left()),
                            run.pixels.data() + (x0 - run.x),
                            size_t(x1 - x0) * sizeof(QRgb));
        }
        // The dots over them, in pixel order.
        for (int k = b.first; k <= b.last; ++k) {
            const Dot &d = dots[size_t(k)];
            const QRect a = d.box.intersected(area);
            if (a.isEmpty())
                continue;
            const QRgb colour = colours[k];
            const int ax0 = a.left() - d.box.left();
            const int ax1 = ax0 + a.width();
            for (int y = a.top(); y <= a.bottom(); ++y) {
                const Dot::Span &sp = d.spans[size_t(y - d.box.top())];
                const uint8_t *m = d.mask.data() + size_t(y - d.box.top()) * size_t(d.box.width());
                // Box-relative x to the buffer.
                QRgb *out = buffer.data() + size_t(y - area.top()) * size_t(w)
                            + (d.box.left() - area.left());
                const int from = std::max(sp.from, ax0);
                const int to = std::min(sp.to, ax1);
                if (to <= from)
                    continue;
                // The mixed rims reach into the full run to whole groups of four (mixing at
                // full coverage gives the colour itself).
                const auto groups = [](int n) { return (n + 3) & ~3; };
                const int fullFrom = std::clamp(from + groups(sp.fullFrom - from), from, to);
                const int fullTo = std::clamp(to - groups(to - sp.fullTo), fullFrom, to);
                if (sp.fullTo <= sp.fullFrom || fullTo <= fullFrom) {
                    blendSpan(out + from, out + from, m + from, to - from, colour);
                    continue;
                }
                blendSpan(out + from, out + from, m + from, fullFrom - from, colour);
                std::fill(out + fullFrom, out + fullTo, colour);
                blendSpan(out + fullTo, out + fullTo, m + fullTo, to - fullTo, colour);
            }
        }
        const QImage composed(reinterpret_cast<const uchar *>(buffer.data()),
                              w,
                              area.height(),
                              qsizetype(w) * 4,
                              QImage::Format_ARGB32_Premultiplied);
        painter.drawImage(
            QRectF(area.x() / ratio, area.y() / ratio, area.width() / ratio, area.height() / ratio),
            composed);
    }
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
    if (!cache || !cache->coloursKnown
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
        if (colours[k] != cache->lastColours[size_t(k)])
            rowSpan |= cache->logicalBox[k];
    }
    changed += rowSpan;
    std::copy(colours, colours + kPixels, cache->lastColours.begin());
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
    paintBar(painter, event->rect(), (QRegion(rect()) - event->region()).isEmpty());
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

void IntensityBar::paintBar(QPainter &painter, const QRect &exposed, bool whole)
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
    if (!cache->valid)
        return;

    QRgb colours[kPixels];
    dotColours(colours);
    // After a paint of the whole bar, new data need repaint only the dots whose colour changes.
    if (whole) {
        std::copy(colours, colours + kPixels, cache->lastColours.begin());
        cache->coloursKnown = true;
    }
    cache->paint(painter,
                 outer(QRectF(exposed.x() * ratio,
                              exposed.y() * ratio,
                              exposed.width() * ratio,
                              exposed.height() * ratio)),
                 colours);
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
