// Merger: timing images of both boards frame by frame (saved or streamed), the live timing
// image, the selection of shown images and the join of the two boards' result lists.
#include "records.h"
#include "usbdatamerger.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

namespace {

// Board images: n per-pixel images then the sum, each 2 x 2, pixel k filled with k + 1.
QList<QImage> boardImages(int n, int base)
{
    // Returns n + 1 images. Only the first element of each is set and the other three stay 0. With
    // n = 150 and base 1 the pixel images carry 1 to 150 and the closing sum image 1001; with n =
    // 170 and base 200 they carry 200 to 369 and 1200.
    QList<QImage> images;
    for (int k = 0; k <= n; ++k) {
        QImage img(2, 2, QImage::Format_Grayscale16);
        img.fill(0);
        // A Grayscale16 scan line is raw bytes to QImage, so it is written through a 16-bit
        // pointer; the values go above 255 and would not fit one byte.
        reinterpret_cast<quint16 *>(img.scanLine(0))[0] = quint16(k == n ? 1000 + base : base + k);
        images.append(img);
    }
    return images;
}

QList<int> boardMaxima(int n, int base)
{
    // Follows the same formula as boardImages, so entry k is the largest element of image k. Call
    // both with the same n and base, and change both formulas together.
    QList<int> m;
    for (int k = 0; k <= n; ++k)
        m.append(k == n ? 1000 + base : base + k);
    return m;
}

USB::timing_config boardConfig(bool master, bool tdc, int stream_mode)
{
    // The two boards' configurations of one frame differ only in the master argument. The tests
    // here use stream_mode 0 for runs saved to files and 1 for a streamed run.
    USB::timing_config c = records::fromBoard(USB::timing_config{}, master, tdc);
    c.image = true;
    c.stream_mode = stream_mode;
    return c;
}

} // namespace

// The merger is called directly in the test thread, so signal counts can be checked right after a
// call. Image files are different: the global thread pool has to finish before their folders are
// looked at.
class TestMergerTiming : public QObject
{
    Q_OBJECT

    void setUpMaps(USBdatamerger &m)
    {
        // The maps split the 320 global pixels without gap or overlap: the master's 150 channels
        // are 0 to 149 and the slave's 170 are 150 to 319. A slave channel k is therefore global
        // pixel 150 + k.
        QList<int> pm, ps;
        for (int i = 0; i < 150; ++i)
            pm.append(i);
        for (int i = 0; i < 170; ++i)
            ps.append(150 + i);
        m.setPixMap(pm, ps);
    }

