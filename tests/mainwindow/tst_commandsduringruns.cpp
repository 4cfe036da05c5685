// Commands that reach the window while a run it started for a client is going on, on the
// simulated boards in strict mode: for every kind of run, a batch of other starts, setters,
// reads and lines that are no command. Each gets the answer a busy window gives (a refusal is one
// line ending in the error word), what a refused command would have set stays as it was, the
// run ends with its own reply, and the window then carries out the next command as usual.
#include "formstate.h"
#include "isolatedsettings.h"
#include "mainwindow.h"
#include "simtest.h"
#include "ui_mainwindow.h"
#include "usbdatamerger.h"
#include "windowprobe.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QMap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

const QByteArray kGreeting = "Kestrix command server";
const QByteArray kRunning = "Command refused, a measurement is running. ERROR";

using Lines = QList<QByteArray>;

struct RunKind
{
    const char *name;
    Lines start;       // the last line starts the run; replies to those before it are dropped
    QByteArray ending; // how the run's own reply ends
    Lines longStart;   // a run of the same kind too long to end but by STOP; none: not stoppable
    bool slow = false; // takes tens of seconds
    // The stopped run's reply, where it may be followed by blocks of its stream that were still
    // on their way (empty: as `ending`, last).
    QByteArray stoppedReply = {};
};

} // namespace

class TestCommandsDuringRuns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void commandsDuringRun_data();
    void commandsDuringRun();

private:
    bool idle() const
    {
        Ui::MainWindow *ui = w->form();
        return w->vddEnabled && ui->start_Counters->isEnabled() && ui->start_Timers->isEnabled()
               && ui->start_Spectrum->isEnabled() && ui->start_Pulse->isEnabled();
    }
    void send(const Lines &lines)
    {
        for (const QByteArray &line : lines)
            client->write(line + '\n');
        client->flush();
    }
    // What arrives until it ends with `ending` or `ms` pass.
    QByteArray readUntil(const QByteArray &ending, int ms)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (!got.endsWith(ending) && t.elapsed() < ms) {
            QTest::qWait(5);
            got += client->readAll();
        }
        return got;
    }

    // Where the noise calibration leaves its matrix, in the program's directory.
    static QString noiseMatrix()
    {
        return QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("Noisy_matrix_2231000M01.txt"));
    }

    std::unique_ptr<MainWindow> w;
    std::unique_ptr<QTcpSocket> client;
    QTemporaryDir dir;
    QString maskFile;
};

