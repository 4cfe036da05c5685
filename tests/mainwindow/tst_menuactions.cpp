// The services of the window menu: the USB time-out window, the debug log file and its
// numbering, the dark theme, the display toggles, the command-server port search, the notices
// about unsafe disconnections and a failed save, and quitting (which powers the detector down).
#include "gatedsim.h"
#include "intensitybar.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "qcustomplot.h"
#include "simtest.h"
#include "stdoutcapture.h"
#include "ui_mainwindow.h"
#include "windowtest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStringListModel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <memory>
#include <unistd.h>

using testsupport::StdoutCapture;

namespace {

QString resourceText(const QString &name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromLocal8Bit(f.readAll());
}

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(24, 24).toImage();
}

QString readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromLocal8Bit(f.readAll());
}

} // namespace

class TestMenuActions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("KESTRIX_NONINTERACTIVE", "1");
        windowtest::installLog();
    }
    void init()
    {
        windowtest::clearLog();
        testsupport::useSettledSettings();
        simtest::loadWorld("[world]\nboards =\n");
    }

    // The window alone.
    void timeOut_data();
    void timeOut();
    void savePath_data();
    void savePath();
    void debugLogNumbering();
    void debugLogNotWritable();
    void darkModeAndBack();
    void displayToggles();
    void serverPortSearch();
    void unsafeNotices_data();
    void unsafeNotices();

    // With the simulated boards.
    void quitPowersDown();
};

void TestMenuActions::timeOut_data()
{
    QTest::addColumn<int>("entry");
    QTest::addColumn<int>("applied");
    QTest::addColumn<bool>("button");
    QTest::newRow("12 s by the entry") << 12 << 15 << false;
    QTest::newRow("5000 s by the button") << 5000 << 5000 << true;
    QTest::newRow("below the range") << 2 << 5 << true;
    QTest::newRow("on a step") << 35 << 35 << false;
}

// The value is rounded up to a multiple of 5 s (at least 5 s) and applied once, by the entry
// or by the button, and the window closes.
void TestMenuActions::timeOut()
{
    QFETCH(int, entry);
    QFETCH(int, applied);
    QFETCH(bool, button);
    MainWindow w;
    QSignalSpy sent(&w, &MainWindow::startSetUSBTimeOut);
    w.form()->actionSet_timeout->trigger();
    QWidget *window = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("setTimeOut") && top->isVisible())
            window = top;
    QVERIFY(window);
    QPointer<QWidget> guard(window);
    auto *spin = window->findChild<QSpinBox *>(QStringLiteral("timeOutSpin"));
    QVERIFY(spin);
    QCOMPARE(spin->value(), 5);
    QCOMPARE(spin->minimum(), 5);
    // A second request shows the same window.
    w.form()->actionSet_timeout->trigger();
    int open = 0;
    for (QWidget *top : QApplication::topLevelWidgets())
        open += top->objectName() == QLatin1String("setTimeOut") && top->isVisible();
    QCOMPARE(open, 1);
    spin->setValue(entry);
    if (button)
        window->findChild<QPushButton *>()->click();
    else
        emit spin->editingFinished();
    QTRY_VERIFY(!guard);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).at(0).toDouble(), double(applied));
    QCOMPARE(w.usbTimeOut, double(applied));

    // The next window starts from the applied value.
    w.form()->actionSet_timeout->trigger();
    QTRY_VERIFY(w.timeOutSpin);
    QCOMPARE(w.timeOutSpin->value(), applied);
    w.timeOutSpin->window()->close();
}

void TestMenuActions::savePath_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("chosen") << true;
    QTest::newRow("cancelled") << false;
}

// A chosen directory becomes the save path (with its final slash) and goes to the workers; a
// cancelled dialog changes nothing.
void TestMenuActions::savePath()
{
    QFETCH(bool, accept);
    QTemporaryDir dir;
    MainWindow w;
    w.savePath = QStringLiteral("/before/");
    QSignalSpy sent(&w, &MainWindow::startSetSavePath);
    bool seen = false;
    QTimer::singleShot(0, &w, [&] {
        auto *dialog = w.findChild<QFileDialog *>(QStringLiteral("fileDialog"));
        if (!dialog)
            return;
        seen = true;
        if (!accept) {
            dialog->reject();
            return;
        }
        dialog->setDirectory(dir.path());
        dialog->selectFile(dir.path());
        static_cast<QDialog *>(dialog)->accept();
    });
    w.form()->actionSet_path->trigger();
    QVERIFY(seen);
    if (!accept) {
        QCOMPARE(w.savePath, QStringLiteral("/before/"));
        QCOMPARE(sent.size(), 0);
        return;
    }
    QCOMPARE(w.savePath, dir.path() + QLatin1Char('/'));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), w.savePath);
}

