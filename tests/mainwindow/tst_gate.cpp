// The gate configurator (gate commands, width and offset conversions, the debounce, gating on and
// off, the gate ratio and its calibration) and the diagnostic runs of the settings page (pulse
// distribution, USB speed test). Without boards: the slots on their own. With the simulated
// boards: a gate the board cannot lock, a gate-ratio calibration, pulse histograms and the USB
// test against the link's bandwidth.
#include "gatedsim.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "messagelog.h"
#include "simtest.h"
#include "stdoutcapture.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"
#include "windowtest.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

using testsupport::StdoutCapture;

using windowtest::Client;
using windowtest::drain;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const QString kRed = QStringLiteral("background-color: rgb(230,120,110);");
const QString kGreen = QStringLiteral("background-color: rgb(170,255,140);");
const QString kGreenDark = QStringLiteral("background-color: rgb(37,147,0);");

// The lines "time,count" of a pulse histogram in the message log (1024 bins of 10 ns).
QList<double> histogramCounts(const QStringList &log)
{
    QList<double> counts;
    const qsizetype header = log.indexOf(QStringLiteral("Time [ns], Counts [#]"));
    if (header < 0)
        return counts;
    for (qsizetype i = header + 1; i < log.size() && counts.size() < 1024; ++i) {
        const QStringList fields = log.at(i).split(QLatin1Char(','));
        if (fields.size() != 2 || fields.at(0).toInt() != 10 * counts.size())
            break;
        counts << fields.at(1).toDouble();
    }
    return counts;
}

double sum(const QList<double> &values, int from, int to)
{
    double s = 0;
    for (int i = from; i < to; ++i)
        s += values.at(i);
    return s;
}

const ksim::SensorState masterSensor()
{
    ksim::Bench &bench = simtest::board("master")->bench();
    std::lock_guard lock(bench.mutex());
    return bench.sensor;
}

} // namespace

class TestGate : public QObject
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
    }
    void cleanup() { window.reset(); }

    // Without boards.
    void gateCommand_data();
    void gateCommand();
    void gateRatioShown_data();
    void gateRatioShown();
    void widthAndOffsetConversions();
    void editsWithinASecondGiveOneCommand();
    void gatingNeedsALaserClock_data();
    void gatingNeedsALaserClock();
    void gatingOffWithoutSync();
    void gateRatioResult_data();
    void gateRatioResult();
    void gateRatioCalibrationNeedsGating();
    void pulseRouting_data();
    void pulseRouting();

    // With the simulated boards.
    void gateLockFailure_data();
    void gateLockFailure();
    void gateRatioCalibration();
    void pulseWidthDistribution();
    void pulseDistanceDistribution();
    void usbSpeedTest();

private:
    // A window without boards whose laser clock is set up for `laserHz` with gate steps of
    // `stepTime` s; the gate page usable as with a system.
    MainWindow &gateWindow(double laserHz = 40e6, double stepTime = 1.8e-11);
    // A window on the simulated boards, up with the sensor powered and (with a laser) the laser
    // clock set up.
    bool bringUp(const std::string &world = {}, bool laserClock = true);
    Ui::MainWindow *ui() const { return window->form(); }

    std::unique_ptr<MainWindow> window;
};

MainWindow &TestGate::gateWindow(double laserHz, double stepTime)
{
    simtest::loadWorld("[world]\nboards =\n");
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    for (int tab = 0; tab < ui()->tabWidget->count(); ++tab)
        ui()->tabWidget->setTabEnabled(tab, true);
    w.laserFrequency = laserHz;
    w.lastLaserFrequency = laserHz;
    w.laserClockFrequency = laserHz;
    w.gateStepTime = stepTime;
    return w;
}

