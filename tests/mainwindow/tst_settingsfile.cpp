// The settings file on its own: what a damaged or hand-edited file reads as, the round trip of
// every value, the first-run test and values, and a file that cannot be written.
#include "isolatedsettings.h"
#include "settingsfile.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <functional>

using settingsfile::Values;
using Check = std::function<bool(const Values &)>;
// QTest keeps the cells of a data table as meta types, so addColumn<Check>() and QFETCH(Check,
// ...) in damagedValues depend on this line. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Check)

namespace {

// Names the master board in the tests: its breakdown voltage is stored under
// settings/Vbd_2231000M01. The rows of damagedValues_data spell the number out, so change both
// together; with a serial that no longer matches, the "breakdown nan" row would read 0 merely
// because its key was not looked up.
const QString kSerial = QStringLiteral("2231000M01");

// Every key the program stores, besides the breakdown voltage of the master board.
const QStringList kKeys{
    "settings/VOP",
    "settings/unsafe_powerdown",
    "settings/unsafe_error",
    "settings/Vq",
    "settings/Vhold",
    "settings/Vrecharge",
    "settings/Vmono",
    "settings/Vdrive",
    "settings/tcp_port",
    "settings/save_path",
    "settings/fan_speed",
    "ui/counters_classical_integration_time",
    "ui/counters_scanning_integration_time",
    "ui/counters_save_box",
    "ui/counters_scanning_extdwell_box",
    "ui/counters_scanning_extframe_box",
    "ui/counters_scanning_raw_box",
    "ui/counters_scanning_image_box",
    "ui/counters_scanning_box",
    "ui/counters_scanning_X",
    "ui/counters_scanning_Y",
    "ui/counters_scanning_frames",
    "ui/counters_gated_steps",
    "ui/counters_gated_step_size",
    "ui/spectrum_integration_time",
    "ui/spectrum_frames",
    "ui/spectrum_lmin",
    "ui/spectrum_lmax",
    "ui/spectrum_save_box",
    "ui/timers_integration_time",
    "ui/timers_tdc_hist_bin_width",
    "ui/timers_tdc_hist_split_box",
    "ui/timers_image_X",
    "ui/timers_image_Y",
    "ui/timers_raw_box",
    "ui/timers_image_box",
    "ui/timers_tdc_hist_box",
    "ui/gated_width",
    "ui/gated_offset",
    "ui/gate_ratio_calibrated",
    "ui/gate_width_calibrated",
    "ui/laser_freq_calibrated",
    "ui/gated_enable_box",
    "ui/darkmode",
    "update/version",
    "update/deprecatedversion",
    "update/newversion",
    "update/last_checked",
};

// A settings file with `text` as its contents.
class IniFile
{
public:
    // Empty text still creates the file, with no bytes in it. The path can be used here because
    // dir is constructed before the body runs, and f closes at the end of the body, ahead of any
    // read().
    explicit IniFile(const QByteArray &text)
    {
        QFile f(path());
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(text);
    }
    QString path() const { return dir.filePath(QStringLiteral("Kestrix.ini")); }
    // Values comes back by value, so a test may call this on a temporary IniFile and keep the
    // result after the directory is gone.
    Values read() const
    {
        QSettings s(path(), QSettings::IniFormat);
        return settingsfile::read(s, kSerial);
    }

private:
    // Removes the directory and the file in it on destruction, so an IniFile has to outlive any
    // QSettings opened on its path. The tests below declare it first for that reason.
    QTemporaryDir dir;
};

// Every value different from the defaults and from each other where they share a type.
Values fullValues()
{
    // Two fields stay unset on purpose: hasUnsafeError reports on reading whether the key is
    // present, and the date for lastChecked is passed to write() as an argument of its own. A new
    // field in Values needs a distinctive value here and a comparison in everyValueRoundTrips.
    Values v;
    v.vop = 5.5;
    v.unsafePowerDowns = 3;
    v.unsafeError = true;
    v.vq = 0.65;
    v.vhold = 0.775;
    v.vrecharge = 0.35;
    v.vmono = 1.2;
    v.vdrive = true;
    v.breakdownVoltage = 24.25;
    v.tcpPortIndex = 4;
    // The comma is the point of this value. QSettings takes an unquoted comma in an INI value as a
    // list separator, so the path comes back whole only if it was stored quoted.
    v.savePath = QStringLiteral("/data/run, with comma/");
    v.fans = true;
    v.countersClassicalTime = 12.5;
    v.countersScanningTime = 7.25;
    v.countersSave = true;
    v.countersExtDwell = true;
    v.countersExtFrame = true;
    v.countersRaw = true;
    v.countersImage = true;
    v.countersScanning = true;
    v.countersX = 37;
    v.countersY = 41;
    v.countersFrames = 9;
    v.countersGatedSteps = 120;
    v.countersGatedStepSize = 18.5;
    v.spectrumTime = 33.5;
    v.spectrumFrames = 6;
    v.spectrumLmin = 455;
    v.spectrumLmax = 812;
    v.spectrumSave = true;
    v.timersTime = 250.5;
    v.timersHistStep = 45;
    v.timersHistSplit = true;
    v.timersX = 17;
    v.timersY = 19;
    v.timersRaw = true;
    v.timersImage = true;
    v.timersHist = true;
    v.gatedWidth = 140;
    // Negative, so that the sign has to survive the trip through the file as well.
    v.gatedOffset = -2500;
    v.gateRatioCalibrated = 0.8125;
    v.gateWidthCalibrated = 142;
    v.laserFreqCalibrated = 40.5e6;
    v.gatedEnable = true;
    v.darkMode = true;
    v.deprecatedVersion = QVersionNumber(1, 8);
    v.newVersion = QVersionNumber(2, 1, 3);
    return v;
}

} // namespace

