// The commands of the command server, sent by a TCP client to the window on the simulated
// boards: the exact replies in loose and strict mode, the form they leave behind, the runs they
// start or refuse, the shutdown lock.
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"
#include "windowprobe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Replies carry no line feed or length, so the tests wait for the byte count of the expected text;
// the greeting is the first text to be counted that way.
const QByteArray kGreeting = "Kestrix command server";
// The refusal ends in " ERROR", with a space, in both modes. That differs from replies such as
// "Incorrect path", to which only strict mode adds "ERROR", without a space.
const QByteArray kRunning = "Command refused, a measurement is running. ERROR";
const QByteArray kLocked = "Command rejected, system in shutdown mode. Please reset by sending "
                           "the following command: SI. ERROR";

// Reads what arrives at `s` until `count` bytes have come (then a little longer, so that an
// unexpected extra reply is seen) or `ms` pass. Client and window share this thread.
QByteArray readReply(QTcpSocket &s, qsizetype count, int ms = 5000)
{
    // On a time-out the bytes received so far are returned, so the caller's comparison fails
    // showing the partial reply.
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < count && t.elapsed() < ms) {
        // qWait runs the event loop, which the window needs to read the command and answer. A
        // blocking wait on the socket would stall the window in this same thread.
        QTest::qWait(5);
        got += s.readAll();
    }
    // With a count of 0 the loop above is skipped and these 150 ms are the whole listening time;
    // callers use that to show that nothing is answered or to drain replies.
    QTest::qWait(count == 0 ? 150 : 40);
    return got + s.readAll();
}

// The classical runs the window starts, without the live view's read-outs.
struct Runs
{
    // The context object of the connection is the window, which outlives this recorder, while the
    // lambda holds the recorder's address. So the destructor must disconnect, and the object must
    // not be copied or moved.
    explicit Runs(MainWindow &w)
        : connection(QObject::connect(&w,
                                      &MainWindow::startGetClassicalIntensityMeasurement,
                                      &w,
                                      [this](const USB::counting_config &conf) {
                                          // Live read-outs arrive through the same signal and
                                          // would spoil the counts of started runs.
                                          if (!conf.live)
                                              list.append(conf);
                                      }))
    {}
    ~Runs() { QObject::disconnect(connection); }
    qsizetype size() const { return list.size(); }
    // The reference points into the list and ends with clear(); the tests copy the record before
    // going on.
    const USB::counting_config &at(qsizetype i) const { return list.at(i); }
    void clear() { list.clear(); }

    // Declared before the connection, so the list is constructed before the slot that appends to
    // it is connected.
    QList<USB::counting_config> list;
    QMetaObject::Connection connection;
};

// Checks the window after a row's commands; an empty text means the check passed.
using Check = std::function<QString(MainWindow &)>;

} // namespace

// Lets a test table carry a Check as a column and QFETCH take it out again. The macro specialises
// a Qt template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Check)

class TestCommandSet : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order of their declaration. One window and one connection
    // serve them all, so what a test leaves in the form, the power state or the socket is met by
    // the next.
    void initTestCase();
    void cleanupTestCase();
    // Runs before each test function and before each row of a data table.
    void init();

    void replies_data();
    void replies();
    void countingRuns();
    void pulseRun();
    void refusedStarts();
    void scanForms_data();
    void scanForms();
    void spectrumStartAndStop();
    void shutdownLock();
    // Last: the system is lost.
    void lossLetsTheClientGo();

private:
    // Sends each line (with its line feed) and returns all that came back for them.
    QByteArray send(const QList<QByteArray> &lines, qsizetype expected);
    // Serves as the sign that a run has ended, since the start buttons are disabled during one. It
    // does not cover vopEnabled, so tests that switch the power wait for that as well.
    bool idle() const
    {
        Ui::MainWindow *ui = w->form();
        return w->vddEnabled && ui->start_Counters->isEnabled() && ui->start_Timers->isEnabled()
               && ui->start_Spectrum->isEnabled();
    }
    Ui::MainWindow *ui() const { return w->form(); }

    std::unique_ptr<MainWindow> w;
    std::unique_ptr<QTcpSocket> client;
    QTemporaryDir dir;
};

