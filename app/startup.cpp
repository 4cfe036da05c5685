#include "startup.h"

StartupOptions parseStartupArguments(const QStringList &arguments)
{
    StartupOptions options;
    if (arguments.size() > 1)
        options.headless = arguments.at(1) == QLatin1String("headless");
    if (arguments.size() > 2)
        options.trayMenu = arguments.at(2) != QLatin1String("no-options");
    if (arguments.size() > 3) {
        bool ok = false;
        const int port = arguments.at(3).toInt(&ok, 10);
        // 0 lets the system choose a free port; a port that cannot exist gives the default.
        options.port = ok && port >= 0 && port <= 65535 ? port : 9999;
    }
    if (arguments.size() > 4)
        options.strict = arguments.at(4) == QLatin1String("strict");
    return options;
}
