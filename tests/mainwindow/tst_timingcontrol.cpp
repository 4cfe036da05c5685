// Timestamping from the window against the simulated boards: length calibration, pixel and
// coarse alignment, histogram and raw measurements, a continuous run stopped with the button
// and a lost sync clock, started from the timestamping tab and ended by the results the
// workers send. Without boards: the run record, the histogram view, the result list with its
// frame count, the histogram pixel choice and the histogram step limits.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "qcustomplot.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "windowtest.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <memory>

namespace {

using windowtest::Client;
using windowtest::drain;

// Folders "Run..." under `path`.
QStringList runFolders(const QString &path)
{
    return QDir(path).entryList({QStringLiteral("Run*")}, QDir::Dirs);
}

} // namespace

class TestTimingControl : public QObject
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
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        windowtest::clearLog();
        testsupport::useSettledSettings();
    }
    void cleanup() { window.reset(); }

    // With the simulated boards.
    void calibrationsAndAlignments();
    void measurements();
    void continuousRunAndSyncCheck();
    void lostSyncClock();

    // The window alone.
    void timingRecord_data();
    void timingRecord();
    void histogramView_data();
    void histogramView();
    void resultFrames_data();
    void resultFrames();
    void histogramPixel();
    void optionBoxes();
    void histogramStepLimits_data();
    void histogramStepLimits();

private:
    // The window with both boards up and powered, results under `dir`, the laser clock set up
    // for the simulated laser, on the timestamping tab.
    bool bringUp(const std::string &world = {});
    // Starts a run with the tab's button and waits for its end on the window side.
    bool runToEnd(int timeoutMs = 30000);
    // A length calibration from the page (the only run a system without it may start).
    bool calibrate();
    QStringList lines() const { return window->timersModel->stringList(); }
    Ui::MainWindow *ui() const { return window->form(); }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QTemporaryDir> dir; // results of one test
};

bool TestTimingControl::bringUp(const std::string &world)
{
    if (world.empty())
        simtest::loadDefaultWorld();
    else
        simtest::loadWorld(world);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.resize(1600, 1000);
    w.show();
    if (!QTest::qWaitFor([&w] { return pagesEnabled(w); }, 30000))
        return false;
    if (!w.tdcEnabled)
        return false;
    emit w.startSetVDDEnable(true);
    emit w.startSetVOP(w.breakdownVoltage + 3.0);
    emit w.startSetVOPEnable(true);
    emit w.startSetSavePath(dir->path() + QLatin1Char('/'));
    drain(w.usbMaster);
    drain(w.usbSlave);
    w.enableButtons();
    ui()->tabWidget->setCurrentIndex(4);
    // The status polls measure the laser; a second later the clock is set up for it.
    return QTest::qWaitFor([&w] { return w.laserClockFrequency > 0; }, 10000);
}

bool TestTimingControl::runToEnd(int timeoutMs)
{
    ui()->start_Timers->click();
    if (ui()->start_Counters->isEnabled())
        return false; // the run did not start
    return QTest::qWaitFor([this] { return ui()->start_Counters->isEnabled(); }, timeoutMs);
}

bool TestTimingControl::calibrate()
{
    if (!runToEnd())
        return false;
    return window->tdcAligned;
}

// ---- with the simulated boards ----