// QTest runs the private slots in the order declared, and a slot with the suffix _data fills the
// table for the slot of the same name. The tests that write do so in temporary directories of
// their own, so none depends on what another left behind.
class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void missingFileReadsAsNothing();
    void damagedValues_data();
    void damagedValues();
    void everyValueRoundTrips();
    void firstRun_data();
    void firstRun();
    void firstRunValues();
    void unwritableFileIsReported();
    void randomFilesRead();
    void testsHaveTheirOwnSettings();
};

void TestSettingsFile::missingFileReadsAsNothing()
{
    // An empty INI file has no keys at all, so what is checked here is what read() falls back to.
    const Values v = IniFile({}).read();
    QCOMPARE(v.vop, 0.0);
    QCOMPARE(v.countersClassicalTime, 0.0);
    // Kept apart from unsafeError so that a key that was never stored can be told from a stored
    // false, which the "unsafe false" row covers.
    QVERIFY(!v.hasUnsafeError);
    QVERIFY(!v.unsafeError);
    QVERIFY(!v.darkMode);
    QVERIFY(v.savePath.isEmpty());
    QVERIFY(v.newVersion.isNull());
    QVERIFY(v.lastChecked.isEmpty());
}

// Each row is a complete INI text and a test on what read() makes of it. The group header becomes
// the key's prefix: VOP below [settings] is settings/VOP.
void TestSettingsFile::damagedValues_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<Check>("check");
    const auto row = [](const char *name, const char *ini, Check check) {
        QTest::newRow(name) << QByteArray(ini) << check;
    };
    // Numbers that are not finite or not numbers are no values.
    row("VOP nan", "[settings]\nVOP=nan\n", [](const Values &v) { return v.vop == 0; });
    // Qt's conversion from text to double accepts nan and inf as numbers, so a successful
    // conversion is not enough and finiteness needs a test of its own. Plain text such as "high"
    // fails to convert instead; both end as 0.
    row("VOP inf", "[settings]\nVOP=inf\n", [](const Values &v) { return v.vop == 0; });
    row("Vq -inf", "[settings]\nVq=-inf\n", [](const Values &v) { return v.vq == 0; });
    row("Vq text", "[settings]\nVq=high\n", [](const Values &v) { return v.vq == 0; });
    row("breakdown nan", "[settings]\nVbd_2231000M01=nan\n", [](const Values &v) {
        return v.breakdownVoltage == 0;
    });
    row("calibrated ratio inf", "[ui]\ngate_ratio_calibrated=inf\n", [](const Values &v) {
        return v.gateRatioCalibrated == 0;
    });
    // Whole numbers: truncated, and held within an int however large the stored number.
    row("lmin huge", "[ui]\nspectrum_lmin=1e300\n", [](const Values &v) {
        return v.spectrumLmin == INT_MAX;
    });
    row("lmax hugely negative", "[ui]\nspectrum_lmax=-1e300\n", [](const Values &v) {
        return v.spectrumLmax == INT_MIN;
    });
    // Digits only, yet still beyond the 2147483647 of a 32-bit int. The result has to be the
    // limit, neither a wrapped number nor the 0 of a failed integer conversion.
    row("X past int", "[ui]\ncounters_scanning_X=99999999999\n", [](const Values &v) {
        return v.countersX == INT_MAX;
    });
    row("width truncated", "[ui]\ngated_width=12.9\n", [](const Values &v) {
        return v.gatedWidth == 12;
    });
    // Truncation goes toward zero: -12.9 gives -12, where rounding down would give -13.
    row("offset truncated", "[ui]\ngated_offset=-12.9\n", [](const Values &v) {
        return v.gatedOffset == -12;
    });
    // Limits alone do not catch nan, since every ordering comparison with it is false; it has to
    // become 0 before the conversion to int.
    row("port index nan", "[settings]\ntcp_port=nan\n", [](const Values &v) {
        return v.tcpPortIndex == 0;
    });
    row("unsafe count nan", "[settings]\nunsafe_powerdown=nan\n", [](const Values &v) {
        return v.unsafePowerDowns == 0;
    });
    // The drive strength is on for any whole non-zero number.
    row("drive 0.4", "[settings]\nVdrive=0.4\n", [](const Values &v) { return !v.vdrive; });
    row("drive 2", "[settings]\nVdrive=2\n", [](const Values &v) { return v.vdrive; });
    // The unsafe flag: its value, and whether the key is there at all.
    row("unsafe false", "[settings]\nunsafe_error=false\n", [](const Values &v) {
        return !v.unsafeError && v.hasUnsafeError;
    });
    // A key with nothing after the equals sign still exists, so the flag is false while
    // hasUnsafeError is true.
    row("unsafe empty", "[settings]\nunsafe_error=\n", [](const Values &v) {
        return !v.unsafeError && v.hasUnsafeError;
    });
    row("versions not versions",
        "[update]\nnewversion=soon\ndeprecatedversion=\n",
        [](const Values &v) { return v.newVersion.isNull() && v.deprecatedVersion.isNull(); });
    // Another board's breakdown voltage is not this one's.
    row("other board", "[settings]\nVbd_2231000M02=25\n", [](const Values &v) {
        return v.breakdownVoltage == 0;
    });
}

