// Photon counting from the window against the simulated boards: classical, scanning and live
// scanning runs started and stopped with the counting tab's button, the results shown in the
// tab (result lines, curves, images, frame slider), the run files written, the results sent to
// a command client, and a failed scan. Without boards: the curve and image views, the option
// boxes, the frame sliders and the tab bar.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "messagelog.h"
#include "qcustomplot.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"
#include "windowtest.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

using windowtest::Client;
using windowtest::drain;

using messagelog::kSeparator;

} // namespace

class TestCountingControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("KESTRIX_NONINTERACTIVE", "1"); }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        testsupport::useSettledSettings();
    }
    void cleanup() { window.reset(); }

    // With the simulated boards.
    void classicalRun_data();
    void classicalRun();
    void stopRun_data();
    void stopRun();
    void scanningRun_data();
    void scanningRun();
    void liveScanningEndsAfterCurrentScan();
    void clientGetsResults_data();
    void clientGetsResults();
    void failedScan_data();
    void failedScan();

    // The window alone.
    void countingRecord_data();
    void countingRecord();
    void runningCurves();
    void averagedCurve();
    void imageCaptionAndPlaySequence();
    void optionBoxes();
    void menuTabStopsPlaySequences();

private:
    // The window with both boards up and powered, results under `dir`, ready for a run on
    // the counting tab (the sensor supply's power-up ends with the run controls enabled).
    bool bringUp(const std::string &world = {});
    // A scanning run of x x y points per frame at 200 us per point: slow enough that the boards'
    // buffers are still filling when the device links first look at them (a whole scan already
    // waiting reads as an overflow).
    void setScan(int x, int y, int frames);
    // Starts a run with the counting tab's button and waits for its end on the window side.
    bool runToEnd(int timeoutMs = 20000);
    // Expected pattern count of every array pixel in read-out 0 (the boards' counting pattern:
    // 65536 x channel + 4660 + channel, channels in the boards' data order).
    QList<double> patternCounts() const;
    QString countersDir() const { return dir->path() + QStringLiteral("/data/counters/"); }
    Ui::MainWindow *ui() const { return window->form(); }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QTemporaryDir> dir; // results of one test
};

bool TestCountingControl::bringUp(const std::string &world)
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
    emit w.startSetVDDEnable(true);
    emit w.startSetSavePath(dir->path() + QLatin1Char('/'));
    drain(w.usbMaster);
    drain(w.usbSlave);
    drain(w.dataMerger);
    // Counts as the boards send them.
    w.dataMerger->noise_correction = false;
    w.enableButtons();
    ui()->tabWidget->setCurrentIndex(2);
    return true;
}

void TestCountingControl::setScan(int x, int y, int frames)
{
    ui()->box_CountersScanning->click();
    ui()->set_CountersXelements->setValue(x);
    ui()->set_CountersYelements->setValue(y);
    ui()->set_CountersFrames->setValue(frames);
    ui()->set_CountersIntegrationTimeScanning->setValue(200);
}

bool TestCountingControl::runToEnd(int timeoutMs)
{
    ui()->start_Counters->click();
    if (ui()->start_Timers->isEnabled())
        return false; // the run did not start
    return QTest::qWaitFor([this] { return ui()->start_Timers->isEnabled(); }, timeoutMs);
}

QList<double> TestCountingControl::patternCounts() const
{
    QList<double> expected(320, -1);
    for (int c = 0; c < window->pixmapMaster.size(); ++c)
        expected[window->pixmapMaster.at(c)] = 65536.0 * c + 4660 + c;
    for (int c = 0; c < window->pixmapSlave.size(); ++c)
        expected[window->pixmapSlave.at(c)] = 65536.0 * c + 4660 + c;
    return expected;
}

// ---- with the simulated boards ----

void TestCountingControl::classicalRun_data()
{
    QTest::addColumn<int>("frames");
    QTest::newRow("single shot") << 1;
    QTest::newRow("three frames") << 3;
}