bool TestGate::bringUp(const std::string &world, bool laserClock)
{
    if (world.empty())
        simtest::loadDefaultWorld();
    else
        simtest::loadWorld(world);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.resize(1600, 1000);
    w.show();
    if (!QTest::qWaitFor(
            [&w] { return pagesEnabled(w) && w.vopEnabled && w.form()->start_Pulse->isEnabled(); },
            30000))
        return false;
    if (laserClock
        && !QTest::qWaitFor(
            [&w] { return w.laserClockFrequency > 0 && w.form()->box_Gated->isEnabled(); }, 10000))
        return false;
    // Counts as the boards send them.
    w.dataMerger->noise_correction = false;
    return true;
}

void TestGate::gateCommand_data()
{
    QTest::addColumn<double>("laserHz");
    QTest::addColumn<double>("stepTime");
    QTest::addColumn<int>("width");  // ns, as set
    QTest::addColumn<int>("offset"); // ps, as set
    QTest::addColumn<int>("gateWidth");
    QTest::addColumn<int>("gateOffset"); // gate steps
    QTest::addColumn<double>("gatePeriod");

    QTest::newRow("18 ps steps at 40 MHz")
        << 40e6 << 1.8e-11 << 24 << 900 << 26 << 50 << 1e12 / (40e6 * 18);
    QTest::newRow("negative offset, toward zero")
        << 40e6 << 1.8e-11 << 10 << -918 << 12 << -51 << 1e12 / (40e6 * 18);
    QTest::newRow("the 40 MHz clock's own step")
        << 40e6 << 1.0 / (24 * 40e6 * 56) << 3 << 900 << 5 << 48 << 24.0 * 56;
    QTest::newRow("slow clock at 1 MHz") << 1e6 << 1.25e-9 << 500 << 100008 << 502 << 80 << 800.0;
}

// The gate the boards get when gating goes on, and the one that switches it off.
void TestGate::gateCommand()
{
    QFETCH(double, laserHz);
    QFETCH(double, stepTime);
    QFETCH(int, width);
    QFETCH(int, offset);
    QFETCH(int, gateWidth);
    QFETCH(int, gateOffset);
    QFETCH(double, gatePeriod);

    MainWindow &w = gateWindow(laserHz, stepTime);
    ui()->set_GatedWidth->setValue(width);
    ui()->set_GatedOffset->setValue(offset);
    QCOMPARE(ui()->set_GatedOffset->value(), offset);
    QSignalSpy gate(&w, &MainWindow::startSetGate);
    ui()->box_Gated->click();
    QCOMPARE(gate.count(), 1);
    QCOMPARE(gate.at(0).at(0).toBool(), true);
    QCOMPARE(gate.at(0).at(1).toInt(), gateWidth);
    QCOMPARE(gate.at(0).at(2).toInt(), gateOffset);
    QVERIFY(std::abs(gate.at(0).at(3).toDouble() - gatePeriod) < 1e-6 * gatePeriod);
    QCOMPARE(ui()->box_Gated->text(), QStringLiteral("Gating enabled"));
    QVERIFY(!ui()->group_Gated->isHidden());
    QVERIFY(!ui()->group_CountersGating->isHidden());

    ui()->box_Gated->click();
    QCOMPARE(gate.count(), 2);
    QCOMPARE(gate.at(1), (QVariantList{false, 1, 0, 0.0}));
    QCOMPARE(ui()->box_Gated->text(), QStringLiteral("Gating disabled"));
    QVERIFY(ui()->group_Gated->isHidden());
    QVERIFY(ui()->group_CountersGating->isHidden());
    QCOMPARE(ui()->signals_Gated->widthPercent(), 100);
    QCOMPARE(ui()->signals_Gated->offsetPermille(), 0);
}

void TestGate::gateRatioShown_data()
{
    QTest::addColumn<double>("calWidth");
    QTest::addColumn<double>("calFrequency");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QString>("style");

    // Width 24 at 40 MHz: 26 ns of the 25 ns period, not clamped.
    QTest::newRow("no calibration: the estimate") << 3.0 << 0.0 << false << 1.04 << kRed;
    QTest::newRow("calibrated here") << 26.0 << 40e6 << false << 0.7 << kGreen;
    QTest::newRow("calibrated here, dark style") << 26.0 << 40e6 << true << 0.7 << kGreenDark;
    QTest::newRow("calibrated at another width") << 27.0 << 40e6 << false << 1.04 << kRed;
    QTest::newRow("calibrated at another laser") << 26.0 << 40.1e6 << false << 1.04 << kRed;
}

