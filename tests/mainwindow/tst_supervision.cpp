// The window's supervision of the boards' temperatures and humidity (displays, colours, the
// cooling's protection, the power check, the temperature report) and the laser clock that
// follows the measured laser frequency (gate ranges, gating availability, the DDR3 toggle).
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "stdoutcapture.h"
#include "ui_mainwindow.h"
#include "windowtest.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

using testsupport::StdoutCapture;

using windowtest::log;

namespace {

// Enabled by the window itself (a page without a system is disabled as a whole).
bool ownEnabled(const QWidget *w)
{
    // Qt sets this attribute only when the widget itself was disabled. isEnabled() would also be
    // false because of a disabled ancestor, and so could not tell a gate box the window switched
    // off from one that merely sits on a disabled page.
    return !w->testAttribute(Qt::WA_ForceDisabled);
}

// Searched as one contiguous text in the captured standard output, by the test that feeds cold
// readings by hand and by the one with simulated cold boards.
const QString kPowerNotice
    = QStringLiteral("Notice: Warning: The system is experiencing a potential "
                     "power loss");

} // namespace

// The tests without boards call the window's slots directly, so the number and order of readings
// are exact and a row can name the very reading that must cause a reaction. The last two let
// simulated boards deliver the readings and therefore wait for conditions instead of counting
// calls.
class TestSupervision : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Set before any test constructs a window; it then holds for the whole run, since no test
        // here removes it.
        qputenv("KESTRIX_NONINTERACTIVE", "1");
        windowtest::installLog();
    }
    void init()
    {
        // Several tests count entries in the log or require that one is absent, so entries of an
        // earlier test or data row must be gone.
        windowtest::clearLog();
        testsupport::useSettledSettings();
    }

    // Without boards: the slots on their own.
    void humidityDisplays_data();
    void humidityDisplays();
    void coolingProtection_data();
    void coolingProtection();
    void enableButtonAfterSafeReadings();
    void lowTemperatureCount();
    void temperatureReport();
    void laserClockRanges_data();
    void laserClockRanges();
    void gatingAvailability_data();
    void gatingAvailability();
    void laserChangeDetection();
    void ddr3Toggle();

    // With the simulated boards.
    void simulatedSensors();
    void coldBoardPowerNotice();

private:
    // The world must be loaded before the window is constructed. The caller owns the window, which
    // is not shown; the tests therefore ask isHidden(), which tells whether a widget was hidden
    // explicitly, because isVisible() would be false for every child.
    static std::unique_ptr<MainWindow> unavailableWindow()
    {
        simtest::loadWorld("[world]\nboards =\n");
        return std::make_unique<MainWindow>();
    }
};

void TestSupervision::humidityDisplays_data()
{
    QTest::addColumn<double>("temperature");
    QTest::addColumn<double>("rh");
    QTest::addColumn<bool>("peltier");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("style");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<double>("dewPoint"); // as shown, to 0.1 °C

    // Both styles use the same red, whereas yellow and green have a darker variant each.
    const QString red = QStringLiteral("background-color: rgb(230,120,110);");
    QTest::newRow("above the tolerated: red")
        << 25.0 << 40.0 << true << false << red << false << 10.5;
    QTest::newRow("red also in dark style") << 25.0 << 40.0 << true << true << red << false << 10.5;
    QTest::newRow("cooling off tolerates less")
        << 25.0 << 36.0 << false << false << red << false << 8.9;
    // At 25 °C with the cooling on, about 38.8 % is tolerated, and the warning level begins at 90
    // % of it, 34.92 %. So 36 % is yellow here and 34.9 % below still green. With the cooling off
    // only about 35.07 % is tolerated, which makes the same 36 % red in the row above.
    QTest::newRow("approaching: yellow and a warning")
        << 25.0 << 36.0 << true << false << "background-color: rgb(229,254,103);" << true << 8.9;
    QTest::newRow("approaching, dark style")
        << 25.0 << 36.0 << true << true << "background-color: rgb(171,181,51);" << true << 8.9;
    QTest::newRow("safe: green") << 25.0 << 34.9 << true << false
                                 << "background-color: rgb(170,255,140);" << false << 8.4;
    QTest::newRow("safe, dark style")
        << 25.0 << 30.0 << true << true << "background-color: rgb(37,147,0);" << false << 6.2;
}

