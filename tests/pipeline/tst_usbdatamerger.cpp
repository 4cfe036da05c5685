// Merger of the two boards' halves: live and classical counting (result lines, curves, run
// files), scanning frames through the data handlers (whole-array images, PNG files and their
// numbering, streams, line scans), the colour ramps, maps that do not fit, and the whole path
// in worker threads.
#include "messagelog.h"
#include "photonmodel.h"
#include "records.h"
#include "scanstream.h"
#include "usbdatahandler.h"
#include "usbdatamerger.h"
#include "workerthread.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

using scanstream::Pattern;

namespace {

// Position in the list is the board's channel number and the value is the global pixel it feeds.
// Half 0 is used as the master and half 1 as the slave throughout, so the two lists go to
// setPixMap in that order.
QList<int> boardMap(int half)
{
    QList<int> map;
    for (int ch = 0; ch < ksim::channelCount(1, half); ++ch)
        map.append(ksim::channelToPixel(1, half, ch));
    return map;
}

// Counts of one board in channel order, from a function of the global pixel.
QList<int> boardCounts(int half, const std::function<int(int)> &perPixel)
{
    // Walks the same map that the merger is given, so the merged array has perPixel(g) at pixel g.
    // A test can therefore state its expectation per global pixel without knowing the wiring.
    QList<int> counts;
    for (int pixel : boardMap(half))
        counts.append(perPixel(pixel));
    return counts;
}

// The run has frames * gate_steps packs per board. The tests number them from 0, and the master
// flag tells the merger which half a pack fills.
USB::counting_config countingConf(bool master, int frames, int gate_steps)
{
    return records::fromBoard(records::classical(frames, 10, gate_steps), master);
}

QString fileText(const QString &path)
{
    // An unreadable file gives a text that no expected content equals, so a missing file fails the
    // comparison and shows up in its message instead of looking like an empty file.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

const QString &kDashes = messagelog::kSeparator;

// Grey value of global pixel g at scan point (c, r) of frame f in the scanning tests.
uint8_t sceneCount(int f, int c, int r, int g)
{
    // The four factors differ, so a swapped row and column or a wrong frame or pixel generally
    // changes the value. The sum wraps at 256: frame 1, column 2, row 1, pixel 17 gives 85 + 17 +
    // 6 + 11 = 119, while pixel 319 at frame 1, column 1, row 1 gives 1626, which is kept as 90.
    return uint8_t((g * 5 + f * 17 + c * 3 + r * 11) & 0xFF);
}

// Two handlers and a merger living in one thread. Their connections are therefore direct, and a
// call into a handler runs the merger's slots before it returns.
struct Rig
{
    USBdatahandler master{true};
    USBdatahandler slave{false};
    USBdatamerger merger;

    Rig()
    {
        // The first argument pair differs only in the second flag, which matches the role given to
        // each handler's constructor. Both handlers have to be set up before scan() feeds them.
        master.processInitComplete(true, true, 1, 1, "S", "M", false);
        slave.processInitComplete(true, false, 1, 1, "S", "M", false);
        merger.setPixMap(boardMap(0), boardMap(1));
        for (USBdatahandler *h : {&master, &slave}) {
            QObject::connect(h,
                             &USBdatahandler::transferScanningFrame,
                             &merger,
                             &USBdatamerger::processScanningFrame);
            QObject::connect(h,
                             &USBdatahandler::transferScanningLive,
                             &merger,
                             &USBdatamerger::processScanningLive);
            QObject::connect(h,
                             &USBdatahandler::transferScanningLiveSpecial,
                             &merger,
                             &USBdatamerger::processScanningLiveSpecial);
        }
    }

    // Both boards' streams of a scan whose counts follow sceneCount, whole blocks.
    void scan(USB::counting_config conf)
    {
        // The master's whole stream goes in first, so its frames wait in the merger until the
        // slave's arrive, and the run completes inside the second call. Callers run
        // clearScanning() beforehand.
        for (int half = 0; half < 2; ++half) {
            const QList<int> map = boardMap(half);
            Pattern p;
            p.channels = int(map.size());
            p.x = conf.x_elements;
            p.y = conf.y_elements;
            // Each gate step is a full set of frames in the stream, so the number of frames to
            // build is the product and not conf.frames alone.
            p.frames = conf.frames * conf.gate_steps;
            // The map is captured by value, so the function stored in the pattern does not depend
            // on the loop's local list. It translates the board's channel into the global pixel
            // that sceneCount expects.
            p.count = [map](int f, int c, int r, int ch) { return sceneCount(f, c, r, map[ch]); };
            const QByteArray s = scanstream::build(p);
            // conf was passed by value, so changing the role here leaves the caller's
            // configuration as it was for its next run. The stream is handed over as one block
            // with pack number 0.
            conf.master = half == 0;
            (half == 0 ? master : slave).processScanningData(s, int(s.size()), 0, conf);
        }
    }
};

} // namespace

class TestUsbDataMerger : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase before the other slots, and a slot with the _data suffix fills
    // the table for the slot of the same name, which then runs once per row.
    void initTestCase();
    void classicalSingleShotLinesAndRunFiles();
    void gatedCurveRun();
    void boardsStoppedAtDifferentReadouts();
    void liveCounting();
    void mapsAndPacksThatDoNotFit();
    void scanningSavesEveryPixelImageAndNumbersOn();
    void scanningStreamWritesNoFiles();
    void lineScans_data();
    void lineScans();
    void scanningFailures();
    void oneEndPerFailedRun_data();
    void oneEndPerFailedRun();
    void rampsAndSums();
    void wholePathInWorkerThreads();
};

