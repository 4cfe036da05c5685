// GatedSim: timing diagram of the gated detector (sync clock, gate window and recharge pulse
// over four periods) on the gate configurator page. GUI thread only.
#pragma once

#include <QFont>
#include <QWidget>

class QPainter;

class GatedSim : public QWidget
{
    Q_OBJECT

public:
    explicit GatedSim(QWidget *parent = nullptr);

    // Written by the window's dark-mode toggle, which repaints afterwards.
    bool darkMode = false;

    int widthPercent() const { return gateWidth; }
    int offsetPermille() const { return gateOffset; }

    // The label font: the widget font enlarged by half, whether it is sized in points or (as
    // a style sheet may do) in pixels.
    static QFont labelFont(const QFont &base);

public slots:
    void setGateWidth(int width);
    void setGateOffset(int offset);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void paintSignals(QPainter &painter);

    int gateWidth = 100; // percent of the sync period; 100 = no gating
    int gateOffset = 0;  // thousandths of the sync period
};
