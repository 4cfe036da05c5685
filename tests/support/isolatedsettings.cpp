/*
 * Points the settings of a test process at a temporary directory that lives as long as the
 * process. A static constant forces the single instance to be built during static initialisation,
 * and its constructor sets XDG_CONFIG_HOME; the path functions derive their results from that same
 * instance.
 */
#include "isolatedsettings.h"

#include <QDate>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

struct IsolatedSettings
{
    QTemporaryDir home;

    IsolatedSettings()
    {
        if (!home.isValid()) {
            std::fprintf(
                stderr, "no temporary settings directory: %s\n", qPrintable(home.errorString()));
            // Going on would leave the tests working on the user's own settings.
            std::abort();
        }
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    }
};

IsolatedSettings &isolated()
{
    // Built on the first call, so a static initialiser in another source file that asks for the
    // path early still gets a ready directory.
    static IsolatedSettings instance;
    return instance;
}

// Set up before main: the settings location is fixed by the first use of the settings.
[[maybe_unused]] const bool kIsolated = (isolated(), true);

} // namespace

QString settingsHome()
{
    return isolated().home.path();
}

QString settingsFilePath()
{
    return settingsHome() + QStringLiteral("/Morvane/Kestrix.ini");
}

void clearSettings()
{
    QDir(settingsHome() + QStringLiteral("/Morvane")).removeRecursively();
}

void useSettledSettings(const QString &masterSerial, double breakdownVoltage)
{
    // Keys left by an earlier test would otherwise survive, since setValue replaces only the ones
    // named here.
    clearSettings();
    QSettings file(settingsFilePath(), QSettings::IniFormat);
    file.setValue(QStringLiteral("settings/VOP"), 6);
    file.setValue(QStringLiteral("settings/unsafe_powerdown"), 0);
    file.setValue(QStringLiteral("settings/unsafe_error"), false);
    file.setValue(QStringLiteral("settings/Vq"), 0.7);
    file.setValue(QStringLiteral("settings/Vhold"), 0.75);
    file.setValue(QStringLiteral("settings/Vrecharge"), 0.4);
    file.setValue(QStringLiteral("settings/Vmono"), 1);
    file.setValue(QStringLiteral("settings/Vdrive"), 1);
    file.setValue(QStringLiteral("settings/Vbd_") + masterSerial, breakdownVoltage);
    file.setValue(QStringLiteral("settings/fan_speed"), true);
    file.setValue(QStringLiteral("ui/darkmode"), false);
    file.setValue(QStringLiteral("update/version"), QStringLiteral("2.0"));
    file.setValue(QStringLiteral("update/last_checked"),
                  QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    // Writes the file now, so that a failure shows in status() before a test relies on it.
    file.sync();
    if (file.status() != QSettings::NoError)
        qFatal("cannot write %s", qPrintable(settingsFilePath()));
}

} // namespace testsupport