void TestSettingsFile::damagedValues()
{
    // Runs once per row. A failure names the row but not the value that was read, so the row names
    // have to say what is being tried.
    QFETCH(QByteArray, ini);
    QFETCH(Check, check);
    QVERIFY(check(IniFile(ini).read()));
}

void TestSettingsFile::everyValueRoundTrips()
{
    const IniFile file({});
    const Values in = fullValues();
    {
        // The block ends the writing QSettings before a second one opens the same path. An empty
        // string from flush() means the file was written.
        QSettings s(file.path(), QSettings::IniFormat);
        settingsfile::write(s, in, kSerial, QStringLiteral("2026-12-31"));
        QVERIFY(settingsfile::flush(s).isEmpty());
    }
    QSettings s(file.path(), QSettings::IniFormat);
    // The comparison is exact in both directions: a key that write() gains or loses has to be
    // changed in kKeys too. Both lists are sorted because allKeys() does not follow the order of
    // kKeys.
    QStringList expected = kKeys;
    expected << QStringLiteral("settings/Vbd_") + kSerial;
    QStringList keys = s.allKeys();
    keys.sort();
    expected.sort();
    QCOMPARE(keys, expected);
    // Neither of these two comes from fullValues(): the date is the argument given to write()
    // above, and the version is the one write() stores itself, so this text has to follow when
    // that changes.
    QCOMPARE(s.value("update/version").toString(), QStringLiteral("2.0"));
    QCOMPARE(s.value("update/last_checked").toString(), QStringLiteral("2026-12-31"));

    const Values out = settingsfile::read(s, kSerial);
    // QCOMPARE allows doubles a relative difference of about 1e-12, so a value like 0.65 need not
    // return bit for bit. Against 0.0, as in other tests, nothing but zero passes.
    QCOMPARE(out.vop, in.vop);
    QCOMPARE(out.unsafePowerDowns, in.unsafePowerDowns);
    QCOMPARE(out.unsafeError, in.unsafeError);
    QVERIFY(out.hasUnsafeError);
    QCOMPARE(out.vq, in.vq);
    QCOMPARE(out.vhold, in.vhold);
    QCOMPARE(out.vrecharge, in.vrecharge);
    QCOMPARE(out.vmono, in.vmono);
    QCOMPARE(out.vdrive, in.vdrive);
    QCOMPARE(out.breakdownVoltage, in.breakdownVoltage);
    QCOMPARE(out.tcpPortIndex, in.tcpPortIndex);
    QCOMPARE(out.savePath, in.savePath);
    QCOMPARE(out.fans, in.fans);
    QCOMPARE(out.countersClassicalTime, in.countersClassicalTime);
    QCOMPARE(out.countersScanningTime, in.countersScanningTime);
    QCOMPARE(out.countersSave, in.countersSave);
    QCOMPARE(out.countersExtDwell, in.countersExtDwell);
    QCOMPARE(out.countersExtFrame, in.countersExtFrame);
    QCOMPARE(out.countersRaw, in.countersRaw);
    QCOMPARE(out.countersImage, in.countersImage);
    QCOMPARE(out.countersScanning, in.countersScanning);
    QCOMPARE(out.countersX, in.countersX);
    QCOMPARE(out.countersY, in.countersY);
    QCOMPARE(out.countersFrames, in.countersFrames);
    QCOMPARE(out.countersGatedSteps, in.countersGatedSteps);
    QCOMPARE(out.countersGatedStepSize, in.countersGatedStepSize);
    QCOMPARE(out.spectrumTime, in.spectrumTime);
    QCOMPARE(out.spectrumFrames, in.spectrumFrames);
    QCOMPARE(out.spectrumLmin, in.spectrumLmin);
    QCOMPARE(out.spectrumLmax, in.spectrumLmax);
    QCOMPARE(out.spectrumSave, in.spectrumSave);
    QCOMPARE(out.timersTime, in.timersTime);
    QCOMPARE(out.timersHistStep, in.timersHistStep);
    QCOMPARE(out.timersHistSplit, in.timersHistSplit);
    QCOMPARE(out.timersX, in.timersX);
    QCOMPARE(out.timersY, in.timersY);
    QCOMPARE(out.timersRaw, in.timersRaw);
    QCOMPARE(out.timersImage, in.timersImage);
    QCOMPARE(out.timersHist, in.timersHist);
    QCOMPARE(out.gatedWidth, in.gatedWidth);
    QCOMPARE(out.gatedOffset, in.gatedOffset);
    QCOMPARE(out.gateRatioCalibrated, in.gateRatioCalibrated);
    QCOMPARE(out.gateWidthCalibrated, in.gateWidthCalibrated);
    QCOMPARE(out.laserFreqCalibrated, in.laserFreqCalibrated);
    QCOMPARE(out.gatedEnable, in.gatedEnable);
    QCOMPARE(out.darkMode, in.darkMode);
    QCOMPARE(out.deprecatedVersion, in.deprecatedVersion);
    QCOMPARE(out.newVersion, in.newVersion);
    QCOMPARE(out.lastChecked, QStringLiteral("2026-12-31"));
    QVERIFY(!settingsfile::isFirstRun(s));
}

