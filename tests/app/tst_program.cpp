// The program binary as a user starts it, headless against the simulated boards.
#include "isolatedsettings.h"
#include "kestrixversion.h"
#include "simtest.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>

namespace {

// Reads the process's standard output until a line that `matches` appears or `timeoutMs` pass.
bool waitForLine(QProcess &p,
                 const std::function<bool(const QString &)> &matches,
                 QStringList &seen,
                 int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    QByteArray pending;
    while (t.elapsed() < timeoutMs) {
        if (!p.waitForReadyRead(100) && p.state() == QProcess::NotRunning)
            break;
        pending += p.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            seen << QString::fromLocal8Bit(pending.left(nl));
            pending.remove(0, nl + 1);
            if (matches(seen.last()))
                return true;
        }
    }
    pending += p.readAllStandardOutput();
    for (const QByteArray &l : pending.split('\n'))
        if (!l.isEmpty())
            seen << QString::fromLocal8Bit(l);
    return std::any_of(seen.begin(), seen.end(), matches);
}

bool waitForLine(QProcess &p, const QString &line, QStringList &seen, int timeoutMs)
{
    return waitForLine(
        p, [&](const QString &l) { return l == line; }, seen, timeoutMs);
}

// Reads the process's standard error until it holds `line` or `timeoutMs` pass.
bool waitForErrorLine(QProcess &p, const QString &line, QByteArray &seen, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        seen += p.readAllStandardError();
        for (const QByteArray &l : seen.split('\n'))
            if (QString::fromLocal8Bit(l).trimmed() == line)
                return true;
        if (!p.waitForReadyRead(100) && p.state() == QProcess::NotRunning)
            break;
    }
    seen += p.readAllStandardError();
    return false;
}

// Reads the process's standard error until it contains `text` or `timeoutMs` pass.
bool waitForErrorText(QProcess &p, const QString &text, QByteArray &seen, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        seen += p.readAllStandardError();
        if (QString::fromLocal8Bit(seen).contains(text))
            return true;
        if (!p.waitForReadyRead(100) && p.state() == QProcess::NotRunning)
            break;
    }
    seen += p.readAllStandardError();
    return QString::fromLocal8Bit(seen).contains(text);
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void init() { testsupport::clearSettings(); }
    void headlessFindsTheBoards();
    void headlessServesCommandClients();
    void headlessWithoutBoardsQuits();
    void headlessBringUpFailureEnds_data();
    void headlessBringUpFailureEnds();
    void headlessBringUpOnUsb2();
    void windowedWithoutBoardsStays();
    void settingsKeptBetweenRuns();
    void deprecatedBuildRefusesToRun_data();
    void deprecatedBuildRefusesToRun();
};

void TestProgram::headlessFindsTheBoards()
{
    QProcess p;
    p.setProcessEnvironment(simtest::programEnvironment());
    p.start(QStringLiteral(KESTRIX_BINARY), {QStringLiteral("headless")});
    QVERIFY(p.waitForStarted());
    QStringList seen;
    const bool found = waitForLine(p, QStringLiteral("Slave connected: 2231000S01"), seen, 20000);
    // The boards are found by the window's constructor, so the first poll of the start-up sees
    // the system.
    QByteArray errors;
    const bool polled = waitForErrorLine(
        p, QStringLiteral("System is available, show animation 199"), errors, 20000);
    p.kill();
    p.waitForFinished();
    QVERIFY2(found, qPrintable(seen.join('|') + errors));
    QVERIFY2(polled, errors.constData());
    QCOMPARE(seen.value(0), QStringLiteral("Kestrix software version: " KESTRIX_VERSION));
    QVERIFY(seen.contains(QStringLiteral("Master connected: 2231000M01")));
    QVERIFY(seen.indexOf(QStringLiteral("Master connected: 2231000M01"))
            < seen.indexOf(QStringLiteral("Slave connected: 2231000S01")));
}

// The headless program opens its command server on the port of the command line (0: a free
// port of the system's choice, which it prints) and greets a client there.
void TestProgram::headlessServesCommandClients()
{
    // An instrument that has run before: no breakdown calibration holds the window up.
    testsupport::useSettledSettings();
    QProcess p;
    p.setProcessEnvironment(simtest::programEnvironment());
    p.start(QStringLiteral(KESTRIX_BINARY),
            {QStringLiteral("headless"),
             QStringLiteral("options"),
             QStringLiteral("0"),
             QStringLiteral("strict")});
    QVERIFY(p.waitForStarted());
    const QString prefix = QStringLiteral("TCP/IP port: ");
    QStringList seen;
    const bool opened = waitForLine(
        p, [&](const QString &l) { return l.startsWith(prefix); }, seen, 40000);
    QTcpSocket client;
    QByteArray greeting;
    if (opened) {
        const QString line = *std::find_if(
            seen.begin(), seen.end(), [&](const QString &l) { return l.startsWith(prefix); });
        client.connectToHost(QHostAddress::LocalHost, quint16(line.mid(prefix.size()).toUInt()));
        if (client.waitForConnected(5000))
            while (greeting.size() < 22 && client.waitForReadyRead(5000))
                greeting += client.readAll();
    }
    p.kill();
    p.waitForFinished();
    QVERIFY2(opened, qPrintable(seen.join('|')));
    QCOMPARE(greeting, QByteArray("Kestrix command server"));
}

