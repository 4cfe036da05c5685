/*
 * Builds the simulated boards and their bench from a configuration and hands them out to callers
 * on several threads. The text and environment loaders end in load, which tries the configuration
 * on a throwaway World before build replaces the live one. mutex_ guards the board list, bench,
 * configuration and enumeration faults, while traceMutex_ guards the command-log file, so writing
 * a log line does not hold up board lookups.
 */
#include "world.h"

#include <cstdlib>
#include <iostream>

namespace ksim {

World &World::instance()
{
    // The static initialiser runs once even with concurrent first calls. The world is never
    // deleted, so boards and handles used during program exit still find it.
    static World *world = [] {
        auto *w = new World();
        std::string error;
        if (!w->loadFromEnvironment(&error)) {
            std::cerr << "Board simulator: " << error << "; using the default system\n";
            w->loadDefault();
        }
        return w;
    }();
    return *world;
}

World::World()
    : bench_(std::make_unique<Bench>(ConfigSection("bench")))
    , loadTime_(Clock::now())
{}

bool World::load(const Config &cfg, std::string *error)
{
    // Every value is read while the bench and the boards are built: a trial build refuses a
    // value its key cannot take before anything of the present system is replaced.
    try {
        // The trial gets its own boards and bench, and a ConfigError thrown in its build leaves
        // this world untouched.
        World trial;
        trial.build(cfg);
    } catch (const ConfigError &e) {
        if (error)
            *error = e.what();
        return false;
    }
    build(cfg);
    return true;
}

void World::build(const Config &cfg)
{
    // Works in three steps: settings and bench are swapped under the lock, old boards are
    // unplugged, and new ones are built and installed. Between the first and last step boards()
    // returns an empty list.
    std::vector<std::shared_ptr<Board>> old;
    {
        std::lock_guard lock(mutex_);
        config_ = cfg;
        const ConfigSection &w = cfg.section("world");
        seed_ = uint64_t(w.getInt("seed", 1));
        enumerationFailures_ = w.getInt32("enumerate.fail_count", 0);
        commandLogEntries_ = size_t(
            w.getInt("command_log_entries", int64_t(CommandLog::kDefaultEntries), 0, 100'000'000));
        enumerationError_ = w.getString("enumerate.error_text", "Device enumeration failed");
        const std::string tracePath = w.getString("command_log_file");
        // traceMutex_ is taken inside mutex_ here; traceCommand takes traceMutex_ alone, so the
        // two orders cannot deadlock.
        std::lock_guard traceLock(traceMutex_);
        // Append mode matters because the trial build opens the same file before the real one
        // does: truncating would lose earlier entries. If the file cannot be opened, trace_ is
        // null and tracing is off.
        trace_.reset(tracePath.empty() ? nullptr : std::fopen(tracePath.c_str(), "a"));
        loadTime_ = Clock::now();
        bench_ = std::make_unique<Bench>(cfg.section("bench"));
        old.swap(boards_);
    }
    // Old boards lose their design so that any handle still holding one fails.
    for (auto &b : old)
        b->unplug(Clock::now());

    const ConfigSection &w = cfg.section("world");
    std::vector<std::string> names
        = w.has("boards") ? w.getList("boards") : std::vector<std::string>{"master", "slave"};
    std::vector<std::shared_ptr<Board>> fresh;
    int index = 0;
    for (const std::string &name : names) {
        ConfigSection section = cfg.section("board." + name);
        if (section.name().empty())
            section = ConfigSection("board." + name);
        // Built with mutex_ released, since the board receives this world and a call back to
        // bench() or config() would otherwise deadlock. The index also counts unplugged boards, so
        // a board's number does not depend on which others are present.
        auto board = std::make_shared<Board>(*this, section, index++, seed_, loadTime_);
        const bool present = section.getBool("plugged", true);
        // An absent board stays in the list, where board() can find it; pluggedBoards() filters it
        // out.
        if (!present)
            board->unplug(loadTime_);
        fresh.push_back(std::move(board));
    }
    std::lock_guard lock(mutex_);
    boards_ = std::move(fresh);
}

void World::loadDefault()
{
    load(Config{});
}

bool World::loadFromEnvironment(std::string *error)
{
    const char *path = std::getenv("KESTRIX_SIM_CONFIG");
    // A variable set to the empty string counts as unset.
    if (!path || !*path) {
        loadDefault();
        return true;
    }
    auto cfg = Config::load(path, error);
    return cfg && load(*cfg, error);
}

bool World::loadText(const std::string &ini, std::string *error)
{
    auto cfg = Config::parse(ini, error);
    // After a parse failure load is not called, so the present system stays.
    return cfg && load(*cfg, error);
}

std::vector<std::shared_ptr<Board>> World::boards()
{
    std::lock_guard lock(mutex_);
    return boards_;
}

std::vector<std::shared_ptr<Board>> World::pluggedBoards(TimePoint now)
{
    std::vector<std::shared_ptr<Board>> out;
    // Iterates over a copy of the list, so mutex_ is free while the boards are queried, and the
    // shared pointers keep them alive if a load replaces them meanwhile.
    for (auto &b : boards()) {
        if (b->plugged(now))
            out.push_back(b);
    }
    return out;
}

std::shared_ptr<Board> World::board(const std::string &serialOrName)
{
    for (auto &b : boards()) {
        if (b->serial() == serialOrName || b->name() == serialOrName)
            return b;
    }
    return nullptr;
}

// One line per entry, flushed at once (the program may be ended by a signal): board name, time
// in ms, the operation and its details; a wire-in update gives one line per changed endpoint.
void World::traceCommand(const std::string &board, const LogEntry &e)
{
    std::lock_guard lock(traceMutex_);
    if (!trace_)
        return;
    std::FILE *f = trace_.get();
    switch (e.op) {
    case Op::WireIns:
        // Bit ep of changed selects endpoint ep: 0x05 writes one line for 0x00 and one for 0x02.
        for (int ep = 0; ep < 8; ++ep)
            if (e.changed & (1u << ep))
                std::fprintf(f,
                             "%s %.3f wirein 0x%02x 0x%08x\n",
                             board.c_str(),
                             e.timeMs,
                             ep,
                             unsigned(e.wireIns[size_t(ep)]));
        break;
    case Op::Open:
    case Op::Close:
    case Op::Configure:
    case Op::Event:
        std::fprintf(f,
                     "%s %.3f %s %s\n",
                     board.c_str(),
                     e.timeMs,
                     e.op == Op::Open        ? "open"
                     : e.op == Op::Close     ? "close"
                     : e.op == Op::Configure ? "configure"
                                             : "event",
                     e.text.c_str());
        break;
    default:
        return; // reads and transfers: too many to be of use in a file
    }
    std::fflush(f);
}

Bench &World::bench()
{
    std::lock_guard lock(mutex_);
    // The lock covers just the pointer read; the reference is valid until the next build replaces
    // the bench.
    return *bench_;
}

Config World::config()
{
    std::lock_guard lock(mutex_);
    return config_;
}

bool World::consumeEnumerationFailure(std::string &text)
{
    std::lock_guard lock(mutex_);
    // A count of 2 makes two calls return true and later ones false, with text left as it was.
    if (enumerationFailures_ <= 0)
        return false;
    --enumerationFailures_;
    text = enumerationError_;
    return true;
}

} // namespace ksim