void TestCommandsDuringRuns::initTestCase()
{
    QVERIFY(dir.isValid());
    QFile::remove(noiseMatrix());
    simtest::loadDefaultWorld();
    testsupport::useSettledSettings();
    w = std::make_unique<MainWindow>();
    w->serverPort = 0;
    QVERIFY(w->systemAvailable);
    QTRY_VERIFY_WITH_TIMEOUT(pagesEnabled(*w) && w->vopEnabled, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(w->laserClockFrequency > 0, 10000);
    client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, quint16(w->serverPort));
    QVERIFY(client->waitForConnected(5000));
    QCOMPARE(readUntil(kGreeting, 5000), kGreeting);
    QTRY_VERIFY(w->clientConnected);
    w->strictMode = true;
    // Saving runs write under the test's directory.
    const QByteArray path = dir.path().toUtf8() + '/';
    send({"D," + path});
    QCOMPARE(readUntil("DONE", 5000), path + "DONE");
    // The timestamp histograms need the TDC length calibration.
    send({"T,c,1"});
    QCOMPARE(readUntil("completed", 30000), QByteArray("TDC length calibration completed"));
    QTRY_VERIFY_WITH_TIMEOUT(idle() && w->tdcEnabled, 20000);
    // A mask file that masks one pixel, for the mask command the runs must refuse.
    maskFile = dir.filePath(QStringLiteral("mask.txt"));
    QFile f(maskFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("17\n");
}

void TestCommandsDuringRuns::cleanupTestCase()
{
    client.reset();
    w.reset();
    // The noise calibration's matrix would be read by the next window test of this serial.
    QFile::remove(noiseMatrix());
}

void TestCommandsDuringRuns::init()
{
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
    QTest::qWait(50);
    client->readAll();
}

void TestCommandsDuringRuns::commandsDuringRun_data()
{
    QTest::addColumn<Lines>("start");
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<bool>("stop");

    // Short runs of each kind, and long ones that STOP ends. The calibrations take tens of
    // seconds each: their rows run with KESTRIX_TEST_SLOW_ROWS set (not beside other window
    // tests: the noise matrix lies in the program's directory until the end).
    const QList<RunKind> kinds{
        {"classical", {"I,10,60,1,20"}, "DONE", {"I,10,3000,1,20"}},
        {"scanning",
         {"CS,2000,3,16,16,0"},
         "DONE",
         {"CS,2000,100,16,16,0"},
         false,
         "Scan aborted\nERRORDONE"},
        {"timestamping histogram", {"SH,600,100,0"}, "DONE", {"SH,60000,100,0"}},
        {"timestamping raw, saved", {"T,r,1", "T,600"}, "'", {"T,r,1", "T,60000"}},
        {"timestamping raw, streamed", {"S,600"}, "DONE", {"S,60000"}},
        {"spectral", {"L,20,30"}, "DONE", {"L,20,3000"}},
        {"pulse distribution", {"P,600,10,0"}, "DONE", {}},
        {"noise calibration", {"CALIB,0"}, "DONE", {}, true},
        {"breakdown calibration", {"CALIB,3"}, "DONE", {}, true},
    };
    const bool slowRows = qEnvironmentVariableIsSet("KESTRIX_TEST_SLOW_ROWS");
    for (const RunKind &k : kinds) {
        if (k.slow && !slowRows)
            continue;
        QTest::addRow("%s, refused and read", k.name) << k.start << k.ending << false;
        if (!k.longStart.isEmpty())
            QTest::addRow("%s, stopped", k.name)
                << k.longStart << (k.stoppedReply.isEmpty() ? k.ending : k.stoppedReply) << true;
    }
}

void TestCommandsDuringRuns::commandsDuringRun()
{
    QFETCH(Lines, start);
    QFETCH(QByteArray, ending);
    QFETCH(bool, stop);
    Ui::MainWindow *ui = w->form();
    w->dataMerger->noise_correction = true; // spectra need it

    for (qsizetype i = 0; i + 1 < start.size(); ++i) {
        send({start.at(i)});
        QTest::qWait(50);
    }
    client->readAll();
    send({start.constLast()});
    QTRY_VERIFY_WITH_TIMEOUT(!idle(), 5000);
    QTest::qWait(50);
    QVERIFY2(!idle(), "the run ended before the commands came");

    const auto form = windowtest::formState(*w);
    const double timeOut = w->usbTimeOut;
    const int mode = w->streamMode;
    QSignalSpy gates(w.get(), &MainWindow::startSetGate);
    QSignalSpy masks(w.get(), &MainWindow::startSetMask);
    QSignalSpy paths(w.get(), &MainWindow::startSetSavePath);
    QSignalSpy timeOuts(w.get(), &MainWindow::startSetUSBTimeOut);

    // Starts of every kind, each refused with one line.
    const Lines starts{"I,10",
                       "I,10,2,1,20",
                       "CS,5,1,4,4,0",
                       "CI,5,1,4,4,0",
                       "T,5",
                       "S,5",
                       "SB,5",
                       "SH,5,100,0",
                       "T,a,5",
                       "T,c,1",
                       "L,5,5",
                       "P,10,1,0",
                       "CALIB,0",
                       "CALIB,3",
                       "CALIB,4"};
    // Lines that are no command: no answer, nothing done.
    const Lines garbage{
        "", "XYZ", "I,1,2", "i,10", "STOP,1", "R\r", "\xff\x01\x7f", "CALIB,x", "V,1,2"};
    // What would change the run under way: the gate and the mask programmed on the boards, the
    // workers' save path.
    const QByteArray otherDir = dir.path().toUtf8() + "/elsewhere/";
    QVERIFY(QDir().mkpath(QString::fromUtf8(otherDir)));
    const Lines underway{"G,1,20,1000", "G,0,1,0", "M," + maskFile.toUtf8(), "D," + otherDir};
    const qsizetype refusals = starts.size() + underway.size();
    // What the window reads out, everything the run sends around it (streams among them) and,
    // from STOP, the end of the run.
    QByteArray all;
    const auto until = [&](const std::function<bool()> &done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) {
            QTest::qWait(5);
            all += client->readAll();
        }
        return done();
    };
    send(starts + garbage + underway);
    QVERIFY(until([&] { return all.count(kRunning) >= refusals; }, 10000));
    // Nothing the refused commands would have changed has changed.
    QCOMPARE(windowtest::changes(form, windowtest::formState(*w)), QString());
    QCOMPARE(gates.size(), 0);
    QCOMPARE(masks.size(), 0);
    QCOMPARE(paths.size(), 0);
    QCOMPARE(w->streamMode, mode);

    // The voltage box and the links' time-out are settings for what comes next, taken as ever;
    // reads answer as ever.
    const double vex = ui->set_Vex->value();
    send({"V,5.5", "TO,25", "V", "T,v,1", "R"});
    static const QRegularExpression answers(QStringLiteral(
        "Voltage changes successful\\.DONETime-out set to 25 seconds\\.DONE"
        "\\d+\\.\\dDONETDC calibration is validDONE(-?\\d+\\.\\d,){7,9}-?\\d+\\.\\dDONE"));
    QVERIFY2(until([&] { return answers.match(QString::fromLatin1(all)).hasMatch(); }, 10000),
             all.mid(all.indexOf("Voltage"), 400).constData());
    QCOMPARE(timeOuts.size(), 1);

    if (stop) {
        QVERIFY2(!idle(), "the run ended before STOP");
        send({"STOP"});
    }
    // The run ends with its own reply; its results stay where it began saving them.
    // A stopped stream's last blocks may come after its reply (the only one of several lines);
    // every other run ends with its reply.
    const bool anywhere = ending.contains('\n');
    const auto ended = [&] { return anywhere ? all.contains(ending) : all.endsWith(ending); };
    QVERIFY2(until([&] { return idle() && ended(); }, 60000),
             qPrintable(QStringLiteral("%1 idle, %2 bytes, ending %3")
                            .arg(idle())
                            .arg(all.size())
                            .arg(QString::fromLatin1(all.right(40).toHex()))));
    QTest::qWait(100);
    all += client->readAll();
    QVERIFY2(ended(), all.right(300).replace('\0', '.').constData());
    QCOMPARE(all.count(kRunning), refusals);
    for (const char *reply : {"Gate ", "Mask ", "Incorrect", "elsewhere"})
        QVERIFY2(!all.contains(reply), reply);
    QCOMPARE(gates.size(), 0);
    QCOMPARE(masks.size(), 0);
    QCOMPARE(paths.size(), 0);

    // The settings go back for the next row.
    send({"V," + QByteArray::number(vex), "TO," + QByteArray::number(timeOut)});
    QVERIFY(readUntil("seconds.DONE", 5000).endsWith("seconds.DONE"));

    // Then the next command is carried out.
    QTest::qWait(50);
    client->readAll();
    send({"I,10"});
    const QByteArray next = readUntil("DONE", 20000);
    QVERIFY2(next.startsWith("000,") && next.endsWith("DONE"), next.right(200).constData());
}

QTEST_MAIN(TestCommandsDuringRuns)
#include "tst_commandsduringruns.moc"