void TestCommandSet::initTestCase()
{
    // Boards and settings must be in place before the window is constructed: systemAvailable is
    // checked right after the constructor, without waiting.
    simtest::loadDefaultWorld();
    testsupport::useSettledSettings();
    w = std::make_unique<MainWindow>();
    // Port 0 lets the system pick a free port. The window has stored the real number here by the
    // time the client connects, after the pages are enabled.
    w->serverPort = 0;
    QVERIFY(w->systemAvailable);
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled, 30000);
    client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, quint16(w->serverPort));
    QVERIFY(client->waitForConnected(5000));
    // Takes the greeting off the socket; left there, it would stand in front of the first reply.
    QCOMPARE(readReply(*client, kGreeting.size()), kGreeting);
    QTRY_VERIFY(w->clientConnected);
    // The last save path sent to the workers.
    connect(w.get(), &MainWindow::startSetSavePath, w.get(), [this](const QString &p) {
        // Kept as a dynamic property because a Check receives nothing but the window.
        w->setProperty("savePathSent", p);
    });
}

void TestCommandSet::cleanupTestCase()
{
    // The client goes first, while the server it is connected to still exists.
    client.reset();
    w.reset();
}

void TestCommandSet::init()
{
    // Tests that end in strict mode leave it set in the shared window.
    w->strictMode = false;
    // A run left over from the test before would have the next start refused.
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
    // Late output of the test before would otherwise count towards the next reply.
    client->readAll();
}

// An expected size of 0 collects whatever arrives within 150 ms. A size larger than the real reply
// costs the full 5 s time-out, so the sizes given should match the text.
QByteArray TestCommandSet::send(const QList<QByteArray> &lines, qsizetype expected)
{
    // The lines go out without waiting for an answer in between, so their replies come back
    // joined: "F,1" twice gives "Fans are enabled.Fans are already enabled."
    for (const QByteArray &line : lines)
        client->write(line + '\n');
    client->flush();
    return readReply(*client, expected);
}

