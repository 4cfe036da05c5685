// TDC calibrations of the data handler: delay-line lengths from code-density histograms, the
// coarse alignment over one stream per pixel, the end of a fine alignment, and loading the
// phase-offset file (malformed files included).
#include "phaseoffsets.h"
#include "tdcstream.h"
#include "usbdatahandler.h"

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace tdcstream;

namespace {

constexpr double kTc = USBdatahandler::kCoarsePeriodPs;
constexpr int kLength = 128;
// Length of one sync period in taps of a delay line with 128 taps. A tap is then 25000 / 1560,
// about 16.03 ps, the factor behind the expected times below.
constexpr int64_t kPeriodTaps = 1560; // 25000 ps at Tc / 128
// Distance between two references: 32 sync periods, or 49920 taps.
constexpr int64_t kRefTaps = 32 * kPeriodTaps;

// Hits for a range of tap codes, both ends included; each code in the range gets the full number
// of hits.
struct Fill
{
    int fromTap, toTap, hits;
};
using Fills = std::map<int, QList<Fill>>; // by channel

// Writes into the current directory, which initTestCase() has moved to a temporary folder. An
// earlier file is replaced, and a short write counts as failure.
bool writeFile(const QString &name, const QByteArray &content)
{
    QFile f(QDir::current().filePath(name));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// Consecutive numbers from value upwards, one per line: (150, -20) gives -20 to 129. There is no
// line end after the last number, because the loader refuses a file that has one.
QByteArray offsetsText(int count, int value, const char *eol = "\n")
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        if (i)
            out += eol;
        out += QByteArray::number(value + i);
    }
    return out;
}

} // namespace

// The macro specialises a Qt template and so has to stand at global scope, after the namespace is
// closed. It lets the test table hold a Fills column.
Q_DECLARE_METATYPE(Fills)

class TestTdcCalibration : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    static std::unique_ptr<USBdatahandler> handler(bool master = true)
    {
        // Initialisation also reads the phase-offset file of the board's role. A file written
        // before this call is therefore already loaded; one written later needs loadAlignment().
        auto h = std::make_unique<USBdatahandler>(master);
        h->processInitComplete(true, master, 1, 0, {}, {}, true);
        return h;
    }

    // Runs a code-density calibration: the given rows, and every other delay line the board
    // has at 128 taps; split over three blocks; with words the histograms must not count.
    static QStringList calibrate(USBdatahandler &h, const Fills &fills)
    {
        const int n = h.pixelCount();
        // The given rows are copied first and try_emplace() leaves existing keys alone, so only
        // missing rows get the default. A key with an empty list thus keeps its row without hits.
        Fills all = fills;
        for (int g = 0; g < n; g += 4)
            all.try_emplace(g, QList<Fill>{{2, kLength + 1, 60}});
        // The input after the last pixel is the reference, 150 on the master, and 225 is the
        // marker. Pixels share a delay line in groups of four, which is why the loop above steps
        // by 4.
        all.try_emplace(n, QList<Fill>{{2, kLength + 1, 60}});
        all.try_emplace(225, QList<Fill>{{2, kLength + 1, 60}});
        std::vector<uint32_t> words;
        for (const auto &[channel, list] : all)
            for (const Fill &f : list)
                for (int tap = f.fromTap; tap <= f.toTap; ++tap)
                    for (int i = 0; i < f.hits; ++i)
                        words.push_back(word(channel, i & 3, tap, i));
        // Codes 1 and 200 use channel 0, a real input, so only a check of the tap code can keep
        // them out of its row.
        for (int i = 0; i < 100; ++i) {
            words.push_back(word(0, 0, 1, i));    // tap code below the histogram
            words.push_back(word(0, 0, 200, i));  // beyond its last column
            words.push_back(word(160, 0, 50, i)); // no such input on this board
            words.push_back(0);
        }
        words.push_back(0xFFFFFFFFu);
        const USB::timing_config conf = timingRecord(1);
        const size_t third = words.size() / 3;
        // The last block takes what the division by three leaves over, so no word is lost. The
        // histograms have to add up across all three blocks.
        for (int b = 0; b < 3; ++b) {
            const auto from = words.begin() + b * third;
            const auto to = b == 2 ? words.end() : from + third;
            const QByteArray data = block(std::vector<uint32_t>(from, to));
            h.processLengthCalibrationData(data, int(data.size()), b, conf);
        }
        QSignalSpy result(&h, &USBdatahandler::resultCalibration);
        h.processFinishLengthCalibration(conf);
        // Exactly one result is accepted. None or several give an empty list, which fails the
        // callers' comparison with the expected text.
        return result.count() == 1 ? result.first().first().toStringList() : QStringList();
    }

    // The streams of a coarse alignment, one per pixel, with `truth` sync periods between each
    // reference and the pixel's test hit.
    static void feedCoarseStreams(USBdatahandler &hd, const QList<int> &truth)
    {
        // The block number runs on over all pixels, so a new pixel shows only in the configuration
        // and the counter reset, not in a restarted number.
        int packnr = 0;
        for (int pixel = 0; pixel < truth.size(); ++pixel) {
            // Each pixel's stream starts from a counter reset, with irregular references.
            USB::timing_config conf = timingRecord(3);
            // Tells the handler which pixel the stream belongs to.
            conf.command_bits = pixel;
            std::vector<uint32_t> s;
            // The second reference follows after a third of the usual distance, so the handler
            // cannot take the spacing of the first two as the regular one.
            s = {wordAtTap(150, 500, kLength), wordAtTap(150, 500 + kRefTaps / 3, kLength)};
            for (int k = 1; k <= 20; ++k) {
                const int64_t ref = 500 + kRefTaps / 3 + k * kRefTaps;
                s.push_back(wordAtTap(150, ref, kLength));
                // The 300 extra taps are well inside a period of 1560, so the count of whole
                // periods is not in doubt. For pixel 3 the hit lies 7 * 1560 + 300 = 11220 taps
                // after its reference, still before the next one at 49920.
                s.push_back(wordAtTap(pixel, ref + truth[pixel] * kPeriodTaps + 300, kLength));
            }
            s.push_back(0xFFFFFFFFu);
            // The first block holds the two leading references and four pairs; the other sixteen
            // pairs follow in the second. The measurement must therefore carry its state from
            // block to block.
            const QByteArray first = block(std::vector<uint32_t>(s.begin(), s.begin() + 10));
            const QByteArray rest = block(std::vector<uint32_t>(s.begin() + 10, s.end()));
            hd.processTimestampingData(first, int(first.size()), packnr++, conf);
            hd.processTimestampingData(rest, int(rest.size()), packnr++, conf);
        }
    }

