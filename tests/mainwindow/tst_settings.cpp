// The settings of the window: the first run, the values kept from one run to the next, the loss
// of the system, and stored values that the form cannot take as they are.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "windowtest.h"

#include <QAction>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStringListModel>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

const QString kMaster = QStringLiteral("2231000M01");

void writeIni(const QByteArray &text)
{
    testsupport::clearSettings();
    QDir().mkpath(QFileInfo(testsupport::settingsFilePath()).path());
    QFile f(testsupport::settingsFilePath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

QVariant stored(const QString &key)
{
    QSettings s(testsupport::settingsFilePath(), QSettings::IniFormat);
    return s.value(key);
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("KESTRIX_NONINTERACTIVE", "1");
        windowtest::installLog();
    }
    void init() { windowtest::clearLog(); }

    // Without boards: the settings read into a window and written from it.
    void excessBiasFromStoredVoltages_data();
    void excessBiasFromStoredVoltages();
    void storedValuesClampedByTheirBoxes();
    void portChoice_data();
    void portChoice();
    void updateOffer_data();
    void updateOffer();
    void unwritableFileIsReported();
    void fanStateRestored_data();
    void fanStateRestored();

    // With the simulated boards.
    void firstRunAndNextStart();
    void lossOfTheSystemWritesSettings();

private:
    // A window without boards whose settings are read as for the master board `kMaster`.
    static std::unique_ptr<MainWindow> boardlessWindow()
    {
        simtest::loadWorld("[world]\nboards =\n");
        auto w = std::make_unique<MainWindow>();
        w->masterSerial = kMaster.toStdString();
        return w;
    }
};

void TestSettings::excessBiasFromStoredVoltages_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<double>("vex");
    QTest::addColumn<double>("breakdown");
    QTest::addColumn<bool>("calibrationDue");
    // The stored value is the excess bias.
    QTest::newRow("excess bias") << QByteArray("[settings]\nVOP=5\nVbd_2231000M01=25\n") << 5.0
                                 << 25.0 << false;
    // Above 16 V an operating voltage was stored: 23 V come off, and the box clamps what is left
    // (3 V) to its lowest excess bias.
    QTest::newRow("operating voltage")
        << QByteArray("[settings]\nVOP=26\nVbd_2231000M01=25\n") << 4.0 << 25.0 << false;
    QTest::newRow("operating voltage, low breakdown")
        << QByteArray("[settings]\nVOP=26\nVbd_2231000M01=16\n") << 4.0 << 16.0 << true;
    QTest::newRow("operating voltage in range")
        << QByteArray("[settings]\nVOP=29.5\nVbd_2231000M01=24\n") << 6.5 << 24.0 << false;
    // Without a calibration of this master board the box keeps its value and one is due.
    QTest::newRow("no breakdown voltage")
        << QByteArray("[settings]\nVOP=5\nVbd_2231000M02=25\n") << 6.0 << 22.0 << true;
    QTest::newRow("breakdown voltage below 1 V")
        << QByteArray("[settings]\nVOP=5\nVbd_2231000M01=0.5\n") << 6.0 << 22.0 << true;
    QTest::newRow("breakdown voltage not a number")
        << QByteArray("[settings]\nVOP=5\nVbd_2231000M01=nan\n") << 6.0 << 22.0 << true;
    // No VOP: nothing of the group is read.
    QTest::newRow("VOP 0") << QByteArray("[settings]\nVOP=0\nVbd_2231000M01=25\nVq=0.3\n") << 6.0
                           << 22.0 << false;
    QTest::newRow("VOP not finite")
        << QByteArray("[settings]\nVOP=inf\nVbd_2231000M01=25\nVq=0.3\n") << 6.0 << 22.0 << false;
}