// Each save takes the next free number: a second program run in the same directory goes on
// after the files of the first one. The numbers have at least three digits.
void TestMenuActions::debugLogNumbering()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString debug = dir.filePath(QStringLiteral("data/debug/"));
    {
        MainWindow first;
        first.savePath = dir.path() + QLatin1Char('/');
        first.debugModel->setStringList({QStringLiteral("one"), QStringLiteral("two")});
        first.on_save_Debug_clicked();
        first.debugModel->setStringList({QStringLiteral("three")});
        first.on_save_Debug_clicked();
    }
    QCOMPARE(readFile(debug + QStringLiteral("Run000.txt")), QStringLiteral("one\ntwo"));
    QCOMPARE(readFile(debug + QStringLiteral("Run001.txt")), QStringLiteral("three"));

    MainWindow second;
    second.savePath = dir.path() + QLatin1Char('/');
    second.debugModel->setStringList({QStringLiteral("four")});
    second.on_save_Debug_clicked();
    QCOMPARE(readFile(debug + QStringLiteral("Run000.txt")), QStringLiteral("one\ntwo"));
    QCOMPARE(readFile(debug + QStringLiteral("Run002.txt")), QStringLiteral("four"));

    // Past 999 the number grows a digit.
    second.debugRun = 999;
    second.on_save_Debug_clicked();
    second.on_save_Debug_clicked();
    QCOMPARE(readFile(debug + QStringLiteral("Run999.txt")), QStringLiteral("four"));
    QCOMPARE(readFile(debug + QStringLiteral("Run1000.txt")), QStringLiteral("four"));
    QCOMPARE(second.debugRun, 1001);
}

// A log that cannot be written is reported and keeps its number.
void TestMenuActions::debugLogNotWritable()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("data")));
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder would go
    blocker.close();
    StdoutCapture out;
    MainWindow w;
    w.savePath = dir.path() + QLatin1Char('/');
    w.on_save_Debug_clicked();
    QCOMPARE(w.debugRun, 0);
    QVERIFY(out.text().contains(QStringLiteral("Notice: Error: Save failed.")));
}

// The dark theme changes the style sheet, the tab icons, the plots and the gate drawing;
// switching again restores the standard theme.
void TestMenuActions::darkModeAndBack()
{
    MainWindow w;
    Ui::MainWindow *f = w.form();
    const auto restore = qScopeGuard([] { qApp->setStyleSheet(QString()); });
    struct Look
    {
        const char *text;
        const char *sheet;
        QStringList icons;
        QColor axisRect, axis, graph;
        bool gate;
    };
    const Look dark{"Toggle GUI to standard theme",
                    ":/MvStyleDark.qss",
                    {":/CountDark.svg",
                     ":/SpectrumDark.svg",
                     ":/HistDark.svg",
                     ":/USBDark.svg",
                     ":/GateDark.svg",
                     ":/MaskDark.svg"},
                    QColor(160, 160, 160),
                    Qt::white,
                    QColor(242, 229, 0),
                    true};
    const Look standard{
        "Toggle GUI to dark theme",
        ":/MvStyle.qss",
        {":/Count.svg", ":/Spectrum.svg", ":/Hist.svg", ":/USB.svg", ":/Gate.svg", ":/Mask.svg"},
        Qt::white,
        Qt::black,
        QColor(0, 0, 255),
        false};
    for (const Look *look : {&dark, &standard}) {
        f->actionToggle_darkmode->trigger();
        const QString name = QString::fromLatin1(look->sheet);
        QCOMPARE(f->actionToggle_darkmode->text(), QString::fromLatin1(look->text));
        QCOMPARE(w.darkStyle, look->gate);
        QVERIFY(!resourceText(name).isEmpty());
        QCOMPARE(qApp->styleSheet(), resourceText(name));
        for (int tab = 2; tab <= 7; ++tab)
            QVERIFY2(iconImage(f->tabWidget->tabIcon(tab))
                         == iconImage(QIcon(look->icons.at(tab - 2))),
                     qPrintable(look->icons.at(tab - 2)));
        for (QCustomPlot *plot : {f->curves_Counters, f->histogram_TimersPlot, f->plot_Spectrum}) {
            QCOMPARE(plot->axisRect()->backgroundBrush().color(), look->axisRect);
            for (QCPAxis *axis : {plot->xAxis, plot->yAxis}) {
                QCOMPARE(axis->labelColor(), look->axis);
                QCOMPARE(axis->tickLabelColor(), look->axis);
                QCOMPARE(axis->basePen().color(), look->axis);
                QCOMPARE(axis->tickPen().color(), look->axis);
                QCOMPARE(axis->subTickPen().color(), look->axis);
            }
        }
        QCOMPARE(f->histogram_TimersPlot->graph(0)->pen().color(), look->graph);
        QCOMPARE(f->plot_Spectrum->graph(0)->pen().color(), look->graph);
        QCOMPARE(f->signals_Gated->darkMode, look->gate);
    }
}

