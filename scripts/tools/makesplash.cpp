// Draws the 30 splash-screen frames (Splash00.jpg ... Splash29.jpg): a line detector of 320
// pixels lit by a spectrum whose lines sweep in, under the program's name. Run with
// QT_QPA_PLATFORM=offscreen; the output directory is the first argument. KESTRIX_VERSION is the
// project version, which scripts/make-splash passes in.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cmath>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 380;
constexpr int kFrames = 30;

// Light falling on pixel p (0..319) at animation phase t (0..1).
double intensity(int p, double t)
{
    // Dividing by 319 puts the last pixel at exactly x = 1.
    const double x = p / 319.0;
    double v = 0.15 + 0.1 * std::sin(6.0 * x + 1.0);
    const double centres[] = {0.18, 0.37, 0.52, 0.71, 0.86};
    const double widths[] = {0.012, 0.02, 0.008, 0.015, 0.01};
    for (int i = 0; i < 5; ++i) {
        // Each line starts 0.15/1.6 of the animation after the one before and takes 0.625 of it to
        // grow. The last, i = 4, starts at t = 0.375 and is full at 1.6 - 0.6 = 1, the final
        // frame.
        const double appear = std::clamp((t * 1.6) - i * 0.15, 0.0, 1.0);
        const double d = (x - centres[i]) / widths[i];
        v += appear * (0.9 - 0.1 * i) * std::exp(-0.5 * d * d);
    }
    // Background and a full line can add up to more than 1, about 1.14 at the first centre; the
    // clamp keeps the curve within its band.
    return std::clamp(v, 0.0, 1.0);
}

// Maps v in 0..1 to a colour: 0 gives (0, 0, 0.35), 0.5 gives (0, 0.7, 0.95) and 1 gives (1, 1,
// 0.99).
QColor ramp(double v)
{
    // dark blue -> cyan -> yellow -> white
    const double r = std::clamp(3.0 * v - 1.5, 0.0, 1.0);
    const double g = std::clamp(2.0 * v - 0.3, 0.0, 1.0);
    // Above 0.6 the slope of blue turns from +1.2 to -0.2, so it stays near full while red catches
    // up.
    const double b = std::clamp(0.35 + 1.2 * v - 1.4 * std::max(0.0, v - 0.6), 0.0, 1.0);
    return QColor::fromRgbF(float(r), float(g), float(b));
}

void drawFrame(QImage &img, int frame)
{
    // Frame 0 has t = 0 and frame 29 has t = 1, so the sequence includes both ends.
    const double t = frame / double(kFrames - 1);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient bg(0, 0, 0, kHeight);
    bg.setColorAt(0, QColor(14, 22, 44));
    bg.setColorAt(1, QColor(4, 8, 18));
    p.fillRect(img.rect(), bg);

    // Title.
    QFont title("DejaVu Sans", 40, QFont::Bold);
    p.setFont(title);
    p.setPen(QColor(235, 240, 250));
    p.drawText(QRect(0, 40, kWidth, 70), Qt::AlignHCenter | Qt::AlignVCenter, "Kestrix");
    QFont sub("DejaVu Sans", 12);
    p.setFont(sub);
    p.setPen(QColor(150, 170, 205));
    p.drawText(
        QRect(0, 108, kWidth, 24), Qt::AlignHCenter, "SPAD line detector read-out and control");

    // Spectrum curve above the array.
    const int left = 40;
    const int right = kWidth - 40;
    const int base = 270;
    QPainterPath curve;
    for (int i = 0; i < 320; ++i) {
        const double x = left + (right - left) * i / 319.0;
        // Intensity 0 lies at y = 250 and 1 at y = 160, between the subtitle and the pixel row.
        const double y = base - 20 - 90 * intensity(i, t);
        // A new path starts at the origin; without moveTo a stray line would run from the image's
        // corner.
        if (i == 0)
            curve.moveTo(x, y);
        else
            curve.lineTo(x, y);
    }
    p.setPen(QPen(QColor(120, 200, 255, 200), 1.6));
    p.drawPath(curve);

    // The detector: 320 pixels.
    const double pw = (right - left) / 320.0;
    for (int i = 0; i < 320; ++i) {
        const QRectF cell(left + i * pw, base, pw, 26);
        p.fillRect(cell, ramp(intensity(i, t)));
    }
    p.setPen(QPen(QColor(90, 110, 150), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(left - 1, base - 1, right - left + 2, 28));

    // Progress dots and version.
    for (int i = 0; i < kFrames; ++i) {
        const QColor c = i <= frame ? QColor(120, 200, 255) : QColor(50, 60, 85);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        // Thirty dots 12 apart span 348, so starting 174 left of the middle centres the row from x
        // = 146 to 494.
        p.drawEllipse(QPointF(kWidth / 2.0 - (kFrames - 1) * 6.0 + i * 12.0, 330), 3, 3);
    }
    p.setPen(QColor(110, 125, 160));
    p.setFont(QFont("DejaVu Sans", 9));
    p.drawText(QRect(0, 350, kWidth - 16, 20), Qt::AlignRight, "Version " KESTRIX_VERSION);
}

} // namespace

int main(int argc, char **argv)
{
    // Must exist before text is drawn, because Qt's font system depends on it.
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);
    for (int f = 0; f < kFrames; ++f) {
        // The new image's memory is uninitialised; the background fill in drawFrame covers every
        // pixel.
        QImage img(kWidth, kHeight, QImage::Format_RGB32);
        drawFrame(img, f);
        // The number is padded to two digits, so frame 7 becomes Splash07.jpg and names sort in
        // frame order.
        const QString name = QStringLiteral("%1/Splash%2.jpg").arg(out).arg(f, 2, 10, QChar('0'));
        // Also catches an output directory that could not be created; frames already written stay.
        if (!img.save(name, "JPG", 88))
            return 1;
    }
    return 0;
}