void TestSettings::excessBiasFromStoredVoltages()
{
    QFETCH(QByteArray, ini);
    QFETCH(double, vex);
    QFETCH(double, breakdown);
    QFETCH(bool, calibrationDue);
    writeIni(ini);
    auto w = boardlessWindow();
    const double vq = w->form()->set_Vq->value();
    w->readSettings();
    QCOMPARE(w->form()->set_Vex->value(), vex);
    QCOMPARE(w->breakdownVoltage, breakdown);
    QCOMPARE(w->breakdownCalibrationDue, calibrationDue);
    if (!ini.contains("Vq="))
        return;
    // Applied only with a usable VOP (a missing Vq would have read as 0).
    QCOMPARE(w->form()->set_Vq->value(), ini.contains("VOP=0") || ini.contains("inf") ? vq : 0.3);
}

// A stored value outside a box's range ends at the nearest end of the range, as a typed one
// would; one that is not a number reads as 0 and is clamped the same way.
void TestSettings::storedValuesClampedByTheirBoxes()
{
    writeIni("[settings]\nVOP=5\nVbd_2231000M01=25\nVq=99\nVhold=-3\nVrecharge=nan\n"
             "Vmono=1e308\nVdrive=-7\nunsafe_powerdown=-4\n"
             "[ui]\ncounters_classical_integration_time=1e300\n"
             "counters_scanning_integration_time=-1\ncounters_scanning_X=99999999999\n"
             "counters_scanning_Y=-99999999999\ncounters_scanning_frames=inf\n"
             "counters_gated_steps=1e12\ncounters_gated_step_size=-1e12\n"
             "spectrum_integration_time=nan\nspectrum_frames=12abc\nspectrum_lmin=-1e300\n"
             "spectrum_lmax=1e300\ntimers_integration_time=1e9\n"
             "timers_tdc_hist_bin_width=1e300\ntimers_image_X=0\ntimers_image_Y=1e6\n"
             "gated_width=1e300\ngated_offset=-1e300\n");
    auto w = boardlessWindow();
    Ui::MainWindow *f = w->form();
    w->readSettings();
    QCOMPARE(f->set_Vq->value(), f->set_Vq->maximum());
    QCOMPARE(f->set_Vhold->value(), f->set_Vhold->minimum());
    QCOMPARE(f->set_Vrecharge->value(), std::max(0.0, f->set_Vrecharge->minimum()));
    QCOMPARE(f->set_Vmono->value(), f->set_Vmono->maximum());
    // Any whole non-zero number is the high drive strength.
    QCOMPARE(f->set_Vdrive->value(), 1);
    QCOMPARE(w->unsafePowerDowns, 0);
    QCOMPARE(f->set_CountersIntegrationTimeClassical->value(),
             f->set_CountersIntegrationTimeClassical->maximum());
    QCOMPARE(f->set_CountersIntegrationTimeScanning->value(),
             f->set_CountersIntegrationTimeScanning->minimum());
    QCOMPARE(f->set_CountersXelements->value(), f->set_CountersXelements->maximum());
    QCOMPARE(f->set_CountersYelements->value(), f->set_CountersYelements->minimum());
    QCOMPARE(f->set_CountersFrames->value(), f->set_CountersFrames->minimum());
    QCOMPARE(f->set_CountersGatedSteps->value(), f->set_CountersGatedSteps->maximum());
    QCOMPARE(f->set_CountersGatedStepSize->value(), f->set_CountersGatedStepSize->minimum());
    QCOMPARE(f->set_SpectrumIntegrationTime->value(), f->set_SpectrumIntegrationTime->minimum());
    QCOMPARE(f->set_SpectrumFrames->value(), f->set_SpectrumFrames->minimum());
    QCOMPARE(f->set_SpectrumWavelengthMin->value(), f->set_SpectrumWavelengthMin->minimum());
    QCOMPARE(f->set_SpectrumWavelengthMax->value(), f->set_SpectrumWavelengthMax->maximum());
    QCOMPARE(f->set_TimersIntegrationTime->value(), f->set_TimersIntegrationTime->maximum());
    QCOMPARE(f->set_TimersHistStep->value(), f->set_TimersHistStep->maximum());
    QCOMPARE(f->set_TimersXelements->value(), f->set_TimersXelements->minimum());
    QCOMPARE(f->set_TimersYelements->value(), f->set_TimersYelements->maximum());
    QCOMPARE(f->set_GatedWidth->value(), f->set_GatedWidth->maximum());
    QCOMPARE(f->set_GatedOffset->value(), f->set_GatedOffset->minimum());
}

