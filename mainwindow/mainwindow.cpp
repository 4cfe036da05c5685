// MainWindow: construction and tear-down.
#include "mainwindow.h"

#include "intensitybar.h"
#include "kestrixversion.h"
#include "stdoutwriter.h"
#include "threadhandover.h"
#include "ui_mainwindow.h"

#include <QBitmap>
#include <QByteArrayList>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeySequence>
#include <QLabel>
#include <QList>
#include <QMetaType>
#include <QPixmap>
#include <QProgressBar>
#include <QShortcut>
#include <QStatusBar>
#include <QStringList>
#include <QStringListModel>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <cmath>
#include <memory>

namespace {} // namespace

// Builds the window in dependency order. The colour tables come before setupPlots(), which takes
// curve pens from curveColors; the form comes before each setup step that reaches through `ui`;
// and the timers are null until setupShortcutsAndTimers() has run. Moving a step up can therefore
// mean an empty list or a null pointer.
MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    initPixmapTables();
    initColourTables();
    // One value for each index 0 to 319, all 0.0, so that the mask bar can be given a complete
    // list at the end of the constructor.
    maskState = QList<float>(320, 0.0f);

    // Queued calls between threads copy their arguments, and Qt finds the copy routine through the
    // type's registered name. The names have to be known before a queued connection carrying these
    // types is used, so they are registered before anything else starts.
    qRegisterMetaType<QVector<double>>("QVector<double>");
    qRegisterMetaType<QVector<int>>("QVector<int>");
    qRegisterMetaType<QVector<QVector<unsigned char>>>("QVector<QVector<unsigned char>>");
    qRegisterMetaType<QList<QStringList>>("QList<QStringList>");
    qRegisterMetaType<QList<QByteArrayList>>("QList<QByteArrayList>");
    qRegisterMetaType<long double>("long double");
    qRegisterMetaType<USB::timing_config>("USB::timing_config");
    qRegisterMetaType<USB::counting_config>("USB::counting_config");

    // Relative result and configuration paths refer to the program's directory.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    // The version is joined on by the compiler, so KESTRIX_VERSION has to be a string literal; a
    // number or a QString would not build here.
    writeStdoutLine(QStringLiteral("Kestrix software version: " KESTRIX_VERSION));

    ui = std::make_unique<Ui::MainWindow>();
    // Besides creating the widgets, setupUi() connects the slots named on_<object>_<signal>. From
    // here on a changed value, tab or check state can run such a slot, even while the constructor
    // is still going on and the server, models and timers are null.
    ui->setupUi(this);
    setupInitialFormState();
    setupStatusBar();

    commandServer = new QTcpServer(this);

    checkDevices();

    // A view does not own its model, so the window is given as parent and deletes all three.
    countersModel = new QStringListModel(this);
    timersModel = new QStringListModel(this);
    debugModel = new QStringListModel(this);
    ui->listField_Counters->setModel(countersModel);
    ui->listField_Timers->setModel(timersModel);
    ui->listField_Debug->setModel(debugModel);
    for (QListView *view : {ui->listField_Counters, ui->listField_Timers, ui->listField_Debug}) {
        // Batched layout spreads the placing of a long list over several passes of the event loop,
        // and equal item sizes spare the view from measuring each line. Both matter for a message
        // log that may hold thousands of lines.
        view->setLayoutMode(QListView::Batched);
        view->setUniformItemSizes(true);
    }

    setupPlots();
    setupShortcutsAndTimers();
    connectPowerControls();

    ui->pixelSelect_Mask->dataChanged(maskState, 0);

    // Runs the handler of a bring-up result once by hand, with `success` false and zero versions.
    // It stands last because the form, models, plots and timers all exist by now.
    processInitComplete(
        false, false, 0, 0, QStringLiteral("0000000000"), QString(), false, 0, 0, 0);
}