// The run's table reaches the list and the run file; every pixel shows the count its board sent
// for it, in the row of its read-out.
void TestCountingControl::classicalRun()
{
    QFETCH(int, frames);
    QVERIFY(bringUp("[bench]\ncounting_pattern = 1\n"));
    MainWindow &w = *window;
    ui()->box_CountersClassical->click();
    ui()->set_CountersFrames->setValue(frames);
    ui()->set_CountersIntegrationTimeClassical->setValue(5);
    ui()->box_CountersSave->setChecked(true);

    ui()->start_Counters->click();
    QCOMPARE(w.progressBar->format(), QStringLiteral("Measuring"));
    QCOMPARE(w.progressTicksExpected, (frames * 5 - 1) / 50);
    for (QWidget *b : std::initializer_list<QWidget *>{
             ui()->start_Timers, ui()->start_Spectrum, ui()->start_Pulse, ui()->start_TestUSB})
        QVERIFY(!b->isEnabled());
    QVERIFY(ui()->start_Counters->isEnabled()); // it is the stop button now
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 20000);
    QCOMPARE(w.progressBar->format(), QStringLiteral("System ready"));
    QVERIFY(ui()->start_Counters->icon().isNull());

    const QStringList lines = w.countersModel->stringList();
    QCOMPARE(lines.value(0), kSeparator);
    QCOMPARE(lines.value(1), QStringLiteral("Classical photon counting measurement."));
    const QList<double> expected = patternCounts();
    if (frames == 1) {
        QCOMPARE(lines.size(), 3 + 160);
        QCOMPARE(lines.at(2), QStringLiteral("SPAD [#],\tCounts [#],\t\tSPAD [#],\tCounts [#]"));
        for (int j = 0; j < 320; j += 2)
            QCOMPARE(lines.at(3 + j / 2),
                     QStringLiteral("%1,\t%2,\t\t%3,\t%4")
                         .arg(j, 3, 10, QLatin1Char('0'))
                         .arg(expected.at(j), 0, 'f', 0)
                         .arg(j + 1, 3, 10, QLatin1Char('0'))
                         .arg(expected.at(j + 1), 0, 'f', 0));
        QVERIFY(ui()->curves_Counters->isHidden());
    } else {
        QCOMPARE(lines.size(), 3 + frames);
        for (int p = 0; p < frames; ++p) {
            const QStringList fields = lines.at(3 + p).split(QLatin1Char(','));
            QCOMPARE(fields.size(), 321);
            QCOMPARE(fields.at(0), QString::number(p));
            // Read-out p carries p x 2^24 on top; single precision keeps it within a few counts.
            for (int i = 0; i < 320; ++i)
                QVERIFY2(qAbs(fields.at(i + 1).toDouble() - (16777216.0 * p + expected.at(i))) <= 4,
                         qPrintable(QStringLiteral("read-out %1 pixel %2").arg(p).arg(i)));
        }
        // The averaged curve: one point per frame, over frames.
        QVERIFY(!ui()->curves_Counters->isHidden());
        QCOMPARE(ui()->curves_Counters->graph(10)->dataCount(), frames);
        QCOMPARE(ui()->curves_Counters->xAxis->label(), QStringLiteral("Frame [#]"));
        QCOMPARE(ui()->curves_Counters->xAxis->range().upper, double(frames - 1));
    }

    QFile file(countersDir() + QStringLiteral("Run_classical000.txt"));
    QTRY_VERIFY(file.exists());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), lines.join(QLatin1Char('\n')));
}

void TestCountingControl::stopRun_data()
{
    QTest::addColumn<bool>("scanning");
    QTest::newRow("classical") << false;
    QTest::newRow("scanning") << true;
}

