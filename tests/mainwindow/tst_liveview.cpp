// The window's live view between measurements and its status bar: the status timer and the live
// requests it makes once the sensor supply is on, the intensity bars and texts that follow the
// simulated light, the total rates of running acquisitions, and the progress bar.
#include "intensitybar.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "records.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "windowtest.h"

#include <QDir>
#include <QLabel>
#include <QMap>
#include <QMutex>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <memory>
#include <numeric>

using windowtest::logged;

namespace {

// Marker put in the status bar before updateBar() runs. A row that expects it states that the call
// must leave the message alone.
const QString kUnchanged = QStringLiteral("<unchanged>");

} // namespace

// The tests up to excessBiasPresets build a window on a world with no boards, set its members by
// hand and call one slot. The others run against the simulated boards; statusTick and
// runProgressOnBar share one window there, while liveRequestsFollowSupply and barsFollowLight
// build their own, because they watch the start or need a particular bench.
class TestLiveView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("KESTRIX_NONINTERACTIVE", "1");
        windowtest::installLog();
    }
    // Closes the shared window while the test run is still going on, instead of leaving it to the
    // destructor of the test object after the last result is reported.
    void cleanupTestCase() { running.reset(); }
    void init()
    {
        // Qt Test calls init() before each data row, so logged() sees only the messages of the row
        // at hand.
        windowtest::clearLog();
        testsupport::useSettledSettings();
    }

    // Without boards: the slots on their own.
    void statusBarTexts_data();
    void statusBarTexts();
    void acquisitionTotals_data();
    void acquisitionTotals();
    void acquisitionPhase_data();
    void acquisitionPhase();
    void progressTimerEndsAcquisition();
    void processingPhase_data();
    void processingPhase();
    void slowestUsbSpeed_data();
    void slowestUsbSpeed();
    void excessBiasPresets_data();
    void excessBiasPresets();

    // With the simulated boards.
    void liveRequestsFollowSupply();
    void barsFollowLight_data();
    void barsFollowLight();
    void statusTick_data();
    void statusTick();
    void runProgressOnBar();

private:
    // Each call gives a new window on a world whose board list is empty, so nothing a row sets by
    // hand carries over into the next one.
    static std::unique_ptr<MainWindow> unavailableWindow()
    {
        simtest::loadWorld("[world]\nboards =\n");
        return std::make_unique<MainWindow>();
    }
    // A window on the default system with the live view running, shared by the tests that only
    // look at single ticks.
    MainWindow *runningWindow();
    // Stops the status timer and waits until neither board has anything left to do.
    static bool quiet(MainWindow &w);

    // Empty until runningWindow() is first called, then kept across rows and tests. A test that
    // changes its state has to put it back.
    std::unique_ptr<MainWindow> running;
};

// The pixel argument carries three meanings: 999 is the total over the array, 2000 and up is a
// mask pixel with 2000 added, and smaller numbers are plain pixels. The rate is counts over
// integration time, so 75 counts in 50 ms give 1500 cps, shown as 1.5 kcps. A total of 123 means
// the stored total rate was not touched.
void TestLiveView::statusBarTexts_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<double>("integrationMs");
    QTest::addColumn<int>("pix");
    QTest::addColumn<int>("counts");
    QTest::addColumn<QString>("message");
    QTest::addColumn<double>("total");

    QTest::newRow("mask pixel, no counts") << 1 << 50.0 << 2017 << 0 << "Pixel: 17" << 123.0;
    // Tab 7 still shows the mask pixel, although the row "tab above 6" expects no text there for
    // an ordinary pixel.
    QTest::newRow("mask pixel on the mask tab") << 7 << 50.0 << 2000 << 9 << "Pixel: 0" << 123.0;
    QTest::newRow("pixel kcps") << 1 << 50.0 << 3 << 75 << "Pixel: 3, Intensity: 1.5 kcps" << 123.0;
    QTest::newRow("pixel plain cps")
        << 2 << 50.0 << 3 << 40 << "Pixel: 3, Intensity: 800 cps" << 123.0;
    // 50 counts in 50 ms are exactly 1000 cps. The limit still belongs to the lower unit, so the
    // text is not 1.0 kcps.
    QTest::newRow("pixel at exactly 1000 cps")
        << 1 << 50.0 << 5 << 50 << "Pixel: 5, Intensity: 1000 cps" << 123.0;
    QTest::newRow("pixel Mcps") << 4 << 50.0 << 300 << 60000 << "Pixel: 300, Intensity: 1.2 Mcps"
                                << 123.0;
    // 60000000 counts in 50 ms are 1.2e9 cps. For a single pixel the units end at Mcps, while the
    // total below goes on to Gcps for the same counts.
    QTest::newRow("no Gcps for a pixel")
        << 1 << 50.0 << 7 << 60000000 << "Pixel: 7, Intensity: 1200.0 Mcps" << 123.0;
    // The same 75 counts as in "pixel kcps", but over 10 ms: 75 / 0.01 s = 7500 cps.
    QTest::newRow("spectral integration time")
        << 3 << 10.0 << 3 << 75 << "Pixel: 3, Intensity: 7.5 kcps" << 123.0;
    QTest::newRow("pixel without counts") << 1 << 50.0 << 3 << 0 << kUnchanged << 123.0;
    QTest::newRow("negative counts") << 1 << 50.0 << 999 << -5 << kUnchanged << 123.0;
    QTest::newRow("tab above 6") << 7 << 50.0 << 3 << 75 << kUnchanged << 123.0;
    QTest::newRow("total plain cps")
        << 1 << 50.0 << 999 << 40 << "Total intensity: 800.0 cps" << 800.0;
    // 51 counts in 50 ms are 1020 cps. The text rounds to one decimal, while the stored total
    // keeps the full 1020.
    QTest::newRow("total kcps") << 1 << 50.0 << 999 << 51 << "Total intensity: 1.0 kcps" << 1020.0;
    QTest::newRow("total Gcps") << 1 << 50.0 << 999 << 60000000 << "Total intensity: 1.2 Gcps"
                                << 1.2e9;
    // Zero counts leave the stored total at its old value as well as the text; the rate does not
    // drop to 0.
    QTest::newRow("total without counts") << 1 << 50.0 << 999 << 0 << kUnchanged << 123.0;
}

