// MainWindow: the settings kept between program runs. The first run stores the starting values;
// every initialisation of the system reads the file into the form and the window; the end of the
// program and the loss of an initialised system store the form and the window again. The file
// itself is read and written by settingsfile.
//
// A stored value goes through its widget: a spin box clamps it to its range as it clamps what
// the user types, a stored port choice that is not in the port list selects the first entry.
#include "mainwindow.h"

#include "gatedsim.h"
#include "kestrixversion.h"
#include "messagelog.h"
#include "settingsfile.h"
#include "ui_mainwindow.h"
#include "updatedocument.h"

#include <QDate>
#include <QDebug>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

constexpr int kDefaultPort = 9999;
// Above this an operating voltage was stored instead of the excess bias; this much is taken off.
constexpr double kAbsoluteVopAbove = 16.0;
constexpr double kAbsoluteVopOffset = 23.0;
// A breakdown voltage below this is no calibration; the stand-in until one is made.
constexpr double kLowestBreakdown = 1.0;
constexpr double kDefaultBreakdown = 22.0;
// A stored breakdown voltage at most this, with an absolute operating voltage, is recalibrated.
constexpr double kSuspectBreakdown = 17.0;
constexpr int kFanRestoreMs = 1550;
constexpr int kNoticeDelayMs = 2000;
constexpr int kUpdateCheckDelayMs = 3700;

QString today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

QVersionNumber programVersion()
{
    return QVersionNumber::fromString(QStringLiteral(KESTRIX_VERSION));
}

} // namespace

void MainWindow::reportSettingsProblem(const QString &problem)
{
    if (problem.isEmpty())
        return;
    qWarning().noquote() << "Settings not saved:" << problem;
    if (debugModel)
        appendToLog({messagelog::kSeparator,
                     QStringLiteral("The settings could not be saved: %1.").arg(problem)});
}

void MainWindow::checkSettings()
{
    const auto file = settingsfile::open();
    if (!settingsfile::isFirstRun(*file))
        return;
    qDebug() << "Make initial ini file";
    settingsfile::writeFirstRun(*file);
    reportSettingsProblem(settingsfile::flush(*file));
}

void MainWindow::readSettings()
{
    const auto file = settingsfile::open();
    const settingsfile::Values v = settingsfile::read(*file, QString::fromStdString(masterSerial));
    if (file->status() != QSettings::NoError)
        qWarning().noquote() << "Settings:" << file->fileName()
                             << "could not be read whole; what was read is used";

    if (v.vop > 0) {
        unsafePowerDowns = std::clamp(v.unsafePowerDowns, 0, INT_MAX - 1);

        ui->set_Vq->setValue(v.vq);
        ui->set_Vhold->setValue(v.vhold);
        ui->set_Vrecharge->setValue(v.vrecharge);
        ui->set_Vmono->setValue(v.vmono);
        ui->set_Vdrive->setValue(v.vdrive ? 1 : 0);

        if (v.breakdownVoltage < kLowestBreakdown) {
            // No calibration of this master board yet: the next live result makes one.
            breakdownVoltage = kDefaultBreakdown;
            breakdownCalibrationDue = true;
        } else {
            breakdownVoltage = v.breakdownVoltage;
            if (v.vop > kAbsoluteVopAbove) {
                ui->set_Vex->setValue(v.vop - kAbsoluteVopOffset);
                if (breakdownVoltage <= kSuspectBreakdown)
                    breakdownCalibrationDue = true;
            } else {
                ui->set_Vex->setValue(v.vop);
            }
        }

        // The stored port choice, unless the command line gave a port. The list's own slot opens
        // the server when the choice changes its entry; otherwise the server is opened here
        // (also for an entry kept from an earlier initialisation, whose server has been replaced).
        if (ui->port_Server->isEnabled() && serverPort == kDefaultPort) {
            int index = v.tcpPortIndex;
            if (index < 0 || index >= ui->port_Server->count())
                index = 0;
            const int before = ui->port_Server->currentIndex();
            ui->port_Server->setCurrentIndex(index);
            if (ui->port_Server->currentIndex() == before)
                changeServerPort(kDefaultPort - std::max(0, before), true);
        }

        savePath = v.savePath;
        if (!savePath.isEmpty())
            emit startSetSavePath(savePath);

        storedFans = v.fans;
        fanRestorePending = true;
        afterDelay(kFanRestoreMs, &MainWindow::restoreFans);

        if (v.countersClassicalTime > 0) {
            if (v.countersScanning)
                ui->box_CountersScanning->click();
            ui->set_CountersIntegrationTimeClassical->setValue(v.countersClassicalTime);
            ui->set_CountersIntegrationTimeScanning->setValue(v.countersScanningTime);
            ui->box_CountersSave->setChecked(v.countersSave);
            // A click, so that its handler runs; only when it changes the box (a later
            // initialisation finds the box as it was stored).
            if (v.countersExtDwell && !ui->box_CountersExtDwell->isChecked())
                ui->box_CountersExtDwell->click();
            ui->box_CountersExtFrame->setChecked(v.countersExtFrame);
            ui->set_CountersXelements->setValue(v.countersX);
            ui->set_CountersYelements->setValue(v.countersY);
            ui->set_CountersFrames->setValue(v.countersFrames);
            ui->set_CountersGatedSteps->setValue(v.countersGatedSteps);
            ui->set_CountersGatedStepSize->setValue(v.countersGatedStepSize);
            ui->set_SpectrumIntegrationTime->setValue(v.spectrumTime);
            ui->set_SpectrumFrames->setValue(v.spectrumFrames);
            ui->set_SpectrumWavelengthMin->setValue(v.spectrumLmin);
            ui->set_SpectrumWavelengthMax->setValue(v.spectrumLmax);
            ui->box_SpectrumSave->setChecked(v.spectrumSave);
            ui->set_TimersIntegrationTime->setValue(v.timersTime);
            ui->set_TimersHistStep->setValue(v.timersHistStep);
            ui->box_TimersHistSplit->setChecked(v.timersHistSplit);
            ui->set_TimersXelements->setValue(v.timersX);
            ui->set_TimersYelements->setValue(v.timersY);
            ui->box_TimersRaw->click();
            if (v.timersImage)
                ui->box_TimersImage->click();
            if (v.timersHist && tdcEnabled)
                ui->box_TimersHist->click();
            ui->set_GatedWidth->setValue(v.gatedWidth);
            ui->set_GatedOffset->setValue(v.gatedOffset);
            calibratedRatio = v.gateRatioCalibrated;
            calibratedWidth = v.gateWidthCalibrated;
            calibratedFrequency = v.laserFreqCalibrated;
            ui->signals_Gated->setGateOffset(0);
            ui->signals_Gated->setGateWidth(100);
            gateOnStartup = v.gatedEnable;
        }

        emit startSetGate(false, 0, 0, 0);

        // Through the menu action, as the menu runs it.
        if (v.darkMode && !darkStyle)
            ui->actionToggle_darkmode->trigger();

        if (v.unsafeError)
            afterDelay(kNoticeDelayMs, &MainWindow::processErrorUnsafe);
        else if (!v.hasUnsafeError)
            afterDelay(kNoticeDelayMs, &MainWindow::processInformUnsafe);

        latestVersion = v.newVersion;
        deprecatedBuild = v.deprecatedVersion;
    }

    // The update state, also when nothing else was stored.
    const QString lastChecked = v.vop > 0 ? v.lastChecked : QString();
    if (versionAbove(deprecatedBuild, programVersion())) {
        afterDelay(kNoticeDelayMs, &MainWindow::processErrorDeprecated);
    } else {
        if (updateCheckPending && today() != lastChecked)
            afterDelay(kUpdateCheckDelayMs, &MainWindow::checkUpdate);
        if (versionAbove(latestVersion, programVersion()) && updateCheckPending) {
            auto *button = new QPushButton(QStringLiteral("New version available!"), this);
            button->setObjectName(QStringLiteral("newVersionButton"));
            connect(button, &QPushButton::clicked, this, &MainWindow::checkUpdate);
            statusBar()->addPermanentWidget(button);
        }
    }
    // Once per program run: a later initialisation neither checks nor offers again.
    updateCheckPending = false;
}

