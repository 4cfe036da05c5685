// Calibrations from the window against the simulated boards: the breakdown results and the
// operating voltage they leave on the master's command log, a breakdown calibration that is due
// and starts with the live view, a noise calibration in the dark whose matrix then corrects the
// live counts, the conditions under which no calibration starts, and the end of the runs that
// report through the message log.
#include "intensitybar.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"
#include "windowtest.h"

#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

using windowtest::Client;
using windowtest::drain;

uint32_t vopWord(double v)
{
    return 0x20000000u + uint32_t(int((v / 1.25 - 17) * 12.7));
}

// Times of the master's operating-voltage words `words` in this order from log entry `from`
// (other words may come between them); empty when one is missing.
std::vector<double> vopTimes(size_t from, const std::vector<uint32_t> &words)
{
    const std::vector<ksim::WireWrite> writes = simtest::board("master")->log().wireWrites(from);
    std::vector<double> times;
    auto at = writes.cbegin();
    for (uint32_t word : words) {
        at = std::find_if(at, writes.cend(), [word](const ksim::WireWrite &w) {
            return w.endpoint == 0x04 && w.value == word;
        });
        if (at == writes.cend())
            return {};
        times.push_back(at->timeMs);
        ++at;
    }
    return times;
}

QList<QWidget *> startButtons(Ui::MainWindow *f)
{
    return {
        f->start_Counters, f->start_Spectrum, f->start_Timers, f->start_Pulse, f->start_TestUSB};
}

// Enabled by the window itself (a page without a system is disabled as a whole).
bool ownEnabled(const QWidget *w)
{
    return !w->testAttribute(Qt::WA_ForceDisabled);
}

bool allEnabled(Ui::MainWindow *f)
{
    for (QWidget *b : startButtons(f))
        if (!ownEnabled(b))
            return false;
    return true;
}

bool noneEnabled(Ui::MainWindow *f)
{
    for (QWidget *b : startButtons(f))
        if (ownEnabled(b))
            return false;
    return true;
}

} // namespace

class TestCalibrations : public QObject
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

    // With the simulated boards.
    void breakdownResults();
    void dueBreakdownCalibration();
    void noiseCalibration();
    void calibrationsNeedAnIdlePoweredSystem();

    // The window alone.
    void debugResultsEndTheirRun_data();
    void debugResultsEndTheirRun();
    void otherCalibrationResults_data();
    void otherCalibrationResults();

private:
    // The window with both boards up, VDD and the operating voltage on, the live view running.
    bool bringUp(const std::string &world = {});
    Ui::MainWindow *ui() const { return window->form(); }

    std::unique_ptr<MainWindow> window;
};

bool TestCalibrations::bringUp(const std::string &world)
{
    if (world.empty())
        simtest::loadDefaultWorld();
    else
        simtest::loadWorld(world);
    window = std::make_unique<MainWindow>();
    MainWindow &w = *window;
    w.resize(1600, 1000);
    w.show();
    return QTest::qWaitFor(
        [&w] {
            return pagesEnabled(w) && w.vopEnabled && allEnabled(w.form())
                   && w.statusTimer->isActive();
        },
        30000);
}