void MainWindow::initColourTables()
{
    spectrumColors = {QColor(97, 0, 97),
                      QColor(97, 0, 97),
                      QColor(131, 0, 181),
                      QColor(84, 0, 255),
                      QColor(0, 70, 255),
                      QColor(0, 192, 255),
                      QColor(0, 255, 146),
                      QColor(74, 255, 0),
                      QColor(163, 255, 0),
                      QColor(240, 255, 0),
                      QColor(255, 190, 0),
                      QColor(255, 99, 0),
                      QColor(255, 0, 0),
                      QColor(255, 0, 0),
                      QColor(255, 0, 0),
                      QColor(209, 0, 0),
                      QColor(161, 0, 0),
                      QColor(109, 0, 0),
                      QColor(97, 0, 0)};

    // A blue-to-yellow ramp of 100 colours: the first ten as measured, the rest interpolated
    // through a few anchors towards yellow.
    static const double head[10][3] = {{51, 42, 136},
                                       {55, 46, 142},
                                       {53, 50, 151},
                                       {52, 54, 159},
                                       {53, 58, 167},
                                       {54, 61, 174},
                                       {52, 66, 183},
                                       {48, 70, 192},
                                       {41, 75, 201},
                                       {32, 81, 209}};
    // Each row is a colour index followed by red, green and blue. The first row repeats the last
    // entry of `head` (index 9), so the ramp goes on without a jump, and the last row sits at
    // index 99, the final colour. Rows must stay in rising order of index for the search below.
    static const double anchors[][4] = {{9, 32, 81, 209},
                                        {30, 15, 130, 210},
                                        {50, 20, 175, 170},
                                        {70, 120, 190, 100},
                                        {85, 210, 185, 50},
                                        {99, 249, 251, 14}};
    // Emptied first so that a repeated call gives 100 colours again instead of appending another
    // 100.
    curveColors.clear();
    for (int i = 0; i < 100; ++i) {
        double r, g, b;
        if (i < 10) {
            r = head[i][0];
            g = head[i][1];
            b = head[i][2];
        } else {
            size_t k = 0;
            // Finds the segment whose upper anchor is at or above `i`. The search cannot run off
            // the table: for i = 99 it stops at k = 4, because the last anchor, 99, is not below
            // 99. An `i` that falls on an anchor, such as 30, ends the segment with t = 1 and
            // takes that anchor's colour.
            while (anchors[k + 1][0] < i)
                ++k;
            // The position within the segment, from just above 0 up to 1. For i = 40 the segment
            // runs from 30 to 50, so t = 0.5 and the colour is halfway: 17.5, 152.5, 190.
            const double t = (i - anchors[k][0]) / (anchors[k + 1][0] - anchors[k][0]);
            r = anchors[k][1] + t * (anchors[k + 1][1] - anchors[k][1]);
            g = anchors[k][2] + t * (anchors[k + 1][2] - anchors[k][2]);
            b = anchors[k][3] + t * (anchors[k + 1][3] - anchors[k][3]);
        }
        // The conversion cuts off the fraction, so the colour for i = 40 becomes (17, 152, 190).
        curveColors.append(QColor(int(r), int(g), int(b)));
    }
}