void TestCommandSet::replies_data()
{
    QTest::addColumn<bool>("strict");
    QTest::addColumn<QList<QByteArray>>("setup"); // their replies are not looked at
    QTest::addColumn<QList<QByteArray>>("lines");
    // Both modes' texts are in each row; replies() picks one by the strict column.
    QTest::addColumn<QByteArray>("loose");
    QTest::addColumn<QByteArray>("strictReply");
    QTest::addColumn<Check>("check");

    using L = QList<QByteArray>;
    const Check none = [](MainWindow &) { return QString(); };
    // Makes a check for one time-out; s is captured by value because the check runs after this
    // function has returned. The rows show rounding up to a multiple of 5 within 5 to 5000: 7
    // gives 10, 10.5 gives 15, 10 stays, 0 and -3 give 5. Both nan and inf give 5, whereas 1e9,
    // being finite, stops at 5000.
    auto timeOut = [](double s) {
        return Check([s](MainWindow &m) {
            return m.usbTimeOut == s ? QString() : QStringLiteral("time-out %1").arg(m.usbTimeOut);
        });
    };
    // An existing directory without a trailing slash, so the reply shows the separator being
    // added. The paths ending in "none" and "none.txt" below it do not exist.
    const QString path = dir.path();
    // These values come from the simulated boards of the default world and change with it. In
    // strict mode "DONE" follows the last digit directly.
    const QByteArray device = "Master: 2231000M01\nSlave: 2231000S01\nSoftware version: 2.0\n"
                              "Firmware version: 21\nHardware version: 1\nHardware flavour: "
                              "Quenlow\nHardware humidity sensor: 1\nDDR3: 1";
    struct Row
    {
        const char *name;
        // Brings the window to a known state first: "F,0" ahead of "F,1" twice makes the first one
        // a real change and the second a repeat.
        L setup;
        L lines;
        // The joined reply to the whole group of lines, not to one line. An empty text demands
        // silence: send() then listens for 150 ms and the result must be empty.
        QByteArray loose;
        QByteArray strict;
        Check check;
    };
    const QList<Row> rows{
        {"F,1 twice",
         {"F,0"},
         {"F,1", "F,1"},
         "Fans are enabled.Fans are already enabled.",
         "Fans are enabled.DONEFans are already enabled.DONE",
         [](MainWindow &m) { return m.fansEnabled ? QString() : QStringLiteral("fans off"); }},
        {"F,0 twice",
         {"F,1"},
         {"F,0", "F,0"},
         "Fans are disabled.Fans are already disabled.",
         "Fans are disabled.DONEFans are already disabled.DONE",
         [](MainWindow &m) { return m.fansEnabled ? QStringLiteral("fans on") : QString(); }},
        {"N on and off",
         {"N,0"},
         {"N,1", "N,1", "N,0", "N,0"},
         "Enabled internal dummy generation.Internal dummy generation is already enabled."
         "Disabled internal dummy generation.Internal dummy generation is already disabled.",
         "Enabled internal dummy generation.DONEInternal dummy generation is already enabled.DONE"
         "Disabled internal dummy generation.DONEInternal dummy generation is already "
         "disabled.DONE",
         none},
        {"TO,7",
         {},
         {"TO,7"},
         "Time-out set to 10 seconds.",
         "Time-out set to 10 seconds.DONE",
         timeOut(10)},
        {"TO,0",
         {},
         {"TO,0"},
         "Time-out set to 5 seconds.",
         "Time-out set to 5 seconds.DONE",
         timeOut(5)},
        {"TO,-3",
         {},
         {"TO,-3"},
         "Time-out set to 5 seconds.",
         "Time-out set to 5 seconds.DONE",
         timeOut(5)},
        {"TO,10",
         {},
         {"TO,10"},
         "Time-out set to 10 seconds.",
         "Time-out set to 10 seconds.DONE",
         timeOut(10)},
        {"TO,10.5",
         {},
         {"TO,10.5"},
         "Time-out set to 15 seconds.",
         "Time-out set to 15 seconds.DONE",
         timeOut(15)},
        {"TO,nan",
         {},
         {"TO,nan"},
         "Time-out set to 5 seconds.",
         "Time-out set to 5 seconds.DONE",
         timeOut(5)},
        {"TO,inf",
         {},
         {"TO,inf"},
         "Time-out set to 5 seconds.",
         "Time-out set to 5 seconds.DONE",
         timeOut(5)},
        {"TO above the dialog's range",
         {},
         {"TO,1e9"},
         "Time-out set to 5000 seconds.",
         "Time-out set to 5000 seconds.DONE",
         timeOut(5000)},
        {"device information", {}, {"D"}, device, device + "DONE", none},
        {"save path gets its separator",
         {},
         {"D," + path.toUtf8()},
         (path + "/").toUtf8(),
         (path + "/DONE").toUtf8(),
         [path](MainWindow &m) {
             return m.property("savePathSent").toString() == path + "/"
                        ? QString()
                        : m.property("savePathSent").toString();
         }},
        {"save path that does not exist",
         {},
         {"D," + path.toUtf8() + "/none"},
         "Incorrect path",
         "Incorrect pathERROR",
         none},
        {"empty save path", {}, {"D,"}, "Incorrect path", "Incorrect pathERROR", none},
        {"excess bias",
         {},
         {"V,5.5", "V"},
         "Voltage changes successful.5.5",
         "Voltage changes successful.DONE5.5DONE",
         [](MainWindow &m) {
             // Page 5 is the settings page; a V command brings it to the front.
             return m.form()->tabWidget->currentIndex() == 5 ? QString() : QStringLiteral("tab");
         }},
        // Not a number: 0, which the box raises to its minimum.
        {"excess bias not a number",
         {"V,5.5"},
         {"V,inf", "V"},
         "Voltage changes successful.4.0",
         "Voltage changes successful.DONE4.0DONE",
         none},
        {"SI without a shutdown",
         {},
         {"SI"},
         "No shutdown active, command ignored.",
         "No shutdown active, command ignored.ERROR",
         none},
        {"power already on",
         {},
         {"POW,1"},
         "Power is already enabled.",
         "Power is already enabled.DONE",
         none},
        {"TDC state",
         {},
         {"T,v,1"},
         "TDC calibration is invalid",
         "TDC calibration is invalidDONE",
         none},
        {"histogram options",
         {},
         {"T,hs,1", "T,hx,250"},
         "",
         "",
         [](MainWindow &m) {
             // The reply is empty even in strict mode, so the form is the only evidence that these
             // two commands arrived.
             Ui::MainWindow *f = m.form();
             if (!f->box_TimersHistSplit->isChecked() || f->set_TimersHistStep->value() != 250)
                 return QStringLiteral("split %1 step %2")
                     .arg(f->box_TimersHistSplit->isChecked())
                     .arg(f->set_TimersHistStep->value());
             return m.form()->tabWidget->currentIndex() == 4 ? QString() : QStringLiteral("tab");
         }},
        {"wavelength limits start nothing",
         {},
         {"L,min,400", "L,max,600"},
         "",
         "",
         [](MainWindow &m) {
             // The spelling decides: "L,min,400" sets the lower limit, whereas "L,Min,400" starts
             // a measurement of 400 frames, as spectrumStartAndStop() shows.
             Ui::MainWindow *f = m.form();
             if (f->set_SpectrumWavelengthMin->value() != 400
                 || f->set_SpectrumWavelengthMax->value() != 600)
                 return QStringLiteral("range");
             return f->start_Counters->isEnabled() ? QString() : QStringLiteral("a run started");
         }},
        {"gate off",
         {"G,1,50,5"},
         {"G,0,50,10"},
         "Gate has been disabled.",
         "Gate has been disabled.DONE",
         [](MainWindow &m) {
             Ui::MainWindow *f = m.form();
             // Off means the narrowest width the box holds; the offset lies on its step's grid.
             const int step = f->set_GatedOffset->singleStep();
             // Integer division puts the offset on the grid: with a step of 4, 10 / 4 * 4 is 8.
             return !f->box_Gated->isChecked()
                            && f->set_GatedWidth->value() == f->set_GatedWidth->minimum()
                            && f->set_GatedOffset->value() == 10 / step * step
                        ? QString()
                        : QStringLiteral("gate %1 width %2 offset %3")
                              .arg(f->box_Gated->isChecked())
                              .arg(f->set_GatedWidth->value())
                              .arg(f->set_GatedOffset->value());
         }},
        {"gate unchanged",
         {"G,1,50,5", "G,0,50,10"},
         {"G,0,1,10", "G,0,50,10"},
         "Gate settings unchanged.",
         "Gate settings unchanged.DONE",
         none},
        {"mask file that does not exist",
         {},
         {"M," + path.toUtf8() + "/none.txt"},
         ("Mask file cannot be read: " + path + "/none.txt ERROR").toUtf8(),
         ("Mask file cannot be read: " + path + "/none.txt ERROR").toUtf8(),
         none},
        {"mask file that is a directory",
         {},
         {"M," + path.toUtf8()},
         ("Mask file cannot be read: " + path + " ERROR").toUtf8(),
         ("Mask file cannot be read: " + path + " ERROR").toUtf8(),
         none},
        {"ignored lines",
         {},
         {"i,10", "I,10,5", "", "FOO", "D,1,2", "R,1", "STOP", "CALIB,x"},
         "",
         "",
         [](MainWindow &m) {
             // start_Timers is disabled while any run is on, so this one button shows that none of
             // the lines started anything.
             return m.form()->start_Timers->isEnabled() ? QString() : QStringLiteral("a run");
         }},
    };
    // Every row runs twice, first all in loose and then all in strict mode, under tags such as
    // "strict TO,7". A row therefore also has to work on the state its first pass left behind.
    for (const bool strict : {false, true})
        for (const Row &r : rows)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(
                strict ? QStringLiteral("strict") : QStringLiteral("loose"), r.name)))
                << strict << r.setup << r.lines << r.loose << r.strict << r.check;
}

