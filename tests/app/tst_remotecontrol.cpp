// The headless program driven only over its command server, as a script would drive it, on the
// simulated boards: measurements with their replies, and the ends of the program (QUIT, SIGTERM
// and SIGINT) with the sensor powered down in order, as the boards' command log shows.
#include "isolatedsettings.h"
#include "simtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <signal.h>
#include <sys/types.h>

namespace {

// The master's serial in these tests: its noise matrix file, in the program's directory, is
// theirs alone.
const QString kMasterSerial = QStringLiteral("2231000M77");

// A wire-in write as the command log file gives it.
struct Write
{
    QString board;
    int endpoint;
    quint32 value;
};

QList<Write> wireWrites(const QString &logFile, qsizetype fromLine = 0)
{
    QList<Write> out;
    QFile f(logFile);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (qsizetype i = fromLine; i < lines.size(); ++i) {
        const QList<QByteArray> p = lines.at(i).split(' ');
        if (p.size() == 5 && p.at(2) == "wirein")
            out.append({QString::fromLatin1(p.at(0)),
                        p.at(3).toInt(nullptr, 16),
                        quint32(p.at(4).toUInt(nullptr, 16))});
    }
    return out;
}

qsizetype lineCount(const QString &logFile)
{
    QFile f(logFile);
    return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
}

// The sensor was powered down in order among `writes`: the master's VOP off, then VDD off on
// both boards, and nothing switched on again afterwards. Empty when it was.
QString poweredDownInOrder(const QList<Write> &writes)
{
    constexpr quint32 kVopOff = 0xF0000000u, kVopOn = 0xF0000001u;
    constexpr quint32 kVddOff = 0xD0000000u, kVddOn = 0xD0000001u;
    qsizetype vopOff = -1, masterVddOff = -1, slaveVddOff = -1;
    for (qsizetype i = 0; i < writes.size(); ++i) {
        const Write &w = writes.at(i);
        if (w.endpoint != 0x04)
            continue;
        const bool master = w.board == QLatin1String("master");
        if (w.value == kVopOff && master && vopOff < 0)
            vopOff = i;
        else if (w.value == kVddOff && master)
            masterVddOff = i;
        else if (w.value == kVddOff)
            slaveVddOff = i;
        else if ((w.value == kVopOn || w.value == kVddOn) && vopOff >= 0)
            return QStringLiteral("switched on again at write %1").arg(i);
    }
    if (vopOff < 0 || masterVddOff < 0 || slaveVddOff < 0)
        return QStringLiteral("VOP off at %1, VDD off at %2 (master) and %3 (slave)")
            .arg(vopOff)
            .arg(masterVddOff)
            .arg(slaveVddOff);
    if (masterVddOff < vopOff || slaveVddOff < vopOff)
        return QStringLiteral("VDD off before the VOP");
    return {};
}

// The program, headless, with its command server on a port of the system's choice and the
// boards' command log in a file.
class Program
{
public:
    explicit Program(const QString &dir)
        : logFile(dir + QStringLiteral("/commands.log"))
        , simIni(simtest::writeConfig(
              dir,
              QStringLiteral("[world]\ncommand_log_file = %1\n[board.master]\nserial = %2\n")
                  .arg(logFile, kMasterSerial)))
    {}

    // Starts it and connects a client (greeting read); false when that fails.
    bool start(bool strict)
    {
        QProcessEnvironment env = simtest::programEnvironment(simIni);
        // An instrument that has run before: its breakdown voltage is stored, so no breakdown
        // calibration comes first.
        testsupport::useSettledSettings(kMasterSerial, 22.0);
        process.setProcessEnvironment(env);
        // Its diagnostics (and a sanitizer's report) go with the test's own output.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(KESTRIX_BINARY),
                      {QStringLiteral("headless"),
                       QStringLiteral("options"),
                       QStringLiteral("0"),
                       strict ? QStringLiteral("strict") : QStringLiteral("loose")});
        if (!process.waitForStarted())
            return false;
        const QByteArray prefix = "TCP/IP port: ";
        QByteArray out;
        QElapsedTimer t;
        t.start();
        qsizetype at = -1;
        while ((at = out.indexOf(prefix)) < 0 || out.indexOf('\n', at) < 0) {
            if (t.elapsed() > 40000 || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
        }
        const qsizetype end = out.indexOf('\n', at);
        const quint16 port
            = quint16(out.mid(at + prefix.size(), end - at - prefix.size()).toUInt());
        client.connectToHost(QHostAddress::LocalHost, port);
        return client.waitForConnected(5000) && read(22) == "Kestrix command server";
    }

