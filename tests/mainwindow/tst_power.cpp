// The detector's supplies on the simulated boards' command logs: the power-up and power-down
// sequences with their pauses, the safety rules between VDD, the operating voltage, the fans and
// the peltier, a power-down during a run, and the intensity shutdown with its reset.
#include "intensitybar.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "windowtest.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStringListModel>
#include <QTest>
#include <QTimer>

#include <memory>
#include <mutex>
#include <numeric>

namespace {

constexpr double kBreakdown = 22.0; // the window's breakdown voltage without stored settings

uint32_t biasWord(int channel, double v)
{
    return 0x10000000u + (uint32_t(channel) << 12) + uint32_t(int(v * (4095 / 1.25)));
}
uint32_t vmonoWord(double v)
{
    return 0x30008000u + uint32_t(int(v * (0.5 * 4095)));
}
int vopCode(double v)
{
    return int((v / 1.25 - 17) * 12.7);
}
uint32_t vopWord(double v)
{
    return 0x20000000u + uint32_t(vopCode(v));
}

struct Expected
{
    int endpoint;
    uint32_t value;
};

// Times of `steps`, found in this order among the board's changed wire-ins from entry `from`
// (other words may come between them); empty when one is missing.
std::vector<double> stepTimes(const std::shared_ptr<ksim::Board> &b,
                              size_t from,
                              const std::vector<Expected> &steps)
{
    const std::vector<ksim::WireWrite> writes = b->log().wireWrites(from);
    std::vector<double> times;
    auto at = writes.cbegin();
    for (const Expected &s : steps) {
        at = std::find_if(at, writes.cend(), [&s](const ksim::WireWrite &w) {
            return w.endpoint == s.endpoint && w.value == s.value;
        });
        if (at == writes.cend()) {
            qWarning("missing step 0x%02x: 0x%08x", s.endpoint, s.value);
            return {};
        }
        times.push_back(at->timeMs);
        ++at;
    }
    return times;
}

bool contains(const std::shared_ptr<ksim::Board> &b, size_t from, int endpoint, uint32_t value)
{
    for (const ksim::WireWrite &w : b->log().wireWrites(from))
        if (w.endpoint == endpoint && w.value == value)
            return true;
    return false;
}

size_t lastConfiguration(const std::shared_ptr<ksim::Board> &b)
{
    const std::vector<ksim::LogEntry> entries = b->log().entries();
    for (size_t i = entries.size(); i-- > 0;)
        if (entries[i].op == ksim::Op::Configure)
            return i;
    return 0;
}

// The supply rules over a board's whole log: the VOP is enabled only with VDD on, VDD goes off
// only after the VOP, the operating voltage stays below `maxVop`, the peltier runs only with the
// fans. Returns the first broken rule.
QString supplyRuleBroken(const std::shared_ptr<ksim::Board> &b, double maxVop)
{
    bool vdd = false, vop = false, fans = true, peltier = false;
    size_t update = size_t(-1);
    for (const ksim::LogEntry &e : b->log().entries()) {
        if (e.op == ksim::Op::SaveSettings) {
            if (e.text.find("XEM7360_FAN_ENABLE=0") != std::string::npos)
                fans = false;
            if (e.text.find("XEM7360_FAN_ENABLE=1") != std::string::npos)
                fans = true;
            if (peltier && !fans)
                return QStringLiteral("fans off with the peltier on at %1 ms").arg(e.timeMs);
            continue;
        }
        if (e.op != ksim::Op::WireIns)
            continue;
        Q_UNUSED(update);
        if ((e.changed & 0x01) && (e.wireIns[0] & 1)) {
            vdd = vop = peltier = false; // the system reset
            continue;
        }
        if (!(e.changed & 0x10))
            continue;
        const uint32_t w = e.wireIns[4];
        const uint32_t command = w >> 28;
        if (command == 0xD) {
            vdd = w & 1;
            if (!vdd && vop)
                return QStringLiteral("VDD off before the VOP at %1 ms").arg(e.timeMs);
        } else if (command == 0xF) {
            vop = w & 1;
            if (vop && !vdd)
                return QStringLiteral("VOP enabled without VDD at %1 ms").arg(e.timeMs);
        } else if (command == 0x2) {
            if (int(w & 0xFF) > vopCode(maxVop))
                return QStringLiteral("VOP code %1 at %2 ms").arg(w & 0xFF).arg(e.timeMs);
        } else if (command == 0xE) {
            peltier = w & 1;
            if (peltier && !fans)
                return QStringLiteral("peltier on without the fans at %1 ms").arg(e.timeMs);
        }
    }
    return {};
}

float liveTotal(MainWindow &w)
{
    const QList<float> &counts = w.form()->liveview->pixelCounts();
    return std::accumulate(counts.cbegin(), counts.cend(), 0.0f);
}

} // namespace