void TestCommandSet::replies()
{
    QFETCH(bool, strict);
    QFETCH(QList<QByteArray>, setup);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, loose);
    QFETCH(QByteArray, strictReply);
    QFETCH(Check, check);
    w->strictMode = strict;
    // The setup replies are thrown away, with 100 ms more for late ones; otherwise they would be
    // compared as part of the answer.
    if (!setup.isEmpty()) {
        send(setup, 0);
        QTest::qWait(100);
        client->readAll();
    }
    const QByteArray expected = strict ? strictReply : loose;
    // Comes before the check because the complete reply shows that the commands have been carried
    // out; the state is then read without waiting.
    QCOMPARE(send(lines, expected.size()), expected);
    const QString fault = check(*w);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// P,t,spad,mode fills the pulse form on the settings page and measures: the distribution
// reaches the client as the window's message log shows it, and the start buttons come back.
void TestCommandSet::pulseRun()
{
    for (const bool strict : {false, true}) {
        w->strictMode = strict;
        client->readAll();
        // The heading looked for is 76 bytes long, so waiting for 200 reaches into the lines after
        // it.
        const QByteArray head = send({"P,12.7,5,1"}, 200);
        QVERIFY2(head.contains("Start pulse distance measurement\non SPAD 5 for 12 ms.\n"
                               "Time [ns], Counts [#]\n"),
                 head.left(300).constData());
        Ui::MainWindow *f = ui();
        QCOMPARE(f->tabWidget->currentIndex(), 5);
        // The 12.7 of the command is cut to 12, not rounded to 13.
        QCOMPARE(f->set_PulseIntegrationTime->value(), 12);
        QCOMPARE(f->set_PulseSPAD->value(), 5);
        QCOMPARE(f->set_PulseMode->currentIndex(), 1);
        // idle() does not look at start_Pulse, so it is asked for separately.
        QTRY_VERIFY_WITH_TIMEOUT(idle() && f->start_Pulse->isEnabled(), 20000);
        // Drains the rest of the distribution before the next pass.
        readReply(*client, 0);
    }
}