// Puts the form into the state it has without a running system: measurement tabs disabled, and the
// parts that belong to particular modes or to a connected system hidden.
void MainWindow::setupInitialFormState()
{
    ui->tabWidget->setIconSize(QSize(24, 24));
    ui->tabWidget->setCurrentIndex(lastTab);
    for (int tab : kMeasurementTabs)
        ui->tabWidget->setTabEnabled(tab, false);
    ui->menuBar->hide();

    ui->pixelSelect_Mask->setBorder(true);

    // Photon counting.
    ui->set_CountersIntegrationTimeScanning->hide();
    ui->box_CountersImage->setChecked(true);
    ui->box_CountersImage->setEnabled(false);
    ui->box_CountersImage->hide();
    ui->box_CountersRaw->setChecked(false);
    ui->box_CountersRaw->setEnabled(false);
    ui->box_CountersRaw->hide();
    // A widget hidden explicitly stays hidden when its page or parent is shown, so each of these
    // appears only after code has shown it by itself.
    for (QWidget *w : std::initializer_list<QWidget *>{ui->curves_Counters,
                                                       ui->group_CountersScanning,
                                                       ui->group_CountersGating,
                                                       ui->group_CountersImage,
                                                       ui->image_CountersPlay,
                                                       ui->image_CountersSlider,
                                                       ui->image_CountersFrame,
                                                       ui->label_CountersLiveCounts})
        w->hide();
    ui->image_Counters->setContentsMargins(0, 0, 0, 0);

    // Timestamping.
    for (QWidget *w : std::initializer_list<QWidget *>{ui->group_TimersTDC,
                                                       ui->box_TimersHistSplit,
                                                       ui->data_Timers,
                                                       ui->group_TimersImage,
                                                       ui->image_TimersPlay,
                                                       ui->image_TimersSlider,
                                                       ui->image_TimersFrame,
                                                       ui->label_TimersLiveCounts,
                                                       ui->histogram_Timers,
                                                       ui->histogram_TimersSlider})
        w->hide();
    // The page is disabled until the system is up: a click would not reach the button.
    ui->box_TimersRaw->setChecked(true);
    // setChecked() does not emit clicked(), so the slot that would follow a user's click is called
    // directly to bring the rest of the page into line.
    on_box_TimersRaw_clicked();
    ui->image_Timers->setContentsMargins(0, 0, 0, 0);

    // Spectrum.
    for (QWidget *w : std::initializer_list<QWidget *>{ui->image_SpectrumPlay,
                                                       ui->image_SpectrumSlider,
                                                       ui->image_SpectrumFrame,
                                                       ui->group_SpectrumImage})
        w->hide();
    ui->image_Spectrum->setContentsMargins(0, 0, 0, 0);

    ui->scroll_Counters->horizontalScrollBar()->setEnabled(false);
    ui->scroll_Timers->horizontalScrollBar()->setEnabled(false);

    // Settings.
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->port_Server,          ui->port_ServerExt,     ui->group_Voltages,
             ui->group_Temps,          ui->group_Freqs,        ui->label_LaserPeriod,
             ui->get_LaserPeriod,      ui->label_LaserFreq,    ui->get_LaserFreq,
             ui->label_FrameFreq,      ui->get_FrameFreq,      ui->label_LineFreq,
             ui->get_LineFreq,         ui->label_DwellFreq,    ui->get_DwellFreq,
             ui->label_TempFPGAmaster, ui->get_TempFPGAmaster, ui->label_TempFPGAslave,
             ui->get_TempFPGAslave,    ui->label_TempMainPCB,  ui->get_TempMainPCB,
             ui->label_TempPeltier,    ui->get_TempPeltier,    ui->label_TempChipPCB,
             ui->get_TempChipPCB,      ui->label_HumidityPCB,  ui->get_HumidityPCB,
             ui->label_DewPoint,       ui->get_DewPoint,       ui->label_HumidityMax,
             ui->get_HumidityMax,      ui->group_Gated})
        w->hide();

    // Mask.
    ui->textField_Mask->setPlaceholderText(QStringLiteral(
        "This masking configurator loads by default the file 'Config_mask.txt'.\nOtherwise load "
        "a custom configuration file with the OPEN button.\nOtherwise to start the Mask building "
        "process, either: \n Click on a pixel on the left, or \n Add a 'pixel' number in the bar "
        "below. \n Remove a pixel from the list by clicking on it or by writing the 'pixel' "
        "number in the bar below. \n Once completed use the PROGRAM button to save the file and "
        "load the configuration into the chip."));
    ui->save_Mask->setEnabled(false);
    ui->open_Mask->setEnabled(false);
    ui->reset_Mask->setEnabled(false);

    // Round start buttons take the shape of their mask picture.
    const QPixmap startMask(QStringLiteral(":/Start_mask.png"));
    // Keeping the aspect ratio makes 40 by 40 an upper bound: a picture of 100 by 50 would come
    // out as 40 by 20.
    const QPixmap large = startMask.scaled(40, 40, Qt::KeepAspectRatio);
    const QPixmap small = startMask.scaled(30, 30, Qt::KeepAspectRatio);
    // A widget mask limits mouse input as well as painting, so clicks in the corners outside the
    // picture do not reach the button.
    for (QWidget *w :
         std::initializer_list<QWidget *>{ui->start_Counters, ui->start_Spectrum, ui->start_Timers})
        w->setMask(large.mask());
    for (QWidget *w : std::initializer_list<QWidget *>{ui->start_TestUSB, ui->start_Pulse})
        w->setMask(small.mask());
}

void MainWindow::setupStatusBar()
{
    statusBar()->addWidget(new QLabel(this));
    progressBar = new QProgressBar(this);
    // The range counts in thousandths, so a value of 500 fills half the bar.
    progressBar->setRange(0, 1000);
    progressBar->setValue(0);
    progressBar->setTextVisible(true);
    // The format holds no placeholder such as %p, so the bar shows this text as it stands,
    // whatever its value.
    progressBar->setFormat(QStringLiteral("System unavailable"));
    progressBar->setAlignment(Qt::AlignCenter);
    statusBar()->addPermanentWidget(progressBar);
    linkStatusLabel = new QLabel(this);
    statusBar()->addPermanentWidget(linkStatusLabel);
    // Leaves 6 pixels of room around the picture: a bar 30 high gives a side of 24. The lower
    // limit of 1 keeps the size positive when the bar is 6 pixels high or less.
    const int side = std::max(1, statusBar()->height() - 6);
    linkStatusLabel->setPixmap(QIcon(QStringLiteral(":/USBoff.svg")).pixmap(side, side));
}