void TestProgram::headlessWithoutBoardsQuits()
{
    QTemporaryDir dir;
    const QString config = simtest::writeConfig(dir.path(), QStringLiteral("[world]\nboards =\n"));
    QProcess p;
    p.setProcessEnvironment(simtest::programEnvironment(config));
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(KESTRIX_BINARY), {QStringLiteral("headless")});
    QVERIFY(p.waitForFinished(10000));
    const qint64 ms = t.elapsed();
    const QStringList lines
        = QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(lines,
             (QStringList{QStringLiteral("Kestrix software version: " KESTRIX_VERSION),
                          QStringLiteral("No system connected, closing the application")}));
    QVERIFY2(ms < 3000, qPrintable(QString::number(ms)));
}

void TestProgram::headlessBringUpFailureEnds_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("line");
    QTest::newRow("configuration fails")
        << "[board.master]\nfault.configure_fail = 1\n"
        << "System could not be brought up (the master board failed), closing the application";
    QTest::newRow("FrontPanel disabled")
        << "[board.slave]\nfault.frontpanel_disabled = 1\n"
        << "System could not be brought up (the slave board failed), closing the application";
    QTest::newRow("wire-outs fail")
        << "[board.master]\nfault.wireouts_fail = 1\n"
        << "System could not be brought up (the master board failed), closing the application";
}

// Both boards are found but one cannot be brought up: the headless program says so on standard
// output and ends with a failure status instead of staying up without a server.
void TestProgram::headlessBringUpFailureEnds()
{
    QFETCH(QString, ini);
    QFETCH(QString, line);
    QTemporaryDir dir;
    const QString config = simtest::writeConfig(dir.path(), ini);
    QProcess p;
    p.setProcessEnvironment(simtest::programEnvironment(config));
    p.start(QStringLiteral(KESTRIX_BINARY), {QStringLiteral("headless")});
    const bool finished = p.waitForFinished(30000);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    const QStringList lines
        = QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(finished, qPrintable(lines.join('|')));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(lines.contains(line), qPrintable(lines.join('|')));
    QCOMPARE(lines.count(line), 1);
}

// Both boards come up in the real program; a board on USB 2 gives its warning, written as a
// notice because nobody can answer a box.
void TestProgram::headlessBringUpOnUsb2()
{
    QTemporaryDir dir;
    const QString config = simtest::writeConfig(
        dir.path(), QStringLiteral("[board.master]\nusb_speed = 2\nbandwidth_mib_s = 0\n"));
    QProcess p;
    p.setProcessEnvironment(simtest::programEnvironment(config));
    p.start(QStringLiteral(KESTRIX_BINARY), {QStringLiteral("headless")});
    QVERIFY(p.waitForStarted());
    QStringList seen;
    const QString notice = QStringLiteral(
        "Notice: Warning: The system is not connected through a USB3 connection. This reduces "
        "the available bandwidth and can lead to failed measurements. Please check your "
        "connection when running into issues. ");
    const bool found = waitForLine(p, notice, seen, 40000);
    p.kill();
    p.waitForFinished();
    QVERIFY2(found, qPrintable(seen.join('|')));
}

// A windowed run without a system closes the splash, shows the window at once and keeps
// looking for the boards instead of quitting.
void TestProgram::windowedWithoutBoardsStays()
{
    QTemporaryDir dir;
    const QString config = simtest::writeConfig(dir.path(), QStringLiteral("[world]\nboards =\n"));
    QProcess p;
    p.setProcessEnvironment(simtest::programEnvironment(config));
    p.start(QStringLiteral(KESTRIX_BINARY), {});
    QVERIFY(p.waitForStarted());
    QByteArray errors;
    const bool closed = waitForErrorLine(p, QStringLiteral("Close splash screen"), errors, 20000);
    const bool quit = p.waitForFinished(1500);
    p.kill();
    p.waitForFinished();
    QVERIFY2(closed, errors.constData());
    QVERIFY2(!quit, errors.constData());
    QVERIFY(!QString::fromLocal8Bit(p.readAllStandardOutput())
                 .contains(QStringLiteral("No system connected")));
}

