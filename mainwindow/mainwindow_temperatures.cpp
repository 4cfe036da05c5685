// MainWindow: the boards' temperatures and the slave's humidity on the settings page, the dew
// point and the humidity the cooled sensor tolerates, the cooling's protection against
// condensation, the power check of the master's temperatures and the periodic temperature report.
#include "mainwindow.h"

#include "supervision.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QLocale>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <cmath>

namespace {

// Master readings below this (both board sensors, °C) are taken for a board without power.
constexpr double kLowTemperature = 11.0;
// Counts master results in a row; one reading at or above kLowTemperature on either sensor starts
// the count again.
constexpr int kLowReadingsForNotice = 10;
// Results between two temperature reports.
constexpr int kReportEvery = 160000;

// Backgrounds of the humidity field. Yellow and green have a variant for the dark style, red
// serves both.
const QString kRed = QStringLiteral("background-color: rgb(230,120,110);");
const QString kYellow = QStringLiteral("background-color: rgb(229,254,103);");
const QString kYellowDark = QStringLiteral("background-color: rgb(171,181,51);");
const QString kGreen = QStringLiteral("background-color: rgb(170,255,140);");
const QString kGreenDark = QStringLiteral("background-color: rgb(37,147,0);");

const QString kPowerLoss = QStringLiteral(
    "The system is experiencing a potential power loss or communication issue. Please check your "
    "power supply and USB connections. Contact us if this message persists.");
const QString kHumidityWarning = QStringLiteral(
    "The current humidity level is approaching the dew point threshold. If conditions do not "
    "improve, active cooling will be automatically disabled to protect the sensor from "
    "condensation.\n\nRecommended actions:\n\u2022 Ensure the operating environment has adequate "
    "ventilation\n\u2022 Consider using a dehumidifier in the area");
// Text for cooling that is switched off once the dew point history holds five readings;
// kCoolingNotEnabled is its counterpart while the history is still filling.
const QString kCoolingDisabled = QStringLiteral(
    "The active cooling has been disabled to protect the sensor from high humidity levels. Please "
    "recalibrate the DCR once the temperature stabilizes. An option will appear to enable the "
    "cooling again when the humidity reaches an acceptable level.");
const QString kCoolingNotEnabled = QStringLiteral(
    "The active cooling has not been enabled to protect the sensor from condensating. An option "
    "will appear to enable it when the humidity reaches an acceptable level.");

// Gives the fewest digits that read back as the same double, so 21.5 becomes "21.5".
// QString::number ignores the user's locale, so the report has a decimal point on every system.
QString shortest(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// Takes a result of either board. The last two values depend on the sender: main board and chip
// board temperature from the master, but a temperature and the relative humidity from the slave,
// whatever the parameter names say.
void MainWindow::processResultTemperatures(int dev_master,
                                           double temp_fpga,
                                           double temp_mainpcb,
                                           double temp_chippcb)
{
    if (dev_master != 0)
        processMasterTemperatures(temp_fpga, temp_mainpcb, temp_chippcb);
    else
        processSlaveTemperatures(temp_fpga, temp_mainpcb, temp_chippcb);

    // Readings that come while the boards are still being brought up would be reported with
    // the form's starting values and no firmware; the reports count from the system's start.
    if (!systemWasAvailable)
        return;
    // Results of both boards count down together. The report reads the values back from the form,
    // so it combines the latest from each board. After a report the counter goes from 160000 to
    // 159999 at once, which puts the next report exactly 160000 results later.
    if (reportCountdown == 0) {
        reportCountdown = kReportEvery;
        reportStatus(QStringLiteral("%1 °C / %2 °C / %3 °C / %4 °C / %5 °C / %6 RHD")
                         .arg(shortest(ui->get_TempFPGAmaster->value()),
                              shortest(ui->get_TempFPGAslave->value()),
                              shortest(ui->get_TempMainPCB->value()),
                              shortest(ui->get_TempPeltier->value()),
                              shortest(ui->get_TempChipPCB->value()),
                              shortest(ui->get_HumidityPCB->value())));
    }
    --reportCountdown;
}

void MainWindow::processMasterTemperatures(double fpga, double mainPcb, double chipPcb)
{
    ui->label_TempFPGAmaster->show();
    ui->get_TempFPGAmaster->show();
    ui->get_TempFPGAmaster->setValue(fpga);
    // A field appears with its first reading above 1 and is not hidden here again; later low
    // readings still update its value below.
    if (mainPcb > 1) {
        ui->label_TempMainPCB->show();
        ui->get_TempMainPCB->show();
    }
    if (chipPcb > 1) {
        ui->label_TempChipPCB->show();
        ui->get_TempChipPCB->show();
    }
    ui->get_TempMainPCB->setValue(mainPcb);
    ui->get_TempChipPCB->setValue(chipPcb);

    // Both board sensors reading this cold, time after time, is a board losing its power.
    if (mainPcb < kLowTemperature && chipPcb < kLowTemperature)
        ++lowTemperatureCount;
    else
        lowTemperatureCount = 0;
    // Reached on the tenth cold result in a row. Nine results at 10 °C followed by one with either
    // sensor at 11 °C bring the count back to 0.
    if (lowTemperatureCount >= kLowReadingsForNotice) {
        // The timer rests while the notice is up, and the count is cleared first so that the next
        // notice needs ten new cold results.
        statusTimer->stop();
        lowTemperatureCount = 0;
        showNotice(QMessageBox::Warning, QStringLiteral("Warning"), kPowerLoss);
        reportStatus(QStringLiteral("System power failure"));
        // The window may be closing once the box is gone.
        if (!shuttingDown)
            statusTimer->start(4 * statusInterval);
    }
}

// Shows the slave's readings, then decides from the last five dew points whether the cooling may
// go on. Sensor temperature and tolerated humidity are worked out with peltierEnabled as it was on
// entry, before this result can change it.
void MainWindow::processSlaveTemperatures(double fpga, double temperature, double humidity)
{
    ui->label_TempFPGAslave->show();
    ui->get_TempFPGAslave->show();
    ui->get_TempFPGAslave->setValue(fpga);
    if (temperature > 1) {
        for (QWidget *w : std::initializer_list<QWidget *>{
                 ui->label_TempPeltier, ui->get_TempPeltier, ui->label_DewPoint, ui->get_DewPoint})
            w->show();
    }
    if (humidity > 1) {
        for (QWidget *w : std::initializer_list<QWidget *>{ui->label_HumidityPCB,
                                                           ui->get_HumidityPCB,
                                                           ui->label_HumidityMax,
                                                           ui->get_HumidityMax})
            w->show();
    }
    // Without a humidity reading both fields keep their last values.
    if (humidity > 0) {
        ui->get_TempPeltier->setValue(temperature - 15);
        ui->get_HumidityPCB->setValue(humidity);
    }

    const double dewPoint = supervision::dewPoint(temperature, humidity);
    const bool known = std::isfinite(dewPoint);
    if (known)
        ui->get_DewPoint->setValue(dewPoint);
    // Shifts the history one place to the left: index 0 is the oldest of five entries, index 4 the
    // newest.
    std::copy(std::begin(dewPointHistory) + 1, std::end(dewPointHistory), dewPointHistory);
    // 0 marks an entry without a known dew point; the start-up test below relies on that mark.
    dewPointHistory[4] = known ? dewPoint : 0.0;

    const double sensor = supervision::sensorTemperature(temperature, peltierEnabled);
    const double tolerated = supervision::toleratedHumidity(temperature, peltierEnabled);
    ui->get_HumidityMax->setValue(tolerated);
    const auto above = std::count_if(std::begin(dewPointHistory),
                                     std::end(dewPointHistory),
                                     [sensor](double d) { return d > sensor; });

    // Only decided here and shown at the end. The flag humidityWarningShown is set before the box
    // opens, so a result handled meanwhile does not raise a second one, and this method does not
    // clear it.
    bool warnHumidity = false;
    switch (supervision::humidityLevel(humidity, tolerated)) {
    case supervision::HumidityLevel::Exceeded:
        ui->get_HumidityPCB->setStyleSheet(kRed);
        break;
    case supervision::HumidityLevel::Approaching:
        ui->get_HumidityPCB->setStyleSheet(darkStyle ? kYellowDark : kYellow);
        warnHumidity = !humidityWarningShown;
        humidityWarningShown = true;
        break;
    case supervision::HumidityLevel::Safe:
        ui->get_HumidityPCB->setStyleSheet(darkStyle ? kGreenDark : kGreen);
        break;
    }

    // The cooling decision is taken only while the fans run (the peltier never runs without).
    QString coolingOff;
    QString event;
    if (fansEnabled && peltierEnabled) {
        // All five entries must lie above the sensor temperature, so a single high reading does
        // not stop the cooling.
        if (above == 5 && dewPointHistory[0] != 0) {
            coolingOff = kCoolingDisabled;
            event = QStringLiteral("Dew point violation");
        } else if (above == 4 && dewPointHistory[0] == 0 && dewPointHistory[1] != 0) {
            // Start-up case, with four readings so far: at a sensor temperature of 5, the history
            // 0, 7, 7, 8, 8 gives above == 4 with an empty oldest entry.
            coolingOff = kCoolingNotEnabled;
            event = QStringLiteral("Dew point violation at start-up");
        }
        if (!coolingOff.isEmpty()) {
            qDebug() << "Dew point above the sensor temperature, peltier off" << temperature
                     << humidity << dewPoint << sensor;
            // Cleared before any box opens, so the next result no longer enters this branch and
            // the notice is not repeated.
            peltierEnabled = false;
            emit startSetPeltierEnable(false);
        }
    } else if (fansEnabled && above == 0 && !enablePeltierButton) {
        // Offered while the cooling is off and none of the five entries exceeds the sensor
        // temperature. The pointer keeps later results from adding another button; the status bar
        // becomes its parent.
        enablePeltierButton = new QPushButton(QStringLiteral("Enable the peltier"));
        enablePeltierButton->setObjectName(QStringLiteral("enablePeltierButton"));
        statusBar()->addPermanentWidget(enablePeltierButton);
        connect(enablePeltierButton, &QPushButton::clicked, this, &MainWindow::enablePeltier);
    }

    // The boxes come last: all state above is in place while they wait.
    if (warnHumidity)
        showNotice(QMessageBox::Warning, QStringLiteral("Humidity warning"), kHumidityWarning);
    // coolingOff and event are set together, so a filled text also means there is an event to
    // report.
    if (!coolingOff.isEmpty()) {
        showNotice(QMessageBox::Warning, QStringLiteral("High humidity detected"), coolingOff);
        reportStatus(event);
    }
}
