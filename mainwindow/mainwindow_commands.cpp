// MainWindow: the commands of the command server. A command line is split at its commas; the
// keyword and the number of fields pick one row of the command table, whose handler fills the
// form as a user would and calls the same slot as the button or menu action. GUI thread only;
// each command is handled completely before the next one.
//
// Replies are single writes without a line end. In strict mode a command that replies follows
// its reply with "DONE", or "ERROR" when it failed. A command the system cannot carry out now
// (no supply, another run, no system) is answered with one line ending in "ERROR" in both
// modes, so that no client waits for a run that never starts.
#include "mainwindow.h"

#include "kestrixversion.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

using Fields = QList<QByteArray>;

// Tabs of the window the commands select or need.
constexpr int kNoTab = -1;
constexpr int kCountingTab = 2;
constexpr int kSpectrumTab = 3;
constexpr int kTimingTab = 4;
constexpr int kSettingsTab = 5;
constexpr int kGateTab = 6;
constexpr int kMaskTab = 7;

// The time-out dialog's range (s), in steps of five.
constexpr double kMinTimeOut = 5.0;
constexpr double kMaxTimeOut = 5000.0;
// A mask file names at most 320 pixels; anything much longer is not a mask file.
constexpr qint64 kMaxMaskFileBytes = 64 * 1024;

constexpr int kDummiesSettleMs = 100;
constexpr int kQuitDelayMs = 100;

const QString kErrorWord = QStringLiteral(" ERROR");

// A numeric field as the window's boxes take it: a field that does not convert, or converts to
// no finite number ("nan", "inf"), counts as 0.
double real(const Fields &f, int k)
{
    bool ok = false;
    const double v = f.value(k).toDouble(&ok);
    return ok && std::isfinite(v) ? v : 0.0;
}

int integer(const Fields &f, int k)
{
    bool ok = false;
    const int v = f.value(k).toInt(&ok, 10);
    return ok ? v : 0;
}

} // namespace

// The command table and its handlers. A friend of the window: the handlers reach the form and
// the slots as the window's own code does.
class CommandSet
{
public:
    explicit CommandSet(MainWindow &window)
        : w(window)
        , ui(window.ui.get())
    {}

    void run(const QByteArray &line);

private:
    using Handler = void (*)(CommandSet &, const Fields &);
    struct Command
    {
        const char *keyword;
        int fields;    // fields of the line, the keyword included
        int altFields; // a second accepted count, or 0
        int tab;       // the tab that must be enabled (and becomes current), or kNoTab
        Handler run;
    };
    static const Command kCommands[];

    // Replies.
    void reply(const QString &text) { w.processResultServerBin(text.toLocal8Bit()); }
    void done()
    {
        if (w.strictMode)
            w.processResultServerBin(QByteArrayLiteral("DONE"));
    }
    void failed()
    {
        if (w.strictMode)
            w.processResultServerBin(QByteArrayLiteral("ERROR"));
    }
    void replyDone(const QString &text)
    {
        reply(text);
        done();
    }
    // One line that ends in the error word, in both modes.
    void refuse(const QString &reason)
    {
        refused = true;
        reply(reason + kErrorWord);
    }

    bool haveSystem() const { return w.usbMaster && w.usbSlave; }
    // Why a run cannot start now (empty when it can): no system, no supply, or another run. With
    // `start`, that start button must also be usable.
    QString cannotStart(const QPushButton *start) const;
    // Refuses the command when a run cannot start; true when it was refused.
    bool refusedStart(const QPushButton *start)
    {
        const QString reason = cannotStart(start);
        if (reason.isEmpty())
            return false;
        refuse(reason);
        return true;
    }
    // A measurement or calibration is going on, or its start buttons are taken.
    bool running() const;
    // A measurement, pulse distribution or calibration is going on (not only its buttons taken).
    bool measuring() const;
    // Refuses a command that would program the boards under a running measurement (the gate and
    // mask changes take the start buttons, the running one's stop among them, and give them back
    // when the boards answer, while the run goes on); true when it was refused.
    bool refusedWhileMeasuring()
    {
        if (!haveSystem() || !measuring())
            return false;
        refuse(QStringLiteral("Command refused, a measurement is running."));
        return true;
    }
    bool refusedWithoutSystem()
    {
        if (haveSystem())
            return false;
        refuse(QStringLiteral("Command refused, no system connected."));
        return true;
    }

