// Faults of the simulated boards against the kinds of measurement, on the real program: one
// headless program per fault, driven by a strict client over its command server through the
// measurements the fault allows. For every cell the reply must end (its DONE or ERROR, the run's
// own end line, or the connection closed), never hang; a following "R" must answer; the program
// must end through QUIT with exit code 0 and without a sanitizer report; and the images it saved
// must be whole. Programs run side by side, each with its own settings and boards' command log.
//
// The observed table is printed (lines starting "CELL|") and, when KESTRIX_FAULTMATRIX_TABLE
// names a file, written there as Markdown (scripts/faultmatrix).
#include "isolatedsettings.h"
#include "simtest.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <mutex>
#include <signal.h>
#include <sys/types.h>

namespace {

// One command of a run kind. `expect` is what its reply must end with, when the fault decides it;
// kIgnored: no reply at all (a command of a page the system has not enabled is ignored).
struct Step
{
    QByteArray command;
    QByteArray expect = {};
    int waitMs = 0; // before the command: the live view runs meanwhile
};

struct Kind
{
    QString name;
    QList<Step> steps;
};

struct Row
{
    QString fault;
    QString ini; // the simulator's sections for the fault
    QList<Kind> kinds;
    int settleMs = 0;      // wait after the greeting (a fault that strikes during bring-up)
    bool shutdown = false; // the fault puts the program in its intensity shutdown
    int exitCode = 0;
};

struct Cell
{
    QString fault, kind, command, reply, end;
    qint64 ms = 0;
};

struct Outcome
{
    QList<Cell> cells;
    QStringList problems;
    QString exit;
};

// The bound of one reply: a release build needs seconds, a sanitizer build on a loaded machine
// several times as long.
constexpr int kReplyMs = 150000;
const QByteArray kIgnored = "(ignored)";
constexpr int kIgnoredMs = 1000;

QString lastLine(const QByteArray &reply)
{
    QByteArray r = reply.trimmed();
    const qsizetype nl = r.lastIndexOf('\n');
    QString s = QString::fromLocal8Bit(nl >= 0 ? r.mid(nl + 1) : r);
    if (s.size() > 90)
        s = QStringLiteral("...") + s.right(87);
    return s.replace(QLatin1Char('|'), QLatin1Char('/'));
}

// How a reply ended: a strict client's DONE or ERROR, a run's own end line (the timestamp
// calibrations answer with their result line alone), the connection closed, or nothing.
QString endOf(const QByteArray &reply, bool closed)
{
    if (reply.endsWith("ERRORDONE") && !reply.endsWith(" ERRORDONE"))
        return QStringLiteral("ERROR line, DONE");
    if (reply.endsWith("DONE"))
        return QStringLiteral("DONE");
    if (reply.endsWith("ERROR"))
        return QStringLiteral("ERROR");
    // The timestamp calibrations and a timestamping run that saves end with their own line.
    if (reply.endsWith("completed") || reply.endsWith("failed")
        || (reply.startsWith("Data saved in '") && reply.endsWith("'")))
        return QStringLiteral("own line");
    return closed ? QStringLiteral("closed") : QString();
}

bool ended(const QByteArray &reply)
{
    return !endOf(reply, false).isEmpty();
}

class Driver
{
public:
    Driver(const Row &row, const QString &dir, const QString &serial)
        : row(row)
        , dir(dir)
        , serial(serial)
    {}

    Outcome run();

private:
    bool start();
    QByteArray command(const QByteArray &line, int ms, bool *closed);
    void step(const QString &kind, const Step &s);
    void checkFiles();
    QString sanitizerReport() const;