// A length calibration cannot be stopped and ends with the valid state; the fine alignment
// writes both boards' phase-offset files and has them reloaded; the coarse alignment ends with
// its own text.
void TestTimingControl::calibrationsAndAlignments()
{
    // The phase-offset files live in the program directory.
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QStringList offsetFiles{QStringLiteral("Lumetra_tdc_phase_offsets_master.txt"),
                                  QStringLiteral("Lumetra_tdc_phase_offsets_slave.txt")};
    auto removeOffsetFiles = [&] {
        for (const QString &name : offsetFiles)
            QFile::remove(programDir.filePath(name));
    };
    removeOffsetFiles();
    const auto removeAtEnd = qScopeGuard(removeOffsetFiles);
    QVERIFY(bringUp());
    MainWindow &w = *window;
    QSignalSpy runs(&w, &MainWindow::startGetTimestampingMeasurement);
    QSignalSpy reloads(&w, &MainWindow::startLoadAlignment);

    // Not yet calibrated: whatever the combo says, the run calibrates.
    ui()->set_TimersTDCmode->setCurrentIndex(1);
    ui()->start_Timers->click();
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs.at(0).at(0).value<USB::timing_config>().tdc_mode, 1);
    QCOMPARE(ui()->set_TimersTDCmode->currentIndex(), 1);
    QVERIFY(!ui()->start_Timers->isEnabled());
    // The command set calls the slot whatever the button shows: a disabled button does nothing.
    w.on_start_Timers_clicked();
    QCOMPARE(runs.size(), 1);
    QVERIFY(w.usbMaster->timingRun && w.usbSlave->timingRun);
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 30000);
    QCOMPARE(lines(), QStringList{QStringLiteral("TDC length calibration completed")});
    QVERIFY(w.tdcAligned);
    QVERIFY(ui()->data_Timers->isVisible());
    QVERIFY(!w.usbMaster->timingRun && !w.usbSlave->timingRun);

    // Fine alignment.
    ui()->set_TimersTDCmode->setCurrentIndex(2);
    ui()->set_TimersIntegrationTime->setValue(100);
    QVERIFY(runToEnd());
    QCOMPARE(runs.constLast().at(0).value<USB::timing_config>().tdc_mode, 2);
    QCOMPARE(ui()->set_TimersTDCmode->currentIndex(), 1);
    QStringList result = lines();
    QVERIFY2(!result.isEmpty(), "no alignment result");
    QCOMPARE(result.constFirst(), QStringLiteral("Alignment procedure completed"));
    QCOMPARE(result.constLast(), QStringLiteral("TDC alignment procedure completed"));
    QVERIFY(result.size() > 100); // one offset line per pixel
    QCOMPARE(reloads.size(), 1);
    for (const QString &name : offsetFiles) {
        QFile file(programDir.filePath(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        const QList<QByteArray> values = file.readAll().split('\n');
        QVERIFY(values.size() >= 150);
        for (const QByteArray &v : values) {
            bool ok = false;
            v.toInt(&ok);
            QVERIFY2(ok, v.constData());
        }
    }

    // Coarse alignment: a run of its own (the page's combo offers measurement, calibration
    // and pixel alignment), its result reaches the page like the others.
    w.tdcAligned = false;
    USB::timing_config coarse = w.timingRecord();
    coarse.tdc_mode = 3;
    coarse.integration_time = 0.5;
    w.usbMaster->timingRun = true;
    w.usbSlave->timingRun = true;
    emit w.startGetTimestampingMeasurement(coarse);
    QTRY_COMPARE_WITH_TIMEOUT(
        lines(), QStringList{QStringLiteral("TDC coarse alignment completed")}, 30000);
    QVERIFY(w.tdcAligned);
    QVERIFY(windowtest::logged(QStringLiteral("Coarse alignment complete")));
}

// A histogram measurement shows the decay curve of the chosen pixel and writes its files; a
// raw measurement writes the boards' timestamps.
void TestTimingControl::measurements()
{
    QVERIFY(bringUp());
    MainWindow &w = *window;
    QVERIFY(calibrate());

    ui()->box_TimersHist->click();
    ui()->set_TimersHistStep->setValue(100);
    ui()->set_TimersIntegrationTime->setValue(400);
    const int pixel = 141; // under a bright emission line
    w.change_histogram_Pix(pixel);
    QVERIFY(runToEnd());
    QCOMPARE(lines().constFirst(), QStringLiteral("Read complete"));
    QVERIFY(w.histogramSeen);
    // The curve of the run's end. A live curve of the run's first batches (still empty on a
    // slow build) can come in before it, so the test waits for the full one.
    w.change_histogram_Pix(pixel);
    const QCPGraphDataContainer &data = *ui()->histogram_TimersPlot->graph(0)->data();
    int peak = 0;
    const auto peakValue = [&data, &peak] {
        peak = 0;
        for (int i = 0; i < data.size(); ++i)
            if (data.at(i)->value > data.at(peak)->value)
                peak = i;
        return data.isEmpty() ? 0.0 : data.at(peak)->value;
    };
    QTRY_VERIFY_WITH_TIMEOUT(peakValue() > 50, 15000);
    QVERIFY(w.histogramText->text().startsWith(QStringLiteral("Histogram pixel 141,")));
    QVERIFY(ui()->histogram_Timers->isVisible());
    QCOMPARE(data.size(), 250); // 25 ns laser period in 100 ps bins
    QCOMPARE(ui()->histogram_TimersPlot->xAxis->label(), QStringLiteral("Time [ps]"));
    const double top = peakValue();
    // It decays after its peak (3 ns lifetime): 6 ns later well below half.
    QVERIFY(data.at((peak + 60) % data.size())->value < 0.5 * top);
    const QStringList hist = runFolders(dir->path() + QStringLiteral("/data/tdc_hist/"));
    QCOMPARE(hist.size(), 1);
    QTRY_VERIFY(QFile::exists(dir->path() + QStringLiteral("/data/tdc_hist/") + hist.first()
                              + QStringLiteral("/pixtimeaxis.txt")));

    ui()->box_TimersRaw->click();
    ui()->set_TimersIntegrationTime->setValue(50);
    QVERIFY(runToEnd());
    QCOMPARE(lines().constFirst(), QStringLiteral("Read complete"));
    const QString tdc = dir->path() + QStringLiteral("/data/tdc/");
    const QStringList raw = runFolders(tdc);
    QCOMPARE(raw.size(), 1);
    const QStringList files = QDir(tdc + raw.first()).entryList(QDir::Files);
    QVERIFY(files.filter(QStringLiteral("data_master")).size() >= 1);
    QVERIFY(files.filter(QStringLiteral("data_slave")).size() >= 1);
    QFile first(tdc + raw.first() + QLatin1Char('/') + files.filter("data_master").first());
    QVERIFY(first.open(QIODevice::ReadOnly));
    const QList<QByteArray> fields = first.readLine().trimmed().split(',');
    QCOMPARE(fields.size(), 3); // pixel, coarse time, fine time
}

// Without a sync signal a measurement does not start (exactly 10 kHz counts as one); a run
// below 0.001 ms goes on until the button stops it.
void TestTimingControl::continuousRunAndSyncCheck()
{
    Client client;
    QVERIFY(client.open());
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    QVERIFY(bringUp());
    MainWindow &w = *window;
    QVERIFY(calibrate());
    w.commandClient = client.peer;
    w.clientConnected = true;
    QSignalSpy runs(&w, &MainWindow::startGetTimestampingMeasurement);

    // Histograms: a light output, so that the stop is not held up by files (sanitizer builds).
    ui()->box_TimersHist->click();
    ui()->set_TimersHistStep->setValue(100);
    ui()->set_TimersIntegrationTime->setValue(0);
    w.laserFrequency = 9999.9;
    ui()->start_Timers->click();
    QCOMPARE(runs.size(), 0);
    QVERIFY(ui()->start_Counters->isEnabled());
    QTRY_COMPARE(client.received, QByteArray("No synchronisation signal detected. ERROR"));
    client.received.clear();

    w.laserFrequency = 10000;
    ui()->start_Timers->click();
    QCOMPARE(runs.size(), 1);
    QVERIFY(runs.at(0).at(0).value<USB::timing_config>().continuous);
    QTest::qWait(600);
    QVERIFY(!ui()->start_Counters->isEnabled()); // still running
    QVERIFY(ui()->start_Timers->isEnabled());    // the stop button
    ui()->start_Timers->click();
    QVERIFY(!ui()->start_Timers->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Counters->isEnabled(), 60000);
    QCOMPARE(lines().constFirst(), QStringLiteral("Read complete"));
    QVERIFY(!w.usbMaster->timingRun && !w.usbSlave->timingRun);
    w.clientConnected = false;
}

// Both boards lose the sync clock: the user hears of it once, and the run ends with "ERROR".
void TestTimingControl::lostSyncClock()
{
    Client client;
    QVERIFY(client.open());
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    QVERIFY(bringUp("[board.master]\nfault.tdc_sync_gap_at_ms = 150\nfault.tdc_sync_gap_ms = 50\n"
                    "[board.slave]\nfault.tdc_sync_gap_at_ms = 150\nfault.tdc_sync_gap_ms = 50\n"));
    MainWindow &w = *window;
    QVERIFY(calibrate());
    w.commandClient = client.peer;
    w.clientConnected = true;
    ui()->box_TimersHist->click();
    ui()->set_TimersIntegrationTime->setValue(400);
    QVERIFY(runToEnd());
    QCOMPARE(lines(), QStringList{QStringLiteral("ERROR")});
    QTRY_VERIFY(client.received.endsWith("ERROR"));
    QCOMPARE(client.received.count("Laser clock synchronization lost"), 1);
    QVERIFY(!w.usbMaster->timingRun && !w.usbSlave->timingRun);
    w.clientConnected = false;
}

// ---- the window alone ----

void TestTimingControl::timingRecord_data()
{
    QTest::addColumn<bool>("tdc");
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("clockHz");
    QTest::addColumn<double>("time");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("tdcMode");
    QTest::addColumn<double>("periodPs");
    QTest::addColumn<int>("bins");
    QTest::addColumn<double>("divider");
    QTest::addColumn<bool>("continuous");
    QTest::addColumn<bool>("histogram");

    QTest::newRow("80 MHz, 10 ps")
        << true << 1 << 80e6 << 100.0 << 10 << 0 << 12500.0 << 1250 << 32.0 << false << false;
    QTest::newRow("10 kHz") << true << 1 << 1e4 << 100.0 << 10 << 0 << 1e8 << 10000000 << 1.0
                            << false << false;
    QTest::newRow("no clock, calibrate")
        << true << 0 << 0.0 << 100.0 << 10 << 1 << 9920.63492063492 << 99 << 1.0 << false << true;
    QTest::newRow("align pixels") << true << 2 << 1.5e6 << 100.0 << 10 << 2 << 1e12 / 1.5e6 << 6666
                                  << 16.0 << false << true;
    QTest::newRow("continuous measurement")
        << true << 1 << 40e6 << 0.0 << 10 << 0 << 25000.0 << 2500 << 32.0 << true << false;
    QTest::newRow("calibration never continuous")
        << true << 0 << 40e6 << 0.0 << 10 << 1 << 25000.0 << 250 << 32.0 << false << true;
    QTest::newRow("450 kHz") << true << 1 << 450e3 << 100.0 << 1000 << 0 << 1e12 / 450e3 << 2222
                             << 8.0 << false << false;
    QTest::newRow("60 kHz") << true << 1 << 60e3 << 100.0 << 1000 << 0 << 1e12 / 60e3 << 16666
                            << 2.0 << false << false;
    // Without TDCs the hidden mode choice has no say: a measurement as the boxes set it.
    QTest::newRow("no TDCs") << false << 0 << 40e6 << 0.0 << 10 << 0 << 25000.0 << 2500 << 32.0
                             << true << false;
}

// The record of a run as the page fills it.
void TestTimingControl::timingRecord()
{
    QFETCH(bool, tdc);
    QFETCH(int, mode);
    QFETCH(double, clockHz);
    QFETCH(double, time);
    QFETCH(int, step);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.tdcEnabled = tdc;
    w.laserClockFrequency = clockHz;
    w.streamMode = 2;
    ui()->set_TimersTDCmode->setCurrentIndex(mode);
    ui()->box_TimersRaw->setChecked(true);
    ui()->box_TimersHistSplit->setChecked(true);
    ui()->set_TimersIntegrationTime->setValue(time);
    ui()->set_TimersHistStep->setValue(step);
    ui()->set_TimersXelements->setValue(64);
    ui()->set_TimersYelements->setValue(32);

    const USB::timing_config c = w.timingRecord();
    QCOMPARE(c.master, 1);
    QCOMPARE(c.from_board, 0);
    QCOMPARE(c.tdc_enable, 0);
    QCOMPARE(c.integration_time, time);
    QCOMPARE(c.command_bits, 255);
    QTEST(c.tdc_mode, "tdcMode");
    QTEST(c.sync_period_ps, "periodPs");
    QTEST(c.hist_bins, "bins");
    QTEST(c.sync_divider, "divider");
    QTEST(bool(c.continuous), "continuous");
    QTEST(bool(c.histogram), "histogram");
    const bool calibration = c.tdc_mode != 0;
    QCOMPARE(bool(c.raw), !calibration);
    QCOMPARE(c.image, 0);
    QCOMPARE(c.hist_step_ps, calibration ? 100 : step);
    QCOMPARE(bool(c.hist_split), c.tdc_mode != 2);
    QCOMPARE(c.x_elements, 64);
    QCOMPARE(c.y_elements, 32);
    QCOMPARE(c.fake_counter, 0);
    QCOMPARE(c.stream_mode, 2);
}

void TestTimingControl::histogramView_data()
{
    QTest::addColumn<QList<double>>("time");
    QTest::addColumn<QList<int>>("bins");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("xMax");
    QTest::addColumn<double>("yMin");
    QTest::addColumn<double>("yMax");
    QTest::addColumn<QString>("text");

    QTest::newRow("ps") << QList<double>{0, 50000, 100000} << QList<int>{7, 4, 10} << "Time [ps]"
                        << 100000.0 << 3.6 << 12.0 << "Histogram pixel 5, total counts 21";
    QTest::newRow("ns") << QList<double>{0, 50000, 100001} << QList<int>{7, 4, 10} << "Time [ns]"
                        << 100.001 << 3.6 << 12.0 << "Histogram pixel 5, total counts 21";
    QTest::newRow("empty after the first bin")
        << QList<double>{0, 10, 20} << QList<int>{9, 0, 0} << "Time [ps]" << 20.0 << 0.0009 << 10.8
        << "Histogram pixel 5, total counts 9";
    // A single bin has no x range to show: the axis keeps its range.
    QTest::newRow("single bin") << QList<double>{0} << QList<int>{5} << "Time [ps]" << 25000.0
                                << 4.5 << 6.0 << "Histogram pixel 5, total counts 5";
    QTest::newRow("fewer counts than times")
        << QList<double>{0, 10, 20} << QList<int>{3, 2} << "Time [ps]" << 10.0 << 1.8 << 3.6
        << "Histogram pixel 5, total counts 5";
}

// The live histogram's axes and title; lists that are short never read past their end.
void TestTimingControl::histogramView()
{
    QFETCH(QList<double>, time);
    QFETCH(QList<int>, bins);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    ui()->box_TimersHist->setChecked(true);
    w.processResultHistogram(time, bins, 5);
    QCustomPlot *plot = ui()->histogram_TimersPlot;
    QTEST(plot->xAxis->label(), "label");
    QTEST(plot->xAxis->range().upper, "xMax");
    QTEST(plot->yAxis->range().lower, "yMin");
    QTEST(plot->yAxis->range().upper, "yMax");
    QTEST(w.histogramText->text(), "text");
    QVERIFY(w.histogramSeen);

    // Nothing to draw: the view stays as it is.
    w.processResultHistogram({}, {}, 6);
    w.processResultHistogram({1.0}, {}, 6);
    QTEST(w.histogramText->text(), "text");
    // With another view chosen the histogram only counts as seen.
    ui()->box_TimersRaw->setChecked(true);
    w.processResultHistogram({0, 1}, {1, 1}, 7);
    QTEST(w.histogramText->text(), "text");
}

void TestTimingControl::resultFrames_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("player");
    QTest::addColumn<int>("lastFrame");
    QTest::addColumn<int>("shownLines");
    const QStringList head{"Read complete",
                           "The amount of data was 1.0 MB",
                           "The read took 2.0 ms",
                           "The transfer speed was 500.0 MB/s"};
    QTest::newRow("twelve frames") << head + QStringList{"12"} << true << 11 << 4;
    QTest::newRow("one frame") << head + QStringList{"1"} << false << 0 << 4;
    QTest::newRow("not a number") << head + QStringList{"many"} << false << 0 << 4;
    QTest::newRow("too large") << head + QStringList{"99999999999"} << false << 0 << 4;
    QTest::newRow("three lines") << QStringList{"a", "b", "12"} << false << 0 << 3;
    QTest::newRow("empty") << QStringList{} << false << 0 << 0;
}