class TestPower : public QObject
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

    // Without boards.
    void voltageBoxesShowWhatIsSent_data();
    void voltageBoxesShowWhatIsSent();
    void dummyMarkers();

    // With the simulated boards.
    void supplySequences();
    void intensityShutdown();

private:
    // The power-up on the master's log from entry `from`, with the box values it started from.
    static bool checkPowerUp(const std::shared_ptr<ksim::Board> &master,
                             size_t from,
                             double vq,
                             double vhold,
                             double vrecharge,
                             double vmono,
                             double vex,
                             bool first);
};

void TestPower::voltageBoxesShowWhatIsSent_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("sent");
    QTest::newRow("Vhold preset between two steps") << "set_Vhold" << 0.7375 << 0.74;
    QTest::newRow("Vq on a step") << "set_Vq" << 0.6 << 0.6;
    QTest::newRow("Vrecharge above the box") << "set_Vrecharge" << 5.0 << -1.0;
    QTest::newRow("Vmono with three decimals") << "set_Vmono" << 1.125 << 1.13;
}

// A value the box cannot show reaches the boards as the box shows it.
void TestPower::voltageBoxesShowWhatIsSent()
{
    QFETCH(QString, box);
    QFETCH(double, value);
    QFETCH(double, sent);
    simtest::loadWorld("[world]\nboards =\n");
    auto w = std::make_unique<MainWindow>();
    auto *spin = w->findChild<QDoubleSpinBox *>(box);
    QVERIFY(spin);
    if (sent < 0)
        sent = spin->maximum();
    QList<double> out;
    for (auto signal : {&MainWindow::startSetVq,
                        &MainWindow::startSetVhold,
                        &MainWindow::startSetVrecharge,
                        &MainWindow::startSetVmono})
        connect(w.get(), signal, this, [&out](double v) { out << v; });
    if (box == QLatin1String("set_Vq"))
        w->on_set_Vq_valueChanged(value);
    else if (box == QLatin1String("set_Vhold"))
        w->on_set_Vhold_valueChanged(value);
    else if (box == QLatin1String("set_Vrecharge"))
        w->on_set_Vrecharge_valueChanged(value);
    else
        w->on_set_Vmono_valueChanged(value);
    QCOMPARE(out, QList<double>{sent});
    QCOMPARE(spin->value(), sent);
}

void TestPower::dummyMarkers()
{
    simtest::loadWorld("[world]\nboards =\n");
    auto w = std::make_unique<MainWindow>();
    QSignalSpy dummies(w.get(), &MainWindow::startSetDummies);
    QAction *action = w->form()->actionDisable_dummies;
    action->trigger();
    QCOMPARE(action->text(), QStringLiteral("Disable dummy clock markers"));
    QVERIFY(
        w->debugModel->stringList().endsWith(QStringLiteral("Enabled internal dummy generation")));
    action->trigger();
    QCOMPARE(action->text(), QStringLiteral("Enable dummy clock markers"));
    QVERIFY(
        w->debugModel->stringList().endsWith(QStringLiteral("Disabled internal dummy generation")));
    QCOMPARE(dummies.size(), 2);
    QCOMPARE(dummies.at(0).at(0).toBool(), true);
    QCOMPARE(dummies.at(1).at(0).toBool(), false);
}