private slots:
    // Changes the working directory before any file is touched. Without this, cleanup() would
    // delete the phase-offset files of the folder the test was started from.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir::setCurrent(dir.path()));
    }

    // Runs after each test function and each data row. A file left behind would be read by the
    // next handler at initialisation and give it offsets the test does not expect.
    void cleanup()
    {
        QFile::remove(phaseoffsets::fileName(true));
        QFile::remove(phaseoffsets::fileName(false));
    }

    void lengthCalibration_data()
    {
        QTest::addColumn<Fills>("fills");
        // Slots 0 to 149 are the pixels, 150 is the reference and 151 the marker, although the
        // marker arrives on channel 225.
        QTest::addColumn<QList<QPoint>>("expected"); // (slot, taps)
        QTest::addColumn<bool>("valid");
        QTest::newRow("uniform") << Fills{}
                                 << QList<QPoint>{{0, 128}, {149, 128}, {150, 128}, {151, 128}}
                                 << true;
        // Histogram columns start at tap code 2, so code 122 is column 120 and the length is 121.
        // Pixel 3 shares the line of pixel 0, pixel 4 has its own.
        QTest::newRow("highest filled column 120")
            << Fills{{0, {{2, 122, 60}}}} << QList<QPoint>{{0, 121}, {3, 121}, {4, 128}} << true;
        // A column counts as filled with more than 50 hits. Code 101 just passes and gives 100
        // taps; the 20 hits in each column above it are taken as empty.
        QTest::newRow("51 hits fill a column")
            << Fills{{0, {{2, 100, 60}, {101, 101, 51}, {102, 110, 20}}}} << QList<QPoint>{{0, 100}}
            << true;
        // One hit fewer in code 101 and the line ends at code 100, which is 99 taps.
        QTest::newRow("50 hits do not")
            << Fills{{0, {{2, 100, 60}, {101, 101, 50}}}} << QList<QPoint>{{0, 99}} << true;
        // The hits of channels 5 and 7 would give 150 and 50 taps, but only the row of channel 4
        // is read for the whole group.
        QTest::newRow("a group shares the row of its first pixel")
            << Fills{{4, {{2, 101, 60}}}, {5, {{2, 151, 60}}}, {7, {{2, 51, 60}}}}
            << QList<QPoint>{{4, 100}, {5, 100}, {6, 100}, {7, 100}, {8, 128}} << true;
        QTest::newRow("reference and marker inputs have their own rows")
            << Fills{{150, {{2, 91, 60}}}, {225, {{2, 81, 60}}}}
            << QList<QPoint>{{148, 128}, {149, 128}, {150, 90}, {151, 80}} << true;
        QTest::newRow("193 taps") << Fills{{8, {{2, 194, 60}}}} << QList<QPoint>{{8, 193}} << true;
        // The limit is 193 taps. The length is still stored for the slot, and the other lines are
        // measured, but the verdict for the whole calibration is failure.
        QTest::newRow("194 taps fail")
            << Fills{{8, {{2, 195, 60}}}} << QList<QPoint>{{8, 194}, {12, 128}} << false;
        QTest::newRow("an empty row fails, the others are still measured")
            << Fills{{12, {}}} << QList<QPoint>{{12, 0}, {15, 0}, {16, 128}} << false;
        // Codes 2 and 3 fill columns 0 and 1. Even 500 hits there leave the length at 0, the same
        // as for an empty row.
        QTest::newRow("the first two columns are not evaluated")
            << Fills{{12, {{2, 3, 500}}}} << QList<QPoint>{{12, 0}} << false;
    }

    void lengthCalibration()
    {
        QFETCH(Fills, fills);
        QFETCH(QList<QPoint>, expected);
        QFETCH(bool, valid);
        auto h = handler();
        // An earlier calibration with other lengths leaves nothing behind.
        Fills earlier;
        for (int g = 0; g < 150; g += 4)
            earlier[g] = {{2, 61, 80}};
        QCOMPARE(calibrate(*h, earlier), QStringList{"TDC length calibration completed"});
        QCOMPARE(h->tapCount(0), 60);

        // Starts after the earlier calibration, so only the lines of the second run are counted.
        DebugCapture debug;
        const QStringList result = calibrate(*h, fills);
        QCOMPARE(result,
                 QStringList{valid ? "TDC length calibration completed"
                                   : "TDC length calibration failed"});
        QCOMPARE(h->calibrationValid(), valid);
        for (const QPoint &e : expected) {
            QCOMPARE(h->tapCount(e.x()), e.y());
            // The coarse period is spread evenly over the measured taps; a length of 0 is left out
            // because it has no bin width.
            if (e.y() > 0)
                QCOMPARE(h->binWidth(e.x()), kTc / e.y());
        }
        // One line per slot: slot, length and the hits of the columns evaluated.
        QStringList lines;
        for (const QString &l : debug.lines())
            if (l.contains(" , "))
                lines.append(l);
        // 150 pixels, the reference and the marker. A failed calibration prints its lines too.
        QCOMPARE(lines.size(), 152);
        QCOMPARE(lines[4].section(" , ", 0, 0), QStringLiteral("4"));
        QCOMPARE(lines[4].section(" , ", 1, 1).toInt(), h->tapCount(4));
        // With the default filling 126 of the 128 columns are evaluated, so the sum is 126 * 60 =
        // 7560. Cases that fill channel 4 themselves have other sums.
        if (!fills.count(4))
            QCOMPARE(lines[4].section(" , ", 2, 2).toInt(), (kLength - 2) * 60);

        // Decoding follows the verdict: a run without a valid calibration is refused, once, at
        // its end.
        QSignalSpy timers(h.get(), &USBdatahandler::resultTimers);
        QSignalSpy finished(h.get(), &USBdatahandler::finishTimestamping);
        const QByteArray data = block({word(150, 0, 20, 1), word(1, 0, 20, 2)});
        h->processTimestampingData(data, int(data.size()), 0, timingRecord());
        // A second block shows that the refusal is not repeated per block: the message count is
        // checked only after the end and must be 1.
        h->processTimestampingData(data, int(data.size()), 1, timingRecord());
        h->processFinishTimestamping(1, 8, timingRecord());
        // The two outcomes exclude each other: a valid run passes on its end without a message, a
        // refused one gives the message and does not pass on its end.
        QCOMPARE(timers.count(), valid ? 0 : 1);
        QCOMPARE(finished.count(), valid ? 1 : 0);
    }

    void coarseAlignment()
    {
        auto h = handler();
        QVERIFY(calibrateUniform(*h, kLength));
        const QList<int> truth = {0, 3, 1, 7}; // sync periods between reference and hit
        // Feeds the streams and ends the alignment. The capture starts after feeding, so the lines
        // checked are those printed at the end.
        auto align = [&](USBdatahandler &hd) {
            feedCoarseStreams(hd, truth);
            DebugCapture debug;
            QSignalSpy timers(&hd, &USBdatahandler::resultTimers);
            hd.processFinishCoarseAlignment(timingRecord(3));
            QCOMPARE(timers.count(), 1);
            QCOMPARE(timers.first().first().toStringList(),
                     QStringList{"TDC coarse alignment completed"});
            const QStringList lines = debug.linesStartingWith("Alignment value of pix");
            // A line is printed for all 150 pixels, although only four were given a stream.
            QCOMPARE(lines.size(), 150);
            QCOMPARE(lines[3], QStringLiteral("Alignment value of pix true 3 7"));
        };
        align(*h);
        for (int i = 0; i < truth.size(); ++i)
            QCOMPARE(h->coarseOffset(i), truth[i]);
        QCOMPARE(h->coarseOffset(4), 0); // no hits: whatever was measured last

        // A later measurement places each pixel's hits in the period of its reference.
        QSignalSpy out(h.get(), &USBdatahandler::transferTimestamp);
        std::vector<uint32_t> s;
        s = {wordAtTap(150, 1000, kLength), wordAtTap(150, 1000 + kRefTaps, kLength)};
        const int64_t ref = 1000 + kRefTaps;
        // The same delays as in the alignment. With the offsets taken off, the four hits must fall
        // into one period although they lie up to seven periods apart.
        for (int pixel = 0; pixel < truth.size(); ++pixel)
            s.push_back(wordAtTap(pixel, ref + truth[pixel] * kPeriodTaps + 300, kLength));
        // The handler may hold back the last two hits of a run, as fineAlignmentEnd() allows for.
        // These two come last, so that the four hits under test are not affected.
        s.push_back(wordAtTap(5, ref + 10, kLength));
        s.push_back(wordAtTap(5, ref + 11, kLength));
        h->processTimestampingData(block(s), int(block(s).size()), 0, timingRecord());
        h->processFinishTimestamping(1, 4, timingRecord());
        QCOMPARE(out.count(), 1);
        const QList<int> coarse = out.first()[2].value<QList<int>>();
        const QList<int> fine = out.first()[3].value<QList<int>>();
        for (int pixel = 0; pixel < truth.size(); ++pixel) {
            // The second reference lies 32 sync periods after the first. What remains is 300 taps,
            // about 4807 ps, for each pixel.
            QCOMPARE(coarse[pixel], 32);
            QCOMPARE(fine[pixel], int(300 * kTc / kLength));
        }

        // A new alignment starts from zero offsets and measures the same again.
        h->processTimestampingData(block({0}), 4, 0, timingRecord(3));
        QCOMPARE(h->coarseOffset(3), 0);
        auto again = handler();
        QVERIFY(calibrateUniform(*again, kLength));
        align(*again);
        QCOMPARE(again->coarseOffset(3), 7);
    }

    void fineAlignmentEnd()
    {
        auto h = handler();
        QVERIFY(calibrateUniform(*h, kLength));
        // Offsets of 100 to 249, so pixel 5 starts with 105 and a later 0 can only come from
        // clearing.
        QVERIFY(writeFile(phaseoffsets::fileName(true), offsetsText(150, 100)));
        h->loadAlignment();
        QCOMPARE(h->fineOffset(5), 105);

        USB::timing_config conf = timingRecord(2);
        conf.histogram = true;
        conf.hist_step_ps = 100;
        conf.command_bits = 77;
        QSignalSpy out(h.get(), &USBdatahandler::transferTimestamp);
        QSignalSpy finished(h.get(), &USBdatahandler::finishFineAlignment);
        std::vector<uint32_t> s;
        s = {wordAtTap(150, 1000, kLength), wordAtTap(150, 1000 + kRefTaps, kLength)};
        for (int i = 0; i < 10; ++i)
            s.push_back(wordAtTap(5, 1000 + kRefTaps + 200 + i, kLength));
        h->processTimestampingData(block(s), int(block(s).size()), 0, conf);
        // The run measures raw phases: the loaded offsets are cleared at its start.
        QCOMPARE(h->fineOffset(5), 0);
        QCOMPARE(h->fineOffset(149), 0);
        h->processFinishFineAlignment(conf);
        QCOMPARE(finished.count(), 1);
        // The configuration comes out of the end signal as it went in, so the receiver gets the
        // histogram step and the command bits of the run just ended.
        const auto relayed = finished.first().first().value<USB::timing_config>();
        QCOMPARE(relayed.command_bits, 77);
        QCOMPARE(relayed.hist_step_ps, 100);
        QCOMPARE(relayed.tdc_mode, 2);
        // The hits went to the TDC handler before the end, less the last two.
        int sent = 0;
        for (const QList<QVariant> &args : out)
            sent += args[0].toInt();
        QVERIFY(sent == 8 || sent == 10);
        // The raw time of the first hit, 200 taps or about 3205 ps. Had the loaded offset of 105
        // ps still been applied, it would be about 3100.
        QCOMPARE(out.first()[3].value<QList<int>>()[0], int(200 * kTc / kLength));
    }

    // The end of an alignment whose run was refused keeps the tables and the phase-offset file.
    void refusedAlignmentEnds_data()
    {
        QTest::addColumn<bool>("calibrated");
        // A sync period of 0 makes both kinds of alignment impossible even with a valid
        // calibration.
        QTest::addColumn<double>("period");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no sync period") << true << 0.0 << "No valid synchronisation period";
        QTest::newRow("no calibration") << false << 25000.0 << "No valid calibration";
    }

    void refusedAlignmentEnds()
    {
        QFETCH(bool, calibrated);
        QFETCH(double, period);
        QFETCH(QString, reason);
        auto h = handler();
        // Fills both tables with values other than zero, so that wrongly clearing them would show.
        // Without a calibration they have never been set and stay at 0.
        if (calibrated) {
            QVERIFY(calibrateUniform(*h, kLength));
            QVERIFY(writeFile(phaseoffsets::fileName(true), offsetsText(150, 100)));
            feedCoarseStreams(*h, {0, 3});
            h->processFinishCoarseAlignment(timingRecord(3));
            h->loadAlignment();
        }
        QSignalSpy timers(h.get(), &USBdatahandler::resultTimers);
        QSignalSpy finished(h.get(), &USBdatahandler::finishFineAlignment);
        // Ends a fine (2) and a coarse (3) alignment without any data before them, so the refusal
        // has to come from the end call itself.
        for (int mode : {2, 3}) {
            USB::timing_config conf = timingRecord(mode);
            conf.sync_period_ps = period;
            if (mode == 2)
                h->processFinishFineAlignment(conf);
            else
                h->processFinishCoarseAlignment(conf);
        }
        QCOMPARE(finished.count(), 0);
        // One message for each of the two ends, and no fine alignment is passed on as finished.
        QCOMPARE(timers.count(), 2);
        for (const QList<QVariant> &args : timers)
            QCOMPARE(args.first().toStringList(), QStringList{reason});
        QCOMPARE(h->coarseOffset(1), calibrated ? 3 : 0);
        QCOMPARE(h->fineOffset(5), calibrated ? 105 : 0);
    }

    void loadAlignment_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QList<QPoint>>("expected"); // (pixel, offset) when loaded
        QTest::newRow("150 values")
            << offsetsText(150, -20) << true << QList<QPoint>{{0, -20}, {1, -19}, {149, 129}};
        // Split at line feeds, this text has a 151st, empty entry. The number of entries must
        // match the pixels exactly, so the whole file is refused.
        QTest::newRow("trailing line feed") << offsetsText(150, -20) + "\n"
                                            << false << QList<QPoint>{};
        // The line feeds in the pattern make sure that only the entry 1 is replaced, and not the
        // digits in 11 or 21. A value that cannot be read becomes 0 while the rest of the file is
        // still used.
        QByteArray bad = offsetsText(150, 0);
        bad.replace("\n1\n", "\nabc\n");
        QTest::newRow("one value not a number")
            << bad << true << QList<QPoint>{{0, 0}, {1, 0}, {2, 2}, {149, 149}};
        // One more than the largest int. It is treated like text, giving 0 instead of a wrapped
        // negative number.
        QByteArray big = offsetsText(150, 0);
        big.replace("\n1\n", "\n2147483648\n");
        QTest::newRow("one value beyond an int") << big << true << QList<QPoint>{{1, 0}, {2, 2}};
        QTest::newRow("Windows line ends")
            << offsetsText(150, 3, "\r\n") << true << QList<QPoint>{{0, 3}, {149, 152}};
        QTest::newRow("149 values") << offsetsText(149, 0) << false << QList<QPoint>{};
        QTest::newRow("170 values (the slave's)")
            << offsetsText(170, 0) << false << QList<QPoint>{};
        QTest::newRow("empty") << QByteArray() << false << QList<QPoint>{};
        // The text after the blanks would be valid; the size alone is the reason to refuse it.
        QTest::newRow("far too large")
            << QByteArray(70000, ' ') + offsetsText(150, 0) << false << QList<QPoint>{};
    }

    void loadAlignment()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, loaded);
        QFETCH(QList<QPoint>, expected);
        auto h = handler();
        // Loads offsets of 7 to 156 first. A refused file then shows as unchanged values, and an
        // unreadable entry as 0 in place of the earlier 8.
        QVERIFY(writeFile(phaseoffsets::fileName(true), QByteArray(offsetsText(150, 7))));
        h->loadAlignment();
        QCOMPARE(h->fineOffset(149), 156);
        QVERIFY(writeFile(phaseoffsets::fileName(true), content));
        h->loadAlignment();
        if (!loaded) {
            for (int i : {0, 1, 149})
                QCOMPARE(h->fineOffset(i), 7 + i); // left as they were
            return;
        }
        for (const QPoint &e : expected)
            QCOMPARE(h->fineOffset(e.x()), e.y());
    }

    void offsetsApplyPerRole()
    {
        // Each board reads its own file; a missing file leaves the offsets alone.
        QVERIFY(writeFile(phaseoffsets::fileName(false), offsetsText(170, 1000)));
        // The file has to exist before this call. Only the slave's file was written, so the
        // master, created with the same folder, keeps offsets of 0.
        auto slave = handler(false);
        auto master = handler(true);
        QCOMPARE(slave->pixelCount(), 170);
        QCOMPARE(slave->fineOffset(0), 1000); // read at initialisation
        QCOMPARE(master->fineOffset(0), 0);

        // An offset moves the pixel's hits earlier within the period.
        QVERIFY(calibrateUniform(*slave, kLength));
        QSignalSpy out(slave.get(), &USBdatahandler::transferTimestamp);
        std::vector<uint32_t> s;
        // The slave has 170 pixels, so its reference is input 170. The two hits of pixel 1 at the
        // end fill the places the handler may hold back.
        s = {wordAtTap(170, 1000, kLength),
             wordAtTap(170, 1000 + kRefTaps, kLength),
             wordAtTap(0, 1000 + kRefTaps + 500, kLength),
             wordAtTap(20, 1000 + kRefTaps + 500, kLength),
             wordAtTap(1, 1000 + kRefTaps + 1, kLength),
             wordAtTap(1, 1000 + kRefTaps + 2, kLength)};
        slave->processTimestampingData(block(s), int(block(s).size()), 0, timingRecord());
        slave->processFinishTimestamping(1, 4, timingRecord());
        // The lists follow the order of the hits and not the pixel number, so the second entry
        // belongs to pixel 20.
        const QList<int> fine = out.first()[3].value<QList<int>>();
        QCOMPARE(fine[0], int(500 * kTc / kLength - 1000));
        // Offsets are in picoseconds: 500 taps are about 8012 ps, which leaves 7012 for pixel 0
        // with its offset of 1000 and 6992 for pixel 20 with 1020.
        QCOMPARE(fine[1], int(500 * kTc / kLength - 1020));
    }
};

QTEST_GUILESS_MAIN(TestTdcCalibration)
#include "tst_tdccalibration.moc"