// The action's text is the state: each toggle goes there and back, on the bars it concerns.
void TestMenuActions::displayToggles()
{
    MainWindow w;
    Ui::MainWindow *f = w.form();
    const QList<IntensityBar *> bars{
        f->liveview, f->liveview_Counters, f->liveview_Spectrum, f->liveview_Timers};
    const bool log = f->liveview->isViewLog();
    for (int pass = 0; pass < 2; ++pass) {
        f->actionToggle_liveviewscale->trigger();
        const bool now = f->liveview->isViewLog();
        QCOMPARE(now, pass == 0 ? !log : log);
        QCOMPARE(f->actionToggle_liveviewscale->text(),
                 now ? QStringLiteral("Toggle liveview to a linear scale")
                     : QStringLiteral("Toggle liveview to a log scale"));
        for (IntensityBar *bar : bars)
            QCOMPARE(bar->isViewLog(), now);
    }

    const bool spectrumLine = f->liveview_Spectrum->isViewLine();
    f->actionToggle_liveviewline->trigger();
    QCOMPARE(f->actionToggle_liveviewline->text(),
             QStringLiteral("Toggle liveview to an adjustable size"));
    for (IntensityBar *bar : {f->liveview, f->liveview_Counters, f->liveview_Timers})
        QVERIFY(bar->isViewLine());
    QCOMPARE(f->liveview_Spectrum->isViewLine(), spectrumLine);
    f->actionToggle_liveviewline->trigger();
    QCOMPARE(f->actionToggle_liveviewline->text(), QStringLiteral("Toggle liveview to a line"));
    for (IntensityBar *bar : {f->liveview, f->liveview_Counters, f->liveview_Timers})
        QVERIFY(!bar->isViewLine());

    f->actionToggle_histogram->setEnabled(true);
    f->actionToggle_histogram->trigger();
    QCOMPARE(f->actionToggle_histogram->text(), QStringLiteral("Toggle plots to linear"));
    for (QCustomPlot *plot : {f->histogram_TimersPlot, f->curves_Counters}) {
        QCOMPARE(plot->yAxis->scaleType(), QCPAxis::stLogarithmic);
        QVERIFY(plot->yAxis->ticker().dynamicCast<QCPAxisTickerLog>());
    }
    f->actionToggle_histogram->trigger();
    QCOMPARE(f->actionToggle_histogram->text(), QStringLiteral("Toggle plots to log"));
    for (QCustomPlot *plot : {f->histogram_TimersPlot, f->curves_Counters}) {
        QCOMPARE(plot->yAxis->scaleType(), QCPAxis::stLinear);
        auto fixed = plot->yAxis->ticker().dynamicCast<QCPAxisTickerFixed>();
        QVERIFY(fixed);
        QCOMPARE(fixed->scaleStrategy(), QCPAxisTickerFixed::ssMultiples);
        QCOMPARE(fixed->tickStep(), 1.0);
    }
}