// Each outcome of a breakdown calibration: its lines in the message log, its reply to the
// client, and the operating voltage set again in two steps 50 ms apart around the new
// breakdown voltage. The run ends with the buttons back.
void TestCalibrations::breakdownResults()
{
    Client client;
    QVERIFY(client.open());
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    QVERIFY(bringUp());
    MainWindow &w = *window;
    w.strictMode = true;
    w.commandClient = client.peer;
    w.clientConnected = true;
    const double vex = ui()->set_Vex->value();

    struct Case
    {
        double vbd;
        int valid;
        QString logLine;
        QString message;
        QByteArray reply;
    };
    const Case cases[] = {
        {24.5,
         0,
         QStringLiteral("The breakdown voltage has been successfully calibrated."),
         QStringLiteral("The breakdown is around 24.5 V."),
         "DONE"},
        {21,
         -1,
         QStringLiteral("The breakdown voltage calibration failed."),
         QStringLiteral("Using the default value of 21 V. There was an issue with the read-out "
                        "of the sensor, please try to re-run the calibration. "),
         "ERROR"},
        {21.5,
         -2,
         QStringLiteral("The breakdown voltage calibration failed."),
         QStringLiteral("Using the default value of 21.5 V. Counts detected at the lowest "
                        "voltage setting, please try to re-run the calibration with a lower "
                        "light intensity."),
         "ERROR"},
        {22.5,
         -3,
         QStringLiteral("The breakdown voltage calibration failed."),
         QStringLiteral("Using the default value of 22.5 V. Still no counts detected in the whole "
                        "array at the highest voltage setting, please try to re-run the "
                        "calibration with a higher light intensity."),
         "ERROR"},
    };
    for (const Case &c : cases) {
        const QString row = QStringLiteral("valid %1").arg(c.valid);
        w.statusTimer->stop();
        for (QWidget *b : startButtons(ui()))
            b->setEnabled(false);
        w.breakdownCalibrationDue = true;
        client.received.clear();
        // The master's link idle first, so that nothing queued ahead holds up the two words.
        drain(w.usbMaster);
        const size_t from = simtest::board("master")->log().size();

        w.processResultCalibrateBreakdown(c.vbd, c.valid);

        const QStringList log = w.debugModel->stringList();
        QCOMPARE(log.mid(log.size() - 3),
                 (QStringList{QStringLiteral("----------------------------------------"),
                              c.logLine,
                              c.message}));
        QCOMPARE(w.breakdownVoltage, c.vbd);
        QVERIFY(!w.breakdownCalibrationDue);
        QVERIFY2(allEnabled(ui()), qPrintable(row));
        const QByteArray expected = c.message.toLocal8Bit() + c.reply;
        QTRY_COMPARE(client.received.size(), expected.size());
        QCOMPARE(client.received, expected);

        drain(w.usbMaster);
        const std::vector<double> t
            = vopTimes(from, {vopWord(c.vbd + vex - 0.2), vopWord(c.vbd + vex)});
        QVERIFY2(t.size() == 2, qPrintable(row));
        // 50 ms on the window's side; a word held up on its way to the board's thread shortens
        // the gap the board sees.
        QVERIFY2(t[1] - t[0] >= 35, qPrintable(row + QStringLiteral(": %1").arg(t[1] - t[0])));
    }
    w.clientConnected = false;
}

// A calibration that is due starts with a live result that has counts and runs on the master;
// its result replaces the default breakdown voltage and the operating voltage follows it.
void TestCalibrations::dueBreakdownCalibration()
{
    // Thresholds near 22.4 V: the search is over in a few steps.
    QVERIFY(bringUp("[world]\ncommand_log_entries = 1000000\n[bench]\nbreakdown_v = "
                    "22.38\nbreakdown_sigma_v = 0.01\n"));
    MainWindow &w = *window;
    QSignalSpy started(&w, &MainWindow::startCalibrateBreakdown);
    // Taken in this thread: the device link reports from its own.
    QList<QPair<double, int>> results;
    connect(w.usbMaster.data(), &USB::resultCalibrateBreakdown, this, [&results](double v, int c) {
        results.append({v, c});
    });
    const size_t from = simtest::board("master")->log().size();
    w.breakdownCalibrationDue = true;
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 5000);
    QVERIFY(noneEnabled(ui()));
    QVERIFY(!w.statusTimer->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 60000);
    const double vbd = results.at(0).first;
    QCOMPARE(results.at(0).second, 0);
    QTRY_VERIFY_WITH_TIMEOUT(allEnabled(ui()), 5000);
    QCOMPARE(started.size(), 1); // once: the live results during the run start nothing
    QCOMPARE(w.breakdownVoltage, vbd);
    QVERIFY(!w.breakdownCalibrationDue);
    QVERIFY(w.debugModel->stringList().contains(
        QStringLiteral("The breakdown is around %1 V.").arg(vbd)));
    QTRY_VERIFY_WITH_TIMEOUT(!vopTimes(from,
                                       {0xC0000000u,
                                        vopWord(vbd + ui()->set_Vex->value() - 0.2),
                                        vopWord(vbd + ui()->set_Vex->value())})
                                  .empty(),
                             5000);
}