// The button pressed again during a run stops both boards; the run ends with what was read so
// far and the window becomes ready again.
void TestCountingControl::stopRun()
{
    QFETCH(bool, scanning);
    QVERIFY(bringUp());
    MainWindow &w = *window;
    if (scanning) {
        // Frames of 2 s each.
        setScan(100, 100, 400);
    } else {
        ui()->box_CountersClassical->click();
        ui()->set_CountersIntegrationTimeClassical->setValue(10);
        ui()->set_CountersFrames->setValue(400);
    }
    ui()->start_Counters->click();
    if (!scanning)
        QCOMPARE(w.progressTicksExpected, (400 * 10 - 1) / 50);
    QTRY_VERIFY_WITH_TIMEOUT(w.usbMaster->countingRun && w.usbSlave->countingRun, 5000);
    QTest::qWait(300);

    ui()->start_Counters->click();
    QVERIFY(!w.usbMaster->countingRun);
    QVERIFY(!w.usbSlave->countingRun);
    QVERIFY(!ui()->start_Counters->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Counters->isEnabled(), 5000);
    QVERIFY(ui()->start_Timers->isEnabled());
    const QStringList lines = w.countersModel->stringList();
    if (scanning) {
        QVERIFY2(lines.contains(QStringLiteral("Scan aborted")), qPrintable(lines.join('|')));
        return;
    }
    QCOMPARE(lines.value(1), QStringLiteral("Classical photon counting measurement."));
    QVERIFY2(lines.size() > 4 && lines.size() < 3 + 400, qPrintable(QString::number(lines.size())));
    // The rows are the read-outs 0 .. n - 1.
    QCOMPARE(lines.last().section(QLatin1Char(','), 0, 0), QString::number(lines.size() - 4));
}

void TestCountingControl::scanningRun_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("save");
    QTest::newRow("two frames saved") << 2 << true;
    QTest::newRow("one frame") << 1 << false;
}

// A scan of 10 x 6 points: the combined image of the last frame is shown, the frame slider
// covers the frames, and saved scans leave one PNG file per pixel and frame.
void TestCountingControl::scanningRun()
{
    QFETCH(int, frames);
    QFETCH(bool, save);
    QVERIFY(bringUp());
    MainWindow &w = *window;
    setScan(10, 6, frames);
    QVERIFY(!ui()->group_CountersScanning->isHidden());
    QVERIFY(!ui()->set_CountersIntegrationTimeScanning->isHidden());
    ui()->box_CountersSave->setChecked(save);

    QVERIFY(runToEnd());
    const bool slider = frames > 1;
    QCOMPARE(ui()->image_CountersSlider->isHidden(), !slider);
    QCOMPARE(ui()->image_CountersPlay->isHidden(), !slider);
    if (slider) {
        QCOMPARE(ui()->image_CountersSlider->maximum(), frames - 1);
        QCOMPARE(ui()->image_CountersSlider->value(), frames - 1);
        QCOMPARE(ui()->image_CountersFrame->text(), QStringLiteral("Frame %1").arg(frames - 1));
    }
    const QStringList lines = w.countersModel->stringList();
    QCOMPARE(lines.mid(0, 3),
             (QStringList{
                 kSeparator, QStringLiteral("Scanning photon counting measurement."), QString()}));
    QTRY_VERIFY(!ui()->image_Counters->pixmap().isNull());
    QVERIFY(!ui()->group_CountersImage->isHidden());
    QCOMPARE(ui()->image_CountersText->text(), QStringLiteral("Image combined"));

    const int saved = lines.filter(QStringLiteral("Image saved in '")).size();
    QCOMPARE(saved, save ? 320 * frames : 0);
    if (save) {
        const QString last
            = countersDir()
              + QStringLiteral("IMG%1-319.png").arg(frames - 1, 3, 10, QLatin1Char('0'));
        QVERIFY(lines.contains(QStringLiteral("Image saved in '%1'").arg(last)));
        QTRY_COMPARE(QDir(countersDir()).entryList({QStringLiteral("IMG*.png")}).size(),
                     320 * frames);
        QTRY_COMPARE(QImage(last).size(), QSize(10, 6));
    } else {
        QVERIFY(!QDir(countersDir()).exists());
    }

    // A frame chosen on the slider between runs is shown again.
    if (slider) {
        ui()->image_CountersFrame->clear();
        ui()->image_CountersSlider->setValue(0);
        QCOMPARE(ui()->image_CountersFrame->text(), QStringLiteral("Frame 0"));
    }
}