    // Handlers.
    static void counting(CommandSet &c, const Fields &f);
    static void scanning(CommandSet &c, const Fields &f, bool stream);
    static void spectrum(CommandSet &c, const Fields &f);
    static void timing(CommandSet &c, const Fields &f);
    static void timingStream(CommandSet &c, const Fields &f, int mode);
    static void histogramStream(CommandSet &c, const Fields &f);
    static void timingOption(CommandSet &c, const Fields &f);
    static void calibrate(CommandSet &c, const Fields &f);
    static void pulse(CommandSet &c, const Fields &f);
    static void fans(CommandSet &c, const Fields &f);
    static void dummies(CommandSet &c, const Fields &f);
    static void readings(CommandSet &c, const Fields &f);
    static void stop(CommandSet &c, const Fields &f);
    static void timeOut(CommandSet &c, const Fields &f);
    static void savePath(CommandSet &c, const Fields &f);
    static void deviceInformation(CommandSet &c, const Fields &f);
    static void power(CommandSet &c, const Fields &f);
    static void setExcessBias(CommandSet &c, const Fields &f);
    static void excessBias(CommandSet &c, const Fields &f);
    static void noShutdown(CommandSet &c, const Fields &f);
    static void gate(CommandSet &c, const Fields &f);
    static void mask(CommandSet &c, const Fields &f);
    static void quit(CommandSet &c, const Fields &f);

    MainWindow &w;
    Ui::MainWindow *ui;
    bool refused = false; // the command was refused
};

// Tested in this order; the first row whose keyword and field count match is carried out.
const CommandSet::Command CommandSet::kCommands[] = {
    {"I", 2, 5, kCountingTab, &CommandSet::counting},
    {"CI", 6, 8, kCountingTab, [](CommandSet &c, const Fields &f) { scanning(c, f, false); }},
    {"CS", 6, 8, kCountingTab, [](CommandSet &c, const Fields &f) { scanning(c, f, true); }},
    {"L", 3, 0, kSpectrumTab, &CommandSet::spectrum},
    {"T", 2, 0, kTimingTab, &CommandSet::timing},
    {"S", 2, 0, kTimingTab, [](CommandSet &c, const Fields &f) { timingStream(c, f, 1); }},
    {"SB", 2, 0, kTimingTab, [](CommandSet &c, const Fields &f) { timingStream(c, f, 2); }},
    {"SH", 4, 0, kTimingTab, &CommandSet::histogramStream},
    {"T", 3, 0, kTimingTab, &CommandSet::timingOption},
    {"CALIB", 2, 0, kNoTab, &CommandSet::calibrate},
    {"P", 4, 0, kNoTab, &CommandSet::pulse},
    {"F", 2, 0, kNoTab, &CommandSet::fans},
    {"N", 2, 0, kNoTab, &CommandSet::dummies},
    {"R", 1, 0, kNoTab, &CommandSet::readings},
    {"STOP", 1, 0, kNoTab, &CommandSet::stop},
    {"TO", 2, 0, kNoTab, &CommandSet::timeOut},
    {"D", 2, 0, kNoTab, &CommandSet::savePath},
    {"D", 1, 0, kNoTab, &CommandSet::deviceInformation},
    {"POW", 2, 0, kNoTab, &CommandSet::power},
    {"V", 2, 0, kNoTab, &CommandSet::setExcessBias},
    {"V", 1, 0, kNoTab, &CommandSet::excessBias},
    {"SI", 1, 0, kNoTab, &CommandSet::noShutdown},
    {"G", 4, 0, kGateTab, &CommandSet::gate},
    {"M", 2, 0, kMaskTab, &CommandSet::mask},
    {"QUIT", 1, 0, kNoTab, &CommandSet::quit},
};

