// The photon-counting path as the program wires it, in real threads: both boards' device links
// against the simulated system, their data handlers and the merger, each object in a thread of
// its own and joined by queued connections. What leaves the merger (result lines, run files,
// live frames, PNG images, the spectral processor's spectra) is compared with what the boards
// sent.
#include "messagelog.h"
#include "photonmodel.h"
#include "spectralprocessor.h"
#include "systemwiring.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "usbtdchandler.h"
#include "usbtest.h"
#include "workerthread.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace {

using messagelog::kSeparator;

// One board's data as the test thread received it from the device link.
struct Received
{
    QList<QList<int>> counts; // classical read-outs in order
    QList<int> packs;
    QList<QList<int>> live;
    QByteArray stream; // scanning blocks joined, each cut to its length
    int blocks = 0;
    bool scanFinished = false;
    int scanErrors = 0;
};

// Both boards brought up in their own threads (as the window starts them), with their data
// handlers, TDC handlers and the merger wired by the program's own wiring.
class System
{
public:
    // `wireLink(link, board)` adds connections of a test's own to each link before any thread
    // runs.
    explicit System(QObject *context, const std::function<void(USB *, int)> &wireLink = {})
    {
        for (int b = 0; b < 2; ++b) {
            const bool master = b == 0;
            usb[b] = new USB(true, master, master ? "2231000M01" : "2231000S01", &ready);
            handler[b] = new USBdatahandler(master);
            tdc[b] = new USBtdchandler(master);
        }
        const BoardWorkers boards[2] = {{usb[0], handler[0], tdc[0]}, {usb[1], handler[1], tdc[1]}};
        wireBoards(boards[0], boards[1]);
        wireMerger(boards[0], boards[1], merger);
        for (int b = 0; b < 2; ++b) {
            // The test's view of each board, collected in the test thread.
            Received *r = &received[b];
            QObject::connect(
                usb[b], &USB::initComplete, context, [this, b](bool success, bool, int hw) {
                    hwVersion[b] = hw;
                    initialised[b] = success ? 1 : -1;
                });
            QObject::connect(usb[b],
                             &USB::transferClassicalCountingData,
                             context,
                             [r](QList<int> counts, int packnr, USB::counting_config) {
                                 r->counts.append(counts);
                                 r->packs.append(packnr);
                             });
            QObject::connect(
                usb[b],
                &USB::transferLiveCountingData,
                context,
                [r](QList<int> counts, USB::counting_config) { r->live.append(counts); });
            QObject::connect(usb[b],
                             &USB::transferScanningData,
                             context,
                             [r](QByteArray block, int length, int packnr, USB::counting_config) {
                                 QCOMPARE(packnr, r->blocks);
                                 r->stream += block.left(length);
                                 ++r->blocks;
                             });
            QObject::connect(usb[b], &USB::finishScanning, context, [r](USB::counting_config) {
                r->scanFinished = true;
            });
            QObject::connect(
                handler[b], &USBdatahandler::errorScan, context, [r](bool) { ++r->scanErrors; });
        }
        QObject::connect(merger,
                         &USBdatamerger::resultCounters,
                         context,
                         [this](QStringList lines) { results.append(lines); });
        QObject::connect(
            merger, &USBdatamerger::resultLive, context, [this](QList<float> counts, float total) {
                live.append(counts);
                liveTotals.append(total);
            });
        if (wireLink) {
            for (int b = 0; b < 2; ++b)
                wireLink(usb[b], b);
        }
        mergerThread = std::make_unique<WorkerThread>(merger);
        for (int b = 0; b < 2; ++b) {
            usbThread[b] = std::make_unique<WorkerThread>(usb[b]);
            handlerThread[b] = std::make_unique<WorkerThread>(handler[b]);
            tdcThread[b] = std::make_unique<WorkerThread>(tdc[b]);
            wireLinkThread(usb[b], usbThread[b]->thread());
        }
        for (int b = 0; b < 2; ++b) {
            handlerThread[b]->start();
            tdcThread[b]->start();
        }
        mergerThread->start();
        for (int b = 0; b < 2; ++b)
            usbThread[b]->start();
    }

    ~System()
    {
        // A run's last board access comes before it clears `busy` (an atomic the sanitizer
        // sees, unlike the thread ends below).
        if (!QTest::qWaitFor([this] { return idle(); }, 20000))
            qWarning("A board is still busy at the end of the test");
        QThreadPool::globalInstance()->waitForDone();
        QList<WorkerThread *> threads{mergerThread.get()};
        for (int b = 0; b < 2; ++b)
            threads << usbThread[b].get() << handlerThread[b].get() << tdcThread[b].get();
        stopWorkers(threads, 60000);
    }

