// The settings file: INI text of any content read as the program reads its settings, for a
// master serial or none. Every real number read is finite (whole numbers are ints by type, so
// within range); the values written back as the program writes them and read again are the same
// values, and a file the program has written is no first run.
#include "fuzzinput.h"
#include "settingsfile.h"

#include <QFile>
#include <QSettings>

#include <cmath>

namespace {

using settingsfile::Values;

// The settings are read and written through a file path; Qt keeps what it parsed of a path for
// as long as the process runs, so every file gets a path of its own.
QString freshPath()
{
    static quint64 count = 0;
    return fuzzinput::scratchDirectory().filePath(QStringLiteral("settings-%1.ini").arg(++count));
}

constexpr double Values::*kReals[] = {&Values::vop,
                                      &Values::vq,
                                      &Values::vhold,
                                      &Values::vrecharge,
                                      &Values::vmono,
                                      &Values::breakdownVoltage,
                                      &Values::countersClassicalTime,
                                      &Values::countersScanningTime,
                                      &Values::countersGatedStepSize,
                                      &Values::spectrumTime,
                                      &Values::timersTime,
                                      &Values::gateRatioCalibrated,
                                      &Values::gateWidthCalibrated,
                                      &Values::laserFreqCalibrated};
constexpr int Values::*kWholes[] = {&Values::unsafePowerDowns,
                                    &Values::tcpPortIndex,
                                    &Values::countersX,
                                    &Values::countersY,
                                    &Values::countersFrames,
                                    &Values::countersGatedSteps,
                                    &Values::spectrumFrames,
                                    &Values::spectrumLmin,
                                    &Values::spectrumLmax,
                                    &Values::timersHistStep,
                                    &Values::timersX,
                                    &Values::timersY,
                                    &Values::gatedWidth,
                                    &Values::gatedOffset};
constexpr bool Values::*kFlags[] = {&Values::unsafeError,
                                    &Values::vdrive,
                                    &Values::fans,
                                    &Values::countersSave,
                                    &Values::countersExtDwell,
                                    &Values::countersExtFrame,
                                    &Values::countersRaw,
                                    &Values::countersImage,
                                    &Values::countersScanning,
                                    &Values::spectrumSave,
                                    &Values::timersHistSplit,
                                    &Values::timersRaw,
                                    &Values::timersImage,
                                    &Values::timersHist,
                                    &Values::gatedEnable,
                                    &Values::darkMode};

template<class T, size_t N>
bool sameFields(const Values &a, const Values &b, T Values::*const (&fields)[N])
{
    for (T Values::*f : fields)
        if (!(a.*f == b.*f))
            return false;
    return true;
}

bool finite(const Values &v)
{
    for (double Values::*f : kReals)
        if (!std::isfinite(v.*f))
            return false;
    return true;
}

// Every value that the program writes as it read it (the date of the last check is today's).
bool same(const Values &a, const Values &b)
{
    return sameFields(a, b, kReals) && sameFields(a, b, kWholes) && sameFields(a, b, kFlags)
           && a.deprecatedVersion == b.deprecatedVersion && a.newVersion == b.newVersion;
}

Values readFile(const QString &path, const QString &serial, bool *firstRun)
{
    QSettings file(path, QSettings::IniFormat);
    const Values values = settingsfile::read(file, serial);
    *firstRun = settingsfile::isFirstRun(file);
    return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzinput::quiet();
    fuzzinput::scratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using fuzzinput::require;
    if (size == 0)
        return 0;
    static const QString serials[]
        = {QStringLiteral("2231000M01"), QString(), QStringLiteral("a/b")};
    const QString &serial = serials[data[0] % 3];
    const QByteArray content(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // A value "@Variant(...)" is a QDataStream image that Qt itself decodes, and a few bytes of
    // it can ask for gigabytes; the program never writes one. Such values, spelled out or
    // through \x escapes, are left out: they would only fuzz Qt.
    if (content.contains("Variant(") || content.contains("\\x") || content.contains("\\X"))
        return 0;

    const QString path = freshPath();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            std::abort();
        file.write(content);
    }
    bool firstRun = false;
    const Values values = readFile(path, serial, &firstRun);
    QFile::remove(path);
    require(finite(values));

    const QString copy = freshPath();
    {
        QSettings file(copy, QSettings::IniFormat);
        settingsfile::write(file, values, serial, QStringLiteral("2026-12-31"));
        require(settingsfile::flush(file).isEmpty());
    }
    const Values back = readFile(copy, serial, &firstRun);
    QFile::remove(copy);
    require(!firstRun);
    require(same(back, values));
    // A text that is not valid UTF-16 cannot be stored as it is; any other is.
    if (QString::fromUtf8(values.savePath.toUtf8()) == values.savePath)
        require(back.savePath == values.savePath);
    require(back.lastChecked == QStringLiteral("2026-12-31"));
    return 0;
}