void CommandSet::run(const QByteArray &line)
{
    if (line.isEmpty())
        return;
    const Fields f = line.split(',');
    const QByteArray &keyword = f.constFirst();

    // During an intensity shutdown only its reset is carried out.
    if (w.intensityShutdown) {
        if (keyword == "SI") {
            w.resetIntensityShutdown();
            replyDone(QStringLiteral("Reset of system shutdown initiated."));
        } else {
            reply(QStringLiteral("Command rejected, system in shutdown mode. Please reset by "
                                 "sending the following command: SI. ERROR"));
        }
        return;
    }

    const int n = int(f.size());
    for (const Command &command : kCommands) {
        if (keyword != command.keyword || (n != command.fields && n != command.altFields))
            continue;
        const int shown = ui->tabWidget->currentIndex();
        if (command.tab != kNoTab) {
            // A page the system has not enabled takes no commands (as it takes no clicks).
            if (!ui->tabWidget->isTabEnabled(command.tab))
                return;
            ui->tabWidget->setCurrentIndex(command.tab);
        }
        command.run(*this, f);
        // A refused command leaves the window as it was, the page shown included.
        if (refused)
            ui->tabWidget->setCurrentIndex(shown);
        return;
    }
}

QString CommandSet::cannotStart(const QPushButton *start) const
{
    if (!haveSystem())
        return QStringLiteral("Command refused, no system connected.");
    if (!w.vddEnabled)
        return QStringLiteral("Command refused, the sensor power is off.");
    if (running())
        return QStringLiteral("Command refused, a measurement is running.");
    if (start && !start->isEnabled())
        return QStringLiteral("Command refused, the measurement cannot be started now.");
    return {};
}

bool CommandSet::measuring() const
{
    return w.liveScanning || w.usbMaster->countingRun || w.usbMaster->timingRun
           || w.usbSlave->countingRun || w.usbSlave->timingRun || w.pulseRunning
           || w.noiseCalibrationRunning || w.breakdownCalibrationRunning;
}

bool CommandSet::running() const
{
    // An idle window has all three start buttons enabled; a run disables the others (its own
    // button becomes its stop).
    return w.liveScanning || w.usbMaster->countingRun || w.usbMaster->timingRun
           || w.usbSlave->countingRun || w.usbSlave->timingRun || !ui->start_Counters->isEnabled()
           || !ui->start_Spectrum->isEnabled() || !ui->start_Timers->isEnabled();
}

// ---- photon counting ----

// I,t or I,t,frames,gate steps,gate step size: a classical run, its results to the client.
void CommandSet::counting(CommandSet &c, const Fields &f)
{
    if (c.refusedStart(c.ui->start_Counters))
        return;
    const bool full = f.size() == 5;
    Ui::MainWindow *ui = c.ui;
    ui->box_CountersClassical->click();
    ui->box_CountersSave->setChecked(false);
    ui->set_CountersFrames->setValue(full ? integer(f, 2) : 1);
    ui->set_CountersGatedSteps->setValue(full ? integer(f, 3) : 1);
    ui->set_CountersGatedStepSize->setValue(full ? integer(f, 4) : 20);
    ui->set_CountersIntegrationTimeClassical->setValue(real(f, 1));
    c.w.streamMode = 0;
    c.w.on_start_Counters_clicked();
}

// CI (images saved under the save path) and CS (results streamed to the client):
// t,frames,X,Y,external frame[,gate steps,gate step size]. A time below 1 us means the
// external dwell clock.
void CommandSet::scanning(CommandSet &c, const Fields &f, bool stream)
{
    if (c.refusedStart(c.ui->start_Counters))
        return;
    Ui::MainWindow *ui = c.ui;
    const double t = real(f, 1);
    const bool gated = f.size() == 8;
    ui->box_CountersScanning->click();
    ui->box_CountersRaw->setChecked(false);
    ui->box_CountersImage->setChecked(true);
    ui->box_CountersSave->setChecked(!stream);
    if (t < 0.001) {
        ui->box_CountersExtDwell->setChecked(true);
    } else {
        ui->box_CountersExtDwell->setChecked(false);
        ui->set_CountersIntegrationTimeScanning->setValue(t);
    }
    ui->set_CountersGatedSteps->setValue(gated ? integer(f, 6) : 1);
    ui->set_CountersGatedStepSize->setValue(gated ? integer(f, 7) : 20);
    ui->set_CountersFrames->setValue(integer(f, 2));
    ui->set_CountersXelements->setValue(integer(f, 3));
    ui->set_CountersYelements->setValue(integer(f, 4));
    ui->box_CountersExtFrame->setChecked(integer(f, 5) != 0);
    c.w.streamMode = stream ? 1 : 0;
    c.w.on_start_Counters_clicked();
}