// The rows place the boundary between 0.0.9, still a first run, and 0.1, which no longer is. A
// missing or unreadable version counts as a first run, even when other keys such as VOP are
// present.
void TestSettingsFile::firstRun_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("first");
    QTest::newRow("no file") << QByteArray() << true;
    QTest::newRow("other keys only") << QByteArray("[settings]\nVOP=5\n") << true;
    QTest::newRow("0") << QByteArray("[update]\nversion=0\n") << true;
    QTest::newRow("0.0.9") << QByteArray("[update]\nversion=0.0.9\n") << true;
    QTest::newRow("not a version") << QByteArray("[update]\nversion=new\n") << true;
    QTest::newRow("0.1") << QByteArray("[update]\nversion=0.1\n") << false;
    QTest::newRow("2.0") << QByteArray("[update]\nversion=2.0\n") << false;
    QTest::newRow("a later one") << QByteArray("[update]\nversion=3.1\n") << false;
}

void TestSettingsFile::firstRun()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, first);
    const IniFile file(ini);
    QSettings s(file.path(), QSettings::IniFormat);
    QCOMPARE(settingsfile::isFirstRun(s), first);
}

// The starting values and nothing else: the program's version stays missing, so the values are
// read as a first run's until the first full write.
void TestSettingsFile::firstRunValues()
{
    const IniFile file({});
    {
        QSettings s(file.path(), QSettings::IniFormat);
        settingsfile::writeFirstRun(s);
        QVERIFY(settingsfile::flush(s).isEmpty());
    }
    QSettings s(file.path(), QSettings::IniFormat);
    QStringList keys = s.allKeys();
    keys.sort();
    // The literal list has to be in the order sort() produces, which compares character codes:
    // capitals come before small letters, so VOP precedes Vdrive and fan_speed follows all the V
    // keys.
    QCOMPARE(keys,
             (QStringList{"settings/VOP",
                          "settings/Vdrive",
                          "settings/Vhold",
                          "settings/Vmono",
                          "settings/Vq",
                          "settings/Vrecharge",
                          "settings/fan_speed",
                          "ui/darkmode"}));
    QVERIFY(settingsfile::isFirstRun(s));
    // Whole numbers are stored as such.
    QCOMPARE(s.value("settings/VOP").toString(), QStringLiteral("6"));
    QCOMPARE(s.value("settings/Vmono").toString(), QStringLiteral("1"));
    const Values v = settingsfile::read(s, kSerial);
    QCOMPARE(v.vop, 6.0);
    QCOMPARE(v.vq, 0.7);
    QCOMPARE(v.vhold, 0.75);
    QCOMPARE(v.vrecharge, 0.4);
    QCOMPARE(v.vmono, 1.0);
    QVERIFY(v.vdrive);
    QVERIFY(v.fans);
    QVERIFY(v.darkMode);
    // writeFirstRun() stores no unsafe_error key, so a first run is distinguishable from a stored
    // false. The values it leaves out, such as the breakdown voltage, read as 0.
    QVERIFY(!v.hasUnsafeError);
    QCOMPARE(v.breakdownVoltage, 0.0);
    QCOMPARE(v.countersClassicalTime, 0.0);
}