void TestUsbDataMerger::initTestCase()
{
    // Configurations travel through queued calls in the threaded test, which needs the type
    // registered. QRgb is only a typedef of unsigned int, so it is registered under its own name
    // for the by-name calls in rampsAndSums.
    qRegisterMetaType<USB::counting_config>();
    qRegisterMetaType<QRgb>("QRgb");
}

void TestUsbDataMerger::classicalSingleShotLinesAndRunFiles()
{
    QTemporaryDir tmp;
    USBdatamerger m;
    m.setPixMap(boardMap(0), boardMap(1));
    m.setSavePath(tmp.path()); // no separator at its end
    QSignalSpy results(&m, &USBdatamerger::resultCounters);
    QSignalSpy curves(&m, &USBdatamerger::resultCountersCurves);
    QSignalSpy progress(&m, &USBdatamerger::progress);
    QSignalSpy errors(&m, &USBdatamerger::errorSave);

    // One complete single-shot run: the master's half, then the slave's, both as pack 0 of 1. The
    // offset marks the run in every count, so a file can be traced to the run that wrote it.
    auto run = [&](int offset) {
        auto conf = countingConf(true, 1, 1);
        conf.save = true;
        m.processClassicalCountingData(
            boardCounts(0, [&](int g) { return g * 10 + offset; }), 0, conf);
        conf.master = false;
        m.processClassicalCountingData(
            boardCounts(1, [&](int g) { return g * 10 + offset; }), 0, conf);
    };
    run(1);
    QCOMPARE(results.count(), 1);
    const QStringList lines = results.first().first().toStringList();
    QStringList expected{kDashes,
                         "Classical photon counting measurement.",
                         "SPAD [#],\tCounts [#],\t\tSPAD [#],\tCounts [#]"};
    // Two neighbouring pixels share a line, giving 160 lines after the three header lines. The
    // right-hand count is (j + 1) * 10 + 1 = j * 10 + 11, so the first line pairs pixel 0 with 1
    // and pixel 1 with 11.
    for (int j = 0; j < 320; j += 2)
        expected << QString("%1,\t%2,\t\t%3,\t%4")
                        .arg(j, 3, 10, QChar('0'))
                        .arg(j * 10 + 1)
                        .arg(j + 1, 3, 10, QChar('0'))
                        .arg(j * 10 + 11);
    QCOMPARE(lines, expected);
    QCOMPARE(lines[3], QString("000,\t1,\t\t001,\t11"));
    // A run with a single pack gives a table of counts and no curve.
    QCOMPARE(curves.count(), 0);
    QCOMPARE(errors.count(), 0);
    const QString dir = tmp.path() + "/data/counters/";
    // The file holds the same lines as the signal, joined by newlines and with none at the end.
    // The path also shows that the missing separator after the save path was supplied.
    QCOMPARE(fileText(dir + "Run_classical000.txt"), expected.join('\n'));
    QList<QPair<QString, int>> prog;
    for (const auto &a : progress)
        prog.append({a[0].toString(), a[1].toInt()});
    // The order matters as much as the values: saving is announced at 0 and 1000, and the status
    // goes back to ready last.
    QCOMPARE(prog,
             (QList<QPair<QString, int>>{
                 {"Saving data", 0}, {"Saving data", 1000}, {"System ready", 0}}));

    // A folder that cannot be written: errorSave, the result still comes, the number stays.
    QFile blocker(tmp.path() + "/blocked");
    // An ordinary file stands where the folder would have to be, so creating data/counters below
    // it fails whatever rights the user running the test has.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m.setSavePath(tmp.path() + "/blocked/");
    run(2);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(results.count(), 2);
    m.setSavePath(tmp.path() + "/");
    // The failed run 2 used up no number, so run 3 lands in 001. Its counts end in 3, which tells
    // it from run 2, and file 002 must not exist.
    run(3);
    QCOMPARE(errors.count(), 1);
    QVERIFY(fileText(dir + "Run_classical001.txt").contains("000,\t3,\t\t001,\t13"));
    QVERIFY(!QFile::exists(dir + "Run_classical002.txt"));
}

void TestUsbDataMerger::gatedCurveRun()
{
    USBdatamerger m;
    m.setPixMap(boardMap(0), boardMap(1));
    QSignalSpy results(&m, &USBdatamerger::resultCounters);
    QSignalSpy curves(&m, &USBdatamerger::resultCountersCurves);
    auto conf = countingConf(true, 1, 4);
    // A step of 1.8e-11 s times a step size of 1 is 18 ps, which is the spacing of the curve's x
    // values checked below: 0, 18, 36 and 54.
    conf.gate_step_time = 1.8e-11;
    conf.gate_step_size = 1;
    // One frame times four gate steps makes packs 0 to 3. Each pack raises every pixel by 100, so
    // both the pixel and the step can be read back from a count.
    for (int pack = 0; pack < 4; ++pack) {
        for (int half = 0; half < 2; ++half) {
            conf.master = half == 0;
            m.processClassicalCountingData(
                boardCounts(half, [&](int g) { return g + 100 * pack; }), pack, conf);
        }
    }
    QCOMPARE(results.count(), 1);
    const QStringList lines = results.first().first().toStringList();
    // With several packs the result has three header lines, the third of them empty, and then one
    // line per pack instead of the pixel pairs of a single shot.
    QCOMPARE(lines.size(), 3 + 4);
    QCOMPARE(lines.mid(0, 3), (QStringList{kDashes, "Classical photon counting measurement.", ""}));
    // A line starts with its pack number, followed by 320 counts in pixel order: "3,300,301" and
    // so on up to 619.
    QStringList last{"3"};
    for (int g = 0; g < 320; ++g)
        last << QString::number(g + 300);
    QCOMPARE(lines[6], last.join(','));

    QVERIFY(curves.count() >= 1);
    // Curves may also be emitted while the run is still going on, so only the last one is taken as
    // the finished curve.
    const auto final = curves.last();
    const QList<double> x = final[0].value<QList<double>>();
    const QList<double> y = final[1].value<QList<double>>();
    QCOMPARE(x.size(), 4);
    for (int k = 0; k < 4; ++k) {
        QVERIFY(qAbs(x[k] - 18.0 * k) < 1e-9);
        // This is the mean over the array: pixels 0 to 319 average 159.5, and each step adds 100,
        // giving 159.5, 259.5, 359.5 and 459.5.
        QCOMPARE(y[k], (159.5 + 100 * k));
    }
    QCOMPARE(final[2].toBool(), true);
    QCOMPARE(final[3].toBool(), true);

    // One pixel's curve on request.
    curves.clear();
    // The run's counts must outlive its end for this. Choosing a pixel emits its curve at once
    // from the stored packs, here 7 + 100 * k, and both flags are false where the averaged curve
    // had them true.
    m.setActiveCountersCurve(7);
    QCOMPARE(curves.count(), 1);
    QCOMPARE(curves.first()[1].value<QList<double>>(), (QList<double>{7, 107, 207, 307}));
    QCOMPARE(curves.first()[2].toBool(), false);
    QCOMPARE(curves.first()[3].toBool(), false);
    // Valid pixels run from 0 to 319. The first number past the end and a negative one emit
    // nothing, so the count stays at 1.
    m.setActiveCountersCurve(320); // no such pixel
    m.setActiveCountersCurve(-1);
    QCOMPARE(curves.count(), 1);
}