void TestSupervision::humidityDisplays()
{
    QFETCH(double, temperature);
    QFETCH(double, rh);
    QFETCH(bool, peltier);
    QFETCH(bool, dark);
    QFETCH(QString, style);
    QFETCH(bool, warning);
    QFETCH(double, dewPoint);

    auto w = unavailableWindow();
    // Set before the first reading, because the cooling's state decides how much humidity is
    // tolerated and thus the colour.
    w->peltierEnabled = peltier;
    w->darkStyle = dark;
    Ui::MainWindow *ui = w->form();
    StdoutCapture out;
    // The second reading repeats the first: the warning comes once per program run.
    w->processResultTemperatures(0, 40.0, temperature, rh);
    w->processResultTemperatures(0, 40.0, temperature, rh);
    const QString text = out.text();
    // Restored before the checks, since QtTest prints its own messages to standard output by
    // default and a failure should not end up in the capture.
    out.restore();

    QCOMPARE(ui->get_HumidityPCB->styleSheet(), style);
    QCOMPARE(ui->get_HumidityPCB->value(), rh);
    // The shown estimate is 15 degrees below the reading whether the cooling is on or off: 25 °C
    // gives 10 °C in all rows.
    QCOMPARE(ui->get_TempPeltier->value(), temperature - 15);
    QCOMPARE(ui->get_DewPoint->value(), dewPoint);
    // Each yellow row builds its own window and expects one notice again, so the state that
    // suppresses the repetition must not carry over from one row to the next.
    QCOMPARE(text.count(QStringLiteral("Notice: Humidity warning: ")), warning ? 1 : 0);
    QVERIFY(!ui->get_HumidityPCB->isHidden());
    QVERIFY(!ui->get_DewPoint->isHidden());
    QVERIFY(!ui->get_HumidityMax->isHidden());

    // A reading without humidity leaves the fields and the dew point as they were.
    w->processResultTemperatures(0, 40.0, temperature, 0.0);
    QCOMPARE(ui->get_HumidityPCB->value(), rh);
    QCOMPARE(ui->get_TempPeltier->value(), temperature - 15);
    QCOMPARE(w->dewPointHistory[4], 0.0);
}

void TestSupervision::coolingProtection_data()
{
    QTest::addColumn<int>("safeFirst"); // safe readings before the humid ones
    QTest::addColumn<bool>("fans");
    QTest::addColumn<int>("offAt"); // humid reading that switches the cooling off; 0: none
    QTest::addColumn<QString>("event");

    // Without a safe reading before them, four humid readings are enough. A single safe reading
    // already moves the window to the stricter rule of five in a row, as the third row shows, and
    // the event text changes with it.
    QTest::newRow("at start-up: the fourth") << 0 << true << 4 << "Dew point violation at start-up";
    QTest::newRow("while running: the fifth in a row")
        << 6 << true << 5 << "Status report: \"Dew point violation\"";
    QTest::newRow("one safe reading, then the fifth in a row")
        << 1 << true << 5 << "Status report: \"Dew point violation\"";
    QTest::newRow("fans off: no decision") << 0 << false << 0 << QString();
    QTest::newRow("fans off while running") << 6 << false << 0 << QString();
}