// L,min,nm and L,max,nm set the wavelength range; L,t,frames streams a spectral measurement.
void CommandSet::spectrum(CommandSet &c, const Fields &f)
{
    Ui::MainWindow *ui = c.ui;
    if (f.at(1) == "min") {
        ui->set_SpectrumWavelengthMin->setValue(integer(f, 2));
        return;
    }
    if (f.at(1) == "max") {
        ui->set_SpectrumWavelengthMax->setValue(integer(f, 2));
        return;
    }
    if (c.refusedStart(ui->start_Spectrum))
        return;
    // Spectra are corrected for the detector's noise: without a matrix none can be measured.
    if (!c.w.dataMerger || !c.w.dataMerger->noise_correction) {
        c.refuse(QStringLiteral("Command refused, the noise has not been calibrated."));
        return;
    }
    ui->box_SpectrumMeas->click();
    ui->box_SpectrumSave->setChecked(false);
    ui->set_SpectrumIntegrationTime->setValue(real(f, 1));
    ui->set_SpectrumFrames->setValue(integer(f, 2));
    c.w.streamMode = 1;
    c.w.on_start_Spectrum_clicked();
}

// ---- timestamping ----

// T,t: a timestamping run as the tab is set up (raw data without TDCs).
void CommandSet::timing(CommandSet &c, const Fields &f)
{
    if (c.refusedStart(c.ui->start_Timers))
        return;
    if (!c.w.tdcEnabled)
        c.ui->box_TimersRaw->click();
    c.ui->set_TimersIntegrationTime->setValue(real(f, 1));
    c.w.on_start_Timers_clicked();
}

// S,t (text) and SB,t (binary): the timestamps streamed to the client.
void CommandSet::timingStream(CommandSet &c, const Fields &f, int mode)
{
    if (c.refusedStart(c.ui->start_Timers))
        return;
    c.w.streamMode = mode;
    c.ui->box_TimersRaw->click();
    c.ui->set_TimersIntegrationTime->setValue(real(f, 1));
    c.w.on_start_Timers_clicked();
}

// SH,t,bin step,split: the histograms streamed to the client.
void CommandSet::histogramStream(CommandSet &c, const Fields &f)
{
    if (c.refusedStart(c.ui->start_Timers))
        return;
    c.ui->box_TimersHist->click();
    c.w.streamMode = 3;
    c.ui->set_TimersIntegrationTime->setValue(real(f, 1));
    c.ui->set_TimersHistStep->setValue(integer(f, 2));
    c.ui->box_TimersHistSplit->setChecked(integer(f, 3) != 0);
    c.w.on_start_Timers_clicked();
}