void TestSettings::portChoice_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("commandLinePort");
    QTest::addColumn<int>("index");
    QTest::newRow("in the list") << QByteArray("tcp_port=3\n") << 9999 << 3;
    QTest::newRow("past the list") << QByteArray("tcp_port=10\n") << 9999 << 0;
    QTest::newRow("far past the list") << QByteArray("tcp_port=99999999999\n") << 9999 << 0;
    QTest::newRow("negative") << QByteArray("tcp_port=-1\n") << 9999 << 0;
    QTest::newRow("not a number") << QByteArray("tcp_port=nine\n") << 9999 << 0;
    // A port from the command line wins over the stored choice.
    QTest::newRow("command line") << QByteArray("tcp_port=3\n") << 5000 << 2;
}

void TestSettings::portChoice()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, commandLinePort);
    QFETCH(int, index);
    writeIni("[settings]\nVOP=5\n" + ini);
    auto w = boardlessWindow();
    // No server is opened (the choice is what is looked at, not the ports of the machine).
    w->commandServer = nullptr;
    QComboBox *list = w->form()->port_Server;
    list->setCurrentIndex(2);
    w->serverPort = commandLinePort;
    w->readSettings();
    QCOMPARE(list->currentIndex(), index);
}

void TestSettings::updateOffer_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("buttons");
    QTest::newRow("newer version")
        << QByteArray("[settings]\nVOP=5\n[update]\nnewversion=2.1\n") << 1;
    QTest::newRow("this version") << QByteArray("[settings]\nVOP=5\n[update]\nnewversion=2.0\n")
                                  << 0;
    // A deprecated program is told so instead.
    QTest::newRow("deprecated") << QByteArray(
        "[settings]\nVOP=5\n[update]\nnewversion=2.2\ndeprecatedversion=2.1\n")
                                << 0;
    // Without a VOP the update state is not read either.
    QTest::newRow("no VOP") << QByteArray("[update]\nnewversion=2.1\n") << 0;
}

// The new-version button, once per program run: a second initialisation reads the settings
// again but offers nothing more.
void TestSettings::updateOffer()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, buttons);
    writeIni(ini);
    auto w = boardlessWindow();
    const auto count = [&w] {
        return w->statusBar()
            ->findChildren<QPushButton *>(QStringLiteral("newVersionButton"))
            .size();
    };
    w->readSettings();
    QCOMPARE(count(), buttons);
    if (buttons) {
        QPushButton *button
            = w->statusBar()->findChild<QPushButton *>(QStringLiteral("newVersionButton"));
        QCOMPARE(button->text(), QStringLiteral("New version available!"));
    }
    QVERIFY(!w->updateCheckPending);
    w->readSettings();
    QCOMPARE(count(), buttons);
}

void TestSettings::unwritableFileIsReported()
{
    testsupport::clearSettings();
    QVERIFY(QDir().mkpath(testsupport::settingsFilePath())); // a directory in its place
    auto w = boardlessWindow();
    w->writeSettings();
    QVERIFY(windowtest::logged(QStringLiteral("Settings not saved:")));
    const QStringList log = w->debugModel->stringList();
    QVERIFY(log.size() >= 2);
    QVERIFY2(log.last().startsWith(QStringLiteral("The settings could not be saved: "))
                 && log.last().contains(testsupport::settingsFilePath()),
             qPrintable(log.last()));
    QCOMPARE(log.at(log.size() - 2), QStringLiteral("----------------------------------------"));

    // Once the file can be written, the next write stores everything.
    QVERIFY(QDir(testsupport::settingsFilePath()).removeRecursively());
    windowtest::clearLog();
    w->writeSettings();
    QVERIFY(!windowtest::logged(QStringLiteral("Settings not saved:")));
    QCOMPARE(stored(QStringLiteral("update/version")).toString(), QStringLiteral("2.0"));
    testsupport::clearSettings();
}