    // Reads until `done` holds for what came, the client is closed or `ms` pass (the bounds of
    // the measurements are for a loaded sanitizer build; a release build needs seconds).
    QByteArray readUntil(const std::function<bool(const QByteArray &)> &done, int ms = 30000)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (!done(got) && t.elapsed() < ms) {
            if (!client.waitForReadyRead(100) && client.state() != QAbstractSocket::ConnectedState)
                break;
            got += client.readAll();
        }
        return got + client.readAll();
    }
    QByteArray read(qsizetype count)
    {
        return readUntil([count](const QByteArray &b) { return b.size() >= count; }, 5000);
    }
    QByteArray command(const QByteArray &line, const QByteArray &endsWith, int ms = 90000)
    {
        client.write(line + '\n');
        client.flush();
        return readUntil([&endsWith](const QByteArray &b) { return b.endsWith(endsWith); }, ms);
    }

    // Ends after `ms` at most; false when it had to be killed.
    bool finish(int ms)
    {
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(ms);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        return ended;
    }

    ~Program() { finish(0); }

    QProcess process;
    QTcpSocket client;
    const QString logFile;

private:
    const QString simIni;
};

} // namespace

class TestRemoteControl : public QObject
{
    Q_OBJECT

private slots:
    void measurementsOverTcp();
    void quitPowersDown();
    void terminationSignalPowersDown_data();
    void terminationSignalPowersDown();
    void quitDuringRunPowersDown_data();
    void quitDuringRunPowersDown();
    void powerDownStopsBreakdownCalibration();
};