// T,<option>,<value>: the options of the timestamping tab, the pixel alignment ("a"), the TDC
// length calibration ("c") and the calibration state ("v").
void CommandSet::timingOption(CommandSet &c, const Fields &f)
{
    Ui::MainWindow *ui = c.ui;
    MainWindow &w = c.w;
    const QByteArray &option = f.at(1);
    const QByteArray &v = f.at(2);
    const bool one = v == "1";
    if (option == "h") {
        if (w.tdcEnabled && one)
            ui->box_TimersHist->click();
    } else if (option == "hs") {
        if (w.tdcEnabled)
            ui->box_TimersHistSplit->setChecked(one);
    } else if (option == "hx") {
        if (w.tdcEnabled)
            ui->set_TimersHistStep->setValue(integer(f, 2));
    } else if (option == "r") {
        if (one)
            ui->box_TimersRaw->click();
    } else if (option == "i") {
        if (one)
            ui->box_TimersImage->click();
    } else if (option == "a" || option == "c") {
        if (!w.tdcEnabled || c.refusedStart(ui->start_Timers))
            return;
        const bool align = option == "a";
        w.streamMode = align ? 0 : 1;
        if (align)
            ui->set_TimersIntegrationTime->setValue(real(f, 2));
        ui->set_TimersTDCmode->setCurrentIndex(align ? 2 : 0);
        w.on_start_Timers_clicked();
        w.streamMode = 0;
    } else if (option == "v") {
        if (w.tdcEnabled)
            c.replyDone(w.tdcAligned ? QStringLiteral("TDC calibration is valid")
                                     : QStringLiteral("TDC calibration is invalid"));
    }
}

// ---- calibrations, pulse distribution ----

// CALIB,-1 switches the noise correction off; 0 calibrates the noise, 3 the breakdown voltage,
// 4 the gate ratio. A field that is no number is not taken for 0 here: it would start the noise
// calibration.
void CommandSet::calibrate(CommandSet &c, const Fields &f)
{
    bool ok = false;
    const int which = f.at(1).toInt(&ok, 10);
    if (!ok)
        return;
    MainWindow &w = c.w;
    switch (which) {
    case -1:
        if (!c.refusedWithoutSystem())
            w.on_actionDisable_noise_correction_triggered();
        break;
    case 0:
        if (!c.refusedStart(nullptr))
            w.on_actionCalibrate_noise_triggered();
        break;
    case 3:
        if (!c.refusedStart(nullptr))
            w.on_actionCalibrate_breakdown_triggered();
        break;
    case 4:
        if (!c.refusedStart(nullptr))
            w.on_button_CalibrateGateRatio_clicked();
        break;
    default:
        break;
    }
}

// P,t,pixel,mode: a pulse-width or pulse-interval distribution of one pixel.
void CommandSet::pulse(CommandSet &c, const Fields &f)
{
    Ui::MainWindow *ui = c.ui;
    if (c.refusedStart(ui->start_Pulse))
        return;
    ui->tabWidget->setCurrentIndex(kSettingsTab);
    const double t = std::trunc(real(f, 1));
    ui->set_PulseIntegrationTime->setValue(int(std::clamp(t, -2147483648.0, 2147483647.0)));
    ui->set_PulseSPAD->setValue(integer(f, 2));
    ui->set_PulseMode->setCurrentIndex(integer(f, 3));
    c.w.on_start_Pulse_clicked();
}

// ---- supplies and settings ----

void CommandSet::fans(CommandSet &c, const Fields &f)
{
    if (c.refusedWithoutSystem())
        return;
    const bool on = integer(f, 1) != 0;
    c.w.fanRestorePending = false; // the client's state, not the stored one, from now on
    if (on == c.w.fansEnabled) {
        c.replyDone(on ? QStringLiteral("Fans are already enabled.")
                       : QStringLiteral("Fans are already disabled."));
        return;
    }
    c.w.on_actionDisable_fans_triggered();
    c.replyDone(on ? QStringLiteral("Fans are enabled.") : QStringLiteral("Fans are disabled."));
}

void CommandSet::dummies(CommandSet &c, const Fields &f)
{
    if (c.refusedWithoutSystem())
        return;
    const bool on = integer(f, 1) != 0;
    const bool isOn
        = c.ui->actionDisable_dummies->text() == QLatin1String("Disable dummy clock markers");
    if (on == isOn) {
        c.replyDone(on ? QStringLiteral("Internal dummy generation is already enabled.")
                       : QStringLiteral("Internal dummy generation is already disabled."));
        return;
    }
    c.w.on_actionDisable_dummies_triggered();
    // The markers change on the boards before the next command is read.
    QThread::msleep(kDummiesSettleMs);
    c.replyDone(on ? QStringLiteral("Enabled internal dummy generation.")
                   : QStringLiteral("Disabled internal dummy generation."));
}

