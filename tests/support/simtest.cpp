/*
 * Sets up the simulator for tests, either in this process through the shared World instance or for
 * a child program through a configuration file and its environment. A configuration that does not
 * load or a file that does not open ends the process through qFatal.
 */
#include "simtest.h"

#include <QFile>
#include <QTest>

namespace simtest {

void loadWorld(const std::string &ini)
{
    std::string error;
    if (!ksim::World::instance().loadText(ini, &error))
        qFatal("simulator configuration: %s", error.c_str());
}

void loadDefaultWorld()
{
    ksim::World::instance().loadDefault();
}

std::shared_ptr<ksim::Board> board(const std::string &serialOrName)
{
    return ksim::World::instance().board(serialOrName);
}

QString writeConfig(const QString &dir, const QString &ini)
{
    const QString path = dir + QStringLiteral("/sim.ini");
    QFile f(path);
    // The file name is fixed, so a second call with the same directory replaces the first
    // configuration.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(ini.toUtf8());
    return path;
}

QProcessEnvironment programEnvironment(const QString &simConfigPath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KESTRIX_NONINTERACTIVE"), QStringLiteral("1"));
    // An empty path drops an inherited value, which the child would otherwise pick up.
    if (simConfigPath.isEmpty())
        env.remove(QStringLiteral("KESTRIX_SIM_CONFIG"));
    else
        env.insert(QStringLiteral("KESTRIX_SIM_CONFIG"), simConfigPath);
    return env;
}

} // namespace simtest
