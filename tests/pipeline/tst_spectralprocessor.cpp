// SpectralProcessor: wavelength mapping, peaks, run storage and painting, frame selection,
// spectral text files and streams, and robustness against odd input.
#include "records.h"
#include "spectralprocessor.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <cmath>
#include <limits>

namespace {

// Number of pixels in most test spectra. Over a range of 400 to 720 it gives steps of exactly 1,
// so pixel i lies at 400 + i and expected wavelengths can be read off the index.
constexpr int kPixels = 320;

// A classical run with the spectrum, saved and streamed as asked.
USB::counting_config runConfig(int frames, bool save = false, bool stream = false)
{
    USB::counting_config conf = records::classical(frames);
    conf.spectral = true;
    conf.save = save;
    conf.stream = stream;
    return conf;
}

// Configuration of a live run with the spectrum switched on. Unlike runConfig() it takes no frame
// count from the caller, since the live tests expect no end of run.
USB::counting_config liveConfig()
{
    USB::counting_config conf = records::live(10);
    conf.spectral = true;
    return conf;
}

QList<float> flat(float value, int n = kPixels)
{
    return QList<float>(n, value);
}

// Largest count, as handed to the processor along with the spectrum. The search starts at 0, so an
// empty or wholly negative spectrum gives 0, and a NaN is passed over because the comparison
// inside std::max is false for it.
float maxOf(const QList<float> &s)
{
    float m = 0;
    for (float v : s)
        m = std::max(m, v);
    return m;
}

// The three arguments of one resultSpectrumTop emission, in signal order.
struct Top
{
    int index;
    double wavelength;
    double counts;
};

// Turns the recorded emissions into Top entries in the order they were emitted. The index is taken
// from the signal, not from the position in the list, so peakRules() can check that the two agree.
QList<Top> tops(const QSignalSpy &spy)
{
    QList<Top> out;
    for (const auto &args : spy)
        out.append({args.at(0).toInt(), args.at(1).toDouble(), args.at(2).toDouble()});
    return out;
}

} // namespace