// The displayed temperatures (and humidity, with a humidity sensor) and the measured clock
// frequencies, one decimal each.
void CommandSet::readings(CommandSet &c, const Fields &)
{
    Ui::MainWindow *ui = c.ui;
    MainWindow &w = c.w;
    const bool humidity = ui->get_HumidityPCB->value() > 0.5;
    QList<double> values{ui->get_TempFPGAmaster->value(),
                         ui->get_TempFPGAslave->value(),
                         ui->get_TempMainPCB->value()};
    if (humidity)
        values << ui->get_TempPeltier->value();
    values << ui->get_TempChipPCB->value();
    if (humidity)
        values << ui->get_HumidityPCB->value();
    values << w.laserClockFrequency << w.frameFrequency << w.lineFrequency << w.dwellFrequency;
    QStringList texts;
    for (double v : values)
        texts << QString::number(v, 'f', 1);
    c.replyDone(texts.join(QLatin1Char(',')));
}

// Stops the running measurement through its own start button (the one still enabled).
void CommandSet::stop(CommandSet &c, const Fields &)
{
    Ui::MainWindow *ui = c.ui;
    const bool counters = ui->start_Counters->isEnabled();
    const bool spectrum = ui->start_Spectrum->isEnabled();
    const bool timers = ui->start_Timers->isEnabled();
    if (!counters && !timers && spectrum)
        c.w.on_start_Spectrum_clicked();
    else if (!counters && timers && !spectrum)
        c.w.on_start_Timers_clicked();
    else if (counters && !timers && !spectrum)
        c.w.on_start_Counters_clicked();
}

// TO,s: the device links' read time-out, in steps of five seconds within the dialog's range.
void CommandSet::timeOut(CommandSet &c, const Fields &f)
{
    const double time = std::clamp(5.0 * std::ceil(real(f, 1) / 5.0), kMinTimeOut, kMaxTimeOut);
    c.w.usbTimeOut = time;
    emit c.w.startSetUSBTimeOut(time);
    c.replyDone(QStringLiteral("Time-out set to %1 seconds.").arg(time, 0, 'f', 0));
}

// D,dir: the workers' save path (a directory that exists). The workers append their file names
// to it, so it ends with a separator. Refused while a measurement is going on.
void CommandSet::savePath(CommandSet &c, const Fields &f)
{
    // A running measurement keeps the path it began with (the workers take a new one at once).
    if (c.refusedWhileMeasuring())
        return;
    QString path = QString::fromUtf8(f.at(1));
    const QFileInfo dir(path);
    if (path.isEmpty() || !dir.isDir()) {
        c.reply(QStringLiteral("Incorrect path"));
        c.failed();
        return;
    }
    if (!path.endsWith(QLatin1Char('/')) && !path.endsWith(QDir::separator()))
        path += QLatin1Char('/');
    emit c.w.startSetSavePath(path);
    c.replyDone(path);
}

void CommandSet::deviceInformation(CommandSet &c, const Fields &)
{
    MainWindow &w = c.w;
    QStringList lines{QStringLiteral("Master: ") + QString::fromStdString(w.masterSerial),
                      QStringLiteral("Slave: ") + QString::fromStdString(w.slaveSerial),
                      QStringLiteral("Software version: %1").arg(QStringLiteral(KESTRIX_VERSION)),
                      QStringLiteral("Firmware version: %1").arg(w.fwVersion),
                      QStringLiteral("Hardware version: %1").arg(w.hwVersion)};
    if (w.flavourQuenlow == 0)
        lines << QStringLiteral("Hardware flavour: Tavrin - deprecated");
    else if (w.flavourQuenlow == 1)
        lines << QStringLiteral("Hardware flavour: Quenlow");
    lines << QStringLiteral("Hardware humidity sensor: %1")
                 .arg(c.ui->get_HumidityPCB->value() > 0.5 ? 1 : 0)
          << QStringLiteral("DDR3: %1").arg(w.ddr3Capable ? 1 : 0);
    w.processResultServer(lines);
    c.done();
}

