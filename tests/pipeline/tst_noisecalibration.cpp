// USBdatamerger: the noise matrix file (loading, request at initialisation), the noise
// calibration that writes it, the serial that names it, and the gate-ratio calibration.
#include "mergerrig.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace mergerrig;

namespace {

// Lines are joined with line feeds between them and none after the last, which is also the exact
// form the merger writes, so one helper serves for input files and for the expected output.
QByteArray matrixText(QList<QByteArray> lines)
{
    return lines.join('\n');
}

// Gives every pixel the same line; the tests then overwrite single entries, where the list index
// is the pixel number.
QList<QByteArray> lines(int n, const QByteArray &value)
{
    return QList<QByteArray>(n, value);
}

// Replaces the whole file, so a shorter text leaves no tail of an older one. A QVERIFY that fails
// here returns from this helper only; the calling test goes on.
void writeFile(const QString &name, const QByteArray &bytes)
{
    QFile f(name);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, so a comparison with the expected text fails
// instead of needing its own check.
QByteArray readFile(const QString &name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The second argument marks the board as the master, whose serial picks the matrix file. The file
// must already be in the working directory, because this call is what loads it or asks for a
// calibration.
void initMaster(USBdatamerger &m, const QString &serial)
{
    m.processInitComplete(true, true, 1, 1, serial, QStringLiteral("MV0001"), true);
}

// Expected rates per pixel: `rest` everywhere except at the pixels in `special`. The keys must be
// below kPixels, as they index the list directly.
QList<float> ratesWith(float rest, const QMap<int, float> &special)
{
    QList<float> r(kPixels, rest);
    for (auto it = special.cbegin(); it != special.cend(); ++it)
        r[it.key()] = it.value();
    return r;
}

} // namespace

// Each test puts a matrix file, or none, into its own working directory, initialises a merger with
// a serial and reads back through probe() which rates and hot flags it holds. The calibration
// tests also feed counts with classicalRun() and look at the signals and the file that result.
// Spies have to exist before the call that may emit.
class TestNoiseCalibration : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    // Set by init() and used by cleanup(); the working directory belongs to the whole process, so
    // it must be put back between tests.
    QString previousDir;

private slots:
    // German writes the decimal separator as a comma. Code that used the default locale would
    // write 0,25 for 0.25, or accept it when reading, and the tests below would show it.
    void initTestCase()
    {
        qRegisterMetaType<USB::counting_config>();
        QVERIFY(tmp.isValid());
        // The matrix file is always in the C locale, whatever the user's locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }

    // The matrix file is read from the working directory (the program directory).
    void init()
    {
        previousDir = QDir::currentPath();
        // One directory for each function and data row, such as "loadTable_missing file". A file
        // left by one row could otherwise be found by the next, and the missing-file row would no
        // longer be missing anything.
        const QString dir = tmp.path() + "/" + QTest::currentTestFunction() + "_"
                            + (QTest::currentDataTag() ? QTest::currentDataTag() : "");
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QDir::setCurrent(dir));
    }
    // Runs after a failed test too, so the next init() does not save a temporary directory as the
    // one to return to.
    void cleanup() { QDir::setCurrent(previousDir); }

    // The rows fix the reading rules: line n belongs to pixel n, a line that is no number above 0
    // gives rate 0, and a pixel is hot only when its rate is above 10000.
    void loadTable_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<float>>("noise");
        QTest::addColumn<QList<int>>("hot");

        auto base = lines(kPixels, "100");
        {
            auto l = base;
            l[5] = "12000";
            // A bad line still uses up its place: pixel 6 gets 0 and pixel 7 keeps its own 100.
            l[6] = "abc";
            QTest::newRow("hot pixel and unparsable line")
                << true << matrixText(l) << ratesWith(100, {{5, 12000}, {6, 0}}) << QList<int>{5};
        }
        {
            auto l = base;
            l[10] = "  250  ";
            // The carriage return stands for a file with CRLF line ends.
            l[11] = "\t0.5\r";
            l[12] = "1.5e+06";
            l[13] = "0.25";
            l[14] = "0,25"; // not a number in the C locale
            l[15] = "-5";
            l[16] = "0";
            l[17] = "";
            // Qt's number parser accepts "nan", so a successful parse is not enough; the value
            // must also be above 0.
            l[18] = "nan";
            l[19] = "10000"; // the threshold itself is not hot
            QTest::newRow("spaces, number forms, values not above 0") << true << matrixText(l)
                                                                      << ratesWith(100,
                                                                                   {{10, 250},
                                                                                    {11, 0.5f},
                                                                                    {12, 1.5e6f},
                                                                                    {13, 0.25f},
                                                                                    {14, 0},
                                                                                    {15, 0},
                                                                                    {16, 0},
                                                                                    {17, 0},
                                                                                    {18, 0},
                                                                                    {19, 10000}})
                                                                      << QList<int>{12};
        }
        {
            // The surplus lines are above the hot threshold, so one that wrapped round or was
            // stored would show up as a changed rate or a hot pixel.
            auto l = base + lines(80, "50000");
            QTest::newRow("more than 320 lines")
                << true << matrixText(l) << ratesWith(100, {}) << QList<int>{};
        }
        {
            auto l = base;
            // Far too large for a float, this must count as 0 and not as a hot pixel. It must also
            // be consumed as one line: if it were read in pieces, 444 would land on a pixel after
            // 4.
            l[3] = QByteArray(100000, '7');
            l[4] = "444";
            QTest::newRow("overlong line")
                << true << matrixText(l) << ratesWith(100, {{3, 0}, {4, 444}}) << QList<int>{};
        }
        // Pixels from 3 on have no line and stay at 0.
        QTest::newRow("three lines with a final line feed")
            << true << QByteArray("7\n20000\n9\n") << ratesWith(0, {{0, 7}, {1, 20000}, {2, 9}})
            << QList<int>{1};
        // An empty file still counts as present: correction is switched on and no calibration is
        // requested, unlike the next row, though the rates are all 0 in both.
        QTest::newRow("empty file") << true << QByteArray() << ratesWith(0, {}) << QList<int>{};
        QTest::newRow("missing file") << false << QByteArray() << ratesWith(0, {}) << QList<int>{};
    }