// The first run stores its starting values and calibrates the breakdown voltage it lacks; the
// loss of the running system stores everything (the headless program then ends); the next start is
// no first run and works with what was stored.
void TestProgram::settingsKeptBetweenRuns()
{
    QTemporaryDir dir;
    // The slave goes once the first run has come up and calibrated its breakdown voltage (the
    // sanitizer builds take several times longer for that).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kUnplugMs = 40000;
#else
    constexpr int kUnplugMs = 10000;
#endif
    const QString lossy = simtest::writeConfig(
        dir.path(),
        QStringLiteral("[board.slave]\nfault.unplug_after_configure_ms = %1\n").arg(kUnplugMs));
    QProcess first;
    first.setProcessEnvironment(simtest::programEnvironment(lossy));
    first.start(QStringLiteral(KESTRIX_BINARY), {QStringLiteral("headless")});
    const bool ended = first.waitForFinished(kUnplugMs + 60000);
    if (!ended) {
        first.kill();
        first.waitForFinished();
    }
    const QString errors = QString::fromLocal8Bit(first.readAllStandardError());
    QVERIFY2(ended, qPrintable(errors.right(2000)));
    QVERIFY(errors.contains(QStringLiteral("Make initial ini file")));

    // Every key, as the program held it; the breakdown voltage is that of this master board.
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Morvane/Kestrix.ini";
    {
        QSettings s(path, QSettings::IniFormat);
        QCOMPARE(s.allKeys().size(), 49);
        QCOMPARE(s.value("update/version").toString(), QStringLiteral("2.0"));
        QCOMPARE(s.value("settings/VOP").toDouble(), 6.0);
        // No breakdown voltage was stored for this master: the first run calibrated it on the
        // simulated sensor (breakdown near 25.5 V of operating voltage) before the loss.
        const double vbd = s.value("settings/Vbd_2231000M01").toDouble();
        QVERIFY2(vbd > 17 && vbd < 26 && vbd != 22.0, qPrintable(QString::number(vbd)));
        QCOMPARE(s.value("settings/unsafe_error").toBool(), true);
        QCOMPARE(s.value("settings/unsafe_powerdown").toInt(), 1);
        QCOMPARE(s.value("settings/fan_speed").toBool(), true);
        // As a breakdown calibration and the operator would leave them.
        s.setValue("settings/VOP", 5.5);
        s.setValue("settings/Vbd_2231000M01", 24);
    }

    QProcess next;
    next.setProcessEnvironment(simtest::programEnvironment());
    next.start(QStringLiteral(KESTRIX_BINARY), {QStringLiteral("headless")});
    QVERIFY(next.waitForStarted());
    QByteArray seen;
    // The operating point the stored values give, reported once the sensor is biased.
    const bool biased = waitForErrorText(next, QStringLiteral("5.5 Vex / 24 Vbd"), seen, 40000);
    next.kill();
    next.waitForFinished();
    QVERIFY2(biased, seen.right(3000).constData());
    QVERIFY(!QString::fromLocal8Bit(seen).contains(QStringLiteral("Make initial ini file")));
}

void TestProgram::deprecatedBuildRefusesToRun_data()
{
    QTest::addColumn<QString>("deprecated");
    QTest::addColumn<bool>("refused");
    QTest::newRow("a later version") << QStringLiteral("2.5") << true;
    // The same version written longer: trailing zeros do not make it a later one.
    QTest::newRow("2.0.0") << QStringLiteral("2.0.0") << false;
}

// A deprecation the update check stored makes the next start tell the user and end through the
// orderly shutdown; the headless program writes the notice to its standard output.
void TestProgram::deprecatedBuildRefusesToRun()
{
    QFETCH(QString, deprecated);
    QFETCH(bool, refused);
    testsupport::useSettledSettings();
    {
        QSettings s(testsupport::settingsFilePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("update/deprecatedversion"), deprecated);
    }
    QProcess p;
    p.setProcessEnvironment(simtest::programEnvironment());
    p.start(QStringLiteral(KESTRIX_BINARY), {QStringLiteral("headless")});
    QVERIFY(p.waitForStarted());
    QStringList seen;
    const auto notice = [](const QString &l) {
        return l.startsWith(QStringLiteral("Notice: "))
               && l.contains(QStringLiteral("no longer supported"));
    };
    // The notice comes 2 s after the system is up; a program that was not refused is given
    // that and some more.
    const bool told = waitForLine(p, notice, seen, refused ? 30000 : 12000);
    const bool ended = told && p.waitForFinished(20000);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    if (refused) {
        QVERIFY2(told, qPrintable(seen.join('|')));
        QVERIFY(ended);
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    } else {
        QVERIFY2(!told, qPrintable(seen.join('|')));
        QVERIFY2(seen.join('|').contains(QStringLiteral("TCP/IP port")),
                 qPrintable(seen.join('|')));
    }
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
