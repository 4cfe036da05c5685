#include "colourmap.h"

#include <algorithm>
#include <cmath>

namespace colourmap {

QRgb ramp(double count, double max, bool blue)
{
    if (!(max >= 1))
        return qRgb(0, 0, 0);
    // Display only: counts beyond the scale show its end colour.
    count = std::isnan(count) ? 0.0 : std::clamp(count, 0.0, max);
    const double t = max / 3.0;
    int a = 0, b = 0, c = 0; // rising channels in band order
    auto level = [](double v) { return int(std::min(255.0, std::trunc(v))) & 0xFF; };
    if (count < t) {
        a = level(count / t * 255.0);
    } else if (count < 2.0 * max / 3.0) {
        a = 255;
        b = level((count - t) / t * 255.0);
    } else {
        a = 255;
        b = 255;
        c = level((count - 2.0 * max / 3.0) / t * 255.0);
    }
    return blue ? qRgb(c, b, a) : qRgb(a, b, c);
}

QImage coloured(const QImage &grey_in, int max)
{
    if (grey_in.isNull())
        return {};
    QImage grey = grey_in;
    if (grey.format() != QImage::Format_Grayscale8 && grey.format() != QImage::Format_Grayscale16)
        grey = grey.convertToFormat(QImage::Format_Grayscale16);
    // Every pixel is written below, and RGB32 rows have no padding.
    QImage out(grey.size(), QImage::Format_RGB32);
    if (out.isNull())
        return {};
    const int w = grey.width();
    if (grey.format() == QImage::Format_Grayscale8) {
        QRgb lut[256];
        for (int v = 0; v < 256; ++v)
            lut[v] = ramp(v, max, false);
        for (int y = 0; y < grey.height(); ++y) {
            const uchar *src = grey.constScanLine(y);
            QRgb *dst = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < w; ++x)
                dst[x] = lut[src[x]];
        }
    } else {
        for (int y = 0; y < grey.height(); ++y) {
            const quint16 *src = reinterpret_cast<const quint16 *>(grey.constScanLine(y));
            QRgb *dst = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < w; ++x)
                dst[x] = ramp(src[x], max, false);
        }
    }
    return out;
}

} // namespace colourmap