void TestGate::gateRatioShown()
{
    QFETCH(double, calWidth);
    QFETCH(double, calFrequency);
    QFETCH(bool, dark);
    QFETCH(double, ratio);
    QFETCH(QString, style);

    MainWindow &w = gateWindow();
    w.darkStyle = dark;
    w.calibratedRatio = 0.7;
    w.calibratedWidth = calWidth;
    w.calibratedFrequency = calFrequency;
    QCOMPARE(ui()->set_GatedWidth->value(), 24);
    w.update_gate_ratio();
    QVERIFY2(std::abs(w.gateRatio - ratio) < 1e-12, qPrintable(QString::number(w.gateRatio)));
    QCOMPARE(ui()->get_GateRatio->styleSheet(), style);
    QCOMPARE(ui()->get_GateRatio->value(), std::min(ratio, 1.0));

    // A width edit refreshes the ratio: one nanosecond less is 4 % less at 40 MHz.
    ui()->set_GatedWidth->setValue(23);
    QVERIFY(std::abs(w.gateRatio - 1.0) < 1e-12);
    QCOMPARE(ui()->get_GateRatio->styleSheet(), kRed);
}

// Slider and spin box pairs, the offset grid, the drawing, and the width range of a laser clock
// set-up with the ratio that follows it.
void TestGate::widthAndOffsetConversions()
{
    MainWindow &w = gateWindow();
    ui()->box_Gated->click();
    QVERIFY(ui()->box_Gated->isChecked());
    GatedSim *drawing = ui()->signals_Gated;

    // Slider offsets go to the spin box on the grid of its step, and the slider follows.
    ui()->slider_GatedOffset->setValue(100);
    QCOMPARE(ui()->set_GatedOffset->value(), 90);
    QCOMPARE(ui()->slider_GatedOffset->value(), 90);
    ui()->slider_GatedOffset->setValue(-100);
    QCOMPARE(ui()->set_GatedOffset->value(), -90);
    QCOMPARE(ui()->slider_GatedOffset->value(), -90);
    // A typed offset is snapped as well.
    ui()->set_GatedOffset->setValue(1000);
    QCOMPARE(ui()->set_GatedOffset->value(), 990);
    QCOMPARE(ui()->slider_GatedOffset->value(), 990);
    // The drawing: half the maximum is a quarter of the period.
    ui()->set_GatedOffset->setValue(1800000);
    QCOMPARE(drawing->offsetPermille(), 250);
    ui()->set_GatedOffset->setValue(-3600000);
    QCOMPARE(drawing->offsetPermille(), -500);

    // Width: the slider sets the spin box, which moves the slider and the drawing.
    ui()->slider_GatedWidth->setValue(10000);
    QCOMPARE(ui()->set_GatedWidth->value(), 10000);
    QCOMPARE(drawing->widthPercent(), 49);
    ui()->set_GatedWidth->setValue(5000);
    QCOMPARE(ui()->slider_GatedWidth->value(), 5000);
    QCOMPARE(drawing->widthPercent(), 24);

    // The set-up of the 40 MHz laser clock caps the width at 19 ns; the ratio follows.
    w.laserClockFrequency = 0;
    w.updateLaserClock();
    QCOMPARE(ui()->set_GatedWidth->value(), 19);
    QVERIFY(std::abs(w.gateRatio - 21e-9 * 40e6) < 1e-12);
    QCOMPARE(ui()->get_GateRatio->styleSheet(), kRed);
}