    const Row &row;
    const QString dir;
    const QString serial;
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QTcpSocket> client;
    QFile transcript;
    Outcome out;
    bool gone = false;
};

bool Driver::start()
{
    const QString logFile = dir + QStringLiteral("/commands.log");
    const QString ini = simtest::writeConfig(
        dir,
        QStringLiteral("[world]\ncommand_log_file = %1\n[board.master]\nserial = %2\n")
                .arg(logFile, serial)
            + row.ini);
    QProcessEnvironment env = simtest::programEnvironment(ini);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setStandardOutputFile(dir + QStringLiteral("/stdout.txt"));
    process->setStandardErrorFile(dir + QStringLiteral("/stderr.txt"));
    process->start(QStringLiteral(KESTRIX_BINARY),
                   {QStringLiteral("headless"),
                    QStringLiteral("options"),
                    QStringLiteral("0"),
                    QStringLiteral("strict")});
    if (!process->waitForStarted())
        return false;
    const QByteArray prefix = "TCP/IP port: ";
    QElapsedTimer t;
    t.start();
    QByteArray text;
    qsizetype at = -1;
    while ((at = text.indexOf(prefix)) < 0 || text.indexOf('\n', at) < 0) {
        // The wait also takes notice of a program that ended (its state is only updated in a
        // wait, this thread having no event loop).
        if (t.elapsed() > kReplyMs || process->waitForFinished(50)
            || process->state() == QProcess::NotRunning)
            return false;
        QFile f(dir + QStringLiteral("/stdout.txt"));
        if (f.open(QIODevice::ReadOnly))
            text = f.readAll();
    }
    const qsizetype end = text.indexOf('\n', at);
    const quint16 port = quint16(text.mid(at + prefix.size(), end - at - prefix.size()).toUInt());
    client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, port);
    if (!client->waitForConnected(5000))
        return false;
    QByteArray greeting;
    // A loaded machine may take more than a second to greet.
    while (greeting.size() < 22 && t.elapsed() < kReplyMs) {
        client->waitForReadyRead(1000);
        greeting += client->readAll();
        if (client->state() != QAbstractSocket::ConnectedState)
            break;
    }
    return greeting == "Kestrix command server";
}

QByteArray Driver::command(const QByteArray &line, int ms, bool *closed)
{
    *closed = false;
    client->readAll();
    client->write(line + '\n');
    client->flush();
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (!ended(got) && t.elapsed() < ms) {
        if (!client->waitForReadyRead(100) && client->state() != QAbstractSocket::ConnectedState) {
            *closed = true;
            break;
        }
        got += client->readAll();
    }
    // A line that ends a reply may be followed by the strict DONE or ERROR at once; so is the
    // ERROR line that ends a failed run's results.
    const bool errorLine = got == "ERROR" || got.endsWith("\nERROR");
    if (!*closed && ((!got.endsWith("DONE") && !got.endsWith("ERROR")) || errorLine)
        && client->waitForReadyRead(errorLine ? 2000 : 300))
        got += client->readAll();
    // A warning that ends in ERROR may come before the run's own end: a lost laser clock ends
    // the run on both boards, whose results then end with their "ERROR" line; a length
    // calibration without a sync signal says so before its "completed". Both are read here, so
    // that they are not taken for the reply of the next command.
    if (!*closed && got.endsWith(" ERROR")) {
        const qsizetype warned = got.size();
        const int waitMs = got.endsWith("if this message persists. ERROR") ? 10000 : 300;
        QElapsedTimer more;
        more.start();
        while ((got.size() == warned ? more.elapsed() < waitMs
                                     : !ended(got.mid(warned)) && more.elapsed() < ms)
               && client->state() == QAbstractSocket::ConnectedState) {
            if (client->waitForReadyRead(100))
                got += client->readAll();
        }
    }
    transcript.write("> " + line + "\n" + got + "\n");
    transcript.flush();
    return got;
}

