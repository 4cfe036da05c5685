// MainWindow: the services of the window menu: the USB time-out window, the save path, the
// debug log file, the dark theme, the display toggles of the intensity bars and plots, the
// documentation page, the update check and quitting.
#include "mainwindow.h"

#include "gatedsim.h"
#include "intensitybar.h"
#include "qcustomplot.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStringListModel>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace {

// In seconds. Both limits are multiples of the step, so rounding a value up to the next step in
// on_setTimeOutButton_clicked cannot leave the range: 5000 stays 5000.
constexpr int kTimeOutStep = 5; // s
constexpr int kTimeOutMin = 5;
constexpr int kTimeOutMax = 5000;

const QString kDocumentation = QStringLiteral("https://morvane.example/kestrix/documentation");

// Everything that differs between the two themes. The strings are plain literals, turned into
// QString where they are used; actionText offers the theme that is not in use.
struct Theme
{
    const char *actionText;
    const char *styleSheet;
    // In the order of the tabs array in on_actionToggle_darkmode_triggered, which picks an icon by
    // the same index.
    const char *icons[6];
    QColor plotBackground;
    QColor axisRectBackground;
    QColor axis;
    QColor graph;
};

const Theme &theme(bool dark)
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const Theme darkTheme{"Toggle GUI to standard theme",
                                 ":/MvStyleDark.qss",
                                 {":/CountDark.svg",
                                  ":/SpectrumDark.svg",
                                  ":/HistDark.svg",
                                  ":/USBDark.svg",
                                  ":/GateDark.svg",
                                  ":/MaskDark.svg"},
                                 QColor(60, 60, 60),
                                 QColor(160, 160, 160),
                                 QColor(Qt::white),
                                 QColor(242, 229, 0)};
    static const Theme standardTheme{
        "Toggle GUI to dark theme",
        ":/MvStyle.qss",
        {":/Count.svg", ":/Spectrum.svg", ":/Hist.svg", ":/USB.svg", ":/Gate.svg", ":/Mask.svg"},
        QColor(200, 200, 200),
        QColor(Qt::white),
        QColor(Qt::black),
        QColor(0, 0, 255)};
    return dark ? darkTheme : standardTheme;
}

} // namespace

// ---- USB time-out ----

void MainWindow::on_actionSet_timeout_triggered()
{
    // One window at a time: a second request brings the open one forward.
    if (timeOutSpin) {
        timeOutSpin->window()->raise();
        timeOutSpin->window()->activateWindow();
        return;
    }
    auto *window = new QWidget;
    window->setObjectName(QStringLiteral("setTimeOut"));
    // Closing destroys the spin box along with the window. The null tests on timeOutSpin, here and
    // in on_setTimeOutButton_clicked, count on it reading as null from then on.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The window has no parent: it goes with the main window at the latest.
    connect(this, &QObject::destroyed, window, &QObject::deleteLater);

    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(new QLabel(
        QStringLiteral("Set the time-out for the start of measurements (default is 5 seconds): "),
        window));
    auto *spin = new QSpinBox(window);
    spin->setObjectName(QStringLiteral("timeOutSpin"));
    spin->setFocusPolicy(Qt::StrongFocus);
    spin->setSingleStep(kTimeOutStep);
    // Must come before setValue, which clamps to the range in force: under a spin box's default
    // limit of 99, a stored time-out of 500 would show as 99.
    spin->setRange(kTimeOutMin, kTimeOutMax);
    // A typed number outside the range goes to the nearer limit instead of back to the previous
    // value, so 2 becomes 5.
    spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    spin->setKeyboardTracking(false);
    spin->setSuffix(QStringLiteral(" seconds"));
    spin->setValue(int(usbTimeOut));
    layout->addWidget(spin);
    auto *row = new QHBoxLayout;
    row->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto *ok = new QPushButton(QStringLiteral("OK"), window);
    ok->setObjectName(QStringLiteral("setTimeOutButton"));
    row->addWidget(ok);
    layout->addLayout(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    timeOutSpin = spin;

    // The entry and the button both apply the value and close the window; the spin box loses
    // its focus as the window closes, which must not apply it a second time.
    auto applied = std::make_shared<bool>(false);
    // Both connections hold a copy of this lambda, and the shared pointer gives them one common
    // flag. It is set before close(), because closing can emit editingFinished and so enter here
    // again.
    auto apply = [this, window, applied] {
        if (*applied)
            return;
        *applied = true;
        // Reads the spin box, so it has to run before the window closes.
        on_setTimeOutButton_clicked();
        window->close();
    };
    // Emitted on Return and also when the spin box loses focus, so moving away from it applies the
    // value and closes the window too.
    connect(spin, &QSpinBox::editingFinished, this, apply);
    connect(ok, &QPushButton::clicked, this, apply);

    window->show();
    // Runs once the event loop is reached, after show(). With the spin box as context, the call is
    // dropped if the box is destroyed first.
    QTimer::singleShot(0, spin, [spin] { spin->setFocus(); });
}

void MainWindow::on_setTimeOutButton_clicked()
{
    if (!timeOutSpin)
        return;
    const int value = timeOutSpin->value();
    // Typed values need not be multiples of the step. Integer division rounds them up: 12 gives 16
    // / 5 = 3 and so 15 s, while 10 gives 14 / 5 = 2 and stays 10 s.
    const int t = std::max(kTimeOutMin, (value + kTimeOutStep - 1) / kTimeOutStep * kTimeOutStep);
    usbTimeOut = t;
    qDebug() << "Set new time-out " << t;
    emit startSetUSBTimeOut(double(t));
}

// ---- save path and debug log ----

void MainWindow::on_actionSet_path_triggered()
{
    QFileDialog dialog(this, QStringLiteral("Select directory for saving files"), savePath);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks
                      | QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::List);
    dialog.setObjectName(QStringLiteral("fileDialog"));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList selected = dialog.selectedFiles();
    if (selected.isEmpty() || selected.first().isEmpty())
        return;
    // Paths are built by appending straight to savePath, as on_save_Debug_clicked does with
    // "data/debug/", so it has to end in a slash.
    savePath = selected.first() + QLatin1Char('/');
    qDebug() << savePath;
    emit startSetSavePath(savePath);
}