void TestUsbDataMerger::boardsStoppedAtDifferentReadouts()
{
    // The master is stopped at read-out 3 and reports the shortened run (3 frames) with it;
    // the slave runs on to the planned 6. The run ends once both boards reach pack 3.
    for (const bool masterFirst : {true, false}) {
        USBdatamerger m;
        m.setPixMap(boardMap(0), boardMap(1));
        QSignalSpy results(&m, &USBdatamerger::resultCounters);
        auto feedMaster = [&] {
            // Packs 0 to 2 still carry the planned 6 frames. Only pack 3 brings the shortened
            // length, so the merger has to change the length of a run that is already under way.
            for (int pack = 0; pack <= 3; ++pack)
                m.processClassicalCountingData(boardCounts(0, [](int) { return 1; }),
                                               pack,
                                               countingConf(true, pack == 3 ? 3 : 6, 1));
        };
        // Fed first, the slave has delivered packs 4 and 5 before the shortening is known. Fed
        // second, it sends them after the run has ended. In neither order may they add lines or a
        // second result.
        auto feedSlave = [&] {
            for (int pack = 0; pack < 6; ++pack)
                m.processClassicalCountingData(
                    boardCounts(1, [](int) { return 1; }), pack, countingConf(false, 6, 1));
        };
        if (masterFirst) {
            feedMaster();
            feedSlave();
        } else {
            feedSlave();
            feedMaster();
        }
        QCOMPARE(results.count(), 1);
        // Three header lines and the four packs 0 to 3 that both boards delivered.
        QCOMPARE(results.first().first().toStringList().size(), 3 + 4);
        // The merger is idle again: a new run starts with pack 0.
        m.processClassicalCountingData(
            boardCounts(0, [](int) { return 2; }), 0, countingConf(true, 1, 1));
        m.processClassicalCountingData(
            boardCounts(1, [](int) { return 2; }), 0, countingConf(false, 1, 1));
        QCOMPARE(results.count(), 2);
    }
}

void TestUsbDataMerger::liveCounting()
{
    USBdatamerger m;
    m.setPixMap(boardMap(0), boardMap(1));
    QSignalSpy live(&m, &USBdatamerger::resultLive);
    QSignalSpy spectral(&m, &USBdatamerger::transferSpectralData);
    auto conf = countingConf(true, 1, 1);
    conf.live = true;
    conf.integration_time = 50;
    // One half alone emits nothing. It is stored until the other board's block completes the
    // array.
    m.processLiveCountingData(boardCounts(0, [](int g) { return g; }), conf);
    QCOMPARE(live.count(), 0);
    conf.master = false;
    // The flag is set only for the block that completes the frame, and that is enough for the
    // spectral signal to be sent once.
    conf.spectral = true;
    m.processLiveCountingData(boardCounts(1, [](int g) { return g; }), conf);
    QCOMPARE(live.count(), 1);
    QList<float> expected;
    for (int g = 0; g < 320; ++g)
        expected.append(float(g));
    QCOMPARE(live.first()[0].value<QList<float>>(), expected);
    // The second argument is the total of the array: 0 + 1 + ... + 319 = 51040, which a float
    // holds exactly.
    QCOMPARE(live.first()[1].toFloat(), float(319 * 320 / 2));
    QCOMPARE(spectral.count(), 1);
    QCOMPARE(spectral.first()[1].toDouble(), 319.0);
    QCOMPARE(spectral.first()[2].toInt(), 0);

    // Only the slave delivers: its second block completes a frame with the master's old half.
    conf.spectral = false;
    m.processLiveCountingData(boardCounts(1, [](int) { return 1000; }), conf);
    m.processLiveCountingData(boardCounts(1, [](int) { return 2000; }), conf);
    // The block of 1000 waited for the master and emitted nothing. The block of 2000 replaced it
    // and forced the frame out, so two slave blocks made one further frame.
    QCOMPARE(live.count(), 2);
    const QList<float> mixed = live.last()[0].value<QList<float>>();
    const QList<int> slaveMap = boardMap(1);
    // The slave's pixels show the newer 2000, while the master's keep the counts of the first
    // frame.
    for (int g = 0; g < 320; ++g)
        QCOMPARE(mixed[g], slaveMap.contains(g) ? 2000.0f : float(g));
}