void TestLiveView::statusBarTexts()
{
    QFETCH(int, tab);
    QFETCH(double, integrationMs);
    QFETCH(int, pix);
    QFETCH(int, counts);
    QFETCH(QString, message);
    QFETCH(double, total);

    auto w = unavailableWindow();
    {
        // With the signals blocked, the window's own reaction to a tab change cannot alter the
        // state that is set up here.
        const QSignalBlocker block(w->form()->tabWidget);
        w->form()->tabWidget->setCurrentIndex(tab);
    }
    // QTabWidget ignores an index it does not have, which would leave the row testing a different
    // tab.
    QCOMPARE(w->form()->tabWidget->currentIndex(), tab);
    w->liveIntegrationTime = integrationMs;
    // A value that no row computes, so an unwanted write to the total shows up.
    w->totalCountRate = 123.0;
    w->statusBar()->showMessage(kUnchanged);

    w->updateBar(pix, counts);
    QCOMPARE(w->statusBar()->currentMessage(), message);
    QCOMPARE(w->totalCountRate, total);
}

// Rates arrive one at a time and are shown as the sum of two. Mode 0 writes the counters label and
// mode 1 the timers label, with two decimals; mode 2 writes neither. "held" is the first rate of a
// pair still waiting for its second, and 0 when none is waiting.
void TestLiveView::acquisitionTotals_data()
{
    QTest::addColumn<QList<int>>("modes");
    QTest::addColumn<QList<double>>("rates");
    QTest::addColumn<QString>("counters"); // empty: the label stays hidden
    QTest::addColumn<QString>("timers");
    QTest::addColumn<double>("held");

    const QString scan = QStringLiteral("Total intensity (scanning aquisition): ");
    const QString tdc = QStringLiteral("Total intensity (timestamping aquisition): ");
    QTest::newRow("scanning pair")
        << QList<int>{0, 0} << QList<double>{600, 700} << scan + "1.30 kcps" << QString() << 0.0;
    QTest::newRow("one rate is only held")
        << QList<int>{0} << QList<double>{600} << QString() << QString() << 600.0;
    // Holding 0 is the same as holding nothing, so 600 becomes the first rate and 700 completes
    // the pair: 1300 cps, and nothing is held afterwards.
    QTest::newRow("a first rate of 0 is not held")
        << QList<int>{0, 0, 0} << QList<double>{0, 600, 700} << scan + "1.30 kcps" << QString()
        << 0.0;
    // 600 and 700 are shown as 1.30 kcps. The third rate waits for a partner and does not change
    // the label until one comes.
    QTest::newRow("third rate opens the next pair")
        << QList<int>{0, 0, 0} << QList<double>{600, 700, 5e6} << scan + "1.30 kcps" << QString()
        << 5e6;
    QTest::newRow("scanning Mcps")
        << QList<int>{0, 0} << QList<double>{1.5e6, 1e6} << scan + "2.50 Mcps" << QString() << 0.0;
    QTest::newRow("timestamping Gcps")
        << QList<int>{1, 1} << QList<double>{2e9, 1e9} << QString() << tdc + "3.00 Gcps" << 0.0;
    QTest::newRow("timestamping plain cps")
        << QList<int>{1, 1} << QList<double>{200, 300.5} << QString() << tdc + "500.50 cps" << 0.0;
    // The two rates of mode 2 use each other up without being shown. The 100 that follows is
    // therefore held as a first rate and not added to 600 or 700.
    QTest::newRow("other mode drops the pair")
        << QList<int>{2, 2, 0} << QList<double>{600, 700, 100} << QString() << QString() << 100.0;
}

void TestLiveView::acquisitionTotals()
{
    QFETCH(QList<int>, modes);
    QFETCH(QList<double>, rates);
    QFETCH(QString, counters);
    QFETCH(QString, timers);
    QFETCH(double, held);

    auto w = unavailableWindow();
    QLabel *countersLabel = w->form()->label_CountersLiveCounts;
    QLabel *timersLabel = w->form()->label_TimersLiveCounts;
    // Both labels must start hidden, or the checks below would prove nothing. isHidden() is asked
    // because this window is not shown, and isVisible() would then be false for either label in
    // any case.
    QVERIFY(countersLabel->isHidden() && timersLabel->isHidden());
    for (int i = 0; i < modes.size(); ++i)
        w->processResultLiveCounts(modes.at(i), rates.at(i));

    QCOMPARE(countersLabel->isHidden(), counters.isEmpty());
    QCOMPARE(timersLabel->isHidden(), timers.isEmpty());
    if (!counters.isEmpty())
        QCOMPARE(countersLabel->text(), counters);
    if (!timers.isEmpty())
        QCOMPARE(timersLabel->text(), timers);
    QCOMPARE(w->liveCountsHeld, held);
}