// A file that cannot be written says so; it is not lost without a word.
void TestSettingsFile::unwritableFileIsReported()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Kestrix.ini"));
    QVERIFY(QDir().mkpath(path)); // a directory where the file should be
    QSettings s(path, QSettings::IniFormat);
    settingsfile::write(s, fullValues(), kSerial, QStringLiteral("2026-12-31"));
    // QSettings holds changes in memory until it syncs, so write() alone shows no error; the
    // failure surfaces in flush(), whose message has to name the path.
    const QString problem = settingsfile::flush(s);
    QVERIFY(!problem.isEmpty());
    QVERIFY2(problem.contains(path), qPrintable(problem));
}

// Whatever the file holds, reading it gives values (the checks of the sanitizer builds watch
// the conversions).
void TestSettingsFile::randomFilesRead()
{
    // The fixed seed gives the same 300 files on every run, so a failure can be repeated.
    QRandomGenerator random(20261231);
    // Weighted toward INI syntax and the characters that spell numbers, nan, inf, VOP and Vq, so
    // new groups, escapes and odd numbers turn up far more often than among arbitrary bytes.
    const QByteArray alphabet("[]=\n\\\"%,;@ .-+eE0123456789abcnfiVOPqxX/");
    for (int i = 0; i < 300; ++i) {
        QByteArray text = "[settings]\nVOP=";
        const int n = int(random.bounded(200));
        // Files 0, 3, 6 and so on, 100 of the 300, get arbitrary bytes; the other 200 draw from
        // the alphabet. The length runs from 0 to 199, so VOP may also be left empty.
        for (int k = 0; k < n; ++k)
            text += i % 3 == 0 ? char(random.bounded(256))
                               : alphabet.at(int(random.bounded(alphabet.size())));
        const Values v = IniFile(text).read();
        QVERIFY(std::isfinite(v.vop) && std::isfinite(v.vq) && std::isfinite(v.breakdownVoltage));
    }
}

// The program's settings in a test are the test's own.
void TestSettingsFile::testsHaveTheirOwnSettings()
{
    const auto file = settingsfile::open();
    // The slash keeps a sibling directory whose name merely begins with the same text from
    // matching.
    QVERIFY2(file->fileName().startsWith(testsupport::settingsHome() + QLatin1Char('/')),
             qPrintable(file->fileName()));
    QCOMPARE(file->fileName(), testsupport::settingsFilePath());
    // On Unix, Qt looks for a user's settings below XDG_CONFIG_HOME, so the variable has to point
    // at the test's directory for the path above to hold.
    QCOMPARE(qEnvironmentVariable("XDG_CONFIG_HOME"), testsupport::settingsHome());
}

// Starts a QCoreApplication without a GUI, so the tests need no display. The moc file is included
// after it because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
