// What a simulated board was told, in order, with the time it arrived: every wire-in update
// (all eight latched values and which of them changed) and the other host operations. Tests
// assert on the words the application sent.
#pragma once

#include "simclock.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ksim {

enum class Op {
    Open,
    Close,
    DeviceInfo,
    SetDeviceId,
    GetSettings,
    SaveSettings,
    LoadPll,
    Configure,
    WireIns,  // one UpdateWireIns
    WireOuts, // one UpdateWireOuts
    PipeRead, // one pipe transfer
    SetTimeout,
    Event // something the board did by itself (unplugged, hazard, ...)
};

struct LogEntry
{
    double timeMs = 0; // since the world was loaded
    Op op = Op::Event;
    std::array<uint32_t, 8> wireIns{}; // WireIns: all latched values of 0x00-0x07
    uint8_t changed = 0;               // WireIns: bit n set = endpoint n changed in this update
    int endpoint = -1;                 // PipeRead: endpoint
    long length = 0;                   // PipeRead: requested length; SetTimeout: ms
    long result = 0;                   // result code or bytes read
    std::string text;                  // Configure: path; SetDeviceId: id; Event: description
};

// One wire-in value that reached the board as a change, in delivery order.
struct WireWrite
{
    int endpoint;
    uint32_t value;
    size_t update; // index of the UpdateWireIns it came with (writes of one update share it)
    double timeMs;
};

// Keeps the latest entries up to its capacity (the world's command_log_entries): a small default
// keeps a long-running program bounded; a test that looks far back asks for more.
class CommandLog
{
public:
    static constexpr size_t kDefaultEntries = 4096;

    // Entries dropped to a smaller capacity still count in size().
    void setCapacity(size_t entries);
    size_t capacity() const;
    void append(LogEntry e);
    size_t size() const;
    std::vector<LogEntry> entries(size_t from = 0) const;
    // Changed wire-in values of all updates from entry `from` on, in ascending endpoint order
    // within an update; the board acts on exactly these.
    std::vector<WireWrite> wireWrites(size_t from = 0) const;
    // Same, for a single endpoint, values only.
    std::vector<uint32_t> wireWrites(int endpoint, size_t from = 0) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<LogEntry> entries_;
    size_t capacity_ = kDefaultEntries;
    size_t dropped_ = 0; // entries dropped at the front when the log is full
};

} // namespace ksim