// The bar runs to 1000, so a tick is worth 1000 / expected: tick 50 of 100 gives 500. The start
// buttons lock on the first tick beyond 800, which is tick 81 of 100 (810) or tick 9 of 10 (900),
// since tick 8 of 10 is only at 800. The last tick of a run turns the phase into "Processing" and
// stops the timer.
void TestLiveView::acquisitionPhase_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("testUsbEnabled"); // enabled: no run is going on
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("valueAtHalf");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("formatAfter");
    QTest::addColumn<bool>("timerRunning");
    QTest::addColumn<int>("locksAtTick"); // first tick that disables the start buttons; -1 never

    QTest::newRow("known length") << "Measuring" << 100 << false << 100 << 500 << 1000
                                  << "Processing" << false << 81;
    // A length of -1 means unknown: the bar stays at 0, the buttons stay enabled and the timer
    // keeps running however many ticks pass.
    QTest::newRow("unknown length")
        << "Measuring" << -1 << false << 200 << 0 << 0 << "Measuring" << true << -1;
    // With no run going on, the buttons stay enabled even at 990. One tick short of the end also
    // shows that the phase and the timer last until the final tick. Half of 99 ticks is tick 49,
    // hence 490.
    QTest::newRow("no run going on")
        << "Aligning pulses" << 100 << true << 99 << 490 << 990 << "Aligning pulses" << true << -1;
    QTest::newRow("noise calibration")
        << "Calibrating noise" << 10 << false << 10 << 500 << 1000 << "Processing" << false << 9;
    // A length of 0 must not lead to a division by zero: the bar stays at 0 and the timer runs on,
    // but the start buttons lock on the first tick.
    QTest::newRow("zero length") << "Measuring" << 0 << false << 5 << 0 << 0 << "Measuring" << true
                                 << 1;
    // A phase that is not a running acquisition stops the timer on the first tick and leaves bar
    // and text as they are.
    QTest::newRow("other phase stops the timer")
        << "System ready" << 100 << false << 1 << 0 << 0 << "System ready" << false << -1;
}

void TestLiveView::acquisitionPhase()
{
    QFETCH(QString, format);
    QFETCH(int, expected);
    QFETCH(bool, testUsbEnabled);
    QFETCH(int, ticks);
    QFETCH(int, valueAtHalf);
    QFETCH(int, value);
    QFETCH(QString, formatAfter);
    QFETCH(bool, timerRunning);
    QFETCH(int, locksAtTick);

    auto w = unavailableWindow();
    Ui::MainWindow *ui = w->form();
    // The pages of the start buttons, as on a running system.
    for (int tab : {2, 3, 4})
        ui->tabWidget->setTabEnabled(tab, true);
    // isEnabled() is also false for a child of a disabled page, so the buttons would look locked
    // from the start if their pages had not been enabled first.
    QList<QWidget *> starts = {ui->start_Counters, ui->start_Timers, ui->start_Pulse};
    for (QWidget *b : starts)
        b->setEnabled(true);
    ui->start_TestUSB->setEnabled(testUsbEnabled);
    w->progressBar->setFormat(format);
    w->progressBar->setValue(0);
    w->progressTicks = 0;
    w->progressTicksExpected = expected;
    // Started only so that its stopping can be observed. The loop below calls the slot directly
    // and does not return to the event loop, so no timeout adds a tick of its own.
    w->progressTimer->start();

    int locked = -1;
    // Holds the starting value for rows with a single tick, where ticks / 2 is 0 and the loop
    // never reaches it.
    int half = w->progressBar->value();
    for (int tick = 1; tick <= ticks; ++tick) {
        w->processMeasureProgress();
        if (tick == ticks / 2)
            half = w->progressBar->value();
        // The three start buttons go together.
        for (QWidget *b : starts)
            QCOMPARE(b->isEnabled(), ui->start_Counters->isEnabled());
        if (!ui->start_Counters->isEnabled() && locked < 0)
            locked = tick;
    }
    QCOMPARE(half, valueAtHalf);
    QCOMPARE(w->progressBar->value(), value);
    QCOMPARE(w->progressBar->format(), formatAfter);
    QCOMPARE(w->progressTimer->isActive(), timerRunning);
    QCOMPARE(locked, locksAtTick);
}

// The counterpart to acquisitionPhase: here the timer itself drives the slot through the event
// loop, which checks their connection and the tick length as well as the final state.
void TestLiveView::progressTimerEndsAcquisition()
{
    auto w = unavailableWindow();
    w->progressBar->setFormat(QStringLiteral("Measuring"));
    w->progressBar->setValue(0);
    w->progressTicks = 0;
    w->progressTicksExpected = 10;
    w->progressTimer->start();
    // Ten ticks of 50 ms.
    QTRY_COMPARE_WITH_TIMEOUT(w->progressBar->format(), QStringLiteral("Processing"), 3000);
    QCOMPARE(w->progressBar->value(), 1000);
    // Exactly 10 shows that no further tick was counted after the phase changed.
    QCOMPARE(w->progressTicks, 10);
    QVERIFY(!w->progressTimer->isActive());
}