// In the dark the calibration finds the simulated sensor's hot pixels; with its matrix the
// live counts of those pixels fall to the level of their neighbours.
void TestCalibrations::noiseCalibration()
{
    // A serial of its own: the matrix file in the program directory is this test's alone.
    const QString matrix = QDir(QCoreApplication::applicationDirPath())
                               .filePath(QStringLiteral("Noisy_matrix_2231000M16.txt"));
    QFile::remove(matrix);
    const auto removeAtEnd = qScopeGuard([&matrix] { QFile::remove(matrix); });
    Client client;
    QVERIFY(client.open());
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    testsupport::useSettledSettings(QStringLiteral("2231000M16"), 22.0); // no breakdown due
    QVERIFY(bringUp("[board.master]\nserial = 2231000M16\n[bench]\nlight_cps = 0\nlines =\n"));
    MainWindow &w = *window;
    w.strictMode = true;
    w.commandClient = client.peer;
    w.clientConnected = true;
    QVERIFY(!w.dataMerger->noise_correction);

    // The hot pixels stand out of the live view before the calibration.
    const QList<float> &live = ui()->liveview->pixelCounts();
    QTRY_VERIFY_WITH_TIMEOUT(!live.isEmpty(), 5000);
    QList<int> hot;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            hot.clear();
            for (int i = 0; i < live.size(); ++i)
                if (live[i] > 200)
                    hot.append(i);
            return hot.size() == 3;
        }(),
        5000);

    w.maskState[5] = 100;
    ui()->textField_Mask->setPlainText(QStringLiteral("5"));
    QSignalSpy runs(&w, &MainWindow::startGetClassicalIntensityMeasurement);
    ui()->actionCalibrate_noise->trigger();
    QCOMPARE(runs.size(), 1);
    const auto conf = runs.at(0).at(0).value<USB::counting_config>();
    QCOMPARE(conf.count_mode, 1);
    QCOMPARE(conf.frames, 200);
    QCOMPARE(conf.integration_time, 100.0);
    QVERIFY(!conf.save && !conf.live && !conf.spectral);
    QCOMPARE(w.progressBar->format(), QStringLiteral("Calibrating noise"));
    QVERIFY(w.progressTimer->isActive());
    QVERIFY(noneEnabled(ui()));
    QVERIFY(ui()->textField_Mask->toPlainText().isEmpty());
    QCOMPARE(w.maskState.count(0.0f), 320);
    // The bar fills while the run lasts.
    QTRY_VERIFY_WITH_TIMEOUT(w.progressBar->value() > 100, 10000);
    QCOMPARE(w.progressBar->format(), QStringLiteral("Calibrating noise"));

    QTRY_VERIFY_WITH_TIMEOUT(allEnabled(ui()), 60000);
    QTRY_COMPARE(client.received, QByteArray("Noise calibration complete.DONE"));
    QVERIFY(w.dataMerger->noise_correction);

    // The matrix marks exactly the pixels that stood out.
    QFile file(matrix);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> rates = file.readAll().split('\n');
    QList<int> flagged;
    for (int i = 0; i < rates.size(); ++i)
        if (rates[i].toDouble() > 10000)
            flagged.append(i);
    QCOMPARE(flagged, hot);

    // Live counts after the calibration: the hot pixels no longer stand out.
    QTest::qWait(500);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (int i : hot)
                if (live.value(i) > 50)
                    return false;
            return true;
        }(),
        5000);

    // Without the correction they are back.
    client.received.clear();
    ui()->actionDisable_noise_correction->trigger();
    QVERIFY(!w.dataMerger->noise_correction);
    QCOMPARE(ui()->actionDisable_noise_correction->text(),
             QStringLiteral("Enable noise correction"));
    QTRY_COMPARE(client.received, QByteArray("Calibrated corrections disabled.DONE"));
    QTRY_VERIFY_WITH_TIMEOUT(live.value(hot.first()) > 200, 5000);
    ui()->actionDisable_noise_correction->trigger();
    QVERIFY(w.dataMerger->noise_correction);
    w.clientConnected = false;
}