class TestSpectralProcessor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<USB::counting_config>(); }

    // The range is split into as many steps as there are pixels and its upper end is left out:
    // (720 - 400) / 320 = 1, so the last pixel is at 719 and not at 720.
    void wavelengthsSpanTheRange()
    {
        SpectralProcessor sp;
        QSignalSpy spectrum(&sp, &SpectralProcessor::resultSpectrum);
        sp.setActiveSpectralWavelengths(400, 720);
        // A run of one frame fills its last slot at once, and the last slot is reported without
        // waiting for the repaint interval. The peak test below relies on this too.
        sp.processSpectralData(flat(5), 5, 0, runConfig(1));
        QCOMPARE(spectrum.size(), 1);
        const auto wl = spectrum.at(0).at(0).value<QList<double>>();
        QCOMPARE(wl.size(), kPixels);
        QCOMPARE(wl.at(0), 400.0);
        QCOMPARE(wl.at(1), 401.0);
        QCOMPARE(wl.at(319), 719.0);
    }

    void peakRules_data()
    {
        QTest::addColumn<QList<float>>("spectrum");
        QTest::addColumn<QList<double>>("expectedCounts");      // ascending, as emitted
        QTest::addColumn<QList<double>>("expectedWavelengths"); // same order

        // Starts from a level of 100 and overwrites single pixels. The level has equal neighbours
        // throughout, so it adds no peaks of its own.
        auto with = [](QList<std::pair<int, float>> values) {
            QList<float> s = flat(100);
            for (auto [i, v] : values)
                s[i] = v;
            return s;
        };
        // No peak is still reported, as a single entry with zero counts and zero wavelength, so a
        // receiver hears about a spectrum without peaks as well.
        QTest::newRow("flat") << flat(100) << QList<double>{0} << QList<double>{0};
        // The limit for the direct neighbours is 99 % of the candidate: 991 is above 990 and
        // rejects the 1000, although the neighbour on the other side is far lower.
        QTest::newRow("first neighbour within 1 %")
            << with({{98, 900}, {99, 991}, {100, 1000}, {101, 900}, {102, 900}}) << QList<double>{0}
            << QList<double>{0};
        // 989 is just below 990 on both sides, so the 1000 at pixel 100 counts, at 400 + 100 =
        // 500.
        QTest::newRow("first neighbour just outside 1 %")
            << with({{98, 900}, {99, 989}, {100, 1000}, {101, 989}, {102, 900}})
            << QList<double>{1000} << QList<double>{500};
        // Both distances are tested against their own limit: 985 is below 990 and 970 is below
        // 980.
        QTest::newRow("1.5 % and 3 % below is a peak")
            << with({{98, 970}, {99, 985}, {100, 1000}, {101, 985}, {102, 970}})
            << QList<double>{1000} << QList<double>{500};
        // The second neighbour has a limit of 98 %: 981 is above 980, and this one pixel on one
        // side is enough to reject the candidate.
        QTest::newRow("second neighbour within 2 %")
            << with({{98, 900}, {99, 900}, {100, 1000}, {101, 900}, {102, 981}}) << QList<double>{0}
            << QList<double>{0};
        // Each of the two equal pixels has the other as a direct neighbour, which is not lower, so
        // neither qualifies.
        QTest::newRow("a plateau is no peak")
            << with({{100, 1000}, {101, 1000}}) << QList<double>{0} << QList<double>{0};
        // A candidate needs two neighbours on both sides, so only pixels 2 to 317 can be peaks.
        // High counts at the outer two pixels must neither be reported nor cause reads beyond the
        // ends.
        QTest::newRow("edges are not searched")
            << with({{0, 5000}, {1, 5000}, {318, 5000}, {319, 5000}}) << QList<double>{0}
            << QList<double>{0};
        // The outermost pixels that can be peaks. The order follows the counts and not the
        // position, so pixel 317 with 2000 comes before pixel 2 with 3000.
        QTest::newRow("first and last searched positions")
            << with({{2, 3000}, {317, 2000}}) << QList<double>{2000, 3000}
            << QList<double>{717, 402};
        // The peaks of 200 and 300 counts are dropped. The others come in rising order of counts,
        // for example 400 at pixel 110 (510) first and 800 at pixel 130 (530) last.
        QTest::newRow("seven peaks: the five strongest, strongest last")
            << with({{10, 700}, {30, 200}, {50, 600}, {70, 300}, {90, 500}, {110, 400}, {130, 800}})
            << QList<double>{400, 500, 600, 700, 800} << QList<double>{510, 490, 450, 410, 530};
        // The pixels are given out of order here, but the list is applied to the spectrum by
        // index, so the tie is settled by the processor: 420, 520, 600.
        QTest::newRow("equal counts ordered by wavelength")
            << with({{200, 900}, {20, 900}, {120, 900}}) << QList<double>{900, 900, 900}
            << QList<double>{420, 520, 600};
    }

    // The number of entries is compared before the entries themselves, so the loop cannot run past
    // the expected lists. The emitted index counts up from 0, which makes the strongest peak the
    // one with the highest index.
    void peakRules()
    {
        QFETCH(QList<float>, spectrum);
        QFETCH(QList<double>, expectedCounts);
        QFETCH(QList<double>, expectedWavelengths);

        SpectralProcessor sp;
        sp.setActiveSpectralWavelengths(400, 720);
        QSignalSpy top(&sp, &SpectralProcessor::resultSpectrumTop);
        sp.processSpectralData(spectrum, maxOf(spectrum), 0, runConfig(1));
        const auto got = tops(top);
        QCOMPARE(got.size(), expectedCounts.size());
        for (int k = 0; k < got.size(); ++k) {
            QCOMPARE(got[k].index, k);
            QCOMPARE(got[k].counts, expectedCounts[k]);
            QCOMPARE(got[k].wavelength, expectedWavelengths[k]);
        }
    }

    // A saved run of three frames and the same run as a stream give the same text.
    void savedRunAndStream()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        SpectralProcessor sp;
        // The path is handed over with its closing slash; the run files are then looked for in
        // data/spectrum below it.
        sp.setSavePath(tmp.path() + "/");
        sp.setActiveSpectralWavelengths(400.5, 720.5); // 400.5, 401.5, ...: truncated
        QSignalSpy frames(&sp, &SpectralProcessor::resultSpectrumFrames);
        QSignalSpy progress(&sp, &SpectralProcessor::progress);
        QSignalSpy stream(&sp, &SpectralProcessor::resultStream);
        QSignalSpy spectrum(&sp, &SpectralProcessor::resultSpectrum);

        QList<QList<float>> run;
        for (int f = 0; f < 3; ++f) {
            // The fraction of 0.75 tells truncation from rounding: pixel 3 of the third frame is 3
            // * 3 + 0.75 = 9.75 and must be written as 9, not 10.
            QList<float> s(kPixels);
            for (int i = 0; i < kPixels; ++i)
                s[i] = float(i * (f + 1)) + 0.75f;
            run.append(s);
        }
        // The odd values go in before the expected text is built, so both the processor and the
        // expectation below see the same run.
        run[1][0] = -3.0f;                                   // below zero: 0
        run[1][1] = 6.0e9f;                                  // beyond uint: saturates
        run[2][2] = std::numeric_limits<float>::quiet_NaN(); // not a number: 0

        // The expected text is one header line of wavelengths and one line per frame. Commas stand
        // between values only, and a line feed closes each line.
        QByteArray expected;
        for (int i = 0; i < kPixels; ++i)
            expected += QByteArray::number(400 + i) + (i + 1 < kPixels ? "," : "\n");
        for (const auto &s : run) {
            for (int i = 0; i < kPixels; ++i) {
                QByteArray v;
                // The special values are sorted out before the cast, because converting a NaN or a
                // value outside the range of uint is undefined in C++.
                if (std::isnan(s[i]) || s[i] < 0)
                    v = "0";
                else if (s[i] > 4294967295.0f)
                    v = "4294967295";
                else
                    v = QByteArray::number(uint(s[i]));
                expected += v + (i + 1 < kPixels ? "," : "\n");
            }
        }

        sp.clearSpectrum();
        for (int f = 0; f < 3; ++f)
            sp.processSpectralData(run[f], 1000, f, runConfig(3, true));
        // The end of the run is reported once, with the number of frames stored.
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.at(0).at(0).toInt(), 3);
        QCOMPARE(progress.size(), 2);
        QCOMPARE(progress.at(0).at(0).toString(), QString("Saving spectral data"));
        QCOMPARE(progress.at(0).at(1).toInt(), 0);
        QCOMPARE(progress.at(1).at(1).toInt(), 1000);
        QCOMPARE(stream.size(), 0);
        // The three packs arrive within 200 ms: only the last one is painted and reported.
        QCOMPARE(spectrum.size(), 1);
        // The frame number counts from 0, so the third frame is reported as 2.
        QCOMPARE(spectrum.at(0).at(3).toInt(), 2);

        QFile file(tmp.path() + "/data/spectrum/Run000.txt");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        // One header line and three frame lines.
        QCOMPARE(written.count('\n'), 4);
        QCOMPARE(written, expected);

        // Without the clear the blocks of the next run would find no free slot and be dropped, as
        // oddInputIsSafe() shows.
        sp.clearSpectrum();
        for (int f = 0; f < 3; ++f)
            sp.processSpectralData(run[f], 1000, f, runConfig(3, false, true));
        QCOMPARE(stream.size(), 1);
        // The whole run arrives in one emission: the same bytes as the file, followed by DONE as
        // the end mark.
        QCOMPARE(stream.at(0).at(0).toByteArray(), expected + "DONE");
        // A run that is only streamed writes no file, not even under the next free number.
        QVERIFY(!QFile::exists(tmp.path() + "/data/spectrum/Run001.txt"));

        // With both flags the file wins; the number has advanced.
        sp.clearSpectrum();
        // Still one stream in total afterwards, the one from the previous run. The file is Run001,
        // so the streamed run in between has used up no number.
        for (int f = 0; f < 3; ++f)
            sp.processSpectralData(run[f], 1000, f, runConfig(3, true, true));
        QCOMPARE(stream.size(), 1);
        QVERIFY(QFile::exists(tmp.path() + "/data/spectrum/Run001.txt"));
    }

    // A failed save must not block later runs: the run still ends normally, and the next one goes
    // to a new file name instead of failing on the same one again.
    void unwritableFileStillAdvancesTheRunNumber()
    {
        QTemporaryDir tmp;
        SpectralProcessor sp;
        sp.setSavePath(tmp.path() + "/");
        QVERIFY(QDir().mkpath(tmp.path() + "/data/spectrum/Run000.txt")); // a folder: unwritable
        QSignalSpy error(&sp, &SpectralProcessor::errorSave);
        QSignalSpy frames(&sp, &SpectralProcessor::resultSpectrumFrames);
        sp.processSpectralData(flat(1), 1, 0, runConfig(1, true));
        QCOMPARE(error.size(), 1);
        QCOMPARE(frames.size(), 1);
        sp.clearSpectrum();
        // The error count stays at 1, so this second save went through, under the number after the
        // one that failed.
        sp.processSpectralData(flat(1), 1, 0, runConfig(1, true));
        QCOMPARE(error.size(), 1);
        QVERIFY(QFile::exists(tmp.path() + "/data/spectrum/Run001.txt"));
    }

    // During a run the spectrogram is repainted at most every 200 ms; every spectrum is kept.
    void repaintThrottle()
    {
        SpectralProcessor sp;
        QSignalSpy spectrum(&sp, &SpectralProcessor::resultSpectrum);
        QSignalSpy image(&sp, &SpectralProcessor::resultSpectrumImage);
        const auto conf = runConfig(5);
        sp.processSpectralData(flat(10), 10, 0, conf);
        sp.processSpectralData(flat(20), 20, 1, conf);
        // The interval also covers the start of a run: not even the first block is painted at
        // once.
        QCOMPARE(image.size(), 0);
        // Longer than the interval of 200 ms, so the next block is due whatever the timer's small
        // inaccuracies.
        QTest::qSleep(250);
        sp.processSpectralData(flat(30), 30, 2, conf); // due: painted, the timer restarts
        QCOMPARE(image.size(), 1);
        QCOMPARE(spectrum.last().at(3).toInt(), 2);
        // The colour scale has three equal bands up to the maximum: black to blue, blue to cyan,
        // cyan to white. With a maximum of 30 each band is 10 wide, so 10 is full blue and 30 is
        // white.
        QImage img = image.last().at(0).value<QImage>();
        QCOMPARE(img.pixel(0, 0), qRgb(255, 255, 255)); // 30, newest on top
        QCOMPARE(img.pixel(0, 2), qRgb(0, 0, 255));     // 10
        QCOMPARE(img.pixel(0, 3), qRgb(0, 0, 0));       // not yet written
        sp.processSpectralData(flat(40), 40, 3, conf);
        QCOMPARE(image.size(), 1);
        // The last slot is painted even though the interval has only just restarted; otherwise the
        // end of a run could stay invisible.
        sp.processSpectralData(flat(50), 50, 4, conf); // the last slot
        QCOMPARE(image.size(), 2);
        img = image.last().at(0).value<QImage>();
        // Scale 50: the spectrum that was not painted (40) is stored and shows in row 1.
        const double t = 50.0 / 3;
        QCOMPARE(img.pixel(0, 1), qRgb(int((40 - 2 * t) / t * 255), 255, 255));
        // The oldest spectrum is scaled anew with the grown maximum: 10 was full blue at a maximum
        // of 30, and at 50 it is 0.6 of the first band.
        QCOMPARE(img.pixel(0, 4), qRgb(0, 0, int(10 / t * 255)));
    }

    // A stop mid-run: the next block is painted and ends the run, later blocks are dropped.
    void stopEndsTheRunWithTheNextBlock()
    {
        SpectralProcessor sp;
        QSignalSpy frames(&sp, &SpectralProcessor::resultSpectrumFrames);
        QSignalSpy image(&sp, &SpectralProcessor::resultSpectrumImage);
        const auto conf = runConfig(10);
        sp.processSpectralData(flat(10), 10, 0, conf);
        sp.processSpectralData(flat(20), 20, 1, conf);
        QCOMPARE(image.size(), 0);
        // The flag only marks the run for stopping; nothing is emitted until the next block comes
        // in.
        sp.spectrum_stop = true;
        sp.processSpectralData(flat(30), 30, 2, conf);
        QCOMPARE(image.size(), 1);
        QCOMPARE(frames.size(), 1);
        // The number of frames received, including the block that ended the run, and not the ten
        // that were asked for.
        QCOMPARE(frames.at(0).at(0).toInt(), 3);
        const QImage img = image.at(0).at(0).value<QImage>();
        // The image keeps one row for each planned frame after an early stop; the seven rows
        // without data stay black.
        QCOMPARE(img.size(), QSize(kPixels, 10));
        // Newest on top, scaled to the running maximum 30: 30 white, 20 cyan, 10 blue.
        QCOMPARE(img.pixel(5, 0), qRgb(255, 255, 255));
        QCOMPARE(img.pixel(5, 1), qRgb(0, 255, 255));
        QCOMPARE(img.pixel(5, 2), qRgb(0, 0, 255));
        QCOMPARE(img.pixel(5, 3), qRgb(0, 0, 0));

        sp.processSpectralData(flat(40), 40, 3, conf);
        QCOMPARE(image.size(), 1);
        QCOMPARE(frames.size(), 1);
        // The clear also takes back the stop flag. If it stayed set, it would end the next run at
        // its first block as well.
        sp.clearSpectrum();
        QVERIFY(!sp.spectrum_stop);
        sp.processSpectralData(flat(40), 40, 0, runConfig(1));
        QCOMPARE(frames.size(), 2);
    }

    // A stored frame can be selected only after the run has ended. The selection reports that
    // frame again and repaints the image with its row in another colour.
    void frameSelection()
    {
        SpectralProcessor sp;
        sp.setActiveSpectralWavelengths(400, 720);
        QSignalSpy spectrum(&sp, &SpectralProcessor::resultSpectrum);
        QSignalSpy image(&sp, &SpectralProcessor::resultSpectrumImage);
        const auto conf = runConfig(3);
        sp.processSpectralData(flat(30), 30, 0, conf);
        sp.setActiveSpectralFrame(0); // the run has not ended: ignored
        QCOMPARE(spectrum.size(), 0);
        sp.processSpectralData(flat(60), 60, 1, conf);
        sp.processSpectralData(flat(90), 90, 2, conf);
        QCOMPARE(spectrum.size(), 1);

        // Valid selections are 0 to 2 here. One past the end and a negative number are both
        // ignored without an emission.
        sp.setActiveSpectralFrame(3);
        sp.setActiveSpectralFrame(-1);
        QCOMPARE(spectrum.size(), 1);

        sp.setActiveSpectralFrame(1);
        QCOMPARE(spectrum.size(), 2);
        QCOMPARE(spectrum.at(1).at(1).value<QList<float>>(), flat(60));
        // The maximum reported with a selected frame is that of the whole run, 90, and not the 60
        // of the frame itself.
        QCOMPARE(spectrum.at(1).at(2).toInt(), 90);
        QCOMPARE(spectrum.at(1).at(3).toInt(), 1);
        const QImage img = image.last().at(0).value<QImage>();
        // Slot order from the bottom: row 2 = frame 0, row 1 = frame 1 (selected, red ramp).
        QCOMPARE(img.pixel(0, 2), qRgb(0, 0, 255));
        // The bands are 30 wide, so 60 is the end of the second one. An ordinary row would be cyan
        // there; the selected row shows yellow.
        QCOMPARE(img.pixel(0, 1), qRgb(255, 255, 0));
        QCOMPARE(img.pixel(0, 0), qRgb(255, 255, 255));
    }

    // A live run is a ring of 320 spectra that never ends; the newest is always on top.
    void liveRing()
    {
        SpectralProcessor sp;
        QSignalSpy frames(&sp, &SpectralProcessor::resultSpectrumFrames);
        QSignalSpy image(&sp, &SpectralProcessor::resultSpectrumImage);
        // The frame number is 0 for each live block, so the position in the ring has to come from
        // the processor's own count. Blocks 320 to 329 overwrite spectra 0 to 9.
        for (int n = 0; n < 330; ++n)
            sp.processSpectralData(flat(float(n)), float(n), 0, liveConfig());
        QCOMPARE(frames.size(), 0);
        // The repaint interval does not apply to live runs: each block is painted, including the
        // first one, whose maximum of 0 leaves no scale to divide by.
        QCOMPARE(image.size(), 330);
        const QImage img = image.last().at(0).value<QImage>();
        QCOMPARE(img.size(), QSize(kPixels, kPixels));
        // Row r holds spectrum 329 - r: the newest at the top of the cyan-to-white band, the
        // oldest kept (spectrum 10) in the black-to-blue band.
        const double t = 329.0 / 3;
        QCOMPARE(img.pixel(0, 0), qRgb(int((329 - 2 * 329.0 / 3) / t * 255) & 0xFF, 255, 255));
        // One step below the maximum: (328 - 219.33) / 109.67 is about 0.991 of the band, which
        // gives 252 after truncation.
        QCOMPARE(img.pixel(0, 1), qRgb(int((328 - 2 * 329.0 / 3) / t * 255), 255, 255));
        QCOMPARE(img.pixel(0, 319), qRgb(0, 0, int(10 / t * 255)));
    }

    // Input the data model does not foresee must not reach outside the stored data.
    void oddInputIsSafe()
    {
        SpectralProcessor sp; // no wavelengths set
        QSignalSpy spectrum(&sp, &SpectralProcessor::resultSpectrum);
        QSignalSpy top(&sp, &SpectralProcessor::resultSpectrumTop);
        QSignalSpy frames(&sp, &SpectralProcessor::resultSpectrumFrames);
        QSignalSpy stream(&sp, &SpectralProcessor::resultStream);

        // Ten pixels instead of the usual 320, so code that assumes a fixed width would read past
        // the end.
        QList<float> peaked = flat(1, 10);
        peaked[5] = 50;
        sp.processSpectralData(peaked, 1e12f, 0, runConfig(2, false, true));
        QCOMPARE(spectrum.size(), 0);
        sp.processSpectralData({}, 0, 1, runConfig(2, false, true));
        QCOMPARE(frames.size(), 1);
        // The maximum is reported as an int, and 1e12 does not fit, so it is held at the largest
        // int.
        QCOMPARE(spectrum.last().at(2).toInt(), INT_MAX);
        // Without wavelengths the header is an empty line, and the empty second spectrum gives
        // another. Each frame keeps its line, so lines can still be counted as frames.
        QCOMPARE(stream.last().at(0).toByteArray(), QByteArray("\n1,1,1,1,1,50,1,1,1,1\n\nDONE"));

        top.clear();
        sp.setActiveSpectralFrame(0); // a short spectrum with a peak and no wavelengths
        QCOMPARE(tops(top).size(), 1);
        QCOMPARE(tops(top)[0].counts, 50.0);
        QCOMPARE(tops(top)[0].wavelength, 0.0);
        // The empty spectrum adds one entry, so the peak search copes with having no pixels at
        // all.
        sp.setActiveSpectralFrame(1); // an empty spectrum
        QCOMPARE(tops(top).size(), 2);

        // Data after the ended run without a clear have no slot and are dropped.
        const auto before = spectrum.size();
        sp.processSpectralData(flat(7), 7, 0, runConfig(2));
        sp.processSpectralData(flat(7), 7, 1, runConfig(2));
        QCOMPARE(spectrum.size(), before);
        QCOMPARE(frames.size(), 1);

        // Counts beyond the reported maximum show the top colour, negative ones black.
        SpectralProcessor sp3;
        QSignalSpy image3(&sp3, &SpectralProcessor::resultSpectrumImage);
        QList<float> odd = flat(100);
        // The reported maximum of 100 does not match these data, so the colour calculation must
        // limit the counts itself.
        odd[1] = 1000;
        odd[2] = -50;
        odd[3] = std::numeric_limits<float>::quiet_NaN();
        sp3.processSpectralData(odd, 100, 0, runConfig(1));
        const QImage img3 = image3.at(0).at(0).value<QImage>();
        QCOMPARE(img3.pixel(1, 0), img3.pixel(0, 0));
        QCOMPARE(qGreen(img3.pixel(1, 0)), 255);
        // The bands are thirds of 100, which floating point cannot hold exactly, so the truncated
        // red value may come out as 254 instead of 255.
        QVERIFY(qRed(img3.pixel(1, 0)) >= 254);
        QCOMPARE(img3.pixel(2, 0), qRgb(0, 0, 0));
        QCOMPARE(img3.pixel(3, 0), qRgb(0, 0, 0));

        // A live run straight after a longer run wraps into the ring; no frames: nothing.
        SpectralProcessor sp2;
        // Leaves 400 stored spectra, more than the 320 of the live ring, and no clear follows. The
        // live block must still find a place inside the ring.
        for (int f = 0; f < 400; ++f)
            sp2.processSpectralData(flat(1), 1, f, runConfig(400));
        QSignalSpy image2(&sp2, &SpectralProcessor::resultSpectrumImage);
        sp2.processSpectralData(flat(2), 2, 0, liveConfig());
        QCOMPARE(image2.size(), 1);
        sp2.clearSpectrum();
        // A run of zero frames has no slot at all; its block is dropped without painting.
        sp2.processSpectralData(flat(2), 2, 0, runConfig(0));
        QCOMPARE(image2.size(), 1);
    }
};

// The guiless main creates only a core application, which is enough because QImage needs no
// display. The moc output is included below since the class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TestSpectralProcessor)
#include "tst_spectralprocessor.moc"