void TestSupervision::coolingProtection()
{
    QFETCH(int, safeFirst);
    QFETCH(bool, fans);
    QFETCH(int, offAt);
    QFETCH(QString, event);

    auto w = unavailableWindow();
    w->fansEnabled = fans;
    // With no board to obey, the signal is what shows the order to switch the cooling; its first
    // argument is the wanted state.
    QSignalSpy peltier(w.get(), &MainWindow::startSetPeltierEnable);
    StdoutCapture out;
    for (int i = 0; i < safeFirst; ++i)
        w->processResultTemperatures(0, 40.0, 25.0, 30.0);
    // At 25 °C, 30 % is below the warning level and must not cause any order, so whatever the spy
    // records later comes from the humid readings.
    QCOMPARE(peltier.count(), 0);
    // Keeps the number of the first humid reading after which an order was seen. Zero means none,
    // the same convention as offAt, so one comparison covers both outcomes.
    int switchedAt = 0;
    // Eight humid readings go past the latest expected switch, the fifth, so an order repeated on
    // the following readings would show up in the signal count.
    for (int i = 1; i <= 8; ++i) {
        w->processResultTemperatures(0, 40.0, 25.0, 40.0);
        if (!switchedAt && peltier.count() > 0)
            switchedAt = i;
    }
    const QString text = out.text();
    out.restore();

    QCOMPARE(switchedAt, offAt);
    if (offAt == 0) {
        // The window starts with the cooling enabled and, with the fans off, leaves it so: no
        // order, no notice and no report, however many humid readings come.
        QVERIFY(w->peltierEnabled);
        QVERIFY(!text.contains(QStringLiteral("High humidity detected")));
        QVERIFY(!log().contains(QStringLiteral("Dew point violation")));
        return;
    }
    // Switched off once, the box and the report follow.
    QCOMPARE(peltier.count(), 1);
    QCOMPARE(peltier.at(0).at(0).toBool(), false);
    QVERIFY(!w->peltierEnabled);
    QCOMPARE(text.count(QStringLiteral("Notice: High humidity detected: ")), 1);
    QVERIFY(log().contains(event));
    // Still humid: no button to turn it on again.
    QVERIFY(!w->enablePeltierButton);
}

void TestSupervision::enableButtonAfterSafeReadings()
{
    auto w = unavailableWindow();
    // Four humid readings right at the start switch the cooling off, as in the start-up row of
    // coolingProtection.
    for (int i = 0; i < 4; ++i)
        w->processResultTemperatures(0, 40.0, 25.0, 40.0);
    QVERIFY(!w->peltierEnabled);
    // Four safe readings leave one humid dew point in the history: no button yet.
    for (int i = 0; i < 4; ++i)
        w->processResultTemperatures(0, 40.0, 25.0, 20.0);
    QVERIFY(!w->enablePeltierButton);
    // The history holds five dew points, so the fifth safe reading pushes out the last humid one.
    // 20 % is safe although the cooling is now off and only about 35 % is tolerated at 25 °C.
    w->processResultTemperatures(0, 40.0, 25.0, 20.0);
    QVERIFY(w->enablePeltierButton);
    QPushButton *button = w->statusBar()->findChild<QPushButton *>("enablePeltierButton");
    QCOMPARE(button, w->enablePeltierButton);
    QCOMPARE(button->text(), QStringLiteral("Enable the peltier"));
    w->processResultTemperatures(0, 40.0, 25.0, 20.0);
    // A further safe reading must not add a second button beside the first.
    QCOMPARE(w->statusBar()->findChildren<QPushButton *>("enablePeltierButton").size(), 1);

    QSignalSpy peltier(w.get(), &MainWindow::startSetPeltierEnable);
    // The click orders the cooling on, marks it enabled and clears the window's pointer to the
    // button. The local pointer is not used after this.
    button->click();
    QCOMPARE(peltier.count(), 1);
    QCOMPARE(peltier.at(0).at(0).toBool(), true);
    QVERIFY(w->peltierEnabled);
    QVERIFY(!w->enablePeltierButton);
}

