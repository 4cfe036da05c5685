// Every test process gets its own settings directory: before main runs, XDG_CONFIG_HOME points at
// a fresh temporary directory (removed when the process ends), so that no test reads or writes
// the settings of the user who runs the tests. Programs that a test starts inherit it.
#pragma once

#include <QString>

namespace testsupport {

// The temporary directory that stands in for the user's configuration directory.
QString settingsHome();
// The program's settings file in it (it need not exist).
QString settingsFilePath();
// Removes the program's settings, so that the next start is a first run (the starting values,
// the dark theme, a notice, and a breakdown calibration due with the first live counts).
void clearSettings();
// Replaces the program's settings with those of an instrument that has run before: the first
// run's voltages, the fans on, the standard theme, no notice pending, no update test due today,
// and a breakdown voltage stored for the master board `masterSerial` (so none is due).
void useSettledSettings(const QString &masterSerial = QStringLiteral("2231000M01"),
                        double breakdownVoltage = 22.0);

} // namespace testsupport