// No calibration starts with VDD off, in an intensity shutdown or while a run is in progress;
// the client is told and the run controls stay as they were.
void TestCalibrations::calibrationsNeedAnIdlePoweredSystem()
{
    Client client;
    QVERIFY(client.open());
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    // Thresholds near 22.4 V: the calibration that finally starts is over in a few steps.
    QVERIFY(bringUp("[bench]\nbreakdown_v = 22.38\nbreakdown_sigma_v = 0.01\n"));
    MainWindow &w = *window;
    w.strictMode = true;
    w.commandClient = client.peer;
    w.clientConnected = true;
    // The live view asks for classical read-outs too: only the noise record counts.
    int noise = 0;
    connect(&w,
            &MainWindow::startGetClassicalIntensityMeasurement,
            this,
            [&noise](USB::counting_config conf) { noise += conf.count_mode == 1; });
    QSignalSpy breakdown(&w, &MainWindow::startCalibrateBreakdown);

    struct Case
    {
        const char *name;
        std::function<void()> enter;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"VDD off",
         [&] { ui()->actionDisable_VDD->trigger(); },
         [&] { ui()->actionDisable_VDD->trigger(); }},
        {"intensity shutdown",
         [&] { w.intensityShutdown = true; },
         [&] { w.intensityShutdown = false; }},
        {"timestamping run",
         [&] {
             for (QWidget *b : {ui()->start_Counters, ui()->start_Spectrum, ui()->start_Pulse})
                 b->setEnabled(false);
         },
         [&] { w.enableButtons(); }},
        {"breakdown calibration",
         [&] { w.breakdownCalibrationRunning = true; },
         [&] { w.breakdownCalibrationRunning = false; }},
    };
    for (const Case &c : cases) {
        c.enter();
        client.received.clear();
        const bool statusPolls = w.statusTimer->isActive();
        ui()->actionCalibrate_noise->trigger();
        ui()->actionCalibrate_breakdown->trigger();
        QVERIFY2(noise == 0 && breakdown.isEmpty(), c.name);
        QCOMPARE(w.statusTimer->isActive(), statusPolls);
        QVERIFY2(!w.noiseCalibrationRunning, c.name);
        QTRY_VERIFY2(client.received.count("ERROR") == 2, c.name);
        QVERIFY2(client.received.startsWith("Noise calibration not started"), c.name);
        c.leave();
        QTRY_VERIFY_WITH_TIMEOUT(w.vopEnabled && allEnabled(ui()), 10000);
    }
    // Idle and powered again: it starts.
    ui()->actionCalibrate_breakdown->trigger();
    QCOMPARE(breakdown.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(allEnabled(ui()), 60000);
    w.clientConnected = false;
}

void TestCalibrations::debugResultsEndTheirRun_data()
{
    QTest::addColumn<bool>("append");
    QTest::addColumn<bool>("due");
    QTest::addColumn<bool>("breakdownRunning");
    QTest::addColumn<bool>("timingRun");
    QTest::addColumn<bool>("stopButton");
    QTest::addColumn<bool>("ends");
    QTest::newRow("pulse result") << false << false << false << false << false << true;
    QTest::newRow("pulse result, breakdown calibration due")
        << false << true << false << false << false << true;
    QTest::newRow("pulse failure, breakdown calibration due")
        << true << true << false << false << false << true;
    QTest::newRow("during a breakdown calibration")
        << true << false << true << false << false << false;
    QTest::newRow("note during a timestamping run")
        << true << false << false << true << false << false;
    QTest::newRow("note while a counting run starts")
        << true << false << false << false << true << false;
}