// POW,1 powers the sensor up, POW,0 down (in the power-down's order).
void CommandSet::power(CommandSet &c, const Fields &f)
{
    if (c.refusedWithoutSystem())
        return;
    const bool on = integer(f, 1) != 0;
    if (on == c.w.vddEnabled) {
        c.replyDone(on ? QStringLiteral("Power is already enabled.")
                       : QStringLiteral("Power is already disabled."));
        return;
    }
    // Powering up waits for the boards to allow VDD; until then the action is disabled.
    if (on && !c.ui->actionDisable_VDD->isEnabled()) {
        c.refuse(QStringLiteral("Command refused, the power cannot be enabled now."));
        return;
    }
    c.w.on_actionDisable_VDD_triggered();
    c.replyDone(on ? QStringLiteral("Power is enabled.") : QStringLiteral("Power is disabled."));
}

void CommandSet::setExcessBias(CommandSet &c, const Fields &f)
{
    c.ui->tabWidget->setCurrentIndex(kSettingsTab);
    c.ui->set_Vex->setValue(real(f, 1));
    c.replyDone(QStringLiteral("Voltage changes successful."));
}

void CommandSet::excessBias(CommandSet &c, const Fields &)
{
    c.replyDone(QString::number(c.ui->set_Vex->value(), 'f', 1));
}

// SI without a shutdown (the shutdown lock handles it during one).
void CommandSet::noShutdown(CommandSet &c, const Fields &)
{
    c.reply(QStringLiteral("No shutdown active, command ignored."));
    c.failed();
}

// G,on,width,offset: the gate as the gate page sets it; off gives the narrowest width. The
// boxes are compared with the values as they would hold them (within their ranges, the offset
// on the grid of its step, as the gate page sets it back there). Refused while a measurement
// is going on.
void CommandSet::gate(CommandSet &c, const Fields &f)
{
    if (c.refusedWhileMeasuring())
        return;
    Ui::MainWindow *ui = c.ui;
    const bool on = integer(f, 1) != 0;
    const int width = integer(f, 2);
    const int offset = integer(f, 3);
    const auto held
        = [](const QSpinBox *box, int v) { return std::clamp(v, box->minimum(), box->maximum()); };
    const int step = ui->set_GatedOffset->singleStep();
    const int heldOffset = held(ui->set_GatedOffset, offset);
    const int offsetOnGrid = step > 0 ? heldOffset / step * step : heldOffset;
    if (ui->box_Gated->isChecked() == on
        && ui->set_GatedWidth->value() == held(ui->set_GatedWidth, width)
        && ui->set_GatedOffset->value() == offsetOnGrid) {
        c.replyDone(QStringLiteral("Gate settings unchanged."));
        return;
    }
    ui->set_GatedWidth->setValue(on ? width : 1);
    ui->set_GatedOffset->setValue(offset);
    if (ui->box_Gated->isChecked() != on)
        ui->box_Gated->click();
}

// M,file: loads a mask file and programs the mask. Only a regular, readable file of a mask
// file's size is read. Refused while a measurement is going on.
void CommandSet::mask(CommandSet &c, const Fields &f)
{
    if (c.refusedWhileMeasuring())
        return;
    const QString fileName = QString::fromUtf8(f.at(1));
    qDebug().noquote() << QStringLiteral("Load mask file ") + fileName;
    const QFileInfo file(fileName);
    if (!file.isFile() || !file.isReadable() || file.size() > kMaxMaskFileBytes) {
        c.reply(QStringLiteral("Mask file cannot be read: ") + fileName + kErrorWord);
        return;
    }
    c.w.processMaskData(fileName);
    c.w.programMask();
}

// QUIT: the program ends shortly after its reply, through the normal shutdown.
void CommandSet::quit(CommandSet &c, const Fields &)
{
    c.reply(QStringLiteral("System quit."));
    QTimer::singleShot(kQuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

void MainWindow::serverNewCommand(QByteArray commandReceived)
{
    CommandSet(*this).run(commandReceived);
}