void TestSupervision::lowTemperatureCount()
{
    auto w = unavailableWindow();
    // Started by hand, so that the stretched interval can be checked at the end on a running
    // timer.
    w->statusTimer->start(w->statusInterval);
    StdoutCapture out;
    // With 1 as the first argument the last two values are the main board's and the sensor board's
    // temperatures; with 0 they are the humidity sensor's temperature and relative humidity. The
    // count rises only when both boards are cold, here 5 °C each.
    for (int i = 0; i < 9; ++i)
        w->processResultTemperatures(1, 45.0, 5.0, 5.0);
    QCOMPARE(w->lowTemperatureCount, 9);
    // One sensor warm enough: the count starts again.
    w->processResultTemperatures(1, 45.0, 5.0, 12.0);
    QCOMPARE(w->lowTemperatureCount, 0);
    for (int i = 0; i < 9; ++i)
        w->processResultTemperatures(1, 45.0, 5.0, 5.0);
    // Eighteen cold readings have come by now, but no more than nine in a row. The next one is the
    // tenth in a row and raises the notice, which also sets the count back to 0.
    QVERIFY(!out.text().contains(kPowerNotice));
    w->processResultTemperatures(1, 45.0, 5.0, 5.0);
    const QString text = out.text();
    out.restore();
    QCOMPARE(text.count(kPowerNotice), 1);
    QVERIFY(log().contains(QStringLiteral("Status report: \"System power failure\"")));
    QCOMPARE(w->lowTemperatureCount, 0);
    QVERIFY(w->statusTimer->isActive());
    // After the notice the status timer keeps running, at a quarter of its former rate.
    QCOMPARE(w->statusTimer->interval(), 4 * w->statusInterval);
}

void TestSupervision::temperatureReport()
{
    auto w = unavailableWindow();
    // Readings while the boards are being brought up are shown, not reported.
    w->processResultTemperatures(1, 45.5, 30.0, 25.5);
    QCOMPARE(log().count(QStringLiteral("RHD")), 0);
    // The countdown stays at 0 during the bring-up, so the first reading after it is reported at
    // once instead of after a full countdown.
    QCOMPARE(w->reportCountdown, 0);
    w->systemWasAvailable = true; // as once both boards are up
    w->processResultTemperatures(1, 45.5, 30.0, 25.5);
    QCOMPARE(log().count(QStringLiteral("RHD")), 1);
    // Master FPGA, slave FPGA, main board, sensor estimate, sensor board, humidity.
    QVERIFY(log().contains(QStringLiteral("\"45.5 °C / ")));
    QVERIFY(log().contains(QStringLiteral(" / 30 °C / ")));
    QVERIFY(log().contains(QStringLiteral(" / 25.5 °C / ")));
    // The reading that reports also counts: it loads 160000 and takes one off.
    QCOMPARE(w->reportCountdown, 160000 - 1);
    // These 159999 readings bring the countdown to 0 without a report, and the next reading sends
    // the second one. Both kinds of reading alternate, as both count down.
    for (int i = 0; i < 159999; ++i)
        w->processResultTemperatures(i % 2, 45.0, 30.0, 25.0);
    QCOMPARE(log().count(QStringLiteral("RHD")), 1);
    w->processResultTemperatures(0, 41.0, 24.0, 30.0);
    QCOMPARE(log().count(QStringLiteral("RHD")), 2);
}

void TestSupervision::laserClockRanges_data()
{
    QTest::addColumn<double>("frequency");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("multiplier"); // as sent
    QTest::addColumn<double>("stepPs");
    QTest::addColumn<int>("halfPeriodPs");
    QTest::addColumn<int>("widthMax");
    QTest::addColumn<QString>("logLine");

    // The offset may go half a laser period either way: 40 MHz has a period of 25000 ps, hence
    // 12500. The largest width is twice the width limit of the laser clock less 3: the limit is 11
    // at 40 MHz, so 2 * 11 - 3 = 19.
    QTest::newRow("40 MHz") << 40e6 << 1 << 24 << 18.6 << 12500 << 19
                            << "Change laser clock settings for 40.0 MHz. ";
    QTest::newRow("10 MHz") << 10e6 << 0 << 50 << 17.9 << 50000 << 95
                            << "Change laser clock settings for 10.0 MHz. ";
    // In mode 2 the multiplier is sent as 0. Exactly 1 MHz is still written in kHz.
    QTest::newRow("1 MHz") << 1e6 << 2 << 0 << 1250.0 << 500000 << 787
                           << "Change laser clock settings for 1000.0 kHz. ";
    QTest::newRow("5 kHz") << 5000.0 << 2 << 0 << 1250.0 << 100000000 << 131069
                           << "Change laser clock settings for 5.0 kHz. ";
}