// No settings: the starting values take effect with the first initialisation (voltages, fans,
// the dark theme; a breakdown calibration is due). What the operator leaves at the end is stored
// whole and is there again at the next start, which is no first run.
void TestSettings::fanStateRestored_data()
{
    QTest::addColumn<bool>("storedOn");
    QTest::addColumn<bool>("switched"); // the operator switches the fans before the restore
    QTest::newRow("stored on") << true << false;
    QTest::newRow("stored off") << false << false;
    QTest::newRow("stored on, switched first") << true << true;
    QTest::newRow("stored off, switched first") << false << true;
}

// The stored fan state follows the settings' read by a moment; until then the window shows the
// state the boards are in, a switch made meanwhile is the operator's last word, and the settings
// written meanwhile keep what was stored (or what the operator chose).
void TestSettings::fanStateRestored()
{
    QFETCH(bool, storedOn);
    QFETCH(bool, switched);
    writeIni(storedOn ? "[settings]\nVOP=5\nfan_speed=true\n"
                      : "[settings]\nVOP=5\nfan_speed=false\n");
    auto w = boardlessWindow();
    w->readSettings();
    QVERIFY(w->fansEnabled); // as a bring-up leaves the boards
    w->writeSettings();
    QCOMPARE(stored(QStringLiteral("settings/fan_speed")).toBool(), storedOn);
    if (switched)
        w->on_actionDisable_fans_triggered();
    const bool expected = switched ? false : storedOn;
    if (switched)
        QTest::qWait(2000); // past the restore's moment
    QTRY_VERIFY(!w->fanRestorePending);
    QCOMPARE(w->fansEnabled, expected);
    w->writeSettings();
    QCOMPARE(stored(QStringLiteral("settings/fan_speed")).toBool(), expected);
}