// Width and offset reach the boards once, a second after the last of several quick edits; a
// change of gating sends every edit made before it at once, with nothing left to follow.
void TestGate::editsWithinASecondGiveOneCommand()
{
    MainWindow &w = gateWindow();
    // The debounce as an initialised system has it.
    connect(w.gateTimer, &QTimer::timeout, &w, &MainWindow::delay_set_gate, Qt::UniqueConnection);
    ui()->box_Gated->click();
    QSignalSpy gate(&w, &MainWindow::startSetGate);
    QElapsedTimer clock;
    clock.start();
    ui()->set_GatedWidth->setValue(10);
    QTest::qWait(150);
    ui()->slider_GatedOffset->setValue(360);
    QTest::qWait(150);
    ui()->set_GatedWidth->setValue(12);
    const qint64 lastEdit = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(gate.count(), 1, 3000);
    QVERIFY2(clock.elapsed() - lastEdit >= 950, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(gate.at(0).at(1).toInt(), 14);
    QCOMPARE(gate.at(0).at(2).toInt(), 20);
    QTest::qWait(1300);
    QCOMPARE(gate.count(), 1);

    // Gating off: edits go nowhere.
    ui()->box_Gated->click();
    ui()->set_GatedWidth->setValue(15);
    QTest::qWait(1300);
    QCOMPARE(gate.count(), 2);
    QCOMPARE(gate.at(1).at(0).toBool(), false);

    // Width, offset, then gating on (as a remote command does): one gate, with both edits.
    ui()->set_GatedWidth->setValue(16);
    ui()->set_GatedOffset->setValue(540);
    ui()->box_Gated->click();
    QTest::qWait(1300);
    QCOMPARE(gate.count(), 3);
    QCOMPARE(gate.at(2).at(1).toInt(), 18);
    QCOMPARE(gate.at(2).at(2).toInt(), 30);
}

void TestGate::gatingNeedsALaserClock_data()
{
    QTest::addColumn<double>("laserHz");
    QTest::addColumn<double>("clockHz"); // the laser clock was set up for

    QTest::newRow("no laser") << 0.0 << 0.0;
    QTest::newRow("laser above the range") << 81.5e6 << 40e6;
    QTest::newRow("laser, clock not set up yet") << 40e6 << 0.0;
}

void TestGate::gatingNeedsALaserClock()
{
    QFETCH(double, laserHz);
    QFETCH(double, clockHz);

    Client client;
    QVERIFY(client.open());
    MainWindow &w = gateWindow(laserHz);
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    w.laserClockFrequency = clockHz;
    w.strictMode = true;
    w.commandClient = client.peer;
    w.clientConnected = true;
    QSignalSpy gate(&w, &MainWindow::startSetGate);
    StdoutCapture out;
    ui()->box_Gated->click();
    const QString text = out.text();
    out.restore();
    QCOMPARE(text.count(QStringLiteral("Notice: Warning: No synchronisation signal detected.")), 1);
    QVERIFY(!ui()->box_Gated->isChecked());
    QCOMPARE(gate.count(), 0);
    QCOMPARE(ui()->box_Gated->text(), QStringLiteral("Gating disabled"));
    QVERIFY(ui()->group_Gated->isHidden());
    // No board answers this one: the client hears it from the window.
    QTRY_COMPARE(client.received, QByteArray("No synchronisation signal detected.ERROR"));
    w.clientConnected = false;
}

// Gating that is on goes off when the laser disappears, without a sync signal.
void TestGate::gatingOffWithoutSync()
{
    MainWindow &w = gateWindow();
    ui()->box_Gated->click();
    QVERIFY(ui()->box_Gated->isChecked());
    QCOMPARE(ui()->signals_Gated->widthPercent(), 24 * 100 / 20001);
    QSignalSpy gate(&w, &MainWindow::startSetGate);
    w.processResultRunningFreqs(0, 0, 0, 0);
    QVERIFY(!ui()->box_Gated->isChecked());
    QVERIFY(gate.count() >= 1);
    for (const QVariantList &args : gate)
        QCOMPARE(args, (QVariantList{false, 1, 0, 0.0}));
    QCOMPARE(ui()->box_Gated->text(), QStringLiteral("Gating disabled"));
    QVERIFY(ui()->group_Gated->isHidden());
    QCOMPARE(ui()->signals_Gated->widthPercent(), 100);

    // Also by hand, with the laser gone but the box still on.
    {
        const QSignalBlocker quiet(ui()->box_Gated);
        ui()->box_Gated->setChecked(true);
    }
    ui()->box_Gated->setEnabled(true);
    gate.clear();
    ui()->box_Gated->click();
    QCOMPARE(gate.count(), 1);
    QCOMPARE(gate.at(0), (QVariantList{false, 1, 0, 0.0}));
    QCOMPARE(ui()->box_Gated->text(), QStringLiteral("Gating disabled"));
}

void TestGate::gateRatioResult_data()
{
    QTest::addColumn<float>("ratio");
    QTest::addColumn<bool>("gated"); // the box at the end of the calibration
    QTest::addColumn<double>("used");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("measured") << 0.84f << true << double(0.84f)
                              << QByteArray("The gate ratio is around 0.84.DONE");
    QTest::newRow("measured, gating switched off meanwhile")
        << 0.5f << false << 0.5 << QByteArray("The gate ratio is around 0.5.DONE");
    QTest::newRow("above 1") << 1.25f << true << 1.0
                             << QByteArray("Using the default value of 1.ERROR");
    QTest::newRow("no light without the gate")
        << float(INFINITY) << true << 1.0 << QByteArray("Using the default value of 1.ERROR");
    QTest::newRow("no light at all")
        << float(NAN) << true << 1.0 << QByteArray("Using the default value of 1.ERROR");
}

// The end of a gate-ratio calibration: the ratio taken (or the reference value), shown as
// measured, the reply, and gating restored as the box stands.
void TestGate::gateRatioResult()
{
    QFETCH(float, ratio);
    QFETCH(bool, gated);
    QFETCH(double, used);
    QFETCH(QByteArray, reply);

    Client client;
    QVERIFY(client.open());
    MainWindow &w = gateWindow();
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    w.strictMode = true;
    w.commandClient = client.peer;
    w.clientConnected = true;
    ui()->set_GatedWidth->setValue(10);
    if (gated)
        ui()->box_Gated->click();
    QSignalSpy gate(&w, &MainWindow::startSetGate);
    StdoutCapture out;
    w.processResultGateRatio(ratio);
    const QString text = out.text();
    out.restore();

    QCOMPARE(w.gateRatio, used);
    QCOMPARE(w.calibratedRatio, used);
    QCOMPARE(w.calibratedWidth, 12.0);
    QCOMPARE(w.calibratedFrequency, 40e6);
    QCOMPARE(ui()->get_GateRatio->styleSheet(), kGreen);
    QCOMPARE(ui()->get_GateRatio->value(), std::round(used * 100) / 100);
    QCOMPARE(gate.count(), gated ? 1 : 0);
    if (gated)
        QCOMPARE(gate.at(0).at(0).toBool(), true);
    QCOMPARE(text.contains(QStringLiteral("The calibration of the gate ratio failed.")),
             reply.endsWith("ERROR"));
    QTRY_COMPARE(client.received, reply);
    w.clientConnected = false;
}

// Without gating, or without a powered system, the calibration does not start.
void TestGate::gateRatioCalibrationNeedsGating()
{
    MainWindow &w = gateWindow();
    QSignalSpy runs(&w, &MainWindow::startGetClassicalIntensityMeasurement);
    w.on_button_CalibrateGateRatio_clicked();
    QCOMPARE(w.debugModel->stringList().last(),
             QStringLiteral("The gate ratio cannot be calibrated: gating is off."));
    ui()->box_Gated->click();
    w.on_button_CalibrateGateRatio_clicked();
    QCOMPARE(w.debugModel->stringList().last(),
             QStringLiteral("The gate ratio cannot be calibrated: the sensor supply is off."));
    QCOMPARE(runs.count(), 0);
}

void TestGate::pulseRouting_data()
{
    QTest::addColumn<int>("pixel");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("toMaster");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("distance");

    QTest::newRow("master pixel, also listed by the slave") << 7 << "Width" << true << 2 << false;
    QTest::newRow("slave pixel") << 200 << "Distance" << false << 1 << true;
    QTest::newRow("in neither map") << 319 << "Width" << false << -1 << false;
}

void TestGate::pulseRouting()
{
    QFETCH(int, pixel);
    QFETCH(QString, mode);
    QFETCH(bool, toMaster);
    QFETCH(int, channel);
    QFETCH(bool, distance);

    MainWindow &w = gateWindow();
    w.pixmapMaster = {5, 6, 7, 8};
    w.pixmapSlave = {7, 200, 201};
    QSignalSpy master(&w, &MainWindow::startGetPulseDistributionMaster);
    QSignalSpy slave(&w, &MainWindow::startGetPulseDistributionSlave);
    ui()->set_PulseSPAD->setValue(pixel);
    ui()->set_PulseIntegrationTime->setValue(30);
    ui()->set_PulseMode->setCurrentText(mode);
    w.on_start_Pulse_clicked();

    QCOMPARE(master.count(), toMaster ? 1 : 0);
    QCOMPARE(slave.count(), toMaster ? 0 : 1);
    const QVariantList args = toMaster ? master.at(0) : slave.at(0);
    QCOMPARE(args, (QVariantList{30.0, channel, pixel, distance}));
    for (QWidget *b : std::initializer_list<QWidget *>{ui()->start_Counters,
                                                       ui()->start_Spectrum,
                                                       ui()->start_Timers,
                                                       ui()->start_Pulse,
                                                       ui()->start_TestUSB})
        QVERIFY(!b->isEnabled());
}

void TestGate::gateLockFailure_data()
{
    QTest::addColumn<bool>("fault");
    QTest::newRow("the gate locks") << false;
    QTest::newRow("the gate never locks") << true;
}

// Gating on the simulated boards: locked, the gate passes its share of the light and the client
// hears "enabled"; not locked, gating goes off again with the warning and the client hears
// why, then that the gate is off.
void TestGate::gateLockFailure()
{
    QFETCH(bool, fault);
    Client client;
    QVERIFY(client.open());
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    QVERIFY(bringUp(fault ? "[board.master]\nfault.gate_never_locks = 1\n" : ""));
    MainWindow &w = *window;
    w.strictMode = true;
    w.commandClient = client.peer;
    w.clientConnected = true;
    ui()->tabWidget->setCurrentIndex(6);
    ui()->set_GatedWidth->setValue(10);
    StdoutCapture out;
    ui()->box_Gated->click();
    QVERIFY(ui()->box_Gated->isChecked());

    if (!fault) {
        QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("Gate has been enabled.DONE"), 5000);
        const ksim::SensorState s = masterSensor();
        QVERIFY(s.gateEnabled && s.gateLocked);
        QCOMPARE(s.gateWidth, 12);
        QVERIFY(std::abs(s.gateDuty - 0.48) < 1e-9);
        QVERIFY(ui()->box_Gated->isChecked());
    } else {
        const QByteArray expected("Gate could not be established. Therefore, gate has been "
                                  "disabled.ERROR"
                                  "Gate has been disabled.DONE");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, expected, 5000);
        QVERIFY(!ui()->box_Gated->isChecked());
        QCOMPARE(ui()->box_Gated->text(), QStringLiteral("Gating disabled"));
        QVERIFY(out.text().contains(
            QStringLiteral("Notice: Warning: The gate could not be established properly.")));
        QCOMPARE(masterSensor().gateDuty, 1.0);
    }
    out.restore();
    // The change has ended: the run controls and the status poll are back.
    QTRY_VERIFY(ui()->start_Counters->isEnabled() && w.statusTimer->isActive());
    w.clientConnected = false;
}