// I,t and I,t,frames,steps,size start a classical run of the form they fill; its result lines
// reach the client, in strict mode followed by "DONE".
void TestCommandSet::countingRuns()
{
    // Must exist before the command is written, or the start signal would be missed.
    Runs runs(*w);
    for (const bool strict : {false, true}) {
        w->strictMode = strict;
        runs.clear();
        // Written directly because send() would read the results that are compared further down.
        client->write("I,10\n");
        QTRY_COMPARE(runs.size(), 1);
        const auto conf = runs.at(0);
        QCOMPARE(conf.frames, 1);
        QCOMPARE(conf.gate_steps, 1);
        QCOMPARE(conf.integration_time, 10.0);
        QVERIFY(!conf.save);
        QVERIFY(ui()->box_CountersClassical->isChecked());
        // The short form also sets the fields it does not name: the gate step size goes to 20.
        QCOMPARE(ui()->set_CountersGatedStepSize->value(), 20.0);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
        // The length of the table is not known beforehand. The run is over here, so the first byte
        // is waited for and the rest is taken in the 40 ms that follow.
        const QByteArray reply = readReply(*client, 1);
        QVERIFY2(reply.startsWith("000,"), reply.left(80).constData());
        // Covers both modes: "DONE" must be there in strict mode and must be absent in loose mode.
        QCOMPARE(reply.endsWith("DONE"), strict);
    }
    w->strictMode = false;
    runs.clear();
    client->write("I,20,2,3,5\n");
    QTRY_COMPARE(runs.size(), 1);
    const auto conf = runs.at(0);
    QCOMPARE(conf.frames, 2);
    // Read from the form, not from the record, because the record holds a single gate step as long
    // as the gate is off.
    QCOMPARE(ui()->set_CountersGatedSteps->value(), 3);
    QCOMPARE(ui()->set_CountersGatedStepSize->value(), 5.0);
    QCOMPARE(conf.integration_time, 20.0);
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
}

// A start the system cannot carry out now is answered with an error line in both modes, and
// leaves the present run alone (the start slots would otherwise stop it).
void TestCommandSet::refusedStarts()
{
    Runs runs(*w);
    for (const bool strict : {false, true}) {
        w->strictMode = strict;
        // One second of counting leaves time for the six starts below to arrive while the run is
        // on.
        client->write("I,1000\n");
        QTRY_COMPARE(runs.size(), 1);
        QCOMPARE(send({"I,10", "T,5", "S,5", "SH,5,100,0", "T,c,1", "L,5,5"}, 6 * kRunning.size()),
                 kRunning.repeated(6));
        // Still the one run of the long command; "I,10" has not added a second.
        QCOMPARE(runs.size(), 1);
        QVERIFY(!ui()->start_Timers->isEnabled()); // still running
        send({"STOP"}, 0);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
        // Drops what the stopped run sent to the client.
        client->readAll();
        // Needed for the next pass, which waits for a size of 1, and for the check of 0 once the
        // power is off.
        runs.clear();
    }

    // Without the sensor supply nothing starts.
    w->strictMode = true;
    QCOMPARE(send({"POW,0"}, 22), QByteArray("Power is disabled.DONE"));
    // The reply can arrive before the supply state has changed, hence the wait.
    QTRY_VERIFY(!w->vddEnabled);
    const QByteArray off = "Command refused, the sensor power is off. ERROR";
    QCOMPARE(send({"I,10", "CI,5,1,4,4,0", "T,5"}, 3 * off.size()), off.repeated(3));
    QCOMPARE(runs.size(), 0);
    QCOMPARE(send({"POW,0"}, 30), QByteArray("Power is already disabled.DONE"));
    QTRY_VERIFY_WITH_TIMEOUT(ui()->actionDisable_VDD->isEnabled(), 10000);
    QCOMPARE(send({"POW,1"}, 21), QByteArray("Power is enabled.DONE"));
    // Later tests start runs, so both the sensor supply and vopEnabled have to be back.
    QTRY_VERIFY_WITH_TIMEOUT(idle() && w->vopEnabled, 20000);
}