    void loadTable()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, file);
        QFETCH(QList<float>, noise);
        QFETCH(QList<int>, hot);

        if (exists)
            writeFile("Noisy_matrix_2140000ABC.txt", file);
        USBdatamerger m;
        useStandardMaps(m);
        // The request is emitted during initialisation, so the spy is attached before it.
        QSignalSpy request(&m, &USBdatamerger::requestCalibration);
        initMaster(m, "2140000ABC");

        // Correction is on exactly when a file was found, whatever its contents.
        QCOMPARE(m.noise_correction.load(), exists);
        if (exists) {
            QCOMPARE(request.size(), 0);
        } else {
            QCOMPARE(request.size(), 1);
            QCOMPARE(request.at(0).at(0).toString(), QString("2140000ABC"));
            QCOMPARE(request.at(0).at(1).toBool(), false);
            QCOMPARE(request.at(0).at(2).toBool(), true);
            QCOMPARE(request.at(0).at(3).toBool(), false);
            QCOMPARE(request.at(0).at(4).toBool(), false);
        }
        const Matrix seen = probe(m);
        QCOMPARE(seen.noise, noise);
        QCOMPARE(seen.hot, hot);
    }

    // Reloading adds to the matrix: a flag or a rate is never cleared by a file.
    void reloadNeverClears()
    {
        auto l = lines(kPixels, "100");
        l[40] = "30000";
        writeFile("Noisy_matrix_S1.txt", matrixText(l));
        USBdatamerger m;
        useStandardMaps(m);
        initMaster(m, "S1");
        // Unreadable lines must leave the old values alone: pixel 40 keeps 30000 and its hot flag,
        // the others keep 100, and only pixel 41 changes, to 200.
        auto l2 = lines(kPixels, "x");
        l2[41] = "200";
        writeFile("Noisy_matrix_S1.txt", matrixText(l2));
        m.loadCalibration();
        const Matrix seen = probe(m);
        QCOMPARE(seen.noise, ratesWith(100, {{40, 30000}, {41, 200}}));
        QCOMPARE(seen.hot, QList<int>{40});

        // A new initialisation starts from an empty matrix.
        QFile::remove("Noisy_matrix_S1.txt");
        // Correction is switched by hand around the initialisation, so the zeros probed afterwards
        // come from an emptied matrix and not from correction being off.
        m.noise_correction = false;
        initMaster(m, "S1");
        m.noise_correction = true;
        QCOMPARE(probe(m).noise, ratesWith(0, {}));
    }

    void calibrationWritesTheMatrix()
    {
        USBdatamerger m;
        useStandardMaps(m);
        initMaster(m, "2140000ABC");
        // No file exists yet, so the change to true further down can only come from the
        // calibration.
        QVERIFY(!m.noise_correction);
        QSignalSpy done(&m, &USBdatamerger::resultCalibration);
        QSignalSpy error(&m, &USBdatamerger::errorSave);

        // 200 packs of 100 ms; rate = sum over the packs / 20 s.
        classicalRun(m, records::noiseCalibration(), 200, [](int p, int i) {
            // A steady count c becomes c x 200 / 20 = 10c per second. Counts in the first packs
            // only give the small rates: 5 / 20 = 0.25 and 3 / 20 = 0.15.
            switch (i) {
            case 7:
                return 1000; // 10000: at the threshold
            case 9:
                return 1001; // 10010: hot
            case 11:
                return 150000; // 1.5e+06
            case 13:
                return p < 5 ? 1 : 0; // 0.25
            case 15:
                return 0;
            case 17:
                return p == 0 ? 3 : 0; // 0.15
            case 19:
                return 123457; // 1.23457e+06 (six digits)
            case 300:
                return 7; // 70
            default:
                return 10; // 100
            }
        });
        QCOMPARE(error.size(), 0);
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.at(0).at(0).toInt(), 0);
        QVERIFY(m.noise_correction);

        auto l = lines(kPixels, "100");
        l[7] = "10000";
        l[9] = "10010";
        l[11] = "1.5e+06";
        l[13] = "0.25";
        // A pixel without counts still gets its line; leaving it out would shift all later pixels
        // by one.
        l[15] = "0";
        l[17] = "0.15";
        l[19] = "1.23457e+06";
        l[300] = "70";
        const QByteArray written = readFile("Noisy_matrix_2140000ABC.txt");
        QCOMPARE(written, matrixText(l));
        QVERIFY(!written.endsWith('\n'));
        QCOMPARE(written.count('\n'), kPixels - 1);

        const Matrix seen = probe(m);
        QCOMPARE(seen.hot, (QList<int>{9, 11, 19}));
        const QList<float> expected = ratesWith(100,
                                                {{7, 10000},
                                                 {9, 10010},
                                                 {11, 1.5e6f},
                                                 {13, 0.25f},
                                                 {15, 0},
                                                 {17, 0.15f},
                                                 {19, 1234570},
                                                 {300, 70}});
        // The tolerance is absolute, so for the rates 0.25 and 0.15 the exact check is the
        // comparison of the file text above.
        for (int i = 0; i < kPixels; ++i)
            QVERIFY2(std::abs(seen.noise[i] - expected[i]) <= 0.25f,
                     qPrintable(QString::number(i)));

        // The file written is the file read at the next start.
        USBdatamerger again;
        useStandardMaps(again);
        initMaster(again, "2140000ABC");
        QCOMPARE(probe(again).hot, seen.hot);
    }

    // A calibration stopped before its last pack, or one whose file cannot be written,
    // leaves the matrix in use and its file as they were.
    void calibrationThatDoesNotCompleteKeepsTheMatrix_data()
    {
        QTest::addColumn<int>("packs");
        QTest::addColumn<bool>("unwritable");
        // The calibration needs 200 packs; this row and the next stop short of that, while the
        // last one delivers them all and so gets as far as saving.
        QTest::newRow("stopped at pack 120") << 120 << false;
        QTest::newRow("stopped after pack 0") << 1 << false;
        QTest::newRow("file cannot be written") << 200 << true;
    }

    void calibrationThatDoesNotCompleteKeepsTheMatrix()
    {
        QFETCH(int, packs);
        QFETCH(bool, unwritable);

        auto l = lines(kPixels, "100");
        l[50] = "20000";
        const QByteArray before = matrixText(l);
        writeFile("Noisy_matrix_S2.txt", before);
        USBdatamerger m;
        useStandardMaps(m);
        initMaster(m, "S2");
        QVERIFY(m.noise_correction);
        const Matrix old = probe(m);
        QCOMPARE(old.hot, QList<int>{50});

        // A directory with the file's name makes opening it for writing fail whatever the user's
        // permissions. This comes after initMaster(), since the old matrix has to be loaded first.
        if (unwritable) {
            QVERIFY(QFile::remove("Noisy_matrix_S2.txt"));
            QVERIFY(QDir().mkdir("Noisy_matrix_S2.txt"));
        }
        QSignalSpy done(&m, &USBdatamerger::resultCalibration);
        QSignalSpy error(&m, &USBdatamerger::errorSave);
        USB::counting_config conf = records::noiseCalibration();
        // Completed, this would give pixel 60 a rate of 50000 and the rest 10, so any part of it
        // taken over would differ from the old matrix, where only pixel 50 is hot.
        classicalRun(m, conf, packs, [](int, int i) { return i == 60 ? 5000 : 1; });

        QCOMPARE(done.size(), 0);
        // Stopping early is not reported as an error; only the failed write is.
        QCOMPARE(error.size(), unwritable ? 1 : 0);
        QVERIFY(m.noise_correction);
        const Matrix now = probe(m);
        QCOMPARE(now.noise, old.noise);
        QCOMPARE(now.hot, old.hot);
        if (!unwritable)
            QCOMPARE(readFile("Noisy_matrix_S2.txt"), before);
    }

    // The serial comes from the board and names a file: it is kept to [A-Za-z0-9_-].
    void serialNamesAFileInTheProgramDirectoryOnly()
    {
        const QString here = QDir::currentPath();
        // Working two levels down keeps a path that climbs with ../../ inside the tree searched
        // below, where a stray file would be found.
        QVERIFY(QDir().mkpath("a/b"));
        QVERIFY(QDir::setCurrent("a/b"));

        USBdatamerger m;
        useStandardMaps(m);
        QSignalSpy request(&m, &USBdatamerger::requestCalibration);
        // Dots, slashes, the space, the asterisk and the backslash are dropped, which leaves
        // xEvilSerial both in the request and in the file name.
        initMaster(m, "../../x/ Evil*Serial\\..");
        QCOMPARE(request.size(), 1);
        QCOMPARE(request.at(0).at(0).toString(), QString("xEvilSerial"));
        classicalRun(m, records::noiseCalibration(), 200, [](int, int) { return 1; });
        QVERIFY(QFile::exists("Noisy_matrix_xEvilSerial.txt"));

        QStringList files;
        QDirIterator it(here, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(here).relativeFilePath(it.next());
        QCOMPARE(files, QStringList{"a/b/Noisy_matrix_xEvilSerial.txt"});

        // Real serials pass unchanged; the slave's initialisation does not touch the matrix.
        writeFile("Noisy_matrix_21-4_0abcXYZ.txt", "5\n20000\n5");
        USBdatamerger real;
        useStandardMaps(real);
        QSignalSpy request2(&real, &USBdatamerger::requestCalibration);
        initMaster(real, "21-4_0abcXYZ");
        // There is no matrix file for SLAVE01, so a load under that serial would show as a
        // calibration request, and a cleared matrix would lose the hot pixel 1.
        real.processInitComplete(true, false, 1, 1, "SLAVE01", "MV0001", true);
        QCOMPARE(request2.size(), 0);
        QCOMPARE(probe(real).hot, QList<int>{1});
    }

    void gateRatio_data()
    {
        QTest::addColumn<int>("sum2");
        QTest::addColumn<int>("sum3");
        QTest::addColumn<double>("ratio"); // NaN: not finite
        QTest::newRow("50000 then 40000") << 50000 << 40000 << 1.25;
        // The NaN here only marks the row: 50000 / 0 is infinite, and the test accepts any result
        // that is not finite.
        QTest::newRow("zero sum in the second step") << 50000 << 0 << qQNaN();
    }

    // Two single-pack runs; their totals are taken uncorrected.
    void gateRatio()
    {
        QFETCH(int, sum2);
        QFETCH(int, sum3);
        QFETCH(double, ratio);

        // Makes a wrongly applied correction visible: taking 1000 off pixels 3 and 200 in both
        // steps would give 48000 / 38000, about 1.26, in place of 1.25.
        writeFile("Noisy_matrix_S3.txt", matrixText(lines(kPixels, "1000")));
        USBdatamerger m;
        useStandardMaps(m);
        initMaster(m, "S3");
        QSignalSpy result(&m, &USBdatamerger::resultGateRatio);
        USB::counting_config conf = records::gateRatioStep(2, 1000);
        // Spread over both halves: pixel 3 and pixel 200 carry the sum.
        auto split = [](int sum) {
            // The second share is the remainder, so an odd sum is not short by one.
            return [sum](int, int i) { return i == 3 ? sum / 2 : i == 200 ? sum - sum / 2 : 0; };
        };
        classicalRun(m, conf, 1, split(sum2));
        // The first step only keeps its total; the ratio, first total over second, is sent after
        // the step with count_mode 3.
        QCOMPARE(result.size(), 0);
        conf.count_mode = 3;
        classicalRun(m, conf, 1, split(sum3));
        QCOMPARE(result.size(), 1);
        const float got = result.at(0).at(0).toFloat();
        if (std::isnan(ratio))
            QVERIFY(!std::isfinite(got));
        else
            QCOMPARE(got, float(ratio));
    }

    // A ratio that is not finite or is negative must not spoil later corrections.
    void unusableGateRatioCountsAsOne_data()
    {
        // Each pixel has 1000 counts and a noise rate of 100, of which the ratio's share is taken
        // off: 0.5 leaves 1000 - 50 = 950. Zero is a valid ratio and takes off nothing, while the
        // unusable ones act as 1 and leave 900.
        QTest::addColumn<double>("gate_ratio");
        QTest::addColumn<float>("expected");
        QTest::newRow("0.5") << 0.5 << 950.0f;
        QTest::newRow("0") << 0.0 << 1000.0f;
        QTest::newRow("NaN") << qQNaN() << 900.0f;
        QTest::newRow("infinite") << qInf() << 900.0f;
        QTest::newRow("negative") << -2.0 << 900.0f;
    }

    void unusableGateRatioCountsAsOne()
    {
        QFETCH(double, gate_ratio);
        QFETCH(float, expected);
        writeFile("Noisy_matrix_S4.txt", matrixText(lines(kPixels, "100")));
        USBdatamerger m;
        useStandardMaps(m);
        initMaster(m, "S4");
        const QList<float> out
            = liveFrame(m, QList<int>(kPixels, 1000), records::live(1000, gate_ratio));
        QCOMPARE(out, QList<float>(kPixels, expected));
    }
};

// The tests need an event-capable application object but no GUI. The moc include has to follow the
// class, because a Q_OBJECT class defined in a .cpp file gets its meta-object code that way.
QTEST_GUILESS_MAIN(TestNoiseCalibration)
#include "tst_noisecalibration.moc"