// The bar shows the board that is further behind, as handled over read bytes in thousandths. In
// "slave behind" the master is at 500 / 1000 and the slave at 500 / 2000, so the bar stands at
// 250.
void TestLiveView::processingPhase_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<double>("readMaster");
    QTest::addColumn<double>("readSlave");
    QTest::addColumn<double>("handledMaster");
    QTest::addColumn<double>("handledSlave");
    QTest::addColumn<int>("value");

    QTest::newRow("slave behind") << "Processing" << 1000.0 << 2000.0 << 500.0 << 500.0 << 250;
    QTest::newRow("master behind") << "Processing" << 4000.0 << 1000.0 << 1000.0 << 1000.0 << 250;
    // 2^53 is about 9e15, the limit up to which a double holds every integer. Counts above it must
    // still come out as exactly 1000 when both boards are done.
    QTest::newRow("both done, beyond 2^53 bytes")
        << "Processing" << 1e17 << 3e16 << 1e17 << 3e16 << 1000;
    // 0 of 0 bytes counts as no progress. The slave then holds the bar at 0, although the master
    // has finished.
    QTest::newRow("slave has read nothing") << "Processing" << 1000.0 << 0.0 << 1000.0 << 0.0 << 0;
    // Outside "Processing" the byte counts must not move the bar, so it keeps the 123 set by the
    // test.
    QTest::newRow("acquisition still running")
        << "Measuring" << 1000.0 << 1000.0 << 500.0 << 500.0 << 123;
}

void TestLiveView::processingPhase()
{
    QFETCH(QString, format);
    QFETCH(double, readMaster);
    QFETCH(double, readSlave);
    QFETCH(double, handledMaster);
    QFETCH(double, handledSlave);
    QFETCH(int, value);

    auto w = unavailableWindow();
    w->progressBar->setFormat(format);
    w->progressBar->setValue(123);
    // The first argument names the board: true is the master, stored at index 1, and false the
    // slave, stored at index 0.
    w->processReadProgress(true, readMaster);
    w->processReadProgress(false, readSlave);
    w->processHandlerProgress(true, handledMaster);
    w->processHandlerProgress(false, handledSlave);
    QCOMPARE(w->progressBar->value(), value);
    // Stored also when not shown.
    QCOMPARE(double(w->handledBytes[1]), handledMaster);
    QCOMPARE(double(w->handledBytes[0]), handledSlave);
    QCOMPARE(double(w->readBytes[1]), readMaster);
    QCOMPARE(double(w->readBytes[0]), readSlave);
}

// The lower of the two speeds is kept, whichever board reports first. A report of 0 does not count
// as the lowest: 0 and then 35 keeps 35.
void TestLiveView::slowestUsbSpeed_data()
{
    QTest::addColumn<QList<double>>("speeds");
    QTest::addColumn<double>("kept");
    QTest::newRow("slower second") << QList<double>{35, 20} << 20.0;
    QTest::newRow("faster second") << QList<double>{20, 35} << 20.0;
    QTest::newRow("zero is no speed") << QList<double>{0, 35} << 35.0;
}

void TestLiveView::slowestUsbSpeed()
{
    QFETCH(QList<double>, speeds);
    QFETCH(double, kept);
    auto w = unavailableWindow();
    bool master = true;
    for (double s : speeds) {
        // Reports alternate between the boards, starting with the master.
        w->processResultSpeed(master, s);
        master = !master;
    }
    QCOMPARE(w->usbSpeed, kept);
}

// Ungated rows share Vq and Vrecharge, differ in Vhold and leave Vmono alone. Gated rows set
// Vrecharge and Vhold to 0 and choose Vmono by the excess bias: 1.0 at 4 V, 1.2 at 5.9 V and 6 V.
void TestLiveView::excessBiasPresets_data()
{
    QTest::addColumn<bool>("vopOn");
    QTest::addColumn<double>("vex");
    QTest::addColumn<bool>("gated");
    // Expected pixel voltages: Vq, Vrecharge, Vhold, Vmono (Vmono 1.1 = the spin box's own),
    // as the spin boxes keep them, with two decimals (presets 0.775 and 0.7375).
    QTest::addColumn<QList<double>>("volts");

    QTest::newRow("6 V") << true << 6.0 << false << QList<double>{0.7, 0.4, 0.78, 1.1};
    QTest::newRow("6 V gated") << true << 6.0 << true << QList<double>{0.6, 0.0, 0.0, 1.2};
    QTest::newRow("4 V") << true << 4.0 << false << QList<double>{0.7, 0.4, 0.74, 1.1};
    QTest::newRow("4 V gated") << true << 4.0 << true << QList<double>{0.6, 0.0, 0.0, 1.0};
    QTest::newRow("5.9 V gated") << true << 5.9 << true << QList<double>{0.6, 0.0, 0.0, 1.2};
    QTest::newRow("7 V") << true << 7.0 << false << QList<double>{0.7, 0.4, 0.8, 1.1};
    // An empty list means that no voltage at all may be sent.
    QTest::newRow("operating voltage off") << false << 6.0 << false << QList<double>{};
}

