// IntensityBar: the 320 pixel counts of the line sensor as round coloured dots in serpentine
// rows; reports the pixel under the mouse, clicks on a pixel and the total. GUI thread only.
#pragma once

#include <QColor>
#include <QList>
#include <QWidget>

#include <memory>

class QPainter;

class IntensityBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kPixels = 320;

    explicit IntensityBar(QWidget *parent = nullptr);
    ~IntensityBar() override;

    int heightForWidth(int w) const override;

    // Colour of value `v` on the black-red-yellow-white ramp against the maximum `max`.
    static QColor colorFor(float v, float max);
    // Count as shown in the signals: truncated toward zero, saturating, NaN as 0.
    static int truncatedCount(double v);

    const QList<float> &pixelCounts() const { return counts; }
    const QList<int> &disabledPixels() const { return disabledPix; }
    int hoveredPixel() const { return hoverPix; }
    int rowCount() const { return rows; }
    bool isViewLog() const { return viewLog; }
    bool isViewLine() const { return viewLine; }
    bool hasBorder() const { return border; }

signals:
    void pixClicked(int pix, int counts);
    void pixMouse(int pix, int counts);
    void pixTotal(int pix, int countsTotal);

public slots:
    void dataChanged(QList<float> counts, float countsTotal);
    void setDisabledPix(int pix);
    void setViewLog(bool log);
    void setBorder(bool bor);
    void setViewLine(bool line);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    struct Layout;
    struct Cache;

    void paintBar(QPainter &painter, const QRect &exposed, bool whole);
    // Row count and dot size a paint at this size would use (`rows` as kept when none fits).
    Layout layoutFor(double w, double h) const;
    // The colour every dot is drawn in, from the counts and the view flags.
    void dotColours(QRgb out[kPixels]) const;
    // Maps a widget position to a pixel with the row count of the last paint; emits pixMouse
    // (and returns true) when the hovered pixel changes.
    bool mapPosition(double x, double y);
    void reportHover();

    QList<float> counts;
    QList<int> disabledPix;
    int hoverPix = 0;
    bool viewLog = true;
    bool viewLine = false;
    bool underMouse = false;
    bool border = false;
    int rows = 1;
    // The bar's drawing kept per size (one coverage mask per dot, the connector lines) and the
    // colours last shown, so new data repaint only the dots whose colour changed, each from its
    // mask instead of a gradient.
    std::unique_ptr<Cache> cache;
};