void Driver::step(const QString &kind, const Step &s)
{
    Cell cell{row.fault, kind, QString::fromLatin1(s.command), {}, {}, 0};
    if (gone) {
        cell.end = QStringLiteral("not run (program ended)");
        out.cells.append(cell);
        return;
    }
    if (s.waitMs > 0)
        QThread::msleep(s.waitMs);
    QElapsedTimer t;
    t.start();
    bool closed = false;
    const bool ignored = s.expect == kIgnored;
    QByteArray reply = command(s.command, ignored ? kIgnoredMs : kReplyMs, &closed);
    // A reply whose expected end follows its first end marker (the switch-off that follows a
    // failed gate answers too) is read on to it, so that it is not taken for the next reply.
    if (!ignored && !s.expect.isEmpty() && !closed && !reply.endsWith(s.expect)
        && !reply.endsWith(s.expect + "DONE")) {
        QElapsedTimer more;
        more.start();
        while (!reply.endsWith(s.expect) && more.elapsed() < 5000
               && client->state() == QAbstractSocket::ConnectedState)
            if (client->waitForReadyRead(100))
                reply += client->readAll();
        transcript.write("(then) " + reply + "\n");
        transcript.flush();
    }
    cell.ms = t.elapsed();
    cell.reply = lastLine(reply).replace(dir, QStringLiteral("<dir>"));
    cell.end = endOf(reply, closed);
    const QString where = row.fault + QStringLiteral(" / ") + kind + QStringLiteral(" (")
                          + cell.command + QStringLiteral("): ");
    if (ignored) {
        if (!reply.isEmpty())
            out.problems << where
                                + QStringLiteral("expected no reply, got '%1'")
                                      .arg(QString::fromLocal8Bit(reply.right(200)));
        cell.end = reply.isEmpty() ? QStringLiteral("ignored") : cell.end;
    } else if (cell.end.isEmpty()) {
        cell.end = QStringLiteral("HANG");
        out.problems << where
                            + QStringLiteral("no end within %1 ms, got '%2'")
                                  .arg(kReplyMs)
                                  .arg(QString::fromLocal8Bit(reply.right(200)));
    } else if (!s.expect.isEmpty() && !reply.endsWith(s.expect)
               && !reply.endsWith(s.expect + "DONE")) {
        out.problems << where
                            + QStringLiteral("expected the reply to end with '%1', got '%2'")
                                  .arg(QString::fromLatin1(s.expect),
                                       QString::fromLocal8Bit(reply.right(200)));
    }
    if (closed) {
        gone = true;
        out.cells.append(cell);
        return;
    }
    // The program carries on: its readings answer (during a shutdown with its refusal).
    const QByteArray r = command("R", 20000, &closed);
    if (r.isEmpty() && closed) {
        // The program ended (a headless program ends when it loses its boards); how it ended
        // is checked with its exit.
        gone = true;
    } else if (!r.endsWith(row.shutdown ? QByteArray("ERROR") : QByteArray("DONE"))) {
        out.problems << where
                            + QStringLiteral("the next R answered '%1'")
                                  .arg(QString::fromLocal8Bit(r.right(200)));
        gone = gone || closed;
    }
    out.cells.append(cell);
}