void TestLiveView::excessBiasPresets()
{
    QFETCH(bool, vopOn);
    QFETCH(double, vex);
    QFETCH(bool, gated);
    QFETCH(QList<double>, volts);

    auto w = unavailableWindow();
    Ui::MainWindow *ui = w->form();
    // Lies between the two gated presets, 1.0 and 1.2, so an ungated row shows that the box was
    // left alone and a gated one that it was set.
    ui->set_Vmono->setValue(1.1);
    w->breakdownVoltage = 24.5;
    w->vopEnabled = vopOn;
    QStringList sent;
    // The five signals have the same signature and write into one list, which keeps the order in
    // which they were sent across the different voltages.
    for (auto signal : {&MainWindow::startSetVq,
                        &MainWindow::startSetVrecharge,
                        &MainWindow::startSetVhold,
                        &MainWindow::startSetVmono,
                        &MainWindow::startSetVOP})
        connect(w.get(), signal, this, [&sent](double v) { sent << QString::number(v); });
    w->on_set_Vex_valueChanged(vex, gated);

    if (volts.isEmpty()) {
        QVERIFY(sent.isEmpty());
        return;
    }
    QCOMPARE(ui->set_Vq->value(), volts.at(0));
    QCOMPARE(ui->set_Vrecharge->value(), volts.at(1));
    QCOMPARE(ui->set_Vhold->value(), volts.at(2));
    QCOMPARE(ui->set_Vmono->value(), volts.at(3));
    // The boxes send their own changes as they are set; then all four follow in this order, the
    // operating voltage last.
    QStringList expected;
    for (double v : volts)
        expected << QString::number(v);
    // The operating voltage is the breakdown voltage plus the excess bias: 6 + 24.5 sends 30.5. As
    // text, with six significant digits, the numbers compare without regard to rounding in the
    // last bits.
    expected << QString::number(vex + 24.5);
    QVERIFY(sent.size() >= expected.size());
    // Only the last five entries are compared, because the number of signals the boxes send before
    // them depends on which values actually changed.
    QCOMPARE(sent.mid(sent.size() - expected.size()), expected);
}

// ---- with the simulated boards ----

MainWindow *TestLiveView::runningWindow()
{
    if (!running) {
        simtest::loadDefaultWorld();
        running = std::make_unique<MainWindow>();
        running->show();
        // qWaitFor() is used because the QTRY macros return without a value and do not fit a
        // function that returns a pointer. On timeout the result is null, which the callers check
        // with QVERIFY.
        if (!QTest::qWaitFor([this] { return pagesEnabled(*running) && running->vopEnabled; },
                             30000))
            return nullptr;
    }
    return running.get();
}

bool TestLiveView::quiet(MainWindow &w)
{
    w.statusTimer->stop();
    // Let what was asked before the stop run out.
    QTest::qWait(300);
    // Also false when either board object is missing. The timer stays stopped whatever the result,
    // so callers that need live ticks again have to start it.
    return QTest::qWaitFor(
        [&w] { return w.usbMaster && w.usbSlave && !w.usbMaster->busy && !w.usbSlave->busy; },
        5000);
}

void TestLiveView::liveRequestsFollowSupply()
{
    simtest::loadDefaultWorld();
    auto w = std::make_unique<MainWindow>();
    // Signals of different kinds go into one list, so their order can be checked by index. They
    // are connected before show(), so that what the window sends once it is shown is recorded from
    // the beginning.
    QStringList events;
    QList<USB::counting_config> requests;
    connect(w.get(), &MainWindow::startSetVDDEnable, this, [&](bool on) {
        events << (on ? "vdd on" : "vdd off");
    });
    connect(w.get(), &MainWindow::startSetVOPEnable, this, [&](bool on) {
        events << (on ? "vop on" : "vop off");
    });
    connect(w.get(), &MainWindow::startCheckStatus, this, [&] { events << "status"; });
    connect(w.get(),
            &MainWindow::startGetClassicalIntensityMeasurement,
            this,
            [&](USB::counting_config conf) {
                events << "live";
                requests << conf;
            });
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w), 30000);
    // Waiting for several live requests gives a repeated switch-on the chance to appear, so the
    // counts of 1 below mean something.
    QTRY_VERIFY_WITH_TIMEOUT(events.count("live") >= 5 && w->vopEnabled, 10000);

    // The supply comes first; the status and live requests follow it, and the first live
    // result switches the operating voltage on, once.
    QVERIFY(logged(QStringLiteral("Allow VDD")));
    QCOMPARE(events.first(), QStringLiteral("vdd on"));
    QCOMPARE(events.count("vdd on"), 1);
    QCOMPARE(events.count("vop on"), 1);
    QVERIFY(events.indexOf("vop on") > events.indexOf("live"));
    QVERIFY(w->vddEnabled);
    QCOMPARE(w->form()->actionDisable_VDD->text(), QStringLiteral("Disable VDD"));
    QVERIFY(w->debugModel->stringList().contains(QStringLiteral("Enabled VDD")));
    // Each tick asks for the status, then for the live counts.
    const int firstLive = int(events.indexOf("live"));
    QCOMPARE(events.at(firstLive - 1), QStringLiteral("status"));

    // The very first request, sent with the live view tab in front: a single ungated frame of 50
    // ms for the display only, with nothing saved or streamed.
    const USB::counting_config &c = requests.first();
    QVERIFY(c.master);
    QVERIFY(c.live);
    QVERIFY(!c.spectral && !c.save && !c.image && !c.stream && !c.scan_file);
    QCOMPARE(c.integration_time, 50.0);
    QCOMPARE(c.count_mode, 0);
    QCOMPARE(c.frames, 1);
    QCOMPARE(c.gate_steps, 1);
    QCOMPARE(c.gate_step_size, 1);
    QCOMPARE(c.gate_step_time, 1.8e-11);
    QCOMPARE(c.x_elements, 1);
    QCOMPARE(c.y_elements, 1);
    QCOMPARE(c.gate_ratio, 1.0);
    // The live view tab polls every 150 ms.
    QVERIFY(w->statusTimer->isActive());
    QCOMPARE(w->statusTimer->interval(), 150);
    QVERIFY(!logged(QStringLiteral("Lost connection")));

    // Closing switches the operating voltage off before the supply.
    events.clear();
    // Destroying the window sends the switch-off signals. It happens here, while the lists that
    // the lambdas write to still exist.
    w.reset();
    QVERIFY(events.contains("vop off"));
    // indexOf() gives -1 for a missing entry, so this also fails if the supply was not switched
    // off at all.
    QVERIFY(events.indexOf("vop off") < events.indexOf("vdd off"));
    QVERIFY(!logged(QStringLiteral("Destroyed while thread")));
}