// A classical run, a scan saving its images under the path the client gave, a histogram stream
// and a spectral stream, each with its result and the strict mode's "DONE".
void TestRemoteControl::measurementsOverTcp()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A flat noise matrix lets spectra be measured.
    const QString matrix = QFileInfo(QStringLiteral(KESTRIX_BINARY)).absolutePath()
                           + QStringLiteral("/Noisy_matrix_") + kMasterSerial
                           + QStringLiteral(".txt");
    {
        QFile f(matrix);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("1\n").repeated(320));
    }
    const auto removeMatrix = qScopeGuard([&matrix] { QFile::remove(matrix); });
    const QString results = dir.path() + QStringLiteral("/results");
    QVERIFY(QDir().mkpath(results));

    Program program(dir.path());
    QVERIFY(program.start(true));

    QCOMPARE(program.command("D," + results.toUtf8(), "DONE"), (results + "/DONE").toUtf8());

    // Classical: one line per pair of pixels.
    QByteArray reply = program.command("I,10", "DONE");
    QVERIFY2(reply.startsWith("000,") && reply.endsWith("DONE"), reply.right(200).constData());
    QVERIFY(reply.count('\n') >= 150);

    // Scan with saving: the images of its frames under the save path. The dwell is long enough
    // for the device link to follow the scan in a sanitizer build too.
    reply = program.command("CI,200,2,16,16,0", "DONE");
    QVERIFY2(reply.startsWith("Image saved in '" + results.toUtf8() + "/data/counters/IMG"),
             reply.left(200).constData());
    QVERIFY(reply.endsWith("DONE"));
    const QDir counters(results + QStringLiteral("/data/counters"));
    QTRY_VERIFY_WITH_TIMEOUT(
        counters.entryList({QStringLiteral("IMG*-*.png")}, QDir::Files).size() >= 2, 10000);

    // Histogram stream: the TDC length calibration first (once the laser clock has been set up
    // for the measured laser, as R shows), then the stream of the histograms.
    QElapsedTimer clock;
    clock.start();
    double laser = 0;
    while (laser <= 0 && clock.elapsed() < 20000) {
        const QList<QByteArray> values = program.command("R", "DONE").chopped(4).split(',');
        QCOMPARE(values.size(), 10); // with the humidity sensor
        laser = values.at(6).toDouble();
        if (laser <= 0)
            QTest::qWait(200);
    }
    QCOMPARE(laser, 40e6);
    QCOMPARE(program.command("T,c,1", "completed"), QByteArray("TDC length calibration completed"));
    QCOMPARE(program.command("T,v,1", "DONE"), QByteArray("TDC calibration is validDONE"));
    reply = program.command("SH,100,100,0", "DONE");
    // Each board streams its own histograms, headed by its time axis; either may come first.
    QVERIFY2(reply.startsWith("master,0,100,200,300,") || reply.startsWith("slave,0,100,200,300,"),
             reply.left(100).constData());
    QVERIFY(reply.contains("\nmaster,0,100,200,300,") != reply.startsWith("master,"));
    QVERIFY(reply.contains("\nslave,0,100,200,300,") != reply.startsWith("slave,"));
    QVERIFY2(reply.endsWith("DONE"), reply.right(100).constData());

    // Spectral stream: the wavelengths, the spectra of its three frames, "DONE".
    reply = program.command("L,50,3", "DONE");
    const QList<QByteArray> lines = reply.split('\n');
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.constLast(), QByteArray("DONE"));
    QCOMPARE(lines.at(0).count(','), lines.at(1).count(','));

    QCOMPARE(program.command("QUIT", "System quit."), QByteArray("System quit."));
    QVERIFY(program.finish(10000));
    QCOMPARE(program.process.exitCode(), 0);
}