// The log goes to the next free "Run%1.txt": files of earlier program runs in the same
// directory are never overwritten.
void MainWindow::on_save_Debug_clicked()
{
    const QString dir = savePath + QStringLiteral("data/debug/");
    if (!QDir(dir).exists())
        QDir().mkpath(dir);
    auto fileName = [&dir](int run) {
        // Padded with zeros to at least three digits: run 7 is Run007.txt, run 1000 is
        // Run1000.txt.
        return dir + QStringLiteral("Run%1.txt").arg(run, 3, 10, QLatin1Char('0'));
    };
    // Starts from the number reached by earlier saves, so a lower number that has become free
    // since is not used again.
    while (QFile::exists(fileName(debugRun)))
        ++debugRun;
    QFile file(fileName(debugRun));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        processErrorSave();
        return;
    }
    const QByteArray text = debugModel->stringList().join(QLatin1Char('\n')).toLocal8Bit();
    // write() may only fill the buffer; a full disk can show up as late as flush(), so both
    // results count.
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    if (!written) {
        // An incomplete log is not left behind. debugRun has not moved on, so the next attempt can
        // take the same number.
        file.remove();
        processErrorSave();
        return;
    }
    ++debugRun;
}

// ---- theme ----

void MainWindow::applyPlotTheme(QCustomPlot *plot, bool graphPen)
{
    const Theme &t = theme(darkStyle);
    // Only graph 0 takes the theme's colour. Callers pass false for a plot whose curves keep their
    // own pens, and a plot without graphs has no pen to set.
    if (graphPen && plot->graphCount() > 0)
        plot->graph(0)->setPen(QPen(t.graph));
    plot->setBackground(QBrush(t.plotBackground));
    plot->axisRect()->setBackground(QBrush(t.axisRectBackground));
    for (QCPAxis *axis : {plot->xAxis, plot->yAxis}) {
        axis->setLabelColor(t.axis);
        axis->setTickLabelColor(t.axis);
        axis->setBasePen(QPen(t.axis));
        axis->setTickPen(QPen(t.axis));
        axis->setSubTickPen(QPen(t.axis));
    }
    // Queued, so several requests before the next pass of the event loop cost one redraw.
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void MainWindow::on_actionToggle_darkmode_triggered()
{
    // Flipped first: theme(), applyPlotTheme and update_gate_ratio below all go by the new value.
    darkStyle = !darkStyle;
    const Theme &t = theme(darkStyle);
    ui->actionToggle_darkmode->setText(QString::fromLatin1(t.actionText));

    QFile sheet(QString::fromLatin1(t.styleSheet));
    // If the sheet cannot be opened, the previous one stays in force while icons, plots and
    // colours still change.
    if (sheet.open(QIODevice::ReadOnly | QIODevice::Text))
        qApp->setStyleSheet(QString::fromLocal8Bit(sheet.readAll()));
    else
        qDebug() << "Style sheet not found:" << sheet.fileName();

    const QWidget *tabs[6]
        = {ui->tabCount, ui->tabSpectrum, ui->tabTime, ui->tabSettings, ui->tabGate, ui->tabMask};
    // Each tab is looked up by its page, so the icons stay right if the tabs are reordered.
    for (int i = 0; i < 6; ++i)
        ui->tabWidget->setTabIcon(ui->tabWidget->indexOf(tabs[i]),
                                  QIcon(QString::fromLatin1(t.icons[i])));

    applyPlotTheme(ui->curves_Counters, false);
    applyPlotTheme(ui->histogram_TimersPlot, true);
    applyPlotTheme(ui->plot_Spectrum, true);

    ui->signals_Gated->darkMode = darkStyle;
    ui->signals_Gated->repaint();
    update_gate_ratio(); // its calibrated shade of green follows the theme
}

// ---- display toggles (the action's text is its state) ----

void MainWindow::on_actionToggle_liveviewscale_triggered()
{
    QAction *action = ui->actionToggle_liveviewscale;
    // The text names what a click will do, so it is compared before being replaced. It must match
    // the literal exactly; any other text switches to the linear scale.
    const bool log = action->text() == QLatin1String("Toggle liveview to a log scale");
    action->setText(log ? QStringLiteral("Toggle liveview to a linear scale")
                        : QStringLiteral("Toggle liveview to a log scale"));
    for (IntensityBar *bar :
         {ui->liveview, ui->liveview_Counters, ui->liveview_Spectrum, ui->liveview_Timers})
        bar->setViewLog(log);
}

void MainWindow::on_actionToggle_liveviewline_triggered()
{
    QAction *action = ui->actionToggle_liveviewline;
    const bool line = action->text() == QLatin1String("Toggle liveview to a line");
    action->setText(line ? QStringLiteral("Toggle liveview to an adjustable size")
                         : QStringLiteral("Toggle liveview to a line"));
    // The spectral bar keeps its size: it lines up with the spectrum plot.
    for (IntensityBar *bar : {ui->liveview, ui->liveview_Counters, ui->liveview_Timers})
        bar->setViewLine(line);
}

void MainWindow::on_actionToggle_histogram_triggered()
{
    QAction *action = ui->actionToggle_histogram;
    // Tested with != here, so a text other than "Toggle plots to log" leads to linear axes.
    const bool toLinear = action->text() != QLatin1String("Toggle plots to log");
    action->setText(toLinear ? QStringLiteral("Toggle plots to log")
                             : QStringLiteral("Toggle plots to linear"));
    for (QCustomPlot *plot : {ui->histogram_TimersPlot, ui->curves_Counters}) {
        // Scale type and ticker change together, since evenly spaced ticks do not suit a
        // logarithmic axis. Each plot gets a ticker of its own.
        if (toLinear) {
            auto ticker = QSharedPointer<QCPAxisTickerFixed>::create();
            ticker->setScaleStrategy(QCPAxisTickerFixed::ssMultiples);
            plot->yAxis->setScaleType(QCPAxis::stLinear);
            plot->yAxis->setTicker(ticker);
        } else {
            // A logarithmic axis cannot include zero, so QCustomPlot adjusts a range that touches
            // or crosses it.
            plot->yAxis->setScaleType(QCPAxis::stLogarithmic);
            plot->yAxis->setTicker(QSharedPointer<QCPAxisTickerLog>::create());
        }
        plot->replot(QCustomPlot::rpQueuedReplot);
    }
}

// ---- small actions ----

void MainWindow::on_actionHelp_triggered()
{
    if (!QDesktopServices::openUrl(QUrl(kDocumentation)))
        qDebug() << "Could not open the documentation:" << kDocumentation;
}

// The event loop ends; the window's tear-down then stops the runs and powers the detector down.
void MainWindow::on_actionQuit_triggered()
{
    QCoreApplication::quit();
}

// Quits at once, with no question asked, just as the menu entry does.
void MainWindow::on_escape()
{
    on_actionQuit_triggered();
}