void TestCommandSet::scanForms_data()
{
    // The fields after the command word are time, frames, x, y and the external frame flag, then
    // the gate steps if there are eight fields. A time of 0 hands the dwell to the external clock.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("extDwell");
    QTest::addColumn<bool>("extFrame");
    QTest::addColumn<double>("time"); // the scanning time box afterwards
    QTest::addColumn<bool>("save");
    QTest::addColumn<int>("stream");
    // The scanning box holds 7 before: an external dwell leaves it so.
    QTest::newRow("external dwell")
        << QByteArray("CI,0,1,10,10,0") << true << false << 7.0 << true << 0;
    QTest::newRow("external frame")
        << QByteArray("CI,2.5,1,10,10,1") << false << true << 2.5 << true << 0;
    // CS streams to the client and does not save, while CI saves and does not stream.
    QTest::newRow("streamed, gated")
        << QByteArray("CS,2.5,2,10,12,1,3,40") << false << true << 2.5 << false << 1;
}

// CI and CS fill the scanning form; a scan that waits for an external clock is stopped by
// STOP.
void TestCommandSet::scanForms()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, extDwell);
    QFETCH(bool, extFrame);
    QFETCH(double, time);
    QFETCH(bool, save);
    QFETCH(int, stream);
    ui()->set_CountersIntegrationTimeScanning->setValue(7);
    // Set to the opposite of what is expected, so that the command itself has to change it.
    ui()->box_CountersExtFrame->setChecked(!extFrame);
    QSignalSpy scans(w.get(), &MainWindow::startGetScanningIntensityMeasurement);
    QCOMPARE(send({line}, 0), QByteArray());
    // Each row's scan waits for an external clock and does not end by itself, so the form can be
    // checked at leisure until STOP.
    QTRY_COMPARE(scans.size(), 1);
    QVERIFY(ui()->box_CountersScanning->isChecked());
    QCOMPARE(ui()->box_CountersExtDwell->isChecked(), extDwell);
    QCOMPARE(ui()->box_CountersExtFrame->isChecked(), extFrame);
    QCOMPARE(ui()->set_CountersIntegrationTimeScanning->value(), time);
    QCOMPARE(ui()->box_CountersSave->isChecked(), save);
    QVERIFY(!ui()->box_CountersRaw->isChecked() && ui()->box_CountersImage->isChecked());
    QCOMPARE(w->streamMode, stream);
    const QList<QByteArray> f = line.split(',');
    QCOMPARE(ui()->set_CountersXelements->value(), f.at(3).toInt());
    QCOMPARE(ui()->set_CountersYelements->value(), f.at(4).toInt());
    QCOMPARE(ui()->set_CountersFrames->value(), f.at(2).toInt());
    // The six-field lines name no gate steps; the form must then hold 1.
    QCOMPARE(ui()->set_CountersGatedSteps->value(), f.size() == 8 ? f.at(6).toInt() : 1);
    send({"STOP"}, 0);
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
    client->readAll();
    // Puts the counting form back to classical for the rows and tests that follow.
    ui()->box_CountersClassical->click();
}