    // Waits for both bring-ups, powers the sensor and gives the merger the boards' maps. (Only
    // queued slot calls with copied arguments: a functor or a blocking call is handed over inside
    // Qt in a way the thread sanitizer cannot follow. Each worker runs its calls in order, so the
    // power is on before any run this test starts, and the merger has its maps after the
    // master's initialisation.)
    bool start(const QString &savePath)
    {
        if (!QTest::qWaitFor([this] { return initialised[0] != 0 && initialised[1] != 0; }, 40000)
            || initialised[0] != 1 || initialised[1] != 1)
            return false;
        for (USB *u : usb) {
            if (!QMetaObject::invokeMethod(
                    u, "setVDDEnable", Qt::QueuedConnection, Q_ARG(bool, true)))
                return false;
        }
        {
            ksim::Bench &bench = simtest::board("master")->bench();
            std::lock_guard lock(bench.mutex());
            bench.sensor.vdd = {true, true};
            bench.sensor.vopEnabled = true;
            bench.sensor.vopCode = 74;
        }
        for (int b = 0; b < 2; ++b) {
            for (int ch = 0; ch < ksim::channelCount(hwVersion[b], b); ++ch)
                map[b].append(ksim::channelToPixel(hwVersion[b], b, ch));
        }
        return QMetaObject::invokeMethod(merger,
                                         "setPixMap",
                                         Qt::QueuedConnection,
                                         Q_ARG(QList<int>, map[0]),
                                         Q_ARG(QList<int>, map[1]))
               && QMetaObject::invokeMethod(
                   merger, "setSavePath", Qt::QueuedConnection, Q_ARG(QString, savePath));
    }

    // Starts the same run on both boards, as the window does.
    void run(const char *slot, const USB::counting_config &conf)
    {
        for (USB *u : usb)
            QMetaObject::invokeMethod(
                u, slot, Qt::QueuedConnection, Q_ARG(USB::counting_config, conf));
    }

    bool idle() const { return !usb[0]->busy && !usb[1]->busy; }

    // Array (global pixel) order of one read-out of each board.
    QList<int> arrayCounts(const QList<int> &master, const QList<int> &slave) const
    {
        QList<int> row(320, 0);
        for (int b = 0; b < 2; ++b) {
            const QList<int> &c = b == 0 ? master : slave;
            for (qsizetype k = 0; k < c.size() && k < map[b].size(); ++k)
                row[map[b][k]] = c[k];
        }
        return row;
    }

    std::atomic<int> ready{0};
    std::array<USB *, 2> usb{};
    std::array<USBdatahandler *, 2> handler{};
    std::array<USBtdchandler *, 2> tdc{};
    USBdatamerger *merger = new USBdatamerger;
    std::array<std::unique_ptr<WorkerThread>, 2> usbThread, handlerThread, tdcThread;
    std::unique_ptr<WorkerThread> mergerThread;
    std::array<int, 2> initialised{0, 0};
    std::array<int, 2> hwVersion{0, 0};
    std::array<QList<int>, 2> map;
    std::array<Received, 2> received;
    QList<QStringList> results;
    QList<QList<float>> live;
    QList<float> liveTotals;
};

QString fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll())
                                       : QStringLiteral("<missing>");
}

} // namespace

class TestCountingPath : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<USB::counting_config>();
        qRegisterMetaType<QList<QImage>>();
    }
    void init() { simtest::loadDefaultWorld(); }

    void classicalRunAndItsFile();
    void boardsStoppedAtDifferentReadouts();
    void liveRun();
    void scanToImages();
    void scanWithWrongCountdown();
    void spectralRun();
};

void TestCountingPath::classicalRunAndItsFile()
{
    QTemporaryDir tmp;
    System sys(this);
    QVERIFY(sys.start(tmp.path()));
    USB::counting_config conf;
    conf.frames = 3;
    conf.integration_time = 10;
    conf.save = true;
    sys.run("getClassicalIntensityMeasurement", conf);

    QTRY_COMPARE_WITH_TIMEOUT(sys.results.size(), 1, 20000);
    QTRY_VERIFY(sys.idle());
    for (const Received &r : sys.received) {
        QCOMPARE(r.counts.size(), 3);
        QCOMPARE(r.packs, (QList<int>{0, 1, 2}));
    }
    QStringList expected{kSeparator, "Classical photon counting measurement.", ""};
    qint64 total = 0;
    for (int p = 0; p < 3; ++p) {
        QStringList line{QString::number(p)};
        for (int c : sys.arrayCounts(sys.received[0].counts[p], sys.received[1].counts[p])) {
            line << QString::number(c);
            total += c;
        }
        expected << line.join(',');
    }
    QVERIFY(total > 0);
    QCOMPARE(sys.results.first(), expected);
    QTRY_COMPARE(fileText(tmp.path() + "/data/counters/Run_classical000.txt"), expected.join('\n'));
}