// A gate-ratio calibration on the simulated boards measures the share of the light the gate
// lets through, and gating is on again afterwards.
void TestGate::gateRatioCalibration()
{
    QVERIFY(bringUp());
    MainWindow &w = *window;
    ui()->set_GatedWidth->setValue(10);
    ui()->box_Gated->click();
    // The gate's result ends the change (the status poll, stopped by the click, runs again).
    QVERIFY(!w.statusTimer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(w.statusTimer->isActive(), 5000);
    QVERIFY(masterSensor().gateLocked);
    QSignalSpy runs(&w, &MainWindow::startGetClassicalIntensityMeasurement);
    // The slave starts late (its thread held up by a pulse measurement of 150 ms, which leaves
    // it not busy): its gated run must still end before the master's gate opens for the ungated
    // one, which the shared sensor sees on both halves.
    emit w.startGetPulseDistributionSlave(150, 0, 160, false);
    w.on_button_CalibrateGateRatio_clicked();
    QCOMPARE(runs.count(), 1);
    QCOMPARE(runs.at(0).at(0).value<USB::counting_config>().count_mode, 2);
    QVERIFY(!ui()->start_Counters->isEnabled());
    // One calibration at a time.
    w.on_button_CalibrateGateRatio_clicked();
    QCOMPARE(runs.count(), 1);
    QCOMPARE(w.debugModel->stringList().last(),
             QStringLiteral("The gate ratio cannot be calibrated: a measurement is running."));
    QTRY_VERIFY_WITH_TIMEOUT(w.calibratedFrequency == 40e6, 15000);
    QCOMPARE(runs.count(), 2);
    QCOMPARE(runs.at(1).at(0).value<USB::counting_config>().count_mode, 3);

    // (10 + 2) ns of a 25 ns period.
    QVERIFY2(std::abs(w.calibratedRatio - 0.48) < 0.03, qPrintable(QString::number(w.gateRatio)));
    QCOMPARE(w.gateRatio, w.calibratedRatio);
    QCOMPARE(w.calibratedWidth, 12.0);
    QCOMPARE(ui()->get_GateRatio->styleSheet(), kGreen);
    QTRY_VERIFY_WITH_TIMEOUT(masterSensor().gateEnabled && masterSensor().gateLocked, 5000);
    QTRY_VERIFY(ui()->start_Counters->isEnabled() && w.statusTimer->isActive());
    QVERIFY(windowtest::logged(QStringLiteral("Noise 3")));
}

// Pulse widths of a bright pixel: the modelled 25 ns pulse (sigma 2 ns) fills the 20-30 ns bin
// most; nothing is wider than 50 ns. The run ends with the buttons back, also while a breakdown
// calibration is due.
void TestGate::pulseWidthDistribution()
{
    QVERIFY(bringUp({}, false));
    MainWindow &w = *window;
    w.breakdownCalibrationDue = true;
    ui()->set_PulseSPAD->setValue(141);
    ui()->set_PulseMode->setCurrentText(QStringLiteral("Width"));
    ui()->set_PulseIntegrationTime->setValue(50);
    ui()->tabWidget->setCurrentIndex(5);
    ui()->start_Pulse->click();
    QVERIFY(!ui()->start_Pulse->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(histogramCounts(w.debugModel->stringList()).size() == 1024, 10000);
    const QStringList log = w.debugModel->stringList();
    QVERIFY(log.contains(QStringLiteral("on SPAD 141 for 50 ms.")));
    QVERIFY(log.contains(QStringLiteral("Start pulse width measurement")));
    const QList<double> h = histogramCounts(log);
    const double total = sum(h, 0, 1024);
    QVERIFY2(total > 200, qPrintable(QString::number(total)));
    const qsizetype peak = std::max_element(h.begin(), h.end()) - h.begin();
    QCOMPARE(peak, qsizetype(2));
    QVERIFY(h.at(2) > 0.9 * total);
    QCOMPARE(sum(h, 5, 1024), 0.0);
    QTRY_VERIFY(ui()->start_Pulse->isEnabled() && ui()->start_Counters->isEnabled());
}

// Distances between the pulses of a very bright pixel: none shorter than the 30 ns dead time,
// then an exponential decay (equal ratios between successive stretches of bins).
void TestGate::pulseDistanceDistribution()
{
    QVERIFY(bringUp("[bench]\nlines = 141:4e6:1.2\noverload_cps = 0\n", false));
    MainWindow &w = *window;
    ui()->set_PulseSPAD->setValue(141);
    ui()->set_PulseMode->setCurrentText(QStringLiteral("Distance"));
    ui()->set_PulseIntegrationTime->setValue(80);
    w.on_start_Pulse_clicked();
    QTRY_VERIFY_WITH_TIMEOUT(histogramCounts(w.debugModel->stringList()).size() == 1024, 10000);
    const QStringList log = w.debugModel->stringList();
    QVERIFY(log.contains(QStringLiteral("Start pulse distance measurement")));
    const QList<double> h = histogramCounts(log);
    QCOMPARE(sum(h, 0, 3), 0.0);
    const double a = sum(h, 3, 13), b = sum(h, 13, 23), c = sum(h, 23, 33);
    QVERIFY2(a > 5000 && a > b && b > c,
             qPrintable(QStringLiteral("%1 %2 %3").arg(a).arg(b).arg(c)));
    QVERIFY2(std::abs((a / b) / (b / c) - 1) < 0.1,
             qPrintable(QStringLiteral("%1 %2 %3").arg(a).arg(b).arg(c)));
    QTRY_VERIFY(ui()->start_Pulse->isEnabled());
}

// The USB test reads the amount asked for from both boards at the speed the link allows, and
// logs it (the bring-up's own test logs nothing).
void TestGate::usbSpeedTest()
{
    QVERIFY(bringUp("[board.master]\nbandwidth_mib_s = 100\n[board.slave]\nbandwidth_mib_s = 100\n",
                    false));
    MainWindow &w = *window;
    QVERIFY(!w.debugModel->stringList().contains(QStringLiteral("Read complete")));
    ui()->set_TestUSBbytes->setValue(20);
    ui()->start_TestUSB->click();
    // The status poll goes on and nothing is disabled.
    QVERIFY(ui()->start_Counters->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(
        w.debugModel->stringList().count(QStringLiteral("The amount of data was 20 MB")) == 2,
        20000);
    const QStringList log = w.debugModel->stringList();
    QCOMPARE(log.count(QStringLiteral("Read complete")), 2);
    for (const QString &prefix : {QStringLiteral("Master "), QStringLiteral("Slave ")}) {
        const qsizetype start = log.indexOf(prefix + QStringLiteral("FPGA USB speed-test."));
        QVERIFY2(start > 0, qPrintable(prefix));
        QCOMPARE(log.at(start - 1), messagelog::kSeparator);
        QCOMPARE(log.at(start + 1), QStringLiteral("Read complete"));
        QCOMPARE(log.at(start + 2), QStringLiteral("The amount of data was 20 MB"));
        QVERIFY(log.at(start + 3).startsWith(QStringLiteral("The read took ")));
        const QString speedLine = log.at(start + 4);
        QVERIFY(speedLine.startsWith(QStringLiteral("The transfer speed was ")));
        const double speed = speedLine.section(QLatin1Char(' '), 4, 4).toDouble();
        // Never faster than the link; in a plain build the link is what limits it (a sanitizer
        // build may spend longer on the data than the link takes to carry them).
        QVERIFY2(speed > (kSanitized ? 0 : 50) && speed <= 102, qPrintable(speedLine));
    }
}

QTEST_MAIN(TestGate)
#include "tst_gate.moc"