// Creates the graphs in a fixed order, and other code can reach them only through that order or
// the current selection. Adding a graph in between would shift the indexes after it.
void MainWindow::setupPlots()
{
    QFont tickFont(font().family(), 12);
    for (QCustomPlot *plot : {ui->histogram_TimersPlot, ui->curves_Counters, ui->plot_Spectrum}) {
        plot->setBackground(QBrush(QColor(200, 200, 200)));
        plot->axisRect()->setBackground(QBrush(Qt::white));
        plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
        for (QCPAxis *axis : {plot->xAxis, plot->yAxis}) {
            axis->setTickLabelFont(tickFont);
            axis->setLabelFont(tickFont);
        }
    }
    // Places a title at the top centre of the axis rectangle. The position is a ratio of that
    // rectangle, not a plot coordinate, so the title stays put while the user drags or zooms. The
    // plot owns the item, so a caller may ignore the returned pointer.
    auto title = [](QCustomPlot *plot, const QString &text) {
        auto *item = new QCPItemText(plot);
        item->setPositionAlignment(Qt::AlignTop | Qt::AlignHCenter);
        item->position->setType(QCPItemPosition::ptAxisRectRatio);
        item->position->setCoords(0.5, 0);
        item->setText(text);
        item->setFont(QFont(plot->font().family(), 14));
        return item;
    };

    QCustomPlot *hist = ui->histogram_TimersPlot;
    hist->addGraph()->setPen(QPen(QColor(0, 0, 255)));
    hist->xAxis->setLabel(QStringLiteral("Time [ps]"));
    hist->yAxis->setLabel(QStringLiteral("Counts [#]"));
    hist->xAxis->setRange(0, 25000);
    hist->yAxis->setRange(0.1, 500);
    histogramText = title(hist, QStringLiteral("Histogram"));
    // Graph 1 of the histogram, left with the default pen; graph 0 is the blue one above.
    hist->addGraph();

    QCustomPlot *curves = ui->curves_Counters;
    // Graphs 0 to 9 take the first ten colours of the ramp; at() requires that initColourTables()
    // has filled the list.
    for (int i = 0; i < 10; ++i)
        curves->addGraph()->setPen(QPen(curveColors.at(i)));
    QPen thick(Qt::black, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    // Graph 10, drawn in thick black to stand out from the ten running curves.
    curves->addGraph()->setPen(thick);
    curves->xAxis->setLabel(QStringLiteral("Gate step time [ps]"));
    curves->yAxis->setLabel(QStringLiteral("Counts [#]"));
    curves->xAxis->setRange(0, 50);
    curves->yAxis->setRange(0, 1.1);
    title(curves, QStringLiteral("Photoncounting sequence"));

    QCustomPlot *spectrum = ui->plot_Spectrum;
    spectrum->addGraph()->setPen(QPen(QColor(0, 0, 255)));
    spectrum->xAxis->setLabel(QStringLiteral("Wavelength [nm]"));
    spectrum->yAxis->setLabel(QStringLiteral("Counts [#]"));
    spectrum->xAxis->setRange(ui->set_SpectrumWavelengthMin->value(),
                              ui->set_SpectrumWavelengthMax->value());
    spectrum->yAxis->setRange(0.1, 500);
}

void MainWindow::setupShortcutsAndTimers()
{
    auto *timeout = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+T")), this);
    timeout->setContext(Qt::WindowShortcut);
    connect(timeout, &QShortcut::activated, this, &MainWindow::on_actionSet_timeout_triggered);
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::WindowShortcut);
    connect(help, &QShortcut::activated, this, &MainWindow::on_actionHelp_triggered);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &MainWindow::on_escape);

    // The timers have no parent, so the destructor deletes them. None is started here, and just
    // progressTimer gets its interval and target in this method.
    statusTimer = new QTimer;
    laserClockTimer = new QTimer;
    gateTimer = new QTimer;
    progressTimer = new QTimer;
    // Present on every board: the run controls toggle the DDR3 clock before each run.
    ddr3Timer = new QTimer;
    // Progress is counted in ticks of 50 ms, so a run of 2 s spans about 40 ticks. Code that turns
    // a run's length into ticks depends on this interval.
    progressTimer->setInterval(50);
    connect(progressTimer, &QTimer::timeout, this, &MainWindow::processMeasureProgress);
}

