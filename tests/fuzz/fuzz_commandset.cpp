// The command set behind the command server, on the window and the simulated boards (brought
// up once, for the whole run): the input is the bytes a client sends, cut into reads of a size
// the input chooses, in strict or loose mode, through the server's socket and line handling into
// the window's commands. After each input the harness ends any run (STOP, and the supply back
// on), waits up to 2.5 s each for the window to be idle (a run that takes longer is left to end
// on its own: the next input's starts are then refused) and asks for the device information:
// the window must still answer it on the same connection.
//
// So that one input stays short and harmless, each line is looked at before it is sent: QUIT is
// left out (it would end the run), so are the long calibrations (noise, breakdown, gate ratio
// and the TDC length calibration), run lengths are clamped (times to 20 ms or the box's range,
// at most 3 frames and gate steps, scans of at most 8 x 8 points), at most 8 switches of the
// dummy markers are sent (each waits 0.1 s) and a save path outside the
// working directory becomes the working directory, which is emptied after every input. A line
// cut by a read in loose mode is a prefix of such a line, so it stays within these bounds.
#include "fuzzinput.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr double kMaxMs = 20.0;
constexpr int kMaxFrames = 3;
constexpr int kMaxPoints = 8;
constexpr int kIdleWaitMs = 2500;
constexpr int kMaxDummySwitches = 8; // each waits 0.1 s for the boards
constexpr int kAnswerWaitMs = 4000;

struct Harness
{
    QTemporaryDir settings; // the settings file of this run, never the user's
    std::unique_ptr<QApplication> app;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QTcpSocket> client;
};

Harness *harness = nullptr;

[[noreturn]] void fail(const char *why)
{
    std::fprintf(stderr, "fuzz_commandset: %s\n", why);
    std::abort();
}

// Runs the event loop until `done` holds or `ms` pass; false when the time ran out.
bool pumpUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

bool pagesEnabled(const MainWindow &w)
{
    auto *tabs = w.form()->tabWidget;
    for (int tab : {2, 3, 4, 6, 7})
        if (!tabs->isTabEnabled(tab))
            return false;
    return true;
}

bool idle(const MainWindow &w)
{
    const Ui::MainWindow *ui = w.form();
    return ui->start_Counters->isEnabled() && ui->start_Timers->isEnabled()
           && ui->start_Spectrum->isEnabled();
}

// Field k as a number no larger than `max` (a field that is no number stays as it is: the
// command takes it for 0).
void clampField(QList<QByteArray> &f, int k, double max)
{
    if (k >= f.size())
        return;
    bool ok = false;
    const double v = f[k].toDouble(&ok);
    if (ok && (!std::isfinite(v) || v > max))
        f[k] = QByteArray::number(max);
}

// The line as the harness lets it through, or nothing.
std::optional<QByteArray> bounded(const QByteArray &line, int &dummySwitches)
{
    QList<QByteArray> f = line.split(',');
    const QByteArray &k = f.constFirst();
    const qsizetype n = f.size();
    if (k == "QUIT")
        return std::nullopt;
    if (k == "N" && n == 2 && ++dummySwitches > kMaxDummySwitches)
        return std::nullopt;
    if (k == "CALIB" && n == 2) {
        bool ok = false;
        const int which = f[1].toInt(&ok, 10);
        if (ok && which != -1)
            return std::nullopt;
    } else if (k == "I") {
        clampField(f, 1, kMaxMs);
        clampField(f, 2, kMaxFrames);
        clampField(f, 3, kMaxFrames);
    } else if (k == "CI" || k == "CS") {
        clampField(f, 2, kMaxFrames);
        clampField(f, 3, kMaxPoints);
        clampField(f, 4, kMaxPoints);
        clampField(f, 6, kMaxFrames);
    } else if (k == "L" && n == 3 && f[1] != "min" && f[1] != "max") {
        clampField(f, 1, kMaxMs);
        clampField(f, 2, kMaxFrames);
    } else if ((k == "T" && n == 2) || k == "S" || k == "SB" || k == "SH" || k == "P") {
        clampField(f, 1, kMaxMs);
    } else if (k == "T" && n == 3) {
        if (f[1] == "c")
            return std::nullopt;
        if (f[1] == "a")
            clampField(f, 2, kMaxMs);
    } else if (k == "D" && n == 2) {
        if (f[1].startsWith('/') || f[1].contains(".."))
            f[1] = ".";
    }
    return f.join(',');
}

