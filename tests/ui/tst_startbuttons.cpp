// The five start buttons as a user sees them, in the light and the dark style sheet: the form
// rendered into images with the shapes the window gives the buttons, sampled inside and beside
// each button when it can start, while it is the stop button of a run, and when disabled.
#include "ui_mainwindow.h"

#include <QApplication>
#include <QBitmap>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// Sum of the channel differences: below about 100 two colours read as one at a glance.
int distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green())
           + std::abs(a.blue() - b.blue());
}

bool greyish(const QColor &c)
{
    const int hi = std::max({c.red(), c.green(), c.blue()});
    const int lo = std::min({c.red(), c.green(), c.blue()});
    return hi - lo < 40;
}

QString describe(const QString &what, const QColor &c, const QColor &background)
{
    return QStringLiteral("%1: %2 on %3").arg(what, c.name(), background.name());
}

// The shapes the window gives its start buttons: the picture scaled to the button, as a mask.
void shape(QPushButton *button, const QString &picture)
{
    const QPixmap pixmap = QPixmap(picture).scaled(button->size(), Qt::KeepAspectRatio);
    button->setMask(pixmap.mask());
}

struct Shot
{
    QImage image;
    QPoint origin; // the button's top-left corner in the image
    QSize size;

    // Colour at a point given as a fraction of the button's size.
    QColor at(double fx, double fy) const
    {
        return image.pixelColor(origin.x() + int(fx * size.width()),
                                origin.y() + int(fy * size.height()));
    }
};

class Window
{
public:
    explicit Window(const QString &sheet)
    {
        QFile file(sheet);
        if (file.open(QIODevice::ReadOnly))
            qApp->setStyleSheet(QString::fromLocal8Bit(file.readAll()));
        window.reset(new QMainWindow);
        ui.setupUi(window.get());
        window->resize(1280, 800);
        for (QPushButton *b : buttons())
            shape(b, QStringLiteral(":/Start_mask.png"));
        window->show();
    }
    ~Window() { qApp->setStyleSheet(QString()); }
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    QList<QPushButton *> buttons() const
    {
        return {ui.start_Counters,
                ui.start_Spectrum,
                ui.start_Timers,
                ui.start_Pulse,
                ui.start_TestUSB};
    }

    // Shows the button's page and renders it.
    Shot shoot(QPushButton *button)
    {
        QWidget *page = button->parentWidget();
        while (page && page->parentWidget() && page->parentWidget()->parentWidget() != ui.tabWidget)
            page = page->parentWidget();
        ui.tabWidget->setCurrentWidget(page);
        QCoreApplication::processEvents();
        Shot shot;
        shot.image = QImage(page->size(), QImage::Format_ARGB32);
        shot.image.fill(Qt::magenta); // never a colour of either sheet
        page->render(&shot.image);
        shot.origin = button->mapTo(page, QPoint(0, 0));
        shot.size = button->size();
        return shot;
    }

    std::unique_ptr<QMainWindow> window;
    Ui::MainWindow ui;
};

// KESTRIX_TEST_SHOTS=<dir> keeps a picture of the window in each state for a look by eye.
void keep(Window &w, const QString &what)
{
    const QString dir = qEnvironmentVariable("KESTRIX_TEST_SHOTS");
    if (!dir.isEmpty())
        w.window->grab().save(QStringLiteral("%1/%2-%3.png")
                                  .arg(dir, QString::fromLatin1(QTest::currentDataTag()), what));
}

// Inside the start triangle, and beside it (outside the shape, inside the button's square).
const QPointF kInside[] = {{0.30, 0.50}, {0.45, 0.50}, {0.30, 0.38}, {0.30, 0.62}, {0.60, 0.50}};
const QPointF kBeside[] = {{0.92, 0.08}, {0.92, 0.92}, {0.04, 0.50}};

} // namespace

class TestStartButtons : public QObject
{
    Q_OBJECT

private slots:
    void looks_data();
    void looks();
};

void TestStartButtons::looks_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::newRow("light") << QStringLiteral(":/MvStyle.qss");
    QTest::newRow("dark") << QStringLiteral(":/MvStyleDark.qss");
}