void TestCountingPath::boardsStoppedAtDifferentReadouts()
{
    // The window's stop reaches the master after its read-out 3 and the slave after its 6th:
    // the boards end at different read-outs, and the merger still ends the run once.
    System sys(this, [](USB *u, int b) {
        const int stopAfter = b == 0 ? 3 : 6;
        connect(
            u,
            &USB::transferClassicalCountingData,
            u,
            [u, stopAfter](QList<int>, int packnr, USB::counting_config) {
                if (packnr == stopAfter)
                    u->countingRun = false;
            },
            Qt::DirectConnection);
    });
    QVERIFY(sys.start(QString()));
    USB::counting_config conf;
    conf.frames = 40;
    conf.integration_time = 5;
    sys.run("getClassicalIntensityMeasurement", conf);

    QTRY_COMPARE_WITH_TIMEOUT(sys.results.size(), 1, 20000);
    QTRY_VERIFY(sys.idle());
    // The test's copies of the read-outs arrive queued, possibly after the merger's result.
    QTRY_COMPARE(sys.received[0].packs.size(), 5);
    QTRY_COMPARE(sys.received[1].packs.size(), 8);
    const QStringList lines = sys.results.first();
    QCOMPARE(lines.size(), 3 + 5);
    for (int p = 0; p < 5; ++p)
        QVERIFY(lines[3 + p].startsWith(QString::number(p) + ','));

    // The merger is ready for the next run.
    conf.frames = 2;
    sys.run("getClassicalIntensityMeasurement", conf);
    QTRY_COMPARE_WITH_TIMEOUT(sys.results.size(), 2, 20000);
    QCOMPARE(sys.results.last().size(), 3 + 2);
}

void TestCountingPath::liveRun()
{
    System sys(this);
    QVERIFY(sys.start(QString()));
    USB::counting_config conf;
    conf.live = true;
    conf.integration_time = 20;
    sys.run("getClassicalIntensityMeasurement", conf);

    QTRY_COMPARE_WITH_TIMEOUT(sys.live.size(), 1, 20000);
    QTRY_VERIFY(sys.idle());
    QCOMPARE(sys.received[0].live.size(), 1);
    QCOMPARE(sys.received[1].live.size(), 1);
    const QList<int> row = sys.arrayCounts(sys.received[0].live[0], sys.received[1].live[0]);
    QList<float> expected;
    double sum = 0;
    for (int c : row) {
        expected << float(c);
        sum += c;
    }
    QCOMPARE(sys.live.first(), expected);
    QCOMPARE(double(sys.liveTotals.first()), sum);
    QVERIFY(sum > 0);
    QVERIFY(sys.results.isEmpty());
}

void TestCountingPath::scanToImages()
{
    QTemporaryDir tmp;
    System sys(this);
    QVERIFY(sys.start(tmp.path() + "/"));
    QMetaObject::invokeMethod(sys.merger, "clearScanning", Qt::QueuedConnection);
    constexpr int x = 4, y = 3, frames = 2;
    auto conf = usbtest::scanConfig(x, y, frames, 1000);
    conf.save = true;
    conf.image = true;
    for (USB *u : sys.usb)
        u->countingRun = true; // the window raises the run flag of both boards
    sys.run("getScanningIntensityMeasurement", conf);

    QTRY_COMPARE_WITH_TIMEOUT(sys.results.size(), 1, 20000);
    QTRY_VERIFY(sys.idle());
    QThreadPool::globalInstance()->waitForDone();
    const QString dir = tmp.path() + "/data/counters/";
    const QStringList lines = sys.results.first();
    QCOMPARE(lines.mid(0, 2), (QStringList{kSeparator, "Scanning photon counting measurement."}));
    QCOMPARE(lines.filter("Image saved in").size(), frames * 320);
    QCOMPARE(QDir(dir).entryList({"IMG*.png"}).size(), frames * 320);

    // Every element of every pixel's image against the record the board sent for it.
    int lit = 0;
    for (int b = 0; b < 2; ++b) {
        const Received &r = sys.received[b];
        QVERIFY(r.scanFinished);
        QCOMPARE(r.scanErrors, 0);
        const int n = int(sys.map[b].size());
        const int recordBytes = n == 160 ? 164 : n + 2;
        QCOMPARE(r.stream.size(), qsizetype(x) * y * frames * recordBytes);
        // Each 32-bit word of the stream carries its first byte in the most significant place.
        const auto byteAt = [&r](qsizetype i) { return uchar(r.stream[(i & ~3) + 3 - (i & 3)]); };
        QList<QImage> images(frames * 320);
        for (int e = 0; e < x * y * frames; ++e) {
            const int f = e / (x * y), row = e % (x * y) / x, col = e % x;
            const qsizetype at = qsizetype(e) * recordBytes;
            QCOMPARE((byteAt(at) << 8) | byteAt(at + 1), x - 1 - col);
            for (int ch = 0; ch < n; ++ch) {
                const int pixel = sys.map[b][ch];
                QImage &png = images[f * 320 + pixel];
                if (png.isNull()) {
                    png = QImage(dir
                                 + QStringLiteral("IMG%1-%2.png")
                                       .arg(f, 3, 10, QLatin1Char('0'))
                                       .arg(pixel, 3, 10, QLatin1Char('0')))
                              .convertToFormat(QImage::Format_Grayscale8);
                    QCOMPARE(png.size(), QSize(x, y));
                }
                const int count = byteAt(at + 2 + ch);
                lit += count > 0;
                QCOMPARE(int(png.constScanLine(row)[col]), count);
            }
        }
    }
    QVERIFY(lit > 0);
}