// The result that comes as message-log text ends its run (pulse distribution), also when a
// breakdown calibration is due but not running; a note during a breakdown calibration or
// another run leaves that run going.
void TestCalibrations::debugResultsEndTheirRun()
{
    QFETCH(bool, append);
    QFETCH(bool, due);
    QFETCH(bool, breakdownRunning);
    QFETCH(bool, timingRun);
    QFETCH(bool, stopButton);
    QFETCH(bool, ends);
    if (timingRun) {
        QVERIFY(bringUp());
        window->statusTimer->stop();
        window->usbMaster->timingRun = true;
    } else {
        simtest::loadWorld("[world]\nboards =\n");
        window = std::make_unique<MainWindow>();
    }
    MainWindow &w = *window;
    w.vddEnabled = true;
    w.vopEnabled = true;
    ui()->actionDisable_VDD->setText(QStringLiteral("Disable VDD"));
    w.breakdownCalibrationDue = due;
    w.breakdownCalibrationRunning = breakdownRunning;
    for (QWidget *b : startButtons(ui()))
        b->setEnabled(false);
    // A counting run keeps its start button as its stop button.
    ui()->start_Counters->setEnabled(stopButton);

    w.processResultDebug({QStringLiteral("----------------------------------------"),
                          QStringLiteral("Read complete")},
                         append);
    QVERIFY(w.debugModel->stringList().endsWith(QStringLiteral("Read complete")));
    QCOMPARE(allEnabled(ui()), ends);
    QCOMPARE(ownEnabled(ui()->start_Timers), ends);
    QCOMPARE(w.breakdownCalibrationDue, due);
    if (timingRun)
        window->usbMaster->timingRun = false;
    w.statusTimer->stop();
}

void TestCalibrations::otherCalibrationResults_data()
{
    QTest::addColumn<int>("event");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("noise") << 0 << false << QByteArray("Noise calibration complete.");
    QTest::newRow("dead pixels, strict")
        << 1 << true << QByteArray("Dead pixel calibration complete.DONE");
    QTest::newRow("gain, strict") << 2 << true << QByteArray("Gain calibration complete.DONE");
    QTest::newRow("unknown, strict") << 5 << true << QByteArray("DONE");
    QTest::newRow("unknown") << 5 << false << QByteArray();
}

// The client gets the text of the outcome (nothing for an unknown one) and "DONE" in strict
// mode; the run ends; a noise calibration turns the correction's caption back to "Disable".
void TestCalibrations::otherCalibrationResults()
{
    QFETCH(int, event);
    QFETCH(bool, strict);
    QFETCH(QByteArray, reply);
    Client client;
    QVERIFY(client.open());
    simtest::loadWorld("[world]\nboards =\n");
    window = std::make_unique<MainWindow>();
    const auto closeFirst = qScopeGuard([this] { window.reset(); });
    MainWindow &w = *window;
    w.strictMode = strict;
    w.commandClient = client.peer;
    w.clientConnected = true;
    w.vddEnabled = true;
    ui()->actionDisable_noise_correction->setText(QStringLiteral("Enable noise correction"));
    for (QWidget *b : startButtons(ui()))
        b->setEnabled(false);

    w.processResultCalibration(event);
    QVERIFY(allEnabled(ui()));
    QCOMPARE(ui()->actionDisable_noise_correction->text(),
             event == 0 ? QStringLiteral("Disable noise correction")
                        : QStringLiteral("Enable noise correction"));
    // A marker behind the reply shows that nothing else came before it.
    client.peer->write("|");
    QTRY_VERIFY(client.received.endsWith('|'));
    QCOMPARE(client.received, reply + "|");
    w.statusTimer->stop();
    w.clientConnected = false;
}

QTEST_MAIN(TestCalibrations)
#include "tst_calibrations.moc"