// Each text is placed under the [bench] heading of a simulated world; an empty one keeps the bench
// as it is by default. The expected contrast falls as the light grows.
void TestLiveView::barsFollowLight_data()
{
    QTest::addColumn<QString>("bench");
    QTest::addColumn<QString>("unit"); // empty: no light at all, nothing is shown
    // How much brighter than the array's edge the emission line at pixel 141 (on the hump in
    // the middle) reads; the pixels' dead time flattens a flood of light.
    QTest::addColumn<double>("lineContrast");

    QTest::newRow("dark") << "shutter = 1\ndark_cps = 0\nhot_pixels =\n" << QString() << 0.0;
    QTest::newRow("lab light") << ""
                               << "kcps" << 3.0;
    QTest::newRow("bright") << "light_cps = 20000\n"
                            << "Mcps" << 1.5;
    QTest::newRow("floodlight") << "light_cps = 1e7\noverload_cps = 0\n"
                                << "Gcps" << 1.2;
}

void TestLiveView::barsFollowLight()
{
    QFETCH(QString, bench);
    QFETCH(QString, unit);
    QFETCH(double, lineContrast);
    simtest::loadWorld(("[bench]\n" + bench).toStdString());
    auto w = std::make_unique<MainWindow>();
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled, 30000);
    Ui::MainWindow *ui = w->form();
    // A few live results with the operating voltage on.
    int results = 0;
    connect(ui->liveview, &IntensityBar::pixTotal, this, [&results] { ++results; });
    // A read-out begun before the operating voltage came on could still arrive first, so one
    // result would not be enough.
    QTRY_VERIFY_WITH_TIMEOUT(results >= 4, 10000);
    // No new request may come in between the checks: the bars, the stored rate and the status text
    // have to stem from the same result.
    w->statusTimer->stop();
    QTest::qWait(300);

    const QList<float> counts = ui->liveview->pixelCounts();
    QCOMPARE(counts.size(), 320);
    // One live result feeds the bars of the measurement tabs too, not just the one in front.
    for (IntensityBar *bar : {ui->liveview_Counters, ui->liveview_Spectrum, ui->liveview_Timers})
        QCOMPARE(bar->pixelCounts(), counts);
    const double sum = std::accumulate(counts.begin(), counts.end(), 0.0);
    const QString message = w->statusBar()->currentMessage();

    if (unit.isEmpty()) {
        QCOMPARE(sum, 0.0);
        QCOMPARE(w->totalCountRate, 0.0);
        QVERIFY2(!message.contains(QStringLiteral("intensity")), qPrintable(message));
    } else {
        // The total rate is the bars' sum over the 50 ms of a live read-out.
        QVERIFY(sum > 0);
        // One count in 50 ms is 20 cps, which is the absolute part of the tolerance; the relative
        // part of 1e-4 covers rounding in the float counts. A sum of 3000 counts must give 60000
        // cps within 26.
        QVERIFY2(std::abs(w->totalCountRate - sum / 0.05) <= 1e-4 * sum / 0.05 + 20,
                 qPrintable(QStringLiteral("%1 vs %2").arg(w->totalCountRate).arg(sum / 0.05)));
        const double scale = unit == "Gcps" ? 1e9 : unit == "Mcps" ? 1e6 : 1e3;
        QCOMPARE(message,
                 QStringLiteral("Total intensity: %1 %2")
                     .arg(w->totalCountRate / scale, 0, 'f', 1)
                     .arg(unit));
        QVERIFY2(counts.at(141) > lineContrast * counts.at(10),
                 qPrintable(QStringLiteral("%1 vs %2").arg(counts.at(141)).arg(counts.at(10))));
    }
    w.reset();
}

// One tick sets the next interval by the tab in front: 150 ms for tabs 1 and 3, 300 ms for 2 and
// 4, 750 ms for 5 and 7. Rows that expect no live request carry 0 as integration time and ratio,
// which are then not compared.
void TestLiveView::statusTick_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<bool>("spectrumLive");
    QTest::addColumn<bool>("gated");
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<bool>("statusAsked");
    QTest::addColumn<bool>("liveAsked");
    QTest::addColumn<int>("interval");
    QTest::addColumn<double>("integrationMs");
    QTest::addColumn<bool>("spectral");
    QTest::addColumn<double>("ratio");

    QTest::newRow("live view") << 1 << true << false << "" << true << true << 150 << 50.0 << false
                               << 1.0;
    QTest::newRow("photon counting")
        << 2 << true << false << "" << true << true << 300 << 50.0 << false << 1.0;
    // The spectral integration time applies only with tab 3 in front and its live box checked. The
    // next two rows change one of these conditions each and fall back to 50 ms.
    QTest::newRow("spectral live")
        << 3 << true << false << "" << true << true << 150 << 12.5 << true << 1.0;
    QTest::newRow("spectral measurement")
        << 3 << false << false << "" << true << true << 150 << 50.0 << false << 1.0;
    QTest::newRow("spectral live box elsewhere")
        << 2 << true << false << "" << true << true << 300 << 50.0 << false << 1.0;
    QTest::newRow("timestamping") << 4 << true << false << "" << true << true << 300 << 50.0
                                  << false << 1.0;
    QTest::newRow("settings") << 5 << true << false << "" << true << true << 750 << 50.0 << false
                              << 1.0;
    QTest::newRow("mask") << 7 << true << false << "" << true << true << 750 << 50.0 << false
                          << 1.0;
    // The window holds a gate ratio of 0.8 in every row, but the request carries it only while the
    // gated box is checked; otherwise it is 1.0.
    QTest::newRow("gated") << 1 << true << true << "" << true << true << 150 << 50.0 << false
                           << 0.8;
    // With either board busy the tick asks for nothing and leaves the interval at the 100 ms set
    // by the test.
    QTest::newRow("master busy") << 2 << true << false << "busyMaster" << false << false << 100
                                 << 0.0 << false << 0.0;
    QTest::newRow("slave busy") << 2 << true << false << "busySlave" << false << false << 100 << 0.0
                                << false << 0.0;
    // A low temperature or a deprecated version holds back only the live request. The status is
    // still asked for and the interval still set.
    QTest::newRow("low temperature")
        << 1 << true << false << "lowTemperature" << true << false << 150 << 0.0 << false << 0.0;
    QTest::newRow("deprecated version")
        << 1 << true << false << "deprecated" << true << false << 150 << 0.0 << false << 0.0;
}