// L,t,frames needs the noise correction; with it, a spectral measurement of its frames streamed
// to the client (L,Min is not the lower limit).
void TestCommandSet::spectrumStartAndStop()
{
    // Set by hand so that the refusal does not depend on whether a calibration has run.
    w->dataMerger->noise_correction = false;
    const QByteArray noNoise = "Command refused, the noise has not been calibrated. ERROR";
    QCOMPARE(send({"L,Min,400"}, noNoise.size()), noNoise);
    w->dataMerger->noise_correction = true;
    Runs runs(*w);
    // "Min" stands in the place of the time and is not a number, so the time box ends at its
    // minimum; 400 is the number of frames.
    client->write("L,Min,400\n");
    QTRY_COMPARE(runs.size(), 1);
    const auto conf = runs.at(0);
    // Spectral runs start through the same signal as classical ones and differ by this flag, which
    // is why Runs sees them.
    QVERIFY(conf.spectral);
    QCOMPARE(conf.frames, 400);
    QCOMPARE(ui()->set_SpectrumIntegrationTime->value(),
             ui()->set_SpectrumIntegrationTime->minimum());
    // The spectra are streamed: the wavelengths (from the lower limit) first, "DONE" last.
    QByteArray stream;
    // The macro evaluates its condition repeatedly, so the received bytes are appended to one text
    // and none are lost between polls. init() has set loose mode: a stream ends in "DONE" there
    // too.
    QTRY_VERIFY_WITH_TIMEOUT((stream += client->readAll()).endsWith("DONE"), 30000);
    // The lower limit is not set in this test; 400 is also what the wavelength row of replies()
    // leaves in the shared form.
    QVERIFY2(stream.startsWith("400,"), stream.left(40).constData());
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
    QCOMPARE(w->streamMode, 0);
    w->dataMerger->noise_correction = false;
}

// During an intensity shutdown every command but SI is rejected with the error word; SI
// resets it.
void TestCommandSet::shutdownLock()
{
    for (const bool strict : {false, true}) {
        w->strictMode = strict;
        // Raises the shutdown directly, without driving the boards' intensity up.
        w->processErrorIntensity();
        QTRY_VERIFY(w->intensityShutdown);
        QTest::qWait(100);
        client->readAll();
        // The 35 bytes are the loose reset text. In strict mode the 4 bytes of "DONE" come on top
        // and are caught by the extra listening time. "SI,1,2" shows that further fields do not
        // stop the reset.
        QCOMPARE(send({"F,1", "I,10", "D", "SI,1,2"}, 3 * kLocked.size() + 35),
                 kLocked.repeated(3)
                     + (strict ? QByteArray("Reset of system shutdown initiated.DONE")
                               : QByteArray("Reset of system shutdown initiated.")));
        QVERIFY(!w->intensityShutdown);
        // The next pass needs the supplies back after the reset.
        QTRY_VERIFY_WITH_TIMEOUT(idle() && w->vopEnabled, 20000);
    }
}

// A lost system lets its client go once what was written to it has gone out; commands that reach
// the window afterwards find no worker and do nothing.
void TestCommandSet::lossLetsTheClientGo()
{
    w->show(); // a shown window looks for its boards again instead of quitting
    w->strictMode = true;
    // Leaves the time-out at 10, so the 20 checked at the end can only come from the command given
    // after the loss.
    QCOMPARE(send({"TO,7"}, 31), QByteArray("Time-out set to 10 seconds.DONE"));
    // A run of 2 s, so that the board disappears in the middle of it.
    client->write("I,2000\n");
    QTRY_VERIFY(!ui()->start_Timers->isEnabled());
    simtest::board("slave")->unplug(ksim::Clock::now());
    QTRY_VERIFY_WITH_TIMEOUT(client->state() == QAbstractSocket::UnconnectedState, 20000);
    QVERIFY(!w->clientConnected);
    // Only the slave was unplugged, yet both workers are gone: the window gives up the pair
    // together.
    QVERIFY(!w->usbMaster && !w->usbSlave);

    const bool fans = w->fansEnabled;
    // Handed straight to the window because the connection is closed. These commands would
    // normally use the workers, whose pointers are null now.
    for (const QByteArray line : {"F,0",
                                  "F,1",
                                  "N,1",
                                  "POW,1",
                                  "POW,0",
                                  "CALIB,-1",
                                  "CALIB,0",
                                  "P,10,1,0",
                                  "TO,20",
                                  "V,5",
                                  "D",
                                  "R",
                                  "STOP",
                                  "SI",
                                  "T,v,1"})
        w->serverNewCommand(line);
    QCOMPARE(w->fansEnabled, fans);
    // "POW,1" was among the lines and must not have marked the supply as on.
    QVERIFY(!w->vddEnabled);
    QCOMPARE(w->usbTimeOut, 20.0); // the window's own setting, kept for the next system
}

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included after it.
QTEST_MAIN(TestCommandSet)
#include "tst_commandset.moc"