void TestSupervision::laserClockRanges()
{
    QFETCH(double, frequency);
    QFETCH(int, mode);
    QFETCH(int, multiplier);
    QFETCH(double, stepPs);
    QFETCH(int, halfPeriodPs);
    QFETCH(int, widthMax);
    QFETCH(QString, logLine);

    auto w = unavailableWindow();
    Ui::MainWindow *ui = w->form();
    QSignalSpy clock(w.get(), &MainWindow::startSetLaserClock);
    // The measured frequency only starts the timer. The test then calls updateLaserClock() itself
    // rather than waiting, which sets the clock up and stops the timer.
    w->processResultRunningFreqs(frequency, 0, 0, 0);
    // Not yet set up: no gating.
    QVERIFY(w->laserClockTimer->isActive());
    QVERIFY(!ownEnabled(ui->box_Gated));
    w->updateLaserClock();

    QCOMPARE(clock.count(), 1);
    QCOMPARE(clock.at(0).at(0).toInt(), mode);
    QCOMPARE(clock.at(0).at(1).toInt(), multiplier);
    QCOMPARE(w->laserClockFrequency, frequency);
    // The step time is in seconds; this rounds it to a tenth of a picosecond. For 40 MHz, 1.86e-11
    // s becomes 186 and then 18.6.
    QCOMPARE(std::round(w->gateStepTime * 1e13) / 10, stepPs);
    QVERIFY(!w->laserClockTimer->isActive());
    QCOMPARE(ui->set_GatedOffset->singleStep(), int(stepPs));
    QCOMPARE(ui->slider_GatedOffset->singleStep(), int(stepPs));
    // Ten steps are taken before the fraction is cut: 18.6 ps gives 186, not ten times the single
    // step of 18.
    QCOMPARE(ui->slider_GatedOffset->pageStep(), int(10 * stepPs));
    QCOMPARE(ui->slider_GatedOffset->minimum(), -halfPeriodPs);
    QCOMPARE(ui->slider_GatedOffset->maximum(), halfPeriodPs);
    QCOMPARE(ui->set_GatedOffset->minimum(), -halfPeriodPs);
    QCOMPARE(ui->set_GatedOffset->maximum(), halfPeriodPs);
    QCOMPARE(ui->set_GatedWidth->maximum(), widthMax);
    QCOMPARE(ui->slider_GatedWidth->maximum(), widthMax);
    QCOMPARE(ui->set_CountersGatedStepSize->singleStep(), stepPs);
    QCOMPARE(ui->set_CountersGatedStepSize->maximum(), 16383 * stepPs);
    // Compares with whole list entries, so the blank at the end of the expected line counts.
    QVERIFY(w->debugModel->stringList().contains(logLine));
    QVERIFY(ownEnabled(ui->box_Gated));
    // The next result of the same laser keeps gating available.
    w->processResultRunningFreqs(frequency, 0, 0, 0);
    QVERIFY(ownEnabled(ui->box_Gated));
    QVERIFY(!w->laserClockTimer->isActive());
}

void TestSupervision::gatingAvailability_data()
{
    QTest::addColumn<double>("frequency");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("periodText"); // empty: the period is not shown

    // The rows stand in pairs around the limits: 81.4 MHz is accepted and 81.5 MHz is not, 1001 Hz
    // is accepted and 1000 Hz is not.
    QTest::newRow("81.4 MHz") << 81.4e6 << true << "12.3 ns";
    QTest::newRow("81.5 MHz") << 81.5e6 << false << "12.3 ns";
    QTest::newRow("1001 Hz") << 1001.0 << true << "999.0 us";
    QTest::newRow("1000 Hz") << 1000.0 << false << "1.0 ms";
    QTest::newRow("0.5 Hz") << 0.5 << false << "1000.0 ms";
    QTest::newRow("no laser") << 0.0 << false << QString();
    QTest::newRow("not a number") << std::nan("") << false << QString();
}