void TestStartButtons::looks()
{
    QFETCH(QString, sheet);
    QVERIFY(QFile::exists(sheet));
    Window w(sheet);
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));

    for (QPushButton *button : w.buttons()) {
        const QString name = button->objectName();
        QVERIFY2(button->icon().isNull(), qPrintable(name)); // the shape is the symbol

        // Ready to start: a saturated, plainly visible triangle on the page's own background.
        Shot shot = w.shoot(button);
        const QColor background = shot.at(kBeside[0].x(), kBeside[0].y());
        for (const QPointF &p : kBeside)
            QCOMPARE(shot.at(p.x(), p.y()), background);
        QVERIFY2(background != QColor(Qt::magenta), qPrintable(name));
        const QColor ready = shot.at(0.30, 0.50);
        for (const QPointF &p : kInside) {
            const QColor c = shot.at(p.x(), p.y());
            QVERIFY2(distance(c, ready) <= 12, qPrintable(describe(name + " uneven", c, ready)));
        }
        QVERIFY2(distance(ready, background) >= 150,
                 qPrintable(describe(name + " ready", ready, background)));
        QVERIFY2(ready.green() > ready.red() + 60 && ready.green() > ready.blue() + 60,
                 qPrintable(describe(name + " ready is not green", ready, background)));
        keep(w, name);

        // Disabled: still there, but grey and apart from the ready look.
        button->setEnabled(false);
        shot = w.shoot(button);
        const QColor disabled = shot.at(0.30, 0.50);
        QCOMPARE(shot.at(kBeside[0].x(), kBeside[0].y()), background);
        QVERIFY2(distance(disabled, background) >= 100,
                 qPrintable(describe(name + " disabled", disabled, background)));
        QVERIFY2(distance(disabled, ready) >= 100,
                 qPrintable(describe(name + " disabled against ready", disabled, ready)));
        QVERIFY2(greyish(disabled), qPrintable(describe(name + " disabled", disabled, background)));
        keep(w, name + QStringLiteral("-disabled"));
        button->setEnabled(true);
    }

    // A run turns its page's button into the stop button: the stop shape and icon.
    for (QPushButton *button : {w.ui.start_Counters, w.ui.start_Spectrum, w.ui.start_Timers}) {
        const QString name = button->objectName();
        shape(button, QStringLiteral(":/Stop_mask.png"));
        button->setIcon(QIcon(QStringLiteral(":/Stop.svg")));
        Shot shot = w.shoot(button);
        const QColor background = shot.at(0.03, 0.03);
        const QColor ring = shot.at(0.20, 0.50);
        const QColor centre = shot.at(0.50, 0.50);
        QVERIFY2(ring.red() > 180 && ring.green() < 100 && ring.blue() < 100,
                 qPrintable(describe(name + " stop is not red", ring, background)));
        QVERIFY2(distance(ring, background) >= 150,
                 qPrintable(describe(name + " stop", ring, background)));
        QVERIFY2(centre.red() > 230 && centre.green() > 230 && centre.blue() > 230,
                 qPrintable(describe(name + " stop centre", centre, ring)));
        keep(w, name + QStringLiteral("-stop"));
        // The icon covers the whole shape: no start colour shows at its rim.
        for (const QPointF &p : {QPointF(0.12, 0.5),
                                 QPointF(0.5, 0.12),
                                 QPointF(0.87, 0.5),
                                 QPointF(0.5, 0.87),
                                 QPointF(0.16, 0.16),
                                 QPointF(0.84, 0.84)}) {
            const QColor c = shot.at(p.x(), p.y());
            QVERIFY2(c.red() > c.green() + 60,
                     qPrintable(
                         describe(name + QStringLiteral(" stop rim at %1,%2").arg(p.x()).arg(p.y()),
                                  c,
                                  background)));
        }

        // Stopping (the button disabled until the run has ended): the icon greys out.
        button->setEnabled(false);
        shot = w.shoot(button);
        const QColor stopping = shot.at(0.20, 0.50);
        keep(w, name + QStringLiteral("-stopping"));
        QVERIFY2(distance(stopping, ring) >= 100,
                 qPrintable(describe(name + " stopping against stop", stopping, ring)));
        QVERIFY2(distance(stopping, background) >= 60,
                 qPrintable(describe(name + " stopping", stopping, background)));
        button->setEnabled(true);

        shape(button, QStringLiteral(":/Start_mask.png"));
        button->setIcon(QIcon());
        shot = w.shoot(button);
        QCOMPARE(shot.at(0.03, 0.03), background);
        QCOMPARE(shot.at(0.85, 0.15), background); // the stop square's corner is gone again
    }
}

QTEST_MAIN(TestStartButtons)
#include "tst_startbuttons.moc"