bool TestPower::checkPowerUp(const std::shared_ptr<ksim::Board> &master,
                             size_t from,
                             double vq,
                             double vhold,
                             double vrecharge,
                             double vmono,
                             double vex,
                             bool first)
{
    // The device link's first operating voltage after its construction is sent as its own code
    // (whole volts).
    const double reduced = kBreakdown + vex - 0.2;
    const uint32_t reducedWord = first ? 0x20000000u + uint32_t(int(reduced)) : vopWord(reduced);
    // VDD; the mask reset; Vmono and Vq with their overshoot, then Vrecharge and Vhold; the
    // reduced operating voltage; the drive strength; later the VOP enable and the full voltage.
    const std::vector<double> t = stepTimes(master,
                                            from,
                                            {{0x04, 0xD0000001u},
                                             {0x01, 0xF0000000u},
                                             {0x04, vmonoWord(vmono + 0.1)},
                                             {0x04, biasWord(0xA, vq + 0.1)},
                                             {0x04, vmonoWord(vmono)},
                                             {0x04, biasWord(0xA, vq)},
                                             {0x04, biasWord(0x8, vrecharge + 0.1)},
                                             {0x04, biasWord(0x9, vhold + 0.1)},
                                             {0x04, biasWord(0x8, vrecharge)},
                                             {0x04, biasWord(0x9, vhold)},
                                             {0x04, reducedWord},
                                             {0x07, 0x40000001u},
                                             {0x04, 0xF0000001u},
                                             {0x04, vopWord(kBreakdown + vex)}});
    if (t.empty())
        return false;
    // The pauses (400, 10 and 90 ms) as the board saw them: a word held up on its way to the
    // board's thread shortens the gap after it, so each is allowed some slack, and together
    // they must still take their full time.
    const bool paused
        = t[1] - t[0] >= 300 && t[6] - t[5] >= 5 && t[10] - t[9] >= 60 && t[10] - t[0] >= 480;
    if (!paused)
        qWarning("pauses: %f %f %f", t[1] - t[0], t[6] - t[5], t[10] - t[9]);
    return paused;
}