void TestCountingPath::scanWithWrongCountdown()
{
    // The master's 6th element carries a wrong countdown: its handler reports it once and the
    // merger never completes the scan (no lines, no images).
    simtest::loadWorld("[board.master]\nfault.scan_bad_countdown_at = 5\n");
    QTemporaryDir tmp;
    System sys(this);
    QVERIFY(sys.start(tmp.path() + "/"));
    QMetaObject::invokeMethod(sys.merger, "clearScanning", Qt::QueuedConnection);
    auto conf = usbtest::scanConfig(4, 3, 2, 1000);
    conf.save = true;
    for (USB *u : sys.usb)
        u->countingRun = true;
    sys.run("getScanningIntensityMeasurement", conf);

    QTRY_VERIFY_WITH_TIMEOUT(sys.received[0].scanFinished && sys.received[1].scanFinished, 20000);
    QTRY_VERIFY(sys.idle());
    QTest::qWait(500);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(sys.received[0].scanErrors, 1);
    QCOMPARE(sys.received[1].scanErrors, 0);
    QVERIFY(sys.results.isEmpty());
    QVERIFY(QDir(tmp.path() + "/data/counters/").entryList({"IMG*.png"}).isEmpty());
}

void TestCountingPath::spectralRun()
{
    // The merger hands every merged read-out of a spectral run to the spectral processor in a
    // thread of its own (as in the program), which streams the run's spectra at its end. A
    // thousand read-outs of 1 ms: receivers fall behind the boards and the merger. What this
    // thread receives is read only once every worker thread was joined.
    SpectralProcessor *spectral = new SpectralProcessor;
    spectral->setActiveSpectralWavelengths(400.0, 720.0); // 1 nm per pixel
    QByteArray stream;
    int shown = 0;
    int finished = 0;
    connect(spectral, &SpectralProcessor::resultStream, this, [&stream](QByteArray bytes) {
        stream.append(bytes);
    });
    connect(spectral,
            &SpectralProcessor::resultSpectrum,
            this,
            [&shown](QList<double>, QList<float>, int, int) { ++shown; });
    connect(spectral, &SpectralProcessor::resultSpectrumFrames, this, [&finished](int frames) {
        finished = frames;
    });

    // Joined after the System's (also when a check fails early).
    std::unique_ptr<WorkerThread> st;
    constexpr int frames = 1000;
    QByteArray expected;
    for (int i = 0; i < 320; ++i)
        expected += (i ? "," : "") + QByteArray::number(400 + i);
    expected += '\n';
    {
        System sys(this);
        wireSpectralProcessor(sys.merger, spectral);
        st = std::make_unique<WorkerThread>(spectral);
        st->start();
        QVERIFY(sys.start(QString()));
        USB::counting_config conf;
        conf.frames = frames;
        conf.integration_time = 1;
        conf.spectral = true;
        conf.stream = true;
        sys.run("getClassicalIntensityMeasurement", conf);
        QTRY_COMPARE_WITH_TIMEOUT(finished, frames, 30000);
        QTRY_VERIFY(sys.idle());
        QCOMPARE(sys.received[0].counts.size(), frames);
        QCOMPARE(sys.received[1].counts.size(), frames);
        for (int p = 0; p < frames; ++p) {
            QByteArrayList line;
            for (int c : sys.arrayCounts(sys.received[0].counts[p], sys.received[1].counts[p]))
                line << QByteArray::number(c);
            expected += line.join(',') + '\n';
        }
    }
    st.reset();
    QCOMPARE(stream, expected + "DONE");
    QVERIFY(shown >= 1);
}

QTEST_MAIN(TestCountingPath)
#include "tst_countingpath.moc"