void TestUsbDataMerger::mapsAndPacksThatDoNotFit()
{
    // Maps with entries outside the array, short maps and empty maps (hardware without maps):
    // values without a valid position are dropped, the rest are placed.
    struct Case
    {
        QList<int> master;
        QList<int> slave;
    };
    // In the first case only pixels 3 and 7 are valid, and pixel 7 is listed twice. In the second
    // nothing can be placed. In the third the master's map covers just its first ten channels.
    const QList<Case> cases{
        {{-1, 320, 5000, 3}, {7, 7, -100}},
        {{}, {}},
        {boardMap(0).mid(0, 10), boardMap(1)},
    };
    for (const Case &c : cases) {
        USBdatamerger m;
        m.setPixMap(c.master, c.slave);
        QSignalSpy live(&m, &USBdatamerger::resultLive);
        QSignalSpy results(&m, &USBdatamerger::resultCounters);
        QSignalSpy frames(&m, &USBdatamerger::resultImage);
        // Longer than the maps in these cases, so the surplus values have no map entry and have to
        // be dropped without reading past the map.
        const QList<int> many(400, 9);
        auto conf = countingConf(true, 1, 1);
        m.processLiveCountingData(many, conf);
        conf.master = false;
        m.processLiveCountingData(many, conf);
        QCOMPARE(live.count(), 1);
        const QList<float> values = live.first()[0].value<QList<float>>();
        QCOMPARE(values.size(), 320);
        for (int g = 0; g < 320; ++g) {
            // The array has 320 values whatever the maps hold. Pixels without a map entry stay 0,
            // and pixel 7, written twice in the first case, reads 9 and not 18, because values are
            // placed and not added.
            const bool mapped = c.master.contains(g) || c.slave.contains(g);
            QCOMPARE(values[g], mapped ? 9.0f : 0.0f);
        }
        // Classical packs beyond the run, negative or after its end are ignored.
        conf = countingConf(true, 2, 1);
        // The run has packs 0 and 1. The master's 7 and -1 must neither end it nor count as
        // progress, so it ends only when the master's real pack 1 follows the slave's.
        m.processClassicalCountingData(many, 0, conf);
        m.processClassicalCountingData(many, 7, conf);
        m.processClassicalCountingData(many, -1, conf);
        conf.master = false;
        m.processClassicalCountingData(many, 0, conf);
        m.processClassicalCountingData(many, 1, conf);
        conf.master = true;
        m.processClassicalCountingData(many, 1, conf);
        QCOMPARE(results.count(), 1);
        // Repeating the final pack after the end must not produce the result a second time.
        m.processClassicalCountingData(many, 1, conf);
        QCOMPARE(results.count(), 1);

        // Scanning frames and live images of boards whose maps do not fit.
        auto sconf = records::scan(2, 2, 1);
        // A board's list holds 8-bit pixel images followed by one 16-bit image. With 401 entries
        // it is far longer than these maps, so most images have no position in the array.
        QList<QImage> imgs(401, QImage(2, 2, QImage::Format_Grayscale8));
        imgs.last() = QImage(2, 2, QImage::Format_Grayscale16);
        // A newly made QImage has undefined contents. The list's entries also share one buffer at
        // first, and fill() detaches each of them before writing.
        for (QImage &img : imgs)
            img.fill(0);
        QList<int> maxima(401, 1);
        sconf.master = true;
        m.processScanningLiveSpecial(imgs, 1, 0, true, sconf);
        m.processScanningFrame(imgs, maxima, 0, true, sconf);
        m.processScanningFrame(imgs, maxima, 5, true, sconf); // beyond the run
        sconf.master = false;
        m.processScanningLiveSpecial(imgs, 1, 0, true, sconf);
        m.processScanningFrame(imgs, maxima, 0, true, sconf);
        // The classical result and one for the scan: frame 5 lies outside the single-frame run,
        // and frame 0 was complete once the slave's half came in.
        QCOMPARE(results.count(), 2);
        // Nothing is compared after these calls. They have to return normally for a valid pixel, a
        // pixel far past the array, a negative frame and a frame beyond the run.
        m.setActiveCountersImagePixel(3);
        m.setActiveCountersImagePixel(9999);
        m.setActiveCountersImageFrame(-4);
        m.setActiveCountersImageFrame(100);
    }
}