void TestLiveView::statusTick()
{
    QFETCH(int, tab);
    QFETCH(bool, spectrumLive);
    QFETCH(bool, gated);
    QFETCH(QString, blocker);
    QFETCH(bool, statusAsked);
    QFETCH(bool, liveAsked);
    QFETCH(int, interval);
    QFETCH(double, integrationMs);
    QFETCH(bool, spectral);
    QFETCH(double, ratio);

    MainWindow *w = runningWindow();
    QVERIFY(w);
    // A tick of the running timer or an unfinished request could make a board busy, and the tick
    // under test would then ask for nothing.
    QVERIFY(quiet(*w));
    Ui::MainWindow *ui = w->form();

    // Form and window state, without the handlers of the controls.
    {
        const QSignalBlocker blockTabs(ui->tabWidget);
        const QSignalBlocker blockLive(ui->box_SpectrumLive);
        const QSignalBlocker blockMeas(ui->box_SpectrumMeas);
        const QSignalBlocker blockGated(ui->box_Gated);
        ui->tabWidget->setCurrentIndex(tab);
        (spectrumLive ? ui->box_SpectrumLive : ui->box_SpectrumMeas)->setChecked(true);
        ui->box_Gated->setChecked(gated);
    }
    {
        const QSignalBlocker block(ui->set_SpectrumIntegrationTime);
        ui->set_SpectrumIntegrationTime->setValue(12.5);
    }
    w->gateRatio = 0.8;
    // None of the tabs uses 100 ms, so an interval that was not updated can be told from one that
    // was.
    w->statusInterval = 100;
    w->statusTimer->setInterval(100);
    w->lowTemperatureCount = blocker == "lowTemperature" ? 2 : 0;
    w->deprecatedVersion = blocker == "deprecated";
    USB *busyBoard = blocker == "busyMaster"  ? w->usbMaster.data()
                     : blocker == "busySlave" ? w->usbSlave.data()
                                              : nullptr;
    if (busyBoard)
        busyBoard->busy = true;

    QList<USB::counting_config> requests;
    int statusRequests = 0;
    // Connected only around the one direct call. Sender and receiver live in the same thread, so
    // the lambdas run inside updateTime() and the results are complete when it returns.
    const auto c1 = connect(w, &MainWindow::startCheckStatus, this, [&] { ++statusRequests; });
    const auto c2 = connect(w,
                            &MainWindow::startGetClassicalIntensityMeasurement,
                            this,
                            [&](USB::counting_config conf) { requests << conf; });
    w->updateTime();
    disconnect(c1);
    disconnect(c2);
    // The shared window is restored before the first comparison, because a failing QCOMPARE leaves
    // the function at once. A busy flag left set would make quiet() time out in the next row.
    if (busyBoard)
        busyBoard->busy = false;
    w->lowTemperatureCount = 0;
    w->deprecatedVersion = false;
    {
        const QSignalBlocker blockGated(ui->box_Gated);
        ui->box_Gated->setChecked(false);
    }

    QCOMPARE(statusRequests, statusAsked ? 1 : 0);
    QCOMPARE(int(requests.size()), liveAsked ? 1 : 0);
    QCOMPARE(w->statusInterval, interval);
    QCOMPARE(w->statusTimer->interval(), interval);
    if (liveAsked) {
        const USB::counting_config &c = requests.first();
        QVERIFY(c.live);
        QCOMPARE(c.integration_time, integrationMs);
        QCOMPARE(c.spectral, spectral);
        QCOMPARE(c.gate_ratio, ratio);
        // The window remembers the integration time it asked for, since updateBar() needs it to
        // turn the counts of the answer into a rate.
        QCOMPARE(w->liveIntegrationTime, integrationMs);
    }

    // The options panel of a measurement tab is fixed to what leaves room for its bar.
    struct Panel
    {
        QScrollArea *panel;
        QWidget *content, *reference, *bar;
    };
    const QMap<int, Panel> panels = {
        {2,
         {ui->scroll_Counters,
          ui->scroll_CountersWidgets,
          ui->listField_Counters,
          ui->liveview_Counters}},
        {3,
         {ui->scroll_Spectrum,
          ui->scroll_SpectrumWidgets,
          ui->plot_Spectrum,
          ui->liveview_Spectrum}},
        {4,
         {ui->scroll_Timers,
          ui->scroll_TimersWidgets,
          ui->splitter_TimersHistogram,
          ui->liveview_Timers}},
    };
    if (panels.contains(tab) && statusAsked) {
        const Panel p = panels.value(tab);
        // The panel gets the height its content asks for or what is left above the bar with 100
        // pixels spare, whichever is less, plus 5. With a hint of 400, a reference of 600 and a
        // bar of 80 that is min(400, 420) + 5 = 405. Negative room ends at 0.
        const int height = std::max(
            0,
            std::min(p.content->sizeHint().height(), p.reference->height() - p.bar->height() - 100)
                + 5);
        QVERIFY(height > 5); // the shown window leaves room for a panel
        // Equal minimum and maximum mean the height is fixed and the layout cannot stretch the
        // panel.
        QCOMPARE(p.panel->minimumHeight(), height);
        QCOMPARE(p.panel->maximumHeight(), height);
    }

    {
        const QSignalBlocker blockTabs(ui->tabWidget);
        ui->tabWidget->setCurrentIndex(1);
    }
    w->statusTimer->start();
}