// Power-up at bring-up, a power-down during a run, a power-up again, an excess-bias change, the
// fans and the peltier, and the power-down when the window goes.
void TestPower::supplySequences()
{
    simtest::loadDefaultWorld();
    auto master = simtest::board("master");
    auto w = std::make_unique<MainWindow>();
    Ui::MainWindow *f = w->form();
    // The power-up starts from the boxes as the stored settings have set them.
    double vq = 0, vhold = 0, vrecharge = 0, vmono = 0, vex = 0;
    bool poweredUp = false;
    connect(w.get(), &MainWindow::startSetVDDEnable, this, [&](bool on) {
        if (!on || poweredUp)
            return;
        poweredUp = true;
        vq = f->set_Vq->value();
        vhold = f->set_Vhold->value();
        vrecharge = f->set_Vrecharge->value();
        vmono = f->set_Vmono->value();
        vex = f->set_Vex->value();
    });
    w->resize(1600, 1000);
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled && liveTotal(*w) > 0, 30000);
    QVERIFY(poweredUp);
    QVERIFY(
        checkPowerUp(master, lastConfiguration(master), vq, vhold, vrecharge, vmono, vex, true));

    // A long classical run is stopped by the power-down, which then switches VOP and VDD off.
    f->box_CountersClassical->click();
    f->set_CountersFrames->setValue(50);
    f->set_CountersIntegrationTimeClassical->setValue(200);
    f->start_Counters->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->usbMaster->countingRun && w->usbMaster->busy, 5000);
    int polls = 0;
    connect(w.get(), &MainWindow::startCheckStatus, this, [&polls] { ++polls; });
    connect(
        w.get(), &MainWindow::startGetClassicalIntensityMeasurement, this, [&polls] { ++polls; });
    const size_t down = master->log().size();
    f->actionDisable_VDD->trigger();
    QVERIFY(!w->usbMaster->countingRun && !w->usbSlave->countingRun);
    QCOMPARE(f->actionDisable_VDD->text(), QStringLiteral("Enable VDD"));
    const std::vector<double> off
        = stepTimes(master, down, {{0x04, 0xF0000000u}, {0x04, 0xD0000000u}});
    QCOMPARE(off.size(), size_t(2));
    QVERIFY2(off[1] - off[0] >= 150, qPrintable(QString::number(off[1] - off[0])));
    QVERIFY(w->debugModel->stringList().endsWith(QStringLiteral("Disabled VDD")));

    // The run ends; nothing starts again, nothing is polled, and the boards are not taken for
    // lost (also when a run's end asks for the buttons).
    QTRY_VERIFY_WITH_TIMEOUT(!w->usbMaster->busy && !w->usbSlave->busy, 10000);
    QTest::qWait(1500);
    w->enableButtons();
    QTest::qWait(500);
    QCOMPARE(polls, 0);
    QVERIFY(!w->statusTimer->isActive());
    for (QWidget *b : std::initializer_list<QWidget *>{f->start_Counters,
                                                       f->start_Spectrum,
                                                       f->start_Timers,
                                                       f->start_Pulse,
                                                       f->start_TestUSB})
        QVERIFY(!b->isEnabled());
    QVERIFY(w->systemConnected);
    QCOMPARE(w->workerThreadCount(), 8);
    QCOMPARE(w->unsafePowerDowns, 0);
    QVERIFY(!windowtest::logged(QStringLiteral("Lost connection")));

    // Power-up again from the boxes' present (preset) values, and the live view comes back.
    const size_t up = master->log().size();
    const double vq2 = f->set_Vq->value(), vhold2 = f->set_Vhold->value(),
                 vrecharge2 = f->set_Vrecharge->value(), vmono2 = f->set_Vmono->value();
    f->actionDisable_VDD->trigger();
    QCOMPARE(f->actionDisable_VDD->text(), QStringLiteral("Disable VDD"));
    QTRY_VERIFY_WITH_TIMEOUT(w->vopEnabled && f->start_Timers->isEnabled(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(checkPowerUp(master, up, vq2, vhold2, vrecharge2, vmono2, vex, false),
                             10000);

    // A new excess bias is applied as shown.
    const size_t bias = master->log().size();
    f->set_Vex->setValue(5.5);
    QTRY_VERIFY_WITH_TIMEOUT(contains(master, bias, 0x04, vopWord(kBreakdown + 5.5)), 5000);

    // The fans take the peltier with them; the peltier button does not start it without them.
    const size_t fans = master->log().size();
    w->on_actionDisable_fans_triggered();
    w->enablePeltier();
    QTest::qWait(300);
    QVERIFY(!contains(master, fans, 0x04, 0xE0000001u));
    w->on_actionDisable_fans_triggered();
    QTRY_VERIFY_WITH_TIMEOUT(contains(master, fans, 0x04, 0xE0000001u), 5000);
    // Once more with the peltier running: it stops before the fans do.
    w->on_actionDisable_fans_triggered();
    w->on_actionDisable_fans_triggered();
    QTest::qWait(300);

    // Leaving with VDD on powers down.
    const size_t leave = master->log().size();
    w.reset();
    const std::vector<double> last
        = stepTimes(master, leave, {{0x04, 0xF0000000u}, {0x04, 0xD0000000u}});
    QCOMPARE(last.size(), size_t(2));

    const QString broken = supplyRuleBroken(master, kBreakdown + vex + 0.1);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
}

// The protection trips past the device link's own resets: everything stops until the reset,
// which sends the mask, the operating voltage, its enable and the drive strength again.
void TestPower::intensityShutdown()
{
    simtest::loadDefaultWorld();
    auto master = simtest::board("master");
    auto w = std::make_unique<MainWindow>();
    Ui::MainWindow *f = w->form();
    const double vex = f->set_Vex->value();
    w->maskArray = {5};
    w->maskArrayMaster = {3};
    w->maskArraySlave = {};
    w->show();
    // The light turns too strong once the start-up is over, and stays so until the shutdown is
    // in force: the start-up's gate set-up resets the protection, which would clear a trip it
    // falls on, and how many trips the start-up used up would depend on when the polls fall.
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled && liveTotal(*w) > 0
                                 && w->debugModel->stringList().join('\n').contains(
                                     QStringLiteral("The minimum gate step size")),
                             30000);
    QTest::qWait(1000); // the gate set-up's words after its message
    {
        std::lock_guard lock(master->mutex());
        master->faults().intensityTrips = -1;
    }
    QTRY_VERIFY_WITH_TIMEOUT(w->intensityShutdown, 40000);
    QVERIFY(w->debugModel->stringList().endsWith(QStringLiteral("Intensity shutdown !!!!!!")));
    QVERIFY(!w->statusTimer->isActive());
    QVERIFY(!f->actionDisable_VDD->isEnabled());
    QCOMPARE(liveTotal(*w), 0.0f);
    for (QWidget *b : std::initializer_list<QWidget *>{f->start_Counters,
                                                       f->start_Spectrum,
                                                       f->start_Timers,
                                                       f->start_Pulse,
                                                       f->start_TestUSB})
        QVERIFY(!b->isEnabled());

    // No recovery by itself, and a repeated shutdown adds nothing.
    int polls = 0;
    connect(w.get(), &MainWindow::startCheckStatus, this, [&polls] { ++polls; });
    w->enableButtons();
    w->processErrorIntensity();
    QTest::qWait(1000);
    QCOMPARE(polls, 0);
    QVERIFY(!f->start_Timers->isEnabled());
    QList<QPushButton *> buttons
        = w->statusBar()->findChildren<QPushButton *>(QStringLiteral("shutdownResetButton"));
    QCOMPARE(buttons.size(), 1);

    {
        std::lock_guard lock(master->mutex());
        master->faults().intensityTrips = 0;
    }
    const size_t reset = master->log().size();
    buttons.first()->click();
    QVERIFY(!w->intensityShutdown);
    QVERIFY(f->actionDisable_VDD->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!stepTimes(master,
                                        reset,
                                        {{0x01, 0xF0000000u},
                                         {0x04, 0x80000000u},
                                         {0x04, vopWord(kBreakdown + vex)},
                                         {0x04, 0xF0000001u},
                                         {0x07, 0x10000000u},
                                         {0x07, 0x20000000u + 315},
                                         {0x07, 0x30000000u},
                                         {0x07, 0x40000001u}})
                                  .empty(),
                             5000);
    QTRY_VERIFY_WITH_TIMEOUT(f->start_Timers->isEnabled() && polls > 0 && liveTotal(*w) > 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        w->statusBar()
            ->findChildren<QPushButton *>(QStringLiteral("shutdownResetButton"))
            .isEmpty(),
        2000);

    // A reset with no shutdown in force does nothing.
    w->statusTimer->stop();
    QTest::qWait(500);
    const size_t again = master->log().size();
    QSignalSpy overload(w.get(), &MainWindow::startResetIntensityOverload);
    w->resetIntensityShutdown();
    QCOMPARE(overload.size(), 0);
    QTest::qWait(200);
    QVERIFY(master->log().wireWrites(again).empty());
    w.reset();

    const QString broken = supplyRuleBroken(master, kBreakdown + vex + 0.1);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
}

QTEST_MAIN(TestPower)
#include "tst_power.moc"