// An image run's last line counts its frames: the player gets one position per frame.
void TestTimingControl::resultFrames()
{
    QFETCH(QStringList, items);
    QFETCH(bool, player);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    ui()->box_TimersImage->setChecked(true);
    w.processResultTimers(items);
    QTEST(int(w.timersModel->stringList().size()), "shownLines");
    QCOMPARE(!ui()->image_TimersSlider->isHidden(), player);
    QCOMPARE(!ui()->image_TimersPlay->isHidden(), player);
    if (player) {
        QTEST(ui()->image_TimersSlider->maximum(), "lastFrame");
        QTEST(ui()->image_TimersSlider->value(), "lastFrame");
        QCOMPARE(ui()->image_TimersFrame->text(), QStringLiteral("Frame 11"));
    }
}

// A pixel of either board selects its histogram there and none on the other board.
void TestTimingControl::histogramPixel()
{
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.pixmapMaster = {10, 11, 12};
    w.pixmapSlave = {20, 21, 11};
    QSignalSpy master(&w, &MainWindow::startSetActiveHistMaster);
    QSignalSpy slave(&w, &MainWindow::startSetActiveHistSlave);
    auto last = [](QSignalSpy &spy) {
        return qMakePair(spy.constLast().at(0).toInt(), spy.constLast().at(1).toInt());
    };
    w.change_histogram_Pix(11);
    QCOMPARE(last(master), qMakePair(1, 11));
    QCOMPARE(last(slave), qMakePair(199, 400));
    w.change_histogram_Pix(21);
    QCOMPARE(last(master), qMakePair(199, 400));
    QCOMPARE(last(slave), qMakePair(1, 21));
    w.change_histogram_Pix(99);
    QCOMPARE(last(master), qMakePair(199, 400));
    QCOMPARE(last(slave), qMakePair(-1, 99));
    QCOMPARE(master.size(), 3);
    QCOMPARE(slave.size(), 3);
}