void TestUsbDataMerger::scanningSavesEveryPixelImageAndNumbersOn()
{
    QTemporaryDir tmp;
    Rig rig;
    rig.merger.setSavePath(tmp.path() + "/");
    QSignalSpy results(&rig.merger, &USBdatamerger::resultCounters);
    QSignalSpy images(&rig.merger, &USBdatamerger::resultImage);
    QSignalSpy streams(&rig.merger, &USBdatamerger::resultStream);
    const QString dir = tmp.path() + "/data/counters/";

    auto conf = records::scan(2, 2, 2);
    conf.save = true;
    conf.image = true;
    conf.scan_file = true;
    // Puts the merger into the state for a new scan. It comes before every scan through the rig,
    // since the merger keeps images of the previous one.
    rig.merger.clearScanning();
    rig.scan(conf);
    // The global thread pool has to be idle before results and files are checked, so work handed
    // to it cannot still be writing.
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(results.count(), 1);
    QCOMPARE(streams.count(), 0);
    const QStringList lines = results.first().first().toStringList();
    QCOMPARE(lines.mid(0, 5),
             (QStringList{kDashes,
                          "Scanning photon counting measurement.",
                          "",
                          "",
                          "Data saved in '" + dir + "Run_scanning000.txt'"}));
    // Two frames of 320 pixels give 640 image lines after the five leading ones. They are ordered
    // by frame and then by pixel, from IMG000-000 to IMG001-319.
    QCOMPARE(lines.size(), 5 + 640);
    QCOMPARE(lines[5], "Image saved in '" + dir + "IMG000-000.png'");
    QCOMPARE(lines.last(), "Image saved in '" + dir + "IMG001-319.png'");
    QCOMPARE(fileText(dir + "Run_scanning000.txt"), QString("EMPTY"));
    QCOMPARE(QDir(dir).entryList({"IMG*.png"}).size(), 640);
    for (int f = 0; f < 2; ++f) {
        // A sample across the array that includes both ends. A value such as that of pixel 319
        // also shows that the halves were put together in global pixel order and not in channel
        // order.
        for (int g : {0, 1, 150, 235, 319}) {
            QImage png(
                dir + QString("IMG%1-%2.png").arg(f, 3, 10, QChar('0')).arg(g, 3, 10, QChar('0')));
            QCOMPARE(png.size(), QSize(2, 2));
            // The PNG reader may choose another format for a grey image, and the row access below
            // reads one byte per pixel.
            png = png.convertToFormat(QImage::Format_Grayscale8);
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c)
                    QCOMPARE(int(png.constScanLine(r)[c]), int(sceneCount(f, c, r, g)));
        }
    }
    // The whole-array image of the last frame is shown at the end.
    QVERIFY(images.count() >= 1);
    QCOMPARE(images.last()[0].toInt(), 0);
    // Pixel numbers end at 319, so 320 stands for the image of the whole array.
    QCOMPARE(images.last()[2].toInt(), 320);
    QCOMPARE(images.last()[1].value<QImage>().size(), QSize(2, 2));

    // Selection of stored images: a pixel's image, the whole array, a frame not there.
    images.clear();
    rig.merger.setActiveCountersImagePixel(42);
    rig.merger.setActiveCountersImageFrame(1);
    rig.merger.setActiveCountersImageFrame(2);
    // Choosing pixel 42 and choosing frame 1 each emit one image. Frame 2 does not exist in a run
    // of two frames and emits nothing. The second image still carries 42, so the chosen pixel
    // survives a change of frame.
    QCOMPARE(images.count(), 2);
    QCOMPARE(images[1][2].toInt(), 42);

    // A second run, without the image display, continues the numbering; so does a third.
    for (const int run : {1, 2}) {
        conf.image = run == 2;
        // Cleared in each round, so that after the loop the first entry belongs to the third run.
        results.clear();
        rig.merger.clearScanning();
        rig.scan(conf);
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(results.count(), 1);
    }
    QCOMPARE(QDir(dir).entryList({"IMG*.png"}).size(), 3 * 640);
    QVERIFY(QFile::exists(dir + "IMG005-319.png"));
    QVERIFY(QFile::exists(dir + "Run_scanning002.txt"));
    const QStringList third = results.first().first().toStringList();
    QCOMPARE(third[5], "Image saved in '" + dir + "IMG004-000.png'");
}

void TestUsbDataMerger::scanningStreamWritesNoFiles()
{
    QTemporaryDir tmp;
    Rig rig;
    rig.merger.setSavePath(tmp.path() + "/");
    QSignalSpy results(&rig.merger, &USBdatamerger::resultCounters);
    QSignalSpy streams(&rig.merger, &USBdatamerger::resultStream);
    auto conf = records::scan(3, 2, 2);
    conf.save = true;
    conf.stream = true;
    rig.merger.clearScanning();
    rig.scan(conf);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(results.count(), 1);
    // One byte array per pixel and frame, then a closing "DONE". The images come frame by frame,
    // so pixel g of frame f is at index f * 320 + g.
    QCOMPARE(streams.count(), 2 * 320 + 1);
    QCOMPARE(streams.last().first().toByteArray(), QByteArray("DONE"));
    // Raw image bytes: rows padded to 4 bytes; the padding is zero.
    const QByteArray px = streams[320 + 17].first().toByteArray();
    QCOMPARE(px.size(), 4 * 2);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c)
            QCOMPARE(uint8_t(px[r * 4 + c]), sceneCount(1, c, r, 17));
        QCOMPARE(int(px[r * 4 + 3]), 0);
    }
    // Saving was requested together with streaming. The folder may be absent or present, but it
    // must hold no PNG file.
    QVERIFY(!QDir(tmp.path() + "/data/counters").exists()
            || QDir(tmp.path() + "/data/counters").entryList({"*.png"}).isEmpty());
}

void TestUsbDataMerger::lineScans_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    // A scan counts as a line when one of its sides is 1. The rows cover a width that needs no
    // padding, one that does, a vertical line and a single point.
    QTest::newRow("8 x 1") << 8 << 1;
    QTest::newRow("5 x 1 (odd width)") << 5 << 1;
    QTest::newRow("1 x 3 (column)") << 1 << 3;
    QTest::newRow("1 x 1") << 1 << 1;
}