// Shuts down in a fixed order: delayed calls are barred, the client is let go, runs and
// calibrations end, settings are stored, and VDD goes off before the worker threads are stopped.
// Storing the settings or switching VDD off after finishShutdown() would find the form already
// gone.
MainWindow::~MainWindow()
{
    qDebug() << "Exit program, kill all threads, shutdown voltages";
    // Set before anything else, so that a slot waiting in afterDelay() is skipped if events are
    // handled during the steps below.
    shuttingDown = true;
    statusTimer->stop();
    if (clientConnected)
        serverDisconnect();
    // Both pointers are guarded and null without live workers; then there is no run to end and the
    // settings are not written.
    if (usbMaster && usbSlave) {
        // The run flags are written directly instead of through a queued signal: a board's thread
        // that is busy inside a run would take up a queued call only after leaving it.
        usbMaster->countingRun = false;
        usbMaster->timingRun = false;
        usbSlave->countingRun = false;
        usbSlave->timingRun = false;
        stopCalibrations({});
        // Settings are stored while the form still holds them.
        writeSettings();
        if (vddEnabled)
            on_actionDisable_VDD_triggered();
    }
    // finishShutdown() is called from here only when initReports is 0 or less; otherwise a closing
    // status report is issued in its place.
    if (initReports <= 0) {
        finishShutdown();
    } else {
        deprecatedVersion = true;
        reportStatus(QStringLiteral("Close, system power down safely"));
    }
    for (QTimer *t : {statusTimer, laserClockTimer, gateTimer, progressTimer, ddr3Timer})
        delete t;
}

void MainWindow::afterDelay(int ms, void (MainWindow::*slot)())
{
    // Passing `this` as context drops the call if the window is destroyed before the time is up.
    // The test inside covers the span in which the window still exists but is closing, or its form
    // has already been released.
    QTimer::singleShot(ms, this, [this, slot] {
        if (ui && !shuttingDown)
            (this->*slot)();
    });
}

// The end of the shutdown: the workers stop, the form goes and the application leaves.
// Returns once each board's thread has carried out what was queued for it so far (the calls of
// one thread to a board's object run in order): a board thread may still be leaving a run (a read
// in progress, a slow build). Bounded: a thread that does not answer holds the caller up for
// kDrainMs at most.
void MainWindow::drainDeviceLinks()
{
    // Shared with the queued calls, because this method may give up waiting and return first. A
    // board's thread that answers late then still adds to a live counter.
    const auto answered = std::make_shared<std::atomic<int>>(0);
    int asked = 0;
    for (USB *link : {usbMaster.data(), usbSlave.data()}) {
        if (!link || !systemConnected)
            continue;
        // Counts only the links that are really asked. With no connected board it stays 0, and the
        // wait below ends at once.
        ++asked;
        // The call is copied into the link's queue inside Qt, as a queued signal's arguments are.
        handOverRelease(answered.get());
        emitQueued([&] {
            QMetaObject::invokeMethod(
                link,
                [answered] {
                    // Runs in the link's own thread, after the calls this thread queued for it
                    // earlier, so the increment that follows shows they have been carried out. The
                    // acquire is the counterpart of the release made before the call was queued.
                    handOverAcquire(answered.get());
                    answered->fetch_add(1);
                },
                Qt::QueuedConnection);
        });
    }
    QElapsedTimer waited;
    waited.start();
    // Sleeps without handling events, so the window does not respond meanwhile. If one of two
    // boards answers, 1 < 2 keeps the loop going until kDrainMs is over, and the shutdown then
    // goes on regardless.
    while (answered->load() < asked && waited.elapsed() < kDrainMs)
        QThread::msleep(1);
    if (answered->load() < asked)
        qDebug() << "Boards' threads did not finish their queued work within" << kDrainMs << "ms";
}

// Can be called more than once: the first complete pass releases `ui`, and later calls return at
// the test for it.
void MainWindow::finishShutdown()
{
    if (!ui)
        return;
    // A thread's event loop told to quit drops the calls still waiting in it: the power-down
    // queued by the shutdown is carried out first.
    drainDeviceLinks();
    stopSystem();
    // Let the finished threads' own deletions run.
    QCoreApplication::sendPostedEvents();
    // A general sendPostedEvents() can leave deferred deletions in the queue, so they are asked
    // for by type; the null receiver stands for all objects of this thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deletes the structure of widget pointers, not the widgets, which belong to the window as its
    // children. From here on form() returns null and nothing may go through `ui`.
    ui.reset();
    // Ends a running event loop; it has no effect when none is running.
    QCoreApplication::quit();
}