// Follows the text and value of the bar through two real jobs on the shared window: programming a
// pixel mask, then a saved counting run from acquisition to the finished files.
void TestLiveView::runProgressOnBar()
{
    MainWindow *w = runningWindow();
    QVERIFY(w);
    QVERIFY(quiet(*w));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The run further down writes into a temporary directory, which is removed again when the test
    // ends.
    emit w->startSetSavePath(dir.path() + QLatin1Char('/'));
    QList<QPair<QString, int>> seen;
    // QProgressBar emits valueChanged only when the value differs from the old one. The text is
    // read at that moment, so each entry pairs a value with its phase.
    const auto c = connect(w->progressBar, &QProgressBar::valueChanged, this, [&](int value) {
        seen.append({w->progressBar->format(), value});
    });

    // The master reports each masked channel as it programs it.
    w->progressBar->setValue(1); // a change, so that the first report is seen
    emit w->startSetMask({10, 20, 30, 40}, {1, 2, 3, 4}, {});
    // Four channels in thousandths, each reported before it counts as done: 0, 250, 500 and 750.
    // There is no report of 1000.
    const QList<QPair<QString, int>> mask = {
        {"Setting mask", 0}, {"Setting mask", 250}, {"Setting mask", 500}, {"Setting mask", 750}};
    QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 5, 5000);
    // Entry 0 is the 1 set by the test itself, so the reports start at index 1.
    QCOMPARE(seen.mid(1, 4), mask);
    // Its report ends the programming, which gives the bar back and starts the status timer.
    QTRY_VERIFY_WITH_TIMEOUT(
        w->debugModel->stringList().contains(QStringLiteral("Pixel mask programming complete")),
        5000);
    // Takes the mask off again, so that the run below and later users of the window start without
    // it.
    emit w->startResetMask();
    QVERIFY(quiet(*w));

    // A saved classical run of 10 x 50 ms, started as the counting tab starts one: the bar fills
    // with time while the boards acquire, the merger reports saving and the end of the run.
    USB::counting_config conf = records::classical(10, 50.0);
    conf.save = true;
    w->progressBar->setFormat(QStringLiteral("Measuring"));
    w->progressBar->setValue(0);
    w->progressTicks = 0;
    // Integer division gives 499 / 50 = 9, one tick less than the 10 frames, so the bar is full
    // shortly before the nominal end of the run.
    w->progressTicksExpected = (10 * 50 - 1) / 50;
    // Cleared after the bar is set back, so that the reset to 0 is not taken for a step of the
    // run.
    seen.clear();
    emit w->startGetClassicalIntensityMeasurement(conf);
    w->progressTimer->start();
    const QPair<QString, int> ready{QStringLiteral("System ready"), 0};
    // The text has changed by the time the value drops to 0, so this pair marks the end of the
    // run.
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains(ready), 15000);
    QTRY_VERIFY(!w->progressTimer->isActive());
    disconnect(c);
    QVERIFY(quiet(*w));

    // Ticks of 50 ms, each a ninth of the run.
    QList<int> ticks;
    for (int k = 1; k <= 9; ++k)
        ticks << k * 1000 / 9;
    int last = 0;
    int filled = 0;
    // Only the leading entries belong to the acquisition; the first other text ends the check.
    // Values have to rise from one entry to the next, starting above 0.
    for (const auto &[format, value] : std::as_const(seen)) {
        if (format != QStringLiteral("Measuring"))
            break;
        QVERIFY2(value > last && ticks.contains(value), qPrintable(QString::number(value)));
        last = value;
        ++filled;
    }
    // The acquisition phase may end before all nine ticks have come, so a few steps are enough to
    // show that the bar moved with time.
    QVERIFY2(filled >= 3, qPrintable(QString::number(filled)));
    const QPair<QString, int> saved{QStringLiteral("Saving data"), 1000};
    QVERIFY(seen.contains(saved));
    // The end of the run has to be reported after the saving, not only at some point.
    QVERIFY(seen.lastIndexOf(ready) > seen.indexOf(saved));
    QCOMPARE(w->progressBar->format(), QStringLiteral("System ready"));
    QVERIFY(QDir(dir.path() + QStringLiteral("/data/counters")).exists());
    // quiet() left the timer stopped; the shared window gets its live view back.
    w->statusTimer->start();
}

// Creates a QApplication, which the widgets need, and runs the slots. The include after it brings
// in the generated meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_MAIN(TestLiveView)
#include "tst_liveview.moc"