void TestUsbDataMerger::lineScans()
{
    QFETCH(int, x);
    QFETCH(int, y);
    Rig rig;
    QSignalSpy streams(&rig.merger, &USBdatamerger::resultStream);
    auto conf = records::scan(x, y, 2);
    conf.stream = true;
    rig.merger.clearScanning();
    rig.scan(conf);
    // A line scan sends one image per frame instead of 320, plus the closing entry.
    QCOMPARE(streams.count(), 2 + 1);
    // The image's width is the length of the scanned line in either direction, and each of its 320
    // rows belongs to one pixel. For 1 x 3 the width is 3, taken from y.
    const int width = y == 1 ? x : y;
    // Rounds the row up to a multiple of four bytes: 8 stays 8, 5 becomes 8, and 3 and 1 become 4.
    const int bpl = (width + 3) & ~3;
    for (int f = 0; f < 2; ++f) {
        const QByteArray img = streams[f].first().toByteArray();
        QCOMPARE(img.size(), bpl * 320);
        for (int g = 0; g < 320; ++g) {
            for (int i = 0; i < width; ++i) {
                // The position along the line is the column of a horizontal scan and the row of a
                // vertical one. The other coordinate is 0.
                const int c = y == 1 ? i : 0;
                const int r = y == 1 ? 0 : i;
                QCOMPARE(uint8_t(img[g * bpl + i]), sceneCount(f, c, r, g));
            }
            for (int i = width; i < bpl; ++i)
                QCOMPARE(int(img[g * bpl + i]), 0);
        }
    }
}

void TestUsbDataMerger::oneEndPerFailedRun_data()
{
    // The text picks the branch in the test below. "corrupt" is handled by the final else, so a
    // new row needs a branch of its own before that.
    QTest::addColumn<QString>("failure");
    QTest::newRow("refused classical run") << "refused";
    QTest::newRow("classical run, one board fails") << "classical";
    QTest::newRow("scan, one board fails, the other is stopped") << "scanning";
    QTest::newRow("corrupt scan ended by the window") << "corrupt";
    QTest::newRow("calibration, one board fails before any pack") << "early";
}

// A run that fails or is refused ends with one result, whatever the other board sends of the
// same run afterwards; the next run gives its own result.
void TestUsbDataMerger::oneEndPerFailedRun()
{
    QFETCH(QString, failure);
    USBdatamerger m;
    m.setPixMap(boardMap(0), boardMap(1));
    QSignalSpy results(&m, &USBdatamerger::resultCounters);
    const auto counts = [](int half) { return boardCounts(half, [](int g) { return g; }); };
    const QStringList failed{kDashes,
                             "Classical photon counting measurement.",
                             "",
                             "Measurement failed",
                             "Failed to read from system",
                             "ERROR"};
    const QStringList aborted{kDashes,
                              "Start scanning/imaging photon counting measurement.",
                              "",
                              "Scan aborted",
                              "ERROR"};

    // A calibration's run is not preceded by a cleared scan: the window's start of the run is
    // all the merger hears before the boards answer.
    if (failure != "early")
        m.clearScanning();
    if (failure == "early") {
        USB::counting_config noise = countingConf(true, 3, 1);
        noise.count_mode = 1;
        // Opens the run before a pack exists, so the failure that follows has a run to end and its
        // lines are passed on as the result.
        m.beginClassicalRun(noise);
        m.processCountingFailure(failed); // the master's first read failed
        QCOMPARE(results.count(), 1);
        QCOMPARE(results.at(0).at(0).toStringList(), failed);
        // The slave, stopped, ends with a shortened first pack; it opens no run.
        noise.master = false;
        // One frame makes this pack 0 both the first and the last of its run. That would look like
        // the start of a new measurement if the merger did not remember that the run had failed.
        noise.frames = 1;
        m.processClassicalCountingData(counts(1), 0, noise);
        m.processCountingFailure(failed);
        QCOMPARE(results.count(), 1);
    } else if (failure == "refused") {
        // More packs than the memory holds: each board's first pack reaches the merger.
        const int huge = 1 << 20;
        m.processClassicalCountingData(counts(0), 0, countingConf(true, huge, 1));
        m.processClassicalCountingData(counts(1), 0, countingConf(false, huge, 1));
        m.processClassicalCountingData(counts(1), 1, countingConf(false, huge, 1));
        QCOMPARE(results.count(), 1);
        QVERIFY(results.at(0).at(0).toStringList().contains(
            "Measurement refused: too much data for the available memory"));
    } else if (failure == "classical") {
        m.processClassicalCountingData(counts(0), 0, countingConf(true, 5, 1));
        m.processCountingFailure(failed); // the slave's first read failed
        // The master, stopped, ends with a shortened last pack.
        m.processClassicalCountingData(counts(0), 1, countingConf(true, 1, 2));
        QCOMPARE(results.count(), 1);
        QCOMPARE(results.at(0).at(0).toStringList(), failed);
    } else if (failure == "scanning") {
        QStringList scanFailed = aborted;
        scanFailed[3] = "Scan failed";
        m.processCountingFailure(scanFailed);
        // The first board's message ends the run and is the one shown. The other board's "Scan
        // aborted" for the same run is dropped.
        m.processCountingFailure(aborted);
        QCOMPARE(results.count(), 1);
        QCOMPARE(results.at(0).at(0).toStringList(), scanFailed);
    } else {
        m.processErrorScan(false); // the window reports it and stops the boards
        m.processCountingFailure(aborted);
        m.processCountingFailure(aborted);
        // Here the merger adds no result of its own, since the lines of both stopped boards belong
        // to a run that processErrorScan has already ended.
        QCOMPARE(results.count(), 0);
    }

    // The next classical run.
    results.clear();
    // Lifts the refusal left by the failed run, so the packs below open a new one. The slave gets
    // one pack ahead of the master, and the run still ends only when both have delivered pack 1.
    m.clearScanning();
    m.processClassicalCountingData(counts(0), 0, countingConf(true, 2, 1));
    m.processClassicalCountingData(counts(1), 0, countingConf(false, 2, 1));
    m.processClassicalCountingData(counts(1), 1, countingConf(false, 2, 1));
    m.processClassicalCountingData(counts(0), 1, countingConf(true, 2, 1));
    QCOMPARE(results.count(), 1);
    const QStringList lines = results.at(0).at(0).toStringList();
    QCOMPARE(lines.size(), 3 + 2);
    // The second data line begins with pack number 1, followed by the count of pixel 0, which is
    // 0.
    QCOMPARE(lines.at(4).section(',', 0, 1), QString("1,0"));
    // After its end, a board's lines belong to no run.
    m.processCountingFailure(failed);
    QCOMPARE(results.count(), 1);
}

