// The simulated system: the boards that exist (plugged in or not), in enumeration order, and the
// bench they share. One process-wide instance, loaded from the INI file named by
// KESTRIX_SIM_CONFIG at first use (the default world without it); tests may load another.
#pragma once

#include "bench.h"
#include "board.h"
#include "simclock.h"
#include "simconfig.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksim {

class World
{
public:
    static World &instance();

    // Replaces every board and the bench. Handles to the old boards fail from now on. A value
    // that its key cannot take refuses the whole configuration (false with the error text) and
    // leaves the present system as it was.
    bool load(const Config &cfg, std::string *error = nullptr);
    void loadDefault();
    // Loads KESTRIX_SIM_CONFIG when set (false with an error text when it cannot be read or is
    // refused), otherwise the default world.
    bool loadFromEnvironment(std::string *error = nullptr);
    // Parses INI text and loads it (tests).
    bool loadText(const std::string &ini, std::string *error = nullptr);

    std::vector<std::shared_ptr<Board>> boards();
    std::vector<std::shared_ptr<Board>> pluggedBoards(TimePoint now);
    std::shared_ptr<Board> board(const std::string &serialOrName);
    Bench &bench();
    Config config();
    uint64_t seed() const { return seed_; }
    // Capacity of each board's command log.
    size_t commandLogEntries() const { return commandLogEntries_; }
    // Appends an entry of board `board` to the command-log file, when the configuration names
    // one (`command_log_file`): how a test sees the log of a program that runs in another
    // process.
    void traceCommand(const std::string &board, const LogEntry &e);

    TimePoint loadTime() const { return loadTime_; }
    double msSinceLoad(TimePoint t) const { return msBetween(loadTime_, t); }

    // Enumeration fault: true (with the error text) while failures remain.
    bool consumeEnumerationFailure(std::string &text);

private:
    World();
    void build(const Config &cfg);

    std::mutex mutex_;
    Config config_;
    std::vector<std::shared_ptr<Board>> boards_;
    std::unique_ptr<Bench> bench_;
    uint64_t seed_ = 1;
    size_t commandLogEntries_ = CommandLog::kDefaultEntries;
    std::mutex traceMutex_;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> trace_{nullptr, &std::fclose};
    TimePoint loadTime_;
    int enumerationFailures_ = 0;
    std::string enumerationError_;
};

} // namespace ksim