// QUIT answers without "DONE" (even in strict mode) and the program ends within seconds through
// its shutdown: the sensor is powered down in order.
void TestRemoteControl::quitPowersDown()
{
    QTemporaryDir dir;
    Program program(dir.path());
    QVERIFY(program.start(true));
    const qsizetype before = lineCount(program.logFile);
    program.client.write("QUIT\n");
    QElapsedTimer t;
    t.start();
    // The reply, then the client is closed by the shutdown.
    const QByteArray reply = program.readUntil([](const QByteArray &) { return false; }, 10000);
    QCOMPARE(reply, QByteArray("System quit."));
    QVERIFY(program.finish(10000));
    // Within seconds (a sanitizer build is several times slower than the 1 s of a release build).
    QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
    const QString fault = poweredDownInOrder(wireWrites(program.logFile, before));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestRemoteControl::terminationSignalPowersDown_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// A signal from a service manager (or Ctrl-C) during the live view ends the program as QUIT
// does: VOP off before VDD off, exit status 0.
void TestRemoteControl::terminationSignalPowersDown()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    Program program(dir.path());
    QVERIFY(program.start(false));
    // The live view runs: counting read-outs (wire-in 0x01, 0x2 + time) after the VOP went on.
    auto liveReadouts = [&program] {
        int n = 0;
        bool vopOn = false;
        for (const Write &w : wireWrites(program.logFile)) {
            vopOn = vopOn || (w.endpoint == 0x04 && w.value == 0xF0000001u);
            n += vopOn && w.board == QLatin1String("master") && w.endpoint == 0x01
                 && (w.value >> 28) == 0x2;
        }
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(liveReadouts() >= 3, 20000);
    const qsizetype before = lineCount(program.logFile);
    QCOMPARE(::kill(pid_t(program.process.processId()), signalNumber), 0);
    QVERIFY(program.finish(10000));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
    const QString fault = poweredDownInOrder(wireWrites(program.logFile, before));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestRemoteControl::quitDuringRunPowersDown_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("breakdown calibration") << QByteArray("CALIB,3");
    QTest::newRow("noise calibration") << QByteArray("CALIB,0");
    QTest::newRow("classical run") << QByteArray("I,20000");
    QTest::newRow("scan") << QByteArray("CI,20000,2,4,4,0");
    QTest::newRow("spectral run") << QByteArray("L,20000,3");
    QTest::newRow("timestamping run") << QByteArray("T,20000");
    QTest::newRow("pulse distribution") << QByteArray("P,20000,100,0");
}

// QUIT while a long run or calibration is under way: the run is cut short and the program ends
// within seconds through its shutdown, with the sensor powered down in order on both boards.
void TestRemoteControl::quitDuringRunPowersDown()
{
    QFETCH(QByteArray, start);
    QTemporaryDir dir;
    Program program(dir.path());
    QVERIFY(program.start(false));
    // The run has begun: the master was told something after the start.
    const qsizetype started = lineCount(program.logFile);
    program.client.write(start + '\n');
    program.client.flush();
    QTRY_VERIFY_WITH_TIMEOUT(lineCount(program.logFile) > started + 20, 20000);
    QTest::qWait(3000);
    const qsizetype before = lineCount(program.logFile);
    program.client.write("QUIT\n");
    program.client.flush();
    QElapsedTimer t;
    t.start();
    QVERIFY(program.finish(20000));
    QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
    const QString fault = poweredDownInOrder(wireWrites(program.logFile, before));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// "POW,0" while the breakdown calibration steps the VOP: the calibration stops at once with its
// own line, the master's VOP goes off before VDD goes off on both boards, nothing is switched on
// or stepped afterwards, and no calibration result (which would replace the stored breakdown
// voltage with one measured without power) follows.
void TestRemoteControl::powerDownStopsBreakdownCalibration()
{
    QTemporaryDir dir;
    Program program(dir.path());
    QVERIFY(program.start(true));
    const qsizetype started = lineCount(program.logFile);
    QCOMPARE(program.command("CALIB,3", "started."),
             QByteArray("The breakdown calibration process has started."));
    QTRY_VERIFY_WITH_TIMEOUT(lineCount(program.logFile) > started + 20, 20000);
    QTest::qWait(3000);
    const qsizetype before = lineCount(program.logFile);
    QCOMPARE(program.command("POW,0", "DONE", 20000),
             QByteArray("Breakdown calibration stopped: the sensor was powered down.ERROR"
                        "Power is disabled.DONE"));
    const QString fault = poweredDownInOrder(wireWrites(program.logFile, before));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Nothing more from the calibration: no result and no further VOP step on the master.
    const qsizetype after = lineCount(program.logFile);
    const QByteArray late
        = program.readUntil([](const QByteArray &b) { return !b.isEmpty(); }, 4000);
    QVERIFY2(late.isEmpty(), late.constData());
    for (const Write &w : wireWrites(program.logFile, after))
        QVERIFY2(!(w.board == QLatin1String("master") && w.endpoint == 0x04),
                 qPrintable(QString::number(w.value, 16)));
    // With the power back, a calibration can be started again (and is stopped by the QUIT).
    QCOMPARE(program.command("POW,1", "DONE", 20000), QByteArray("Power is enabled.DONE"));
    QCOMPARE(program.command("CALIB,3", "started.", 20000),
             QByteArray("The breakdown calibration process has started."));
    QTest::qWait(1000);
    const qsizetype quitAt = lineCount(program.logFile);
    QCOMPARE(program.command("QUIT", "System quit."), QByteArray("System quit."));
    QVERIFY(program.finish(10000));
    QCOMPARE(program.process.exitCode(), 0);
    const QString quitFault = poweredDownInOrder(wireWrites(program.logFile, quitAt));
    QVERIFY2(quitFault.isEmpty(), qPrintable(quitFault));
}

QTEST_GUILESS_MAIN(TestRemoteControl)
#include "tst_remotecontrol.moc"
