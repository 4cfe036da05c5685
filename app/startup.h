// Command line of the program: up to four positional words, each compared exactly and replaced
// by its default when it is not one of the accepted words.
#pragma once

#include <QStringList>

struct StartupOptions
{
    bool headless = false; // "headless" (else "GUI")
    bool trayMenu = true;  // "options" (else "no-options"): the headless tray icon's menu
    int port = 9999;       // command-server port: 1..65535, or 0 for one the system chooses
    bool strict = false;   // "strict" (else "loose")
};

// `arguments` includes the program path at position 0.
StartupOptions parseStartupArguments(const QStringList &arguments);