void TestUsbDataMerger::scanningFailures()
{
    QTemporaryDir tmp;
    // A scan whose last frame came from a failed decode ends with the corrupted-data line.
    {
        USBdatamerger m;
        m.setPixMap(boardMap(0), boardMap(1));
        m.setSavePath(tmp.path() + "/");
        QSignalSpy results(&m, &USBdatamerger::resultCounters);
        auto conf = records::scan(1, 1, 1);
        conf.save = true;
        conf.scan_file = true;
        QList<QImage> imgs(171, QImage(1, 1, QImage::Format_Grayscale8));
        imgs.last() = QImage(1, 1, QImage::Format_Grayscale16);
        for (QImage &img : imgs)
            img.fill(0);
        m.clearScanning();
        conf.master = true;
        // The master's half is good and the slave's carries false as its decode flag. One bad half
        // is enough to end the whole scan with the corrupted-data line.
        m.processScanningFrame(imgs.mid(0, 151), QList<int>(151, 0), 0, true, conf);
        conf.master = false;
        m.processScanningFrame(imgs, QList<int>(171, 0), 0, false, conf);
        QCOMPARE(results.count(), 1);
        QCOMPARE(
            results.first().first().toStringList(),
            (QStringList{
                kDashes, "Scanning photon counting measurement.", "", "Received corrupted data"}));
        // Saving was requested, but a corrupted scan leaves no run file behind.
        QVERIFY(!QFile::exists(tmp.path() + "/data/counters/Run_scanning000.txt"));
    }
    // An unwritable run file: errorSave, and the scan still ends with its result lines.
    {
        QFile blocker(tmp.path() + "/blocked");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Rig rig;
        rig.merger.setSavePath(tmp.path() + "/blocked");
        QSignalSpy results(&rig.merger, &USBdatamerger::resultCounters);
        QSignalSpy errors(&rig.merger, &USBdatamerger::errorSave);
        auto conf = records::scan(2, 1, 1);
        conf.save = true;
        conf.scan_file = true;
        rig.merger.clearScanning();
        // Two points in one row make this a line scan. The error is reported once and does not
        // hold back the result.
        rig.scan(conf);
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(errors.count(), 1);
        QCOMPARE(results.count(), 1);
    }
}

void TestUsbDataMerger::rampsAndSums()
{
    USBdatamerger m;
    // The ramps are called by name through the meta-object. The direct connection is needed
    // because a queued call cannot hand back a return value.
    auto ramp = [&](const char *fn, double count, double max) {
        QRgb c = 0;
        const bool ok = QMetaObject::invokeMethod(&m,
                                                  fn,
                                                  Qt::DirectConnection,
                                                  Q_RETURN_ARG(QRgb, c),
                                                  Q_ARG(double, count),
                                                  Q_ARG(double, max));
        if (!ok)
            qFatal("cannot call %s", fn);
        return c;
    };
    struct Case
    {
        double count, max;
        QRgb red, blue;
    };
    // The scale is split into thirds: the first raises the main channel, the second green and the
    // last the remaining one. With a maximum of 300, a count of 50 is half of the first third,
    // 127.5, cut to 127. Blue is the same ramp with red and blue exchanged. A maximum of 0.5 gives
    // black even for a count above it.
    for (const Case &c : {
             Case{0, 300, qRgb(0, 0, 0), qRgb(0, 0, 0)},
             Case{50, 300, qRgb(127, 0, 0), qRgb(0, 0, 127)},
             Case{100, 300, qRgb(255, 0, 0), qRgb(0, 0, 255)},
             Case{150, 300, qRgb(255, 127, 0), qRgb(0, 127, 255)},
             Case{200, 300, qRgb(255, 255, 0), qRgb(0, 255, 255)},
             Case{300, 300, qRgb(255, 255, 255), qRgb(255, 255, 255)},
             Case{1000, 300, qRgb(255, 255, 255), qRgb(255, 255, 255)}, // above the scale
             Case{7, 0.5, qRgb(0, 0, 0), qRgb(0, 0, 0)},
         }) {
        QCOMPARE(ramp("getColormapValueRed", c.count, c.max), c.red);
        QCOMPARE(ramp("getColormapValueBlue", c.count, c.max), c.blue);
    }

    // Sums saturate at 65535; colouring walks 8- and 16-bit rows of odd widths.
    QImage a(3, 2, QImage::Format_Grayscale16), b(3, 2, QImage::Format_Grayscale16);
    a.fill(0);
    b.fill(0);
    // 40000 + 40000 = 80000 does not fit 16 bits and must be held at 65535 instead of wrapping to
    // 14464. Rows are reached through scanLine because three 16-bit pixels take 6 bytes and are
    // padded to 8.
    reinterpret_cast<quint16 *>(a.scanLine(0))[0] = 40000;
    reinterpret_cast<quint16 *>(b.scanLine(0))[0] = 40000;
    reinterpret_cast<quint16 *>(a.scanLine(1))[2] = 100;
    reinterpret_cast<quint16 *>(b.scanLine(1))[2] = 200;
    QImage sum;
    QVERIFY(QMetaObject::invokeMethod(&m,
                                      "combineImages",
                                      Qt::DirectConnection,
                                      Q_RETURN_ARG(QImage, sum),
                                      Q_ARG(QImage, a),
                                      Q_ARG(QImage, b)));
    QCOMPARE(sum.format(), QImage::Format_Grayscale16);
    QCOMPARE(int(reinterpret_cast<const quint16 *>(sum.constScanLine(0))[0]), 65535);
    QCOMPARE(int(reinterpret_cast<const quint16 *>(sum.constScanLine(1))[2]), 300);
    QImage coloured;
    QVERIFY(QMetaObject::invokeMethod(&m,
                                      "getColoredImage",
                                      Qt::DirectConnection,
                                      Q_RETURN_ARG(QImage, coloured),
                                      Q_ARG(QImage, sum),
                                      Q_ARG(int, 300)));
    QCOMPARE(coloured.format(), QImage::Format_RGB32);
    // The 300 at column 2 of row 1 equals the maximum and becomes white, while its neighbour of 0
    // stays black.
    QCOMPARE(coloured.pixel(2, 1), qRgb(255, 255, 255));
    QCOMPARE(coloured.pixel(1, 1), qRgb(0, 0, 0));
    QImage g8(5, 1, QImage::Format_Grayscale8);
    g8.fill(0);
    // The last pixel of an odd-width 8-bit row. 100 of 300 is the end of the first third, so it
    // comes out as full red.
    g8.scanLine(0)[4] = 100;
    QVERIFY(QMetaObject::invokeMethod(&m,
                                      "getColoredImage",
                                      Qt::DirectConnection,
                                      Q_RETURN_ARG(QImage, coloured),
                                      Q_ARG(QImage, g8),
                                      Q_ARG(int, 300)));
    QCOMPARE(coloured.pixel(4, 0), qRgb(255, 0, 0));
}