// A busy port of the list moves the list to the next port; with every listed port busy the
// server stays closed. A busy port from the command line gives way to lower ones, down to
// port 1 and no further (port 0 would open any port).
void TestMenuActions::serverPortSearch()
{
    MainWindow w;
    Ui::MainWindow *f = w.form();
    // Other tests running beside this one open their servers on the listed ports too: a port
    // this test cannot take is busy all the same.
    QTcpServer top;
    const bool ownTop = top.listen(QHostAddress::LocalHost, 9999);
    w.changeServerPort(9999, true);
    QVERIFY(w.commandServer->isListening());
    const int port = w.commandServer->serverPort();
    QVERIFY(port >= 9990 && port <= 9999);
    if (ownTop)
        QVERIFY(port < 9999);
    QCOMPARE(f->port_Server->currentIndex(), 9999 - port);
    QCOMPARE(w.serverPort, port);

    // Every listed port busy.
    w.commandServer->close();
    std::vector<std::unique_ptr<QTcpServer>> held;
    QList<int> own;
    for (int p = 9990; p <= 9998; ++p) {
        held.push_back(std::make_unique<QTcpServer>());
        if (held.back()->listen(QHostAddress::LocalHost, quint16(p)))
            own.append(p);
    }
    if (ownTop)
        own.append(9999);
    windowtest::clearLog();
    f->port_Server->setCurrentIndex(0);
    w.changeServerPort(9999, true);
    if (w.commandServer->isListening()) {
        // Another test let its port go meanwhile: the search took it, as it should.
        QVERIFY(!own.contains(int(w.commandServer->serverPort())));
    } else {
        QCOMPARE(f->port_Server->currentIndex(), 9);
        QVERIFY(windowtest::logged(QStringLiteral("no free port")));
    }
    held.clear();

    // From the command line: ports 3, 2 and 1 busy (ports below 1024 are closed to users other
    // than root anyway).
    for (int p = 1; p <= 3; ++p) {
        held.push_back(std::make_unique<QTcpServer>());
        held.back()->listen(QHostAddress::LocalHost, quint16(p));
    }
    windowtest::clearLog();
    w.changeServerPort(3, false);
    QVERIFY2(!w.commandServer->isListening(), qPrintable(QString::number(w.serverPort)));
    QCOMPARE(w.serverPort, 1);
    QVERIFY(windowtest::logged(QStringLiteral("no free port")));
}

void TestMenuActions::unsafeNotices_data()
{
    QTest::addColumn<int>("powerDowns");
    QTest::addColumn<QString>("notice");
    const QString warning = QStringLiteral(
        "Notice: Warning: The system has been unsafely disconnected last time, which can lead to "
        "permanent damage to the sensor.");
    const QString critical = QStringLiteral(
        "Notice: Critical warning: The system has been unsafely disconnected many times.");
    QTest::newRow("7") << 7 << warning;
    QTest::newRow("10") << 10 << critical;
    QTest::newRow("0") << 0 << critical;
    QTest::newRow("21") << 21 << warning;
}

void TestMenuActions::unsafeNotices()
{
    QFETCH(int, powerDowns);
    QFETCH(QString, notice);
    StdoutCapture out;
    MainWindow w;
    w.unsafePowerDowns = powerDowns;
    w.processErrorUnsafe();
    w.processInformUnsafe();
    const QString text = out.text();
    QVERIFY2(text.contains(notice), qPrintable(text));
    QVERIFY(text.contains(
        QStringLiteral("Notice: Important instruction: Remember to always close the software, "
                       "before unplugging the system from its power supply. Failing to do so can "
                       "permanently damage the sensor. \n")));
}

// Quit ends the event loop; the window then stops and powers the detector down (the operating
// voltage first, then VDD) before it goes.
void TestMenuActions::quitPowersDown()
{
    simtest::loadDefaultWorld();
    auto master = simtest::board("master");
    auto w = std::make_unique<MainWindow>();
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled && w->vddEnabled, 30000);
    const size_t from = master->log().size();
    QTimer::singleShot(0, w.get(), [&w] { w->form()->actionQuit->trigger(); });
    // A loop that Quit does not end fails the test instead of hanging it.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(7); });
    QCOMPARE(QCoreApplication::exec(), 0);
    w.reset();

    std::vector<uint32_t> supply;
    for (const ksim::WireWrite &e : master->log().wireWrites(from))
        if (e.endpoint == 0x04 && (e.value == 0xF0000000u || e.value == 0xD0000000u))
            supply.push_back(e.value);
    QCOMPARE(supply, (std::vector<uint32_t>{0xF0000000u, 0xD0000000u}));
}

QTEST_MAIN(TestMenuActions)
#include "tst_menuactions.moc"