void TestSupervision::gatingAvailability()
{
    QFETCH(double, frequency);
    QFETCH(bool, available);
    QFETCH(QString, periodText);

    auto w = unavailableWindow();
    Ui::MainWindow *ui = w->form();
    // Checked beforehand, so that the rows without gating prove that the box gets unchecked and
    // not just disabled.
    ui->box_Gated->setChecked(true);
    w->processResultRunningFreqs(frequency, 0, 0, 0);
    w->updateLaserClock();
    // Gating is judged when a frequency result arrives, so after the set-up one more result is
    // needed to see the lasting state.
    w->processResultRunningFreqs(frequency, 0, 0, 0);

    QCOMPARE(ownEnabled(ui->box_Gated), available);
    QCOMPARE(ui->get_LaserPeriod->styleSheet(),
             available ? QStringLiteral("background-color: rgb(170,255,140);")
                       : QStringLiteral("background-color: rgb(230,120,110);"));
    if (!available)
        QVERIFY(!ui->box_Gated->isChecked());
    if (!periodText.isEmpty())
        QCOMPARE(ui->get_LaserPeriod->text(), periodText);
    // The histogram step limits stay a valid range whatever the laser.
    QVERIFY(ui->set_TimersHistStep->minimum() >= 10);
    QVERIFY(ui->set_TimersHistStep->minimum() <= ui->set_TimersHistStep->maximum());
    // Written as a negation so that NaN counts as no laser too: every ordered comparison with NaN
    // is false, so "frequency <= 0.001" would not expect the group to be hidden.
    QCOMPARE(ui->group_Freqs->isHidden(), !(frequency > 0.001));
}