void TestTimingControl::histogramStepLimits_data()
{
    QTest::addColumn<double>("laserHz");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::newRow("80 MHz") << 80e6 << 10 << 1250;
    QTest::newRow("1 kHz") << 1e3 << 20000 << 100000000;
    QTest::newRow("a clock of 1 mHz") << 1e-3 << INT_MAX << INT_MAX;
    // Without a laser the limits stay.
    QTest::newRow("none") << 0.0 << 10 << 1000;
    QTest::newRow("negative") << -5.0 << 10 << 1000;
}

void TestTimingControl::histogramStepLimits()
{
    QFETCH(double, laserHz);
    window = std::make_unique<MainWindow>();
    window->processResultRunningFreqs(laserHz, 0, 0, 0);
    QTEST(ui()->set_TimersHistStep->minimum(), "minimum");
    QTEST(ui()->set_TimersHistStep->maximum(), "maximum");
    QCOMPARE(window->laserFrequency, laserHz);
}

// The three option boxes are exclusive views, each with its own settings.
void TestTimingControl::optionBoxes()
{
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    auto shown = [](QWidget *widget) { return !widget->isHidden(); };
    // The window opens on raw data.
    QVERIFY(ui()->box_TimersRaw->isChecked());
    QVERIFY(!shown(ui()->set_TimersHistStep));
    QVERIFY(!shown(ui()->group_TimersArray));

    ui()->tabWidget->setTabEnabled(4, true); // as with a system
    ui()->box_TimersHist->click();
    QVERIFY(!ui()->box_TimersRaw->isChecked());
    QVERIFY(shown(ui()->set_TimersHistStep) && shown(ui()->box_TimersHistSplit));
    QVERIFY(!shown(ui()->group_TimersArray) && !shown(ui()->group_TimersImage));
    QVERIFY(!shown(ui()->histogram_Timers)); // no histogram yet
    QVERIFY(ui()->actionToggle_histogram->isEnabled());
    w.histogramSeen = true;
    ui()->box_TimersHist->click();
    QVERIFY(shown(ui()->histogram_Timers));

    ui()->box_TimersImage->click();
    QVERIFY(shown(ui()->group_TimersArray));
    QVERIFY(!shown(ui()->group_TimersImage)); // no timing image yet
    QVERIFY(!shown(ui()->histogram_Timers) && !shown(ui()->set_TimersHistStep));
    QVERIFY(!ui()->actionToggle_histogram->isEnabled());

    ui()->box_TimersRaw->click();
    QVERIFY(!shown(ui()->group_TimersArray) && !shown(ui()->set_TimersHistStep));
    QVERIFY(!ui()->actionToggle_histogram->isEnabled());
}

QTEST_MAIN(TestTimingControl)
#include "tst_timingcontrol.moc"