void TestUsbDataMerger::wholePathInWorkerThreads()
{
    // Handlers and merger in threads of their own, blocks and frames through queued
    // connections, as the program wires them.
    auto *master = new USBdatahandler(true);
    auto *slave = new USBdatahandler(false);
    auto *merger = new USBdatamerger;
    // Set up before the threads run (their start orders it before everything they do).
    merger->setPixMap(boardMap(0), boardMap(1));
    merger->clearScanning();
    master->processInitComplete(true, true, 1, 1, "S", "M", false);
    slave->processInitComplete(true, false, 1, 1, "S", "M", false);
    // Each object comes back to this thread as its thread ends, and goes after the join.
    WorkerThread tm(master), ts(slave), tg(merger);
    for (USBdatahandler *h : {master, slave}) {
        // The connection type is decided when the signal is emitted. Once the objects live in
        // different threads, each frame becomes an event in the merger's thread.
        connect(h,
                &USBdatahandler::transferScanningFrame,
                merger,
                &USBdatamerger::processScanningFrame);
        connect(
            h, &USBdatahandler::transferScanningLive, merger, &USBdatamerger::processScanningLive);
    }
    // Collected on this thread through queued connections.
    int results = 0;
    QList<QByteArray> streams;
    // With this test object as context, both lambdas run in its thread, so the counter and the
    // list need no lock. They are connected before the threads start, so no signal is missed.
    connect(merger, &USBdatamerger::resultCounters, this, [&results](QStringList) { ++results; });
    connect(merger, &USBdatamerger::resultStream, this, [&streams](QByteArray b) {
        streams.append(b);
    });
    tm.start();
    ts.start();
    tg.start();
    for (USBdatahandler *h : {master, slave}) {
        const bool isMaster = h == master;
        const QList<int> map = boardMap(isMaster ? 0 : 1);
        Pattern p;
        p.channels = int(map.size());
        p.x = 16;
        p.y = 16;
        p.frames = 3;
        p.count = [map](int f, int c, int r, int ch) { return sceneCount(f, c, r, map[ch]); };
        const QByteArray s = scanstream::build(p);
        auto conf = records::scan(16, 16, 3);
        conf.master = isMaster;
        conf.stream = true;
        // Blocks of 4096 bytes, as the device link would hand them on.
        int packnr = 0;
        // The last block may be shorter than 4096 bytes, which is why its own size is passed
        // along. Pack numbers start at 0 for each board.
        for (qsizetype off = 0; off < s.size(); off += 4096, ++packnr) {
            const QByteArray block = s.mid(off, 4096);
            // Posts the block to the handler's own thread. Events for one object are delivered in
            // the order they were posted, and the decoder relies on that order.
            QMetaObject::invokeMethod(h,
                                      "processScanningData",
                                      Qt::QueuedConnection,
                                      Q_ARG(QByteArray, block),
                                      Q_ARG(int, int(block.size())),
                                      Q_ARG(int, packnr),
                                      Q_ARG(USB::counting_config, conf));
        }
    }
    // The wait keeps this thread's event loop running, without which the queued lambdas would
    // never be called. The stream checks that follow rely on the images having been delivered by
    // the time the result is seen.
    QTRY_COMPARE_WITH_TIMEOUT(results, 1, 10000);
    QCOMPARE(streams.size(), 3 * 320 + 1);
    QCOMPARE(streams.last(), QByteArray("DONE"));
    // Pixel 300 of the last frame, at index 940. Sixteen columns need no padding, so column 9 of
    // row 5 is byte 89, and its expected value is 1616 wrapped to 80.
    const QByteArray px = streams[2 * 320 + 300];
    QCOMPARE(uint8_t(px[5 * 16 + 9]), sceneCount(2, 9, 5, 300));
    // The lambdas refer to locals of this function, so the workers are ended while those still
    // exist.
    stopWorkers({&tm, &ts, &tg});
}

// Creates the application object that event delivery and the timed wait depend on. The moc file is
// included below because the class with Q_OBJECT is declared in this source file.
QTEST_MAIN(TestUsbDataMerger)
#include "tst_usbdatamerger.moc"