void emptyWorkingDirectory()
{
    const QDir &dir = fuzzinput::scratchDirectory();
    for (const QFileInfo &e : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (e.isDir() && !e.isSymLink())
            QDir(e.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(e.absoluteFilePath());
    }
}

void send(const QByteArray &bytes)
{
    harness->client->write(bytes);
    harness->client->flush();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// The window and its worker threads end before the libraries' own state goes at exit, as in the
// program; left to the exit, the workers would still run on state being torn down.
void shutDown()
{
    if (!harness)
        return;
    harness->client.reset();
    harness->window.reset();
    harness->app.reset();
}

} // namespace

// The font library keeps caches it fills on first use (a font met for the first time).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

// The fuzzer's leak search after an input that allocated more than it freed scans the whole
// window's heap: with Qt's caches filling that is nearly every input, and it took most of the
// time. It is switched off for this target (the last flag counts); the leak search at exit, after
// the window is gone, stays.
static void noLeakSearchPerInput(int *argc, char ***argv)
{
    static std::vector<char *> args;
    static char flag[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(flag);
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
}

extern "C" int LLVMFuzzerInitialize(int *fuzzerArgc, char ***fuzzerArgv)
{
    noLeakSearchPerInput(fuzzerArgc, fuzzerArgv);
    fuzzinput::quiet();
    fuzzinput::scratchDirectory(); // the working directory: save paths, mask files
    auto *h = new Harness;
    if (!h->settings.isValid())
        fail("no settings directory");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(h->settings.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KESTRIX_NONINTERACTIVE", "1");
    qputenv("KESTRIX_SIM_CONFIG", ""); // the default simulated system
    static int argc = 1;
    static char name[] = "fuzz_commandset";
    static char *argv[] = {name, nullptr};
    h->app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Morvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrix"));
    h->window = std::make_unique<MainWindow>();
    h->window->serverPort = 0; // any free port
    MainWindow &w = *h->window;
    if (!w.systemAvailable)
        fail("the simulated system was not found");
    if (!pumpUntil([&] { return pagesEnabled(w) && idle(w) && w.serverPort > 0; }, 120000))
        fail("the simulated system did not come up");
    h->client = std::make_unique<QTcpSocket>();
    h->client->connectToHost(QHostAddress::LocalHost, quint16(w.serverPort));
    QByteArray greeting;
    if (!pumpUntil(
            [&] {
                greeting += h->client->readAll();
                return greeting == "Kestrix command server";
            },
            10000))
        fail("no greeting from the command server");
    harness = h;
    std::atexit(shutDown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    MainWindow &w = *harness->window;
    QTcpSocket &client = *harness->client;
    w.strictMode = in.ConsumeBool();
    const size_t readSize = in.ConsumeIntegralInRange<size_t>(1, 512);
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QList<QByteArray> lines = QByteArray(rest.data(), qsizetype(rest.size())).split('\n');
    QByteArray stream;
    int dummySwitches = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (const auto line = bounded(lines[i], dummySwitches))
            stream += *line + (i + 1 < lines.size() ? "\n" : "");
    }
    for (qsizetype at = 0; at < stream.size(); at += qsizetype(readSize))
        send(stream.mid(at, qsizetype(readSize)));
    client.readAll();

    // Whatever the input did: no run left, no shutdown, the supply on, then the device
    // information.
    send("\nSTOP\nSI\n");
    pumpUntil([&] { return idle(w); }, kIdleWaitMs);
    send("POW,1\n");
    pumpUntil([&] { return idle(w); }, kIdleWaitMs);
    QCoreApplication::processEvents();
    client.readAll();
    send("D\n");
    QByteArray answer;
    const bool answered = pumpUntil(
        [&] {
            answer += client.readAll();
            return answer.contains("\nDDR3: 0") || answer.contains("\nDDR3: 1");
        },
        kAnswerWaitMs);
    if (client.state() != QAbstractSocket::ConnectedState)
        fail("the window closed the connection");
    if (!answered)
        fail("no device information after the input");
    if (!answer.contains("Master: ") || !answer.contains("Software version: "))
        fail("device information incomplete");
    emptyWorkingDirectory();
    return 0;
}