void TestSupervision::laserChangeDetection()
{
    auto w = unavailableWindow();
    Ui::MainWindow *ui = w->form();
    // The gate page usable as with a system (a disabled box takes no click).
    for (int tab = 0; tab < ui->tabWidget->count(); ++tab)
        ui->tabWidget->setTabEnabled(tab, true);
    w->processResultRunningFreqs(40e6, 0, 0, 0);
    w->updateLaserClock();
    ui->box_Gated->setChecked(true);
    // Created after the box was checked, so that a gate order caused by the checking is not
    // counted.
    QSignalSpy gate(w.get(), &MainWindow::startSetGate);

    // A slow drift never asks for a new set-up.
    double f = 40e6;
    // Twenty steps of 0.5 % add up to about 10 %, from 40 to 44.2 MHz. That is more than the 5 %
    // jump below, so a change has to be judged against the recent measurements and not against the
    // frequency of the last set-up.
    for (int i = 0; i < 20; ++i) {
        f *= 1.005;
        w->processResultRunningFreqs(f, 0, 0, 0);
        QVERIFY2(!w->laserClockTimer->isActive(), qPrintable(QString::number(i)));
    }
    QCOMPARE(gate.count(), 0);
    QVERIFY(ownEnabled(ui->box_Gated));

    // A jump does, once: gating stops until the new clock is set up.
    f *= 1.05;
    w->processResultRunningFreqs(f, 0, 0, 0);
    QVERIFY(w->laserClockTimer->isActive());
    QCOMPARE(gate.count(), 1);
    QCOMPARE(gate.at(0).at(0).toBool(), false);
    QVERIFY(!ownEnabled(ui->box_Gated));
    // Stopped by hand to show that the same frequency, reported again, neither starts the timer
    // anew nor sends a second gate order.
    w->laserClockTimer->stop();
    w->processResultRunningFreqs(f, 0, 0, 0);
    QVERIFY(!w->laserClockTimer->isActive());
    QCOMPARE(gate.count(), 1);

    // The set-up switches gating off and on again with the new clock.
    w->updateLaserClock();
    QCOMPARE(w->laserClockFrequency, f);
    QVERIFY(ownEnabled(ui->box_Gated));
    // Right after the set-up the box is still unchecked; it is checked again a little later from
    // the event loop, hence the wait.
    QVERIFY(!ui->box_Gated->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(ui->box_Gated->isChecked(), 2000);

    // While a breakdown calibration is due the measured frequency is not taken over.
    w->breakdownCalibrationDue = true;
    // 20 MHz would be a large jump, yet the stored frequency has to stay at the former value.
    w->processResultRunningFreqs(20e6, 0, 0, 0);
    QCOMPARE(w->laserFrequency, f);
}

void TestSupervision::ddr3Toggle()
{
    // A window on a board without DDR3 (or without any board) has its DDR3 timer.
    auto w = unavailableWindow();
    QVERIFY(w->ddr3Timer);
    QSignalSpy toggle(w.get(), &MainWindow::startSetDDR3Clock);
    w->processSetDDR3Clock();
    QCOMPARE(toggle.count(), 1);
    // The orders alternate and each has its own interval: the first call sends false and sets 60
    // s, the second sends true and sets 1 s.
    QCOMPARE(toggle.at(0).at(0).toBool(), false);
    QVERIFY(w->ddr3Timer->isActive());
    QCOMPARE(w->ddr3Timer->interval(), 60000);
    w->processSetDDR3Clock();
    QCOMPARE(toggle.at(1).at(0).toBool(), true);
    QCOMPARE(w->ddr3Timer->interval(), 1000);
}

void TestSupervision::simulatedSensors()
{
    simtest::loadWorld("[bench]\nhumidity_temp_c = 25\nhumidity_rh = 30\nlaser_hz = 10e6\n");
    auto w = std::make_unique<MainWindow>();
    w->show();
    Ui::MainWindow *ui = w->form();
    // Connected before the boards are up, so that the first clock order is not missed.
    QSignalSpy clock(w.get(), &MainWindow::startSetLaserClock);
    // The countdown leaves 0 only with a temperature report, so this also waits until the first
    // one has been made.
    QVERIFY(QTest::qWaitFor([&] { return w->vopEnabled && w->reportCountdown > 0; }, 30000));
    QVERIFY(QTest::qWaitFor([&] { return ui->get_HumidityPCB->value() > 0; }, 10000));
    QVERIFY(!ui->group_Temps->isHidden());
    QCOMPARE(ui->get_TempFPGAmaster->value(), 45.0);
    QCOMPARE(ui->get_TempMainPCB->value(), 30.0);
    // The board sensor's two channels come one per poll.
    QVERIFY(QTest::qWaitFor([&] { return !ui->get_TempChipPCB->isHidden(); }, 5000));
    QCOMPARE(ui->get_TempChipPCB->value(), 25.0);
    QVERIFY2(
        QTest::qWaitFor([&] { return std::abs(ui->get_HumidityPCB->value() - 30.0) < 0.1; }, 5000),
        qPrintable(QString::number(ui->get_HumidityPCB->value())));
    // 25 °C less 15. The dew point below is the one of the 30 % row in humidityDisplays.
    QVERIFY(std::abs(ui->get_TempPeltier->value() - 10.0) < 0.1);
    QVERIFY(std::abs(ui->get_DewPoint->value() - 6.2) < 0.15);
    QVERIFY(!ui->get_DewPoint->isHidden());
    QCOMPARE(ui->get_HumidityPCB->styleSheet(),
             QStringLiteral("background-color: rgb(170,255,140);"));
    // The measured laser sets the laser clock up after a second.
    QVERIFY(QTest::qWaitFor([&] { return clock.count() > 0; }, 5000));
    // Mode 0 with multiplier 50, as for 10 MHz in laserClockRanges, this time reached by
    // measurement and timer.
    QCOMPARE(clock.at(0).at(0).toInt(), 0);
    QCOMPARE(clock.at(0).at(1).toInt(), 50);
    QVERIFY(ownEnabled(ui->box_Gated));
    QVERIFY(ui->get_LaserFreq->text().endsWith(QStringLiteral(" MHz")));
}

void TestSupervision::coldBoardPowerNotice()
{
    // Both boards have to be cold, as one sensor warm enough would start the count again.
    simtest::loadWorld("[bench]\nmain_pcb_temp_c = 5\nchip_pcb_temp_c = 5\n");
    auto w = std::make_unique<MainWindow>();
    // The capture begins before the window is shown, so the notice cannot slip past it. It takes
    // ten cold readings in a row, which the running window has to collect by itself.
    StdoutCapture out;
    w->show();
    QVERIFY(QTest::qWaitFor([&] { return out.text().contains(kPowerNotice); }, 30000));
    QVERIFY(log().contains(QStringLiteral("Status report: \"System power failure\"")));
    QCOMPARE(w->statusTimer->interval(), 4 * w->statusInterval);
    out.restore();
}

QTEST_MAIN(TestSupervision)
#include "tst_supervision.moc"