// A live scan repeats until the button is pressed again; then the current scan completes and
// the window becomes ready, and no further scan starts.
void TestCountingControl::liveScanningEndsAfterCurrentScan()
{
    QVERIFY(bringUp());
    MainWindow &w = *window;
    int results = 0;
    connect(w.dataMerger, &USBdatamerger::resultCounters, this, [&results] { ++results; });
    setScan(10, 6, 3);
    ui()->box_CountersLive->setChecked(true);
    QCOMPARE(ui()->set_CountersFrames->value(), 1);
    QVERIFY(ui()->listField_Counters->isHidden());

    ui()->start_Counters->click();
    QVERIFY(w.liveScanning);
    QVERIFY(!ui()->scroll_Counters->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(results >= 3, 20000);
    QVERIFY(!ui()->start_Timers->isEnabled());
    QVERIFY(!ui()->image_Counters->pixmap().isNull());

    ui()->start_Counters->click();
    QVERIFY(!w.liveScanning);
    QVERIFY(ui()->scroll_Counters->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 10000);
    const int atEnd = results;
    QTest::qWait(500);
    QCOMPARE(results, atEnd);
    QVERIFY(!w.usbMaster->countingRun);

    // Leaving live mode brings the list back.
    ui()->box_CountersLive->setChecked(false);
    QVERIFY(!ui()->listField_Counters->isHidden());
    QVERIFY(!ui()->set_CountersFrames->isHidden());
}

void TestCountingControl::clientGetsResults_data()
{
    QTest::addColumn<bool>("strict");
    QTest::newRow("loose") << false;
    QTest::newRow("strict") << true;
}

// A connected client gets the table without its heading lines, and "DONE" in strict mode.
void TestCountingControl::clientGetsResults()
{
    QFETCH(bool, strict);
    Client client;
    QVERIFY(client.open());
    // The window goes before the connection it writes to.
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    QVERIFY(bringUp());
    MainWindow &w = *window;
    w.strictMode = strict;
    w.commandClient = client.peer;
    w.clientConnected = true;
    ui()->box_CountersClassical->click();
    ui()->set_CountersFrames->setValue(1);
    ui()->set_CountersIntegrationTimeClassical->setValue(5);
    QVERIFY(runToEnd());

    const QStringList lines = w.countersModel->stringList();
    QCOMPARE(lines.size(), 3 + 160);
    const QByteArray table = lines.mid(3).join(QLatin1Char('\n')).toLocal8Bit();
    const QByteArray expected = strict ? table + "DONE" : table;
    QTRY_COMPARE(client.received.size(), expected.size());
    QCOMPARE(client.received, expected);
    w.clientConnected = false;
}

void TestCountingControl::failedScan_data()
{
    QTest::addColumn<bool>("live");
    QTest::newRow("single scan") << false;
    QTest::newRow("live series") << true;
}

// A scan whose data are corrupt ends on the window side with the run controls enabled; the
// page and the status bar show the failure and a connected client is told. A live series ends
// with it: the next press starts a run.
void TestCountingControl::failedScan()
{
    QFETCH(bool, live);
    Client client;
    QVERIFY(client.open());
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    QVERIFY(bringUp("[board.master]\nfault.scan_bad_countdown_at = 5\n"));
    MainWindow &w = *window;
    w.commandClient = client.peer;
    w.clientConnected = true;
    setScan(10, 6, 1);
    ui()->box_CountersLive->setChecked(live);
    QVERIFY(runToEnd());
    QTRY_VERIFY(client.received.contains(
        "The scan has failed. Received incorrect data from the USB. ERROR"));
    QVERIFY(!w.usbMaster->countingRun);
    QVERIFY(!w.usbSlave->countingRun);
    QVERIFY(!w.liveScanning);
    QVERIFY(ui()->scroll_Counters->isEnabled());
    QCOMPARE(w.progressBar->format(), QStringLiteral("Scan failed"));
    QVERIFY(ui()->start_Counters->isEnabled());
    QVERIFY(ui()->start_Counters->icon().isNull()); // the start look again
    const QStringList lines = w.countersModel->stringList();
    QVERIFY2(lines.contains(QStringLiteral("Scan failed")) && lines.constLast() == "ERROR",
             qPrintable(lines.join('|')));

    ui()->box_CountersLive->setChecked(false);
    ui()->start_Counters->click();
    QVERIFY(!ui()->start_Timers->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(ui()->start_Timers->isEnabled(), 20000);
    w.clientConnected = false;
}

// ---- the window alone ----

void TestCountingControl::countingRecord_data()
{
    QTest::addColumn<bool>("scanning");
    QTest::addColumn<bool>("gated");
    QTest::addColumn<bool>("extDwell");
    QTest::addColumn<double>("integration");
    QTest::addColumn<int>("gateSteps");
    QTest::addColumn<int>("stepSize");
    QTest::addColumn<double>("stepTime");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("x");
    // Form: classical 20 ms, scanning 7 us, 6 x 5 points, gate 4 steps of 55 ps in 18 ps
    // single steps, gate step time 20 ps, gate ratio 0.5, dwell clock 1 kHz.
    QTest::newRow("classical") << false << false << false << 20.0 << 1 << 1 << 1.8e-11 << 1.0 << 1;
    QTest::newRow("classical gated")
        << false << true << false << 20.0 << 4 << 3 << 2e-11 << 0.5 << 1;
    QTest::newRow("scanning") << true << false << false << 7.0 << 1 << 1 << 1.8e-11 << 1.0 << 6;
    QTest::newRow("scanning dwell clock")
        << true << true << true << 1000.0 << 4 << 3 << 2e-11 << 0.5 << 6;
}

void TestCountingControl::countingRecord()
{
    QFETCH(bool, scanning);
    QFETCH(bool, gated);
    QFETCH(bool, extDwell);
    QFETCH(double, integration);
    QFETCH(int, gateSteps);
    QFETCH(int, stepSize);
    QFETCH(double, stepTime);
    QFETCH(double, ratio);
    QFETCH(int, x);
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    Ui::MainWindow *f = w.form();
    f->set_CountersIntegrationTimeClassical->setValue(20);
    f->set_CountersIntegrationTimeScanning->setValue(7);
    f->set_CountersXelements->setValue(6);
    f->set_CountersYelements->setValue(5);
    f->set_CountersFrames->setValue(9);
    f->set_CountersGatedSteps->setValue(4);
    f->set_CountersGatedStepSize->setSingleStep(18);
    f->set_CountersGatedStepSize->setValue(55);
    // Gating goes on only with a laser clock set up for it.
    w.laserFrequency = 40e6;
    w.laserClockFrequency = 40e6;
    f->box_Gated->setChecked(gated);
    f->box_CountersExtDwell->setChecked(extDwell);
    f->box_CountersExtFrame->setChecked(scanning);
    f->box_CountersSave->setChecked(true);
    w.gateStepTime = 2e-11;
    w.gateRatio = 0.5;
    w.dwellFrequency = 1000;

    const USB::counting_config conf = w.countingRecord(scanning);
    QCOMPARE(conf.integration_time, integration);
    QCOMPARE(conf.frames, 9);
    QCOMPARE(conf.gate_steps, gateSteps);
    QCOMPARE(conf.gate_step_size, stepSize);
    QCOMPARE(conf.gate_step_time, stepTime);
    QCOMPARE(conf.gate_ratio, ratio);
    QCOMPARE(conf.x_elements, x);
    QCOMPARE(conf.y_elements, scanning ? 5 : 1);
    QCOMPARE(conf.ext_dwell, extDwell && scanning);
    QCOMPARE(conf.ext_frame, scanning);
    QCOMPARE(conf.image, scanning); // the image box is checked from the start
    QVERIFY(conf.master && !conf.from_board && !conf.live && !conf.spectral && !conf.scan_file);
    QVERIFY(conf.save && !conf.stream);
    QCOMPARE(conf.count_mode, 0);
}

// Running curves are smoothed from the front, keep their ends, and the eleventh overwrites the
// first graph.
void TestCountingControl::runningCurves()
{
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    QCustomPlot *plot = w.form()->curves_Counters;
    auto values = [plot](int g) {
        QList<double> v;
        for (auto it = plot->graph(g)->data()->constBegin();
             it != plot->graph(g)->data()->constEnd();
             ++it)
            v << it->value;
        return v;
    };
    w.processResultCountersCurves({0, 1}, {10, 0}, false, false);
    QCOMPARE(values(0), (QList<double>{10, 0}));
    w.processResultCountersCurves({0, 1, 2}, {10, 0, 5}, false, false);
    QCOMPARE(values(1), (QList<double>{10, 3, 5}));
    // Each step works on the value smoothed before it: 0.2*10 + 0.6*0 + 0.2*10 = 4, then
    // 0.2*4 + 0.6*10 + 0.2*0 = 6.8.
    w.processResultCountersCurves({0, 1, 2, 3}, {10, 0, 10, 0}, false, false);
    QCOMPARE(values(2), (QList<double>{10, 4, 6.8, 0}));
    // The y axis grows to 1.2 x the largest unsmoothed value.
    QCOMPARE(plot->yAxis->range().upper, 12.0);
    for (int i = 3; i < 10; ++i)
        w.processResultCountersCurves({0}, {double(i)}, false, false);
    QCOMPARE(w.curveIndex, 0);
    w.processResultCountersCurves({0}, {42}, false, false);
    QCOMPARE(values(0), (QList<double>{42}));
    QCOMPARE(values(1), (QList<double>{10, 3, 5}));
    QCOMPARE(w.curveIndex, 1);
}

void TestCountingControl::averagedCurve()
{
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    QCustomPlot *plot = w.form()->curves_Counters;
    w.processResultCountersCurves({0, 18, 36}, {50, 100, 20}, true, true);
    QVERIFY(!plot->isHidden());
    QCOMPARE(plot->graph(10)->dataCount(), 3);
    QCOMPARE((plot->graph(10)->data()->constBegin() + 1)->value, 100.0); // not smoothed
    QCOMPARE(plot->xAxis->range().upper, 36.0);
    QCOMPARE(plot->yAxis->range().lower, 16.0);
    QCOMPARE(plot->yAxis->range().upper, 120.0);
    QCOMPARE(plot->xAxis->label(), QStringLiteral("Gate step time [ps]"));
    w.processResultCountersCurves({0, 1}, {1, 2}, true, false);
    QCOMPARE(plot->xAxis->label(), QStringLiteral("Frame [#]"));
    w.processResultCountersCurves({}, {}, true, false);
    QVERIFY(plot->isHidden());
}

// Images are captioned by their pixel; a play sequence steps one frame per shown image and
// continues with frame 0 after the last; the slider selects frames only between runs.
void TestCountingControl::imageCaptionAndPlaySequence()
{
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    w.resize(1600, 1000);
    w.show();
    Ui::MainWindow *f = w.form();
    f->tabWidget->setTabEnabled(2, true);
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);

    w.processResultImage(0, image, 17);
    QCOMPARE(f->image_CountersText->text(), QStringLiteral("Image pixel 17"));
    QVERIFY(!f->group_CountersImage->isHidden());
    w.processResultImage(0, image, 320);
    QCOMPARE(f->image_CountersText->text(), QStringLiteral("Image combined"));
    // Timestamping images need their own box.
    QVERIFY(!f->box_TimersImage->isChecked());
    w.processResultImage(1, image, 5);
    QVERIFY(f->group_TimersImage->isHidden());
    QVERIFY(!w.timersImageSeen);
    f->box_TimersImage->setChecked(true);
    w.processResultImage(1, image, 5);
    QCOMPARE(f->image_TimersText->text(), QStringLiteral("Image pixel 5"));
    QVERIFY(w.timersImageSeen);

    QSignalSpy frames(&w, &MainWindow::startSetActiveCountersImageFrame);
    QSignalSpy reset(&w, &MainWindow::startResetCountersImage);
    f->image_CountersSlider->setRange(0, 2);
    f->image_CountersSlider->setValue(1);
    // The start button is disabled without a system: the slider moves, nothing else.
    QVERIFY(!f->start_Counters->isEnabled());
    QCOMPARE(frames.size(), 0);
    f->start_Counters->setEnabled(true);

    f->image_CountersPlay->click();
    QVERIFY(w.countersPlaying);
    QVERIFY(!f->image_CountersSlider->isEnabled());
    QTRY_COMPARE(frames.size(), 1);
    QCOMPARE(frames.at(0).at(0).toInt(), 2);
    QCOMPARE(f->image_CountersFrame->text(), QStringLiteral("Frame 2"));
    // No image, no next step.
    QTest::qWait(150);
    QCOMPARE(frames.size(), 1);
    w.processResultImage(0, image, 320);
    QTRY_COMPARE(frames.size(), 2);
    QCOMPARE(frames.at(1).at(0).toInt(), 0);

    f->image_CountersPlay->click();
    QVERIFY(!w.countersPlaying);
    QVERIFY(f->image_CountersSlider->isEnabled());
    w.processResultImage(0, image, 320);
    QTest::qWait(150);
    QCOMPARE(frames.size(), 2);

    // Back to the combined image only from a single pixel's image.
    f->image_CountersText->click();
    QCOMPARE(reset.size(), 0);
    w.processResultImage(0, image, 17);
    f->image_CountersText->click();
    QCOMPARE(reset.size(), 1);
    QCOMPARE(reset.at(0).at(0).toInt(), 320);
}

void TestCountingControl::optionBoxes()
{
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    w.show();
    Ui::MainWindow *f = w.form();
    f->tabWidget->setTabEnabled(2, true);
    // At least one of image and raw output stays checked.
    f->box_CountersImage->setChecked(true);
    f->box_CountersRaw->setChecked(true);
    f->box_CountersRaw->setChecked(false);
    QVERIFY(f->box_CountersImage->isChecked());
    f->box_CountersImage->setChecked(false);
    QVERIFY(f->box_CountersRaw->isChecked());
    QVERIFY(f->group_CountersImage->isHidden());
    f->box_CountersImage->setChecked(true);

    // The dwell clock sets the scanning time: its field is hidden while the box is checked.
    f->box_CountersExtDwell->setChecked(true);
    f->box_CountersScanning->click();
    QVERIFY(!f->group_CountersScanning->isHidden());
    QVERIFY(f->set_CountersIntegrationTimeScanning->isHidden());
    QVERIFY(f->label_CountersIntegrationTime->isHidden());
    f->box_CountersExtDwell->setChecked(false);
    QVERIFY(!f->set_CountersIntegrationTimeScanning->isHidden());
    f->box_CountersClassical->click();
    QVERIFY(f->group_CountersScanning->isHidden());
    QVERIFY(f->set_CountersIntegrationTimeScanning->isHidden());
    QVERIFY(!f->set_CountersIntegrationTimeClassical->isHidden());

    // Gate step sizes snap to whole single steps, halves away from zero.
    QDoubleSpinBox *step = f->set_CountersGatedStepSize;
    step->setSingleStep(18);
    for (const auto &[in, out] : {std::pair{26.0, 18.0}, {27.0, 36.0}, {45.0, 54.0}, {8.9, 0.0}}) {
        step->setValue(in);
        emit step->editingFinished();
        QCOMPARE(step->value(), out);
    }
}

// Choosing the menu tab keeps the page shown before and stops every play sequence.
void TestCountingControl::menuTabStopsPlaySequences()
{
    simtest::loadWorld("[world]\nboards =\n");
    MainWindow w;
    QTabWidget *tabs = w.form()->tabWidget;
    tabs->setTabEnabled(2, true);
    tabs->setCurrentIndex(2);
    w.countersPlaying = true;
    w.timersPlaying = true;
    w.spectrumPlaying = true;
    tabs->setCurrentIndex(0);
    QCOMPARE(tabs->currentIndex(), 2);
    QCOMPARE(w.lastTab, 2);
    QVERIFY(!w.countersPlaying && !w.timersPlaying && !w.spectrumPlaying);
    // Another page stops the counting tab's sequence only when it is not shown.
    w.countersPlaying = true;
    tabs->setCurrentIndex(1);
    QVERIFY(!w.countersPlaying);
    QCOMPARE(w.lastTab, 1);
}

QTEST_MAIN(TestCountingControl)
#include "tst_countingcontrol.moc"
