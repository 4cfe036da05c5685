// Test helpers around the board simulator and the program binary.
#pragma once

#include "board.h"
#include "world.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

namespace simtest {

// Loads a simulated system from INI text (QFAIL-style: aborts the test on a parse error).
void loadWorld(const std::string &ini);
// The default two-board system.
void loadDefaultWorld();
std::shared_ptr<ksim::Board> board(const std::string &serialOrName);

// Writes `ini` to a file under `dir` and returns its path (for KESTRIX_SIM_CONFIG).
QString writeConfig(const QString &dir, const QString &ini);

// Environment for starting the program: offscreen, non-interactive, the given simulator
// configuration (empty = default system).
QProcessEnvironment programEnvironment(const QString &simConfigPath = {});

} // namespace simtest