void TestSettings::firstRunAndNextStart()
{
    testsupport::clearSettings();
    simtest::loadDefaultWorld();
    auto w = std::make_unique<MainWindow>();
    Ui::MainWindow *f = w->form();
    QSignalSpy dark(f->actionToggle_darkmode, &QAction::triggered);
    QSignalSpy fans(w.get(), &MainWindow::startSetFanEnable);
    QSignalSpy vhold(w.get(), &MainWindow::startSetVhold);
    QSignalSpy gate(w.get(), &MainWindow::startSetGate);
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    QVERIFY(windowtest::logged(QStringLiteral("Make initial ini file")));
    QCOMPARE(stored(QStringLiteral("settings/Vhold")).toDouble(), 0.75);
    // Until the operating voltage comes on with the first live result, whose presets for the
    // excess bias then take over (a slow build may be there already).
    if (!w->vopEnabled) {
        QCOMPARE(f->set_Vq->value(), 0.7);
        QCOMPARE(f->set_Vhold->value(), 0.75);
        QCOMPARE(f->set_Vrecharge->value(), 0.4);
        QCOMPARE(f->set_Vmono->value(), 1.0);
    }
    QCOMPARE(f->set_Vdrive->value(), 1);
    // They reach the boards (the power-up may have come first, with the form's own values).
    QVERIFY(std::any_of(
        vhold.begin(), vhold.end(), [](const QVariantList &a) { return a.at(0) == 0.75; }));
    QCOMPARE(f->set_Vex->value(), 6.0);
    QCOMPARE(w->breakdownVoltage, 22.0);
    QVERIFY(w->breakdownCalibrationDue);
    // Not this test's topic: a calibration the first live results may have started yet ends
    // first (its result would override the choices below, and a window closed during it leaves
    // its link's thread running).
    w->breakdownCalibrationDue = false;
    QTRY_VERIFY_WITH_TIMEOUT(!w->breakdownCalibrationRunning, 120000);
    QCOMPARE(dark.size(), 1);
    QVERIFY(!gate.isEmpty());
    QCOMPARE(gate.first(), (QVariantList{false, 0, 0, 0.0}));
    // The fans are brought to their stored state (on) after a little while.
    QTRY_VERIFY_WITH_TIMEOUT(!w->fanRestorePending, 5000);
    QVERIFY(w->fansEnabled);
    QVERIFY(!fans.isEmpty());
    QCOMPARE(fans.last().at(0).toBool(), true);

    // The operator's choices, then the end of the program.
    f->box_CountersScanning->click();
    f->box_CountersExtDwell->click();
    f->box_CountersExtFrame->setChecked(true);
    f->box_CountersSave->setChecked(true);
    f->set_CountersXelements->setValue(37);
    f->set_CountersYelements->setValue(23);
    f->set_CountersFrames->setValue(7);
    f->set_CountersGatedSteps->setValue(40);
    f->set_CountersIntegrationTimeClassical->setValue(12.5);
    f->set_CountersIntegrationTimeScanning->setValue(7.5);
    f->set_SpectrumFrames->setValue(4);
    f->set_SpectrumWavelengthMin->setValue(455);
    f->set_SpectrumWavelengthMax->setValue(812);
    f->box_SpectrumSave->setChecked(true);
    f->set_TimersXelements->setValue(17);
    f->set_TimersYelements->setValue(19);
    f->box_TimersHistSplit->setChecked(true);
    f->set_Vex->setValue(5.5);
    w->breakdownVoltage = 24.5; // as a breakdown calibration leaves it
    w->breakdownCalibrationDue = false;
    w->calibratedRatio = 0.8;
    w->calibratedWidth = 142;
    w->calibratedFrequency = 40e6;
    w->savePath = QStringLiteral("/tmp/kestrix results/");
    w->latestVersion = QVersionNumber(2, 0, 1);
    w->on_actionDisable_fans_triggered(); // off
    const double vq = f->set_Vq->value(), vhold2 = f->set_Vhold->value(),
                 vmono = f->set_Vmono->value();
    w.reset();

    // Every key, as the window held it.
    QSettings s(testsupport::settingsFilePath(), QSettings::IniFormat);
    QCOMPARE(s.allKeys().size(), 49);
    QCOMPARE(s.value("update/version").toString(), QStringLiteral("2.0"));
    QCOMPARE(s.value("update/last_checked").toString(),
             QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    QCOMPARE(s.value("update/newversion").toString(), QStringLiteral("2.0.1"));
    QCOMPARE(s.value("settings/VOP").toDouble(), 5.5);
    QCOMPARE(s.value("settings/Vbd_" + kMaster).toDouble(), 24.5);
    QCOMPARE(s.value("settings/fan_speed").toBool(), false);
    QCOMPARE(s.value("settings/unsafe_error").toBool(), false);
    QCOMPARE(s.value("settings/save_path").toString(), QStringLiteral("/tmp/kestrix results/"));
    QCOMPARE(s.value("ui/counters_scanning_X").toInt(), 37);
    QCOMPARE(s.value("ui/counters_scanning_box").toBool(), true);
    QCOMPARE(s.value("ui/counters_scanning_image_box").toBool(), true);

    // The next start: no first run; everything comes back.
    windowtest::clearLog();
    simtest::loadDefaultWorld();
    w = std::make_unique<MainWindow>();
    f = w->form();
    QSignalSpy dark2(f->actionToggle_darkmode, &QAction::triggered);
    QSignalSpy paths(w.get(), &MainWindow::startSetSavePath);
    QSignalSpy fans2(w.get(), &MainWindow::startSetFanEnable);
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    QVERIFY(!windowtest::logged(QStringLiteral("Make initial ini file")));
    QVERIFY(f->box_CountersScanning->isChecked());
    QVERIFY(f->box_CountersExtDwell->isChecked());
    QVERIFY(f->box_CountersExtFrame->isChecked());
    QVERIFY(f->box_CountersSave->isChecked());
    QCOMPARE(f->set_CountersXelements->value(), 37);
    QCOMPARE(f->set_CountersYelements->value(), 23);
    QCOMPARE(f->set_CountersFrames->value(), 7);
    QCOMPARE(f->set_CountersGatedSteps->value(), 40);
    QCOMPARE(f->set_CountersIntegrationTimeClassical->value(), 12.5);
    QCOMPARE(f->set_CountersIntegrationTimeScanning->value(), 7.5);
    QCOMPARE(f->set_SpectrumFrames->value(), 4);
    QCOMPARE(f->set_SpectrumWavelengthMin->value(), 455);
    QCOMPARE(f->set_SpectrumWavelengthMax->value(), 812);
    QVERIFY(f->box_SpectrumSave->isChecked());
    QCOMPARE(f->set_TimersXelements->value(), 17);
    QCOMPARE(f->set_TimersYelements->value(), 19);
    QVERIFY(f->box_TimersHistSplit->isChecked());
    QCOMPARE(f->set_Vex->value(), 5.5);
    QCOMPARE(f->set_Vq->value(), vq);
    QCOMPARE(f->set_Vhold->value(), vhold2);
    QCOMPARE(f->set_Vmono->value(), vmono);
    QCOMPARE(w->breakdownVoltage, 24.5);
    QVERIFY(!w->breakdownCalibrationDue);
    QCOMPARE(w->calibratedRatio, 0.8);
    QCOMPARE(w->calibratedWidth, 142.0);
    QCOMPARE(w->calibratedFrequency, 40e6);
    QCOMPARE(w->savePath, QStringLiteral("/tmp/kestrix results/"));
    QCOMPARE(paths.size(), 1);
    QCOMPARE(w->latestVersion, QVersionNumber(2, 0, 1));
    // The theme comes back as it was left: the dark one, asked for again (the stored flag is the
    // theme the window had, whichever the toggle gave it).
    QCOMPARE(dark2.size(), stored(QStringLiteral("ui/darkmode")).toBool() ? 1 : 0);
    // The fans go off, as they were left.
    QTRY_VERIFY_WITH_TIMEOUT(!w->fansEnabled, 5000);
    QVERIFY(!fans2.isEmpty());
    QCOMPARE(fans2.last().at(0).toBool(), false);
    w.reset();
}

// The loss of a running system stores the settings with the unsafe disconnection.
void TestSettings::lossOfTheSystemWritesSettings()
{
    testsupport::useSettledSettings();
    simtest::loadDefaultWorld();
    auto slave = simtest::board("slave");
    auto w = std::make_unique<MainWindow>();
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    w->form()->set_CountersXelements->setValue(29);
    if (w->fansEnabled)
        w->on_actionDisable_fans_triggered(); // the operator's fans-off outlives the loss
    QVERIFY(!w->fansEnabled);
    QVERIFY(!stored(QStringLiteral("settings/unsafe_error")).toBool());
    slave->unplug(ksim::Clock::now());
    QTRY_VERIFY_WITH_TIMEOUT(!pagesEnabled(*w), 15000);
    QCOMPARE(stored(QStringLiteral("settings/unsafe_error")).toBool(), true);
    QCOMPARE(stored(QStringLiteral("settings/unsafe_powerdown")).toInt(), 1);
    QCOMPARE(stored(QStringLiteral("ui/counters_scanning_X")).toInt(), 29);
    QCOMPARE(stored(QStringLiteral("settings/fan_speed")).toBool(), false);
    QVERIFY(w->fansEnabled); // the next system starts from the initial power state
    QCOMPARE(stored(QStringLiteral("update/version")).toString(), QStringLiteral("2.0"));
    w.reset();
}

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