// Every image a run saved is whole (a PNG ends with its IEND chunk), and no file is empty,
// unless the program's output names it. A timestamping run a lost clock ended has told its
// client that its data may be corrupted: its files are noted.
void Driver::checkFiles()
{
    QFile log(dir + QStringLiteral("/stdout.txt"));
    const QByteArray notes = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    QFile said(transcript.fileName());
    const bool clockLost = said.open(QIODevice::ReadOnly)
                           && said.readAll().contains("The TDC data might be corrupted.");
    QDirIterator it(dir + QStringLiteral("/results"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = f.readAll();
        const bool png = path.endsWith(QLatin1String(".png"));
        const bool whole
            = png ? data.endsWith(QByteArray::fromHex("49454e44ae426082")) : !data.isEmpty();
        const bool noted = notes.contains(QFileInfo(path).fileName().toLocal8Bit())
                           || (clockLost && path.contains(QLatin1String("/data/tdc/")));
        if (!whole && !noted)
            out.problems << row.fault + QStringLiteral(": half-written file without a note: ")
                                + path;
    }
}

QString Driver::sanitizerReport() const
{
    QFile f(dir + QStringLiteral("/stderr.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromLocal8Bit(f.readAll());
    static const QRegularExpression report(
        QStringLiteral("(ERROR: (Address|Leak|Thread|Undefined)Sanitizer|WARNING: ThreadSanitizer|"
                       "runtime error:)[^\n]*"));
    const QRegularExpressionMatch m = report.match(text);
    return m.hasMatch() ? m.captured(0) : QString();
}

Outcome Driver::run()
{
    QDir().mkpath(dir + QStringLiteral("/results"));
    transcript.setFileName(dir + QStringLiteral("/transcript.txt"));
    transcript.open(QIODevice::WriteOnly);
    if (!start()) {
        if (row.exitCode == 0)
            out.problems << row.fault + QStringLiteral(": the program did not come up");
        // The program's last words on its standard output.
        QFile f(dir + QStringLiteral("/stdout.txt"));
        const QByteArray said = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        out.cells.append({row.fault,
                          QStringLiteral("bring-up"),
                          QStringLiteral("-"),
                          lastLine(said),
                          QStringLiteral("program ended"),
                          0});
        gone = true;
    } else {
        if (row.settleMs > 0)
            QThread::msleep(row.settleMs);
        bool closed = false;
        const QByteArray d
            = command("D," + (dir + QStringLiteral("/results")).toUtf8(), 10000, &closed);
        if (!ended(d) && !row.shutdown)
            out.problems
                << row.fault + QStringLiteral(": D answered '%1'").arg(QString::fromLocal8Bit(d));
        for (const Kind &k : row.kinds)
            for (const Step &s : k.steps)
                step(k.name, s);
    }
    if (row.shutdown && process && process->state() != QProcess::NotRunning) {
        // A shutdown takes no QUIT; a service manager's stop ends the program.
        ::kill(pid_t(process->processId()), SIGTERM);
    } else if (process && process->state() != QProcess::NotRunning && client
               && client->state() == QAbstractSocket::ConnectedState) {
        client->write("QUIT\n");
        client->flush();
        client->waitForBytesWritten(1000);
    }
    if (process && process->state() != QProcess::NotRunning && !process->waitForFinished(60000)) {
        out.problems << row.fault + QStringLiteral(": the program did not end after QUIT");
        process->kill();
        process->waitForFinished();
    }
    if (process) {
        out.exit = process->exitStatus() == QProcess::CrashExit
                       ? QStringLiteral("crashed")
                       : QStringLiteral("exit %1").arg(process->exitCode());
        if (process->exitStatus() == QProcess::CrashExit || process->exitCode() != row.exitCode)
            out.problems << row.fault + QStringLiteral(": ") + out.exit;
    }
    const QString report = sanitizerReport();
    if (!report.isEmpty())
        out.problems << row.fault + QStringLiteral(": ") + report;
    checkFiles();
    client.reset();
    process.reset();
    return out;
}

// The run kinds, each a short command sequence.
const Kind kLive{QStringLiteral("live view"), {{"R", {}, 1500}}};
const Kind kClassical{QStringLiteral("classical"), {{"I,10"}}};
const Kind kScanning{QStringLiteral("scanning"), {{"CI,200,1,8,8,0"}}};
const Kind kTdcCalibration{QStringLiteral("TDC length calibration"), {{"T,c,1"}}};
const Kind kRaw{QStringLiteral("timestamping raw"), {{"T,r,1", kIgnored}, {"T,50"}}};
const Kind kHistogram{QStringLiteral("timestamping histogram"), {{"SH,100,100,0"}}};
const Kind kSpectral{QStringLiteral("spectral"), {{"L,50,3"}}};
const Kind kPulse{QStringLiteral("pulse"), {{"P,100,10,0"}}};
const Kind kNoise{QStringLiteral("noise calibration"), {{"CALIB,0"}}};
const Kind kBreakdown{QStringLiteral("breakdown calibration"), {{"CALIB,3"}}};
const Kind kTextStream{QStringLiteral("timestamping text stream"), {{"S,50"}}};
const Kind kGate{QStringLiteral("gate"), {{"G,1,10,0"}}};
const Kind kGatedClassical{QStringLiteral("gated classical"), {{"I,10,1,2,20"}}};
const Kind kGatedScanning{QStringLiteral("gated scanning"), {{"CI,200,1,8,8,0,2,20"}}};
const Kind kGateRatio{QStringLiteral("gate ratio calibration"), {{"CALIB,4"}}};

const QList<Kind> kAll{kLive,
                       kClassical,
                       kScanning,
                       kTdcCalibration,
                       kHistogram,
                       kRaw,
                       kSpectral,
                       kPulse,
                       kNoise,
                       kBreakdown};

Kind expecting(Kind k, const QByteArray &end)
{
    for (Step &s : k.steps)
        if (s.command != "T,r,1")
            s.expect = end;
    return k;
}

QList<Row> rows()
{
    const QByteArray err = "ERROR";
    const QByteArray calibrationFailed = "TDC length calibration failed";
    // A long classical run the unplug strikes in (it would take 100 s).
    const Kind longClassical{QStringLiteral("classical"), {{"I,10,10000,1,20"}}};
    return {
        {QStringLiteral("none"), {}, kAll},
        {QStringLiteral("unplug mid-run (slave), replugged"),
         QStringLiteral("[board.slave]\nfault.unplug_after_configure_ms = 6000\n"
                        "fault.replug_after_ms = 500\n"),
         {longClassical, kClassical, kScanning}},
        {QStringLiteral("counting pipe fails (slave 0xA0)"),
         QStringLiteral("[board.slave]\nfault.pipe_fail = 0xA0\n"),
         {kLive,
          expecting(kClassical, err),
          expecting(kScanning, err),
          kSpectral,
          kNoise,
          kBreakdown}},
        {QStringLiteral("timestamp and pulse pipes fail (0xA1, 0xA2)"),
         QStringLiteral("[board.master]\nfault.pipe_fail = 0xA1, 0xA2\n"
                        "[board.slave]\nfault.pipe_fail = 0xA1, 0xA2\n"),
         {kClassical, kTdcCalibration, kHistogram, kRaw, expecting(kPulse, err)}},
        {QStringLiteral("bad header (master, every block)"),
         QStringLiteral("[board.master]\nfault.counting_bad_header_count = 100000000\n"),
         // The noise calibration is not preceded by a cleared scan: a master that fails at its
         // first read may answer before the slave's first pack is in (asked a few times).
         {kLive,
          expecting(kClassical, err),
          kScanning,
          kSpectral,
          expecting(kNoise, err),
          expecting(kNoise, err),
          expecting(kNoise, err),
          kBreakdown}},
        {QStringLiteral("bad countdown (slave)"),
         QStringLiteral("[board.slave]\nfault.scan_bad_countdown_at = 20\n"),
         {kClassical, expecting(kScanning, err), kScanning}},
        {QStringLiteral("lost sync (gap at 20 ms for 300 ms)"),
         QStringLiteral(
             "[board.master]\nfault.tdc_sync_gap_at_ms = 20\nfault.tdc_sync_gap_ms = 300\n"
             "[board.slave]\nfault.tdc_sync_gap_at_ms = 20\nfault.tdc_sync_gap_ms = 300\n"),
         {kLive, kTdcCalibration, kHistogram, kRaw, kClassical}},
        {QStringLiteral("intensity shutdown (every VOP on)"),
         QStringLiteral("[board.master]\nfault.intensity_trips = -1\n"),
         {expecting(kClassical, err),
          expecting(kScanning, err),
          expecting(kHistogram, err),
          expecting(kSpectral, err),
          expecting(kPulse, err),
          expecting(kNoise, err),
          expecting(kBreakdown, err)},
         3000,
         true},
        {QStringLiteral("humidity CRC (every word)"),
         QStringLiteral("[board.slave]\nfault.humidity_crc_errors = 100000000\n"),
         {kLive, kClassical, kScanning, kSpectral}},
        {QStringLiteral("cold PCB (master 5 C)"),
         QStringLiteral("[board.master]\nmain_pcb_temp_c = 5\nchip_pcb_temp_c = 5\n"),
         {kLive, kClassical, kScanning, kPulse},
         3000},
        {QStringLiteral("configuration fails (slave)"),
         QStringLiteral("[board.slave]\nfault.configure_fail = 1\n"),
         {kLive, kClassical},
         0,
         false,
         1},
        {QStringLiteral("missing reference words (1000 from 20 ms)"),
         QStringLiteral("[board.master]\nfault.tdc_missing_refs_at_ms = 20\n"
                        "fault.tdc_missing_refs = 1000\n"
                        "[board.slave]\nfault.tdc_missing_refs_at_ms = 20\n"
                        "fault.tdc_missing_refs = 1000\n"),
         {kLive,
          kTdcCalibration,
          kHistogram,
          expecting(kRaw, "if this message persists. ERRORERROR"),
          expecting(kTextStream, "if this message persists. ERRORERROR"),
          kClassical}},
        {QStringLiteral("scan bytes lost (slave, 64 from byte 4096)"),
         QStringLiteral(
             "[board.slave]\nfault.scan_drop_bytes = 64\nfault.scan_drop_at_byte = 4096\n"),
         {expecting(kScanning, "Received incorrect data from the USB. ERROR"),
          kScanning,
          kClassical}},
        {QStringLiteral("counting stalls (slave)"),
         QStringLiteral("[board.slave]\nfault.counting_stall = 1\n"),
         {kLive, expecting(kClassical, err), kScanning, expecting(kSpectral, err), kHistogram}},
        {QStringLiteral("DDR3 never ready (master)"),
         QStringLiteral("[board.master]\nfault.ddr3_never_ready = 1\n"),
         {kLive,
          expecting(kTdcCalibration, calibrationFailed),
          expecting(kHistogram, calibrationFailed),
          expecting(kRaw, calibrationFailed),
          expecting(kTextStream, calibrationFailed),
          kClassical}},
        {QStringLiteral("gate never locks (master)"),
         QStringLiteral("[board.master]\nfault.gate_never_locks = 1\n"),
         {expecting(kGate,
                    "Gate could not be established. Therefore, gate has been disabled.ERROR"
                    "Gate has been disabled.DONE"),
          kGatedClassical,
          kGatedScanning,
          expecting(kGateRatio, "ERROR"),
          kClassical},
         3000}, // the laser clock is set up once its frequency has held for a second
        {QStringLiteral("unplug mid-scan (slave)"),
         QStringLiteral("[board.slave]\nfault.unplug_after_configure_ms = 4000\n"),
         {{QStringLiteral("scanning"), {{"CI,200,40,40,40,0"}}}}},
        {QStringLiteral("unplug mid-timestamping (slave)"),
         QStringLiteral("[board.slave]\nfault.unplug_after_configure_ms = 4000\n"),
         {{QStringLiteral("timestamping raw"), {{"T,r,1", kIgnored}, {"T,20000"}}}}},
        {QStringLiteral("unplug mid-histogram (master)"),
         QStringLiteral("[board.master]\nfault.unplug_after_configure_ms = 6000\n"),
         {kLive,
          kTdcCalibration,
          {QStringLiteral("timestamping histogram"), {{"SH,20000,100,0"}}}}},
        {QStringLiteral("unplug mid-spectrum (slave)"),
         QStringLiteral("[board.slave]\nfault.unplug_after_configure_ms = 4000\n"),
         {{QStringLiteral("spectral"), {{"L,100,200"}}}}},
        {QStringLiteral("VDD never allowed"),
         QStringLiteral("[board.master]\nfault.vdd_never_allowed = 1\n"),
         {kLive,
          expecting(kClassical, err),
          expecting(kScanning, err),
          expecting(kHistogram, err),
          expecting(kSpectral, err),
          expecting(kPulse, err),
          expecting(kNoise, err),
          expecting(kBreakdown, err)}},
    };
}

} // namespace

class TestBinaryFaults : public QObject
{
    Q_OBJECT

private slots:
    void faultMatrix();
};

void TestBinaryFaults::faultMatrix()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    base.setAutoRemove(qEnvironmentVariableIsEmpty("KESTRIX_FAULTMATRIX_KEEP"));
    QList<Row> all = rows();
    // KESTRIX_FAULTMATRIX_ROW=3 or =3,7 runs these rows only; a row keeps its number (and so
    // its master serial), so that runs of different rows can go side by side.
    QList<int> numbers;
    for (qsizetype i = 0; i < all.size(); ++i)
        numbers << int(i);
    const QString only = qEnvironmentVariable("KESTRIX_FAULTMATRIX_ROW");
    if (!only.isEmpty()) {
        QList<Row> chosen;
        numbers.clear();
        for (const QString &n : only.split(QLatin1Char(','))) {
            bool ok = false;
            const int i = n.trimmed().toInt(&ok);
            QVERIFY2(ok && i >= 0 && i < all.size(), qPrintable(n));
            chosen << all.at(i);
            numbers << i;
        }
        all = chosen;
    }
    const QString binDir = QFileInfo(QStringLiteral(KESTRIX_BINARY)).absolutePath();
    const QString settingsRel
        = testsupport::settingsFilePath().mid(testsupport::settingsHome().size());

    // Each program its own master serial, settled settings (a breakdown voltage stored for it)
    // and a flat noise matrix, so spectra can be measured.
    QStringList serials, matrices;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QString serial
            = QStringLiteral("2231100M%1").arg(numbers.at(i), 2, 10, QLatin1Char('0'));
        const QString dir = base.path() + QStringLiteral("/row%1").arg(i);
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/config") + QFileInfo(settingsRel).path()));
        testsupport::useSettledSettings(serial, 22.0);
        QVERIFY(QFile::copy(testsupport::settingsFilePath(),
                            dir + QStringLiteral("/config") + settingsRel));
        const QString matrix
            = binDir + QStringLiteral("/Noisy_matrix_") + serial + QStringLiteral(".txt");
        QFile f(matrix);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("1\n").repeated(320));
        serials << serial;
        matrices << matrix;
    }
    const auto removeMatrices = qScopeGuard([&matrices] {
        for (const QString &m : matrices)
            QFile::remove(m);
    });

    // Programs side by side, a few at a time. Every driver thread exists before the first
    // program is started: the thread sanitizer's runtime refuses a thread started after a fork.
    QSemaphore running(4);
    QSemaphore started, go;
    std::mutex lock;
    QList<Outcome> outcomes(all.size());
    QList<QThread *> threads;
    for (qsizetype i = 0; i < all.size(); ++i) {
        QThread *t = QThread::create([&, i] {
            started.release();
            go.acquire();
            running.acquire();
            Driver driver(all.at(i), base.path() + QStringLiteral("/row%1").arg(i), serials.at(i));
            Outcome o = driver.run();
            running.release();
            std::lock_guard g(lock);
            outcomes[i] = std::move(o);
        });
        threads << t;
        t->start();
    }
    started.acquire(int(all.size()));
    go.release(int(all.size()));
    for (QThread *t : threads) {
        t->wait();
        delete t;
    }

    QStringList problems, table;
    table << QStringLiteral(
        "| fault | run kind | command | reply ends | last line | ms | program |")
          << QStringLiteral("|---|---|---|---|---|---|---|");
    for (qsizetype i = 0; i < all.size(); ++i) {
        const Outcome &o = outcomes.at(i);
        problems << o.problems;
        if (o.cells.isEmpty())
            table << QStringLiteral("| %1 | - | - | - | - | - | %2 |").arg(all.at(i).fault, o.exit);
        for (const Cell &c : o.cells) {
            const QString line = QStringLiteral("| %1 | %2 | `%3` | %4 | %5 | %6 | %7 |")
                                     .arg(c.fault,
                                          c.kind,
                                          c.command,
                                          c.end,
                                          c.reply.isEmpty() ? QStringLiteral("-") : c.reply)
                                     .arg(c.ms)
                                     .arg(o.exit);
            table << line;
            qInfo().noquote() << QStringLiteral("CELL") + line;
        }
    }
    const QString tableFile = qEnvironmentVariable("KESTRIX_FAULTMATRIX_TABLE");
    if (!tableFile.isEmpty()) {
        QFile f(tableFile);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(table.join(QLatin1Char('\n')).toUtf8() + '\n');
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestBinaryFaults)
#include "tst_binaryfaults.moc"