    // Delivers both halves of one frame, master first, so the frame is complete when this returns.
    // The image counts 150 and 170 must match the maps from setUpMaps.
    void sendFrame(USBdatamerger &m, int frame, bool tdc, int stream_mode)
    {
        m.processTimersFrame(boardImages(150, 1),
                             boardMaxima(150, 1),
                             frame,
                             true,
                             boardConfig(true, tdc, stream_mode));
        m.processTimersFrame(boardImages(170, 200),
                             boardMaxima(170, 200),
                             frame,
                             true,
                             boardConfig(false, tdc, stream_mode));
    }

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules("default.debug=false"); }
    // Pool work left by one test ends before the next one starts.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void joinTimers_data()
    {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<QStringList>("joined");
        const QStringList m{"Read complete", "12.50000", "400.00000", "Data saved in 'a'"};
        const QStringList s{"Read complete", "10.00000", "500.00000", "Data saved in 'b'"};
        // Amounts add up, 12.5 + 10 = 22.5 MB, while the longer time counts because the boards
        // read in parallel: 500 ms. The speed follows from these two, 22.5 MB / 0.5 s = 45 MB/s.
        // Of the two save messages the second list's is kept.
        QTest::newRow("sums") << m << s
                              << QStringList{"Read complete",
                                             "The amount of data was 22.5 MB",
                                             "The read took 500.0 ms",
                                             "The transfer speed was 45.0 MB/s",
                                             "Data saved in 'b'"};
        // Text that is not a number counts as 0, so "1.0" and "x" give 1.0 MB. With both times 0
        // the speed is reported as 0.0 instead of being divided by zero.
        QTest::newRow("zero time")
            << QStringList{"Read complete", "1.0", "0"} << QStringList{"Read complete", "x", "0.0"}
            << QStringList{"Read complete",
                           "The amount of data was 1.0 MB",
                           "The read took 0.0 ms",
                           "The transfer speed was 0.0 MB/s"};
        // An error from either board replaces the whole result, whichever list comes first.
        QTest::newRow("master lost") << QStringList{"ERROR"} << s << QStringList{"ERROR"};
        QTest::newRow("slave lost") << m << QStringList{"ERROR"} << QStringList{"ERROR"};
        QTest::newRow("stream") << QStringList{"DONE"} << QStringList{"DONE"}
                                << QStringList{"DONE"};
        // A first list without the read-out figures adds nothing, and the second passes through
        // unchanged.
        QTest::newRow("other first") << QStringList{"No valid calibration"} << s << s;
        QTest::newRow("empty") << QStringList{} << QStringList{} << QStringList{};
    }
    void joinTimers()
    {
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(QStringList, joined);
        USBdatamerger m;
        QSignalSpy spy(&m, &USBdatamerger::resultTimers);
        for (int round = 0; round < 2; ++round) { // pairing starts again after each join
            m.processResultTimers(first);
            // The first list of a pair is only held back; the second one triggers the signal.
            QCOMPARE(spy.size(), round);
            m.processResultTimers(second);
            QCOMPARE(spy.size(), round + 1);
            QCOMPARE(spy.last().at(0).toStringList(), joined);
        }
    }

    void joinCalibrationAndAlignment()
    {
        USBdatamerger m;
        QSignalSpy spy(&m, &USBdatamerger::resultTimers);
        const QString ok = "TDC length calibration completed";
        const QString bad = "TDC length calibration failed";
        // Success needs the exact text from both boards. A line ahead of it does no harm, as in
        // {"x", ok}, but an empty list or a trailing space makes the joined result a failure.
        const QList<std::pair<QStringList, QStringList>> cases{
            {{ok}, {"x", ok}}, {{ok}, {bad}}, {{bad}, {ok}}, {{}, {ok}}, {{ok + " "}, {ok}}};
        const QStringList expected{ok, bad, bad, bad, bad};
        for (int i = 0; i < cases.size(); ++i) {
            m.processResultCalibration(cases[i].first);
            m.processResultCalibration(cases[i].second);
            QCOMPARE(spy.last().at(0).toStringList(), QStringList{expected[i]});
        }
        m.processResultAlignment({"Alignment procedure completed", "\tPixel 1, offset 0.40 ns"});
        m.processResultAlignment({"Alignment procedure completed"});
        // Alignment lists are not reduced to one verdict: the lines of both are kept in order of
        // arrival and one closing line is added.
        QCOMPARE(spy.last().at(0).toStringList(),
                 (QStringList{"Alignment procedure completed",
                              "\tPixel 1, offset 0.40 ns",
                              "Alignment procedure completed",
                              "TDC alignment procedure completed"}));
    }

    // Frames of both boards are merged, saved as one folder per frame, and the run's end shows
    // the last whole-array image and reports the frame count; the next run's folders follow.
    void framesSavedAndCounted()
    {
        QTemporaryDir dir;
        USBdatamerger m;
        setUpMaps(m);
        m.setSavePath(dir.path() + "/");
        m.clearTimers();
        QSignalSpy images(&m, &USBdatamerger::resultImage);
        QSignalSpy results(&m, &USBdatamerger::resultTimers);

        // Master ahead of the slave: a frame is passed on only once both delivered it.
        m.processTimersFrame(
            boardImages(150, 1), boardMaxima(150, 1), 0, true, boardConfig(true, true, 0));
        m.processTimersFrame(
            boardImages(150, 1), boardMaxima(150, 1), 1, true, boardConfig(true, true, 0));
        // Waiting for the pool first gives the check its meaning: a save started too early would
        // have created the folder by now.
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(!QDir(dir.path() + "/data/tdc/Run0").exists());
        m.processTimersFrame(
            boardImages(170, 200), boardMaxima(170, 200), 0, true, boardConfig(false, true, 0));
        m.processTimersFrame(
            boardImages(170, 200), boardMaxima(170, 200), 1, true, boardConfig(false, true, 0));
        QThreadPool::globalInstance()->waitForDone();
        for (const QString run : {"Run0", "Run1"}) {
            const QString folder = dir.path() + "/data/tdc/" + run + "/";
            // The boards send 151 + 171 = 322 images per frame, but only the 320 pixel images
            // count here, not the two sums.
            QTRY_COMPARE(QDir(folder).entryList({"IMG*.png"}, QDir::Files).size(), 320);
        }

        // The selected pixel's image: slave's local pixel 3 is global 153 with value 203.
        m.setActiveTimersImageFrame(1); // the whole array (selected by clearTimers)
        QCOMPARE(images.size(), 1);
        // Argument 0 of resultImage is the frame and argument 2 the pixel, where 320, one past the
        // last pixel, stands for the whole array.
        QCOMPARE(images.last().at(2).toInt(), 320);
        images.clear();
        m.setActiveTimersImagePixel(153);
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.last().at(2).toInt(), 153);
        // Indexes outside 0 to 320 send no image.
        for (int bad : {-1, 321, 1000}) {
            m.setActiveTimersImagePixel(bad);
            QCOMPARE(images.size(), 1);
        }
        // Frame 7 was never delivered, so nothing is shown. The choice is still remembered:
        // picking pixel 320 next sends nothing either, until an existing frame is selected.
        m.setActiveTimersImageFrame(7);
        m.setActiveTimersImagePixel(320);
        QCOMPARE(images.size(), 1);
        m.setActiveTimersImageFrame(0);
        QCOMPARE(images.size(), 2); // whole array of frame 0

        images.clear();
        m.processResultTimers({"Read complete", "1", "10", "2 frames completed", "DONE"});
        m.processResultTimers({"Read complete", "1", "10", "2 frames completed", "DONE"});
        // The joined list has the four rebuilt lines and then the bare frame count, in place of
        // the "2 frames completed" and "DONE" lines.
        QCOMPARE(results.last().at(0).toStringList().last(), QString("2"));
        QCOMPARE(results.last().at(0).toStringList().size(), 5);
        QCOMPARE(images.size(), 1);
        // The end of the run shows frame 1, the last one, although frame 0 was selected before.
        QCOMPARE(images.last().at(0).toInt(), 1);
        QCOMPARE(images.last().at(2).toInt(), 320);

        // Next run without TDC: timers folders numbered after the two earlier frames.
        m.clearTimers();
        // Frame numbers restart at 0 after clearTimers but folder numbers go on, also across the
        // tdc and timers folders: frame 0 after two saved frames becomes Run2.
        sendFrame(m, 0, false, 0);
        QThreadPool::globalInstance()->waitForDone();
        QTRY_COMPARE(
            QDir(dir.path() + "/data/timers/Run2/").entryList({"IMG*.png"}, QDir::Files).size(),
            320);
    }

    // With a stream client every completed frame goes out as one stream per pixel, no files.
    void framesStreamed()
    {
        QTemporaryDir dir;
        USBdatamerger m;
        setUpMaps(m);
        m.setSavePath(dir.path() + "/");
        m.clearTimers();
        QSignalSpy streams(&m, &USBdatamerger::resultStream);
        sendFrame(m, 0, true, 1);
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(streams.size(), 320);
        QVERIFY(!QDir(dir.path() + "/data").exists());
        // Pixel 0's image bytes: 2 x 2 Grayscale16 with value 1 in the first element.
        const QByteArray first = streams.first().at(0).toByteArray();
        // Four elements of two bytes make at least 8 bytes. The low byte of each value comes
        // first, so the value 1 shows up in byte 0.
        QVERIFY(first.size() >= 8);
        QCOMPARE(quint8(first[0]), quint8(1));
    }

    // Live image: sent when both boards have a nonzero maximum for the same frame.
    void liveImage()
    {
        USBdatamerger m;
        m.clearTimers();
        QSignalSpy images(&m, &USBdatamerger::resultImage);
        QImage a(2, 2, QImage::Format_Grayscale16), b(2, 2, QImage::Format_Grayscale16);
        a.fill(0);
        b.fill(0);
        // No pixel maps are set here, as the live image does not depend on them. The master's
        // maximum is for frame 0 and the slave's for frame 1, so they do not pair.
        m.processTimersLive(a, 5, 0, true, boardConfig(true, true, 0));
        m.processTimersLive(b, 7, 1, true, boardConfig(false, true, 0));
        QCOMPARE(images.size(), 0);
        // The frames now match, but a maximum of 0 does not count as delivered. The slave's 7
        // stays waiting and pairs with the master's 3 in the next call.
        m.processTimersLive(a, 0, 1, true, boardConfig(true, true, 0));
        QCOMPARE(images.size(), 0);
        m.processTimersLive(a, 3, 1, true, boardConfig(true, true, 0));
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.last().at(0).toInt(), 1);
        QCOMPARE(images.last().at(2).toInt(), 320);
        m.processTimersLive(a, 3, 1, true, boardConfig(true, true, 0));
        QCOMPARE(images.size(), 1); // the slave's maximum was used up
    }
};

// No GUI application is needed, since the images are only handled in memory and as files.
QTEST_GUILESS_MAIN(TestMergerTiming)
#include "tst_mergertiming.moc"