void MainWindow::writeSettings()
{
    settingsfile::Values v;
    v.vop = ui->set_Vex->value();
    v.unsafePowerDowns = unsafePowerDowns;
    v.unsafeError = unsafeDisconnect;
    v.vq = ui->set_Vq->value();
    v.vhold = ui->set_Vhold->value();
    v.vrecharge = ui->set_Vrecharge->value();
    v.vmono = ui->set_Vmono->value();
    v.vdrive = ui->set_Vdrive->value() != 0;
    v.breakdownVoltage = breakdownVoltage;
    v.tcpPortIndex = ui->port_Server->currentIndex();
    v.savePath = savePath;
    v.fans = operatorFans();

    v.countersClassicalTime = ui->set_CountersIntegrationTimeClassical->value();
    v.countersScanningTime = ui->set_CountersIntegrationTimeScanning->value();
    v.countersSave = ui->box_CountersSave->isChecked();
    v.countersExtDwell = ui->box_CountersExtDwell->isChecked();
    v.countersExtFrame = ui->box_CountersExtFrame->isChecked();
    v.countersRaw = ui->box_CountersRaw->isChecked();
    v.countersImage = ui->box_CountersImage->isChecked();
    v.countersScanning = ui->box_CountersScanning->isChecked();
    v.countersX = ui->set_CountersXelements->value();
    v.countersY = ui->set_CountersYelements->value();
    v.countersFrames = ui->set_CountersFrames->value();
    v.countersGatedSteps = ui->set_CountersGatedSteps->value();
    v.countersGatedStepSize = ui->set_CountersGatedStepSize->value();
    v.spectrumTime = ui->set_SpectrumIntegrationTime->value();
    v.spectrumFrames = ui->set_SpectrumFrames->value();
    v.spectrumLmin = ui->set_SpectrumWavelengthMin->value();
    v.spectrumLmax = ui->set_SpectrumWavelengthMax->value();
    v.spectrumSave = ui->box_SpectrumSave->isChecked();
    v.timersTime = ui->set_TimersIntegrationTime->value();
    v.timersHistStep = ui->set_TimersHistStep->value();
    v.timersHistSplit = ui->box_TimersHistSplit->isChecked();
    v.timersX = ui->set_TimersXelements->value();
    v.timersY = ui->set_TimersYelements->value();
    v.timersRaw = ui->box_TimersRaw->isChecked();
    v.timersImage = ui->box_TimersImage->isChecked();
    v.timersHist = ui->box_TimersHist->isChecked();
    v.gatedWidth = ui->set_GatedWidth->value();
    v.gatedOffset = ui->set_GatedOffset->value();
    v.gateRatioCalibrated = calibratedRatio;
    v.gateWidthCalibrated = calibratedWidth;
    v.laserFreqCalibrated = calibratedFrequency;
    v.gatedEnable = ui->box_Gated->isChecked();
    v.darkMode = darkStyle;

    v.deprecatedVersion = deprecatedBuild;
    v.newVersion = latestVersion;

    const auto file = settingsfile::open();
    settingsfile::write(*file, v, QString::fromStdString(masterSerial), today());
    reportSettingsProblem(settingsfile::flush(*file));
}
