// One simulated FPGA board: its identity and stored settings (which survive closing, unplugging
// and re-enumeration), the loaded design and its register file, the functional blocks
// (engines) behind the endpoints, a seeded random source, a command log and the fault switches.
// Used from the thread that owns the host handle and from tests; every member is guarded by
// mutex().
#pragma once

#include "commandlog.h"
#include "engine.h"
#include "faults.h"
#include "okfrontpanel.h"
#include "simclock.h"
#include "simconfig.h"

#include <array>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace ksim {

class World;
class Bench;

struct BoardIdentity
{
    std::string serial;   // at most 10 characters
    std::string deviceId; // at most 32 characters; persistent
    std::string product;
    int usbSpeed = 3;
};

// Capability and version word the loaded design reports on wire-out 0x20.
struct StatusWord
{
    int hwVersion = 1;
    int fwVersion = 21;
    bool masterFlavour = true; // bit 24
    bool tdc = true;           // bit 25
    int gatingKind = 0;        // bits 26-28
    int addFunc = 1;           // bits 29-31 (1 = DDR3)

    uint32_t word() const
    {
        return uint32_t(hwVersion & 0xFF) | (uint32_t(fwVersion & 0xFFFF) << 8)
               | (masterFlavour ? 1u << 24 : 0u) | (tdc ? 1u << 25 : 0u)
               | (uint32_t(gatingKind & 7) << 26) | (uint32_t(addFunc & 7) << 29);
    }
};

// State of the loaded design that several blocks share (lock held). Cleared when the design is
// lost; the system reset clears what the reset clears.
struct DesignState
{
    std::bitset<256> channelMask; // FPGA-level channel mask of this board (wire-in 0x01)
    bool dummyMarkers = false;    // frame/line/dwell markers inserted into the TDC stream
    bool ddr3Clock = false;
    bool ddr3Ready = false;
};

class Board
{
public:
    Board(World &world, const ConfigSection &cfg, int index, uint64_t seed, TimePoint origin);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // ---- identity and model facts (fixed for the board's life except the device ID) ----
    const std::string &name() const { return name_; }
    const ConfigSection &config() const { return config_; }
    World &world() { return world_; }
    Bench &bench();
    const std::string &serial() const { return identity_.serial; }
    std::string deviceId() const;
    const StatusWord &status() const { return status_; }
    bool isMaster() const { return isMaster_; } // which half of the sensor this board serves
    int half() const { return isMaster_ ? 0 : 1; }
    // Pixels this board serves, as the design reports them.
    int pixelCount() const;
    int usbSpeed() const { return identity_.usbSpeed; }
    // Link throughput in bytes per second; 0 = unthrottled.
    double bandwidthBytesPerSecond() const { return bandwidth_; }

    TimePoint origin() const { return origin_; }
    double msSinceOrigin(TimePoint t) const { return msBetween(origin_, t); }
    std::mt19937_64 &rng() { return rng_; }
    CommandLog &log() { return log_; }
    BoardFaults &faults() { return faults_; }
    std::mutex &mutex() { return mutex_; }

    // ---- plug state (evaluated lazily from the fault schedule) ----
    bool plugged(TimePoint now);
    void unplug(TimePoint now);
    void plugIn(TimePoint now);
    uint64_t plugGeneration() const { return plugGeneration_; }

    // ---- host operations; each takes the lock ----
    ok_ErrorCode open(const void *handle, TimePoint now);
    void close(const void *handle, TimePoint now);
    bool isOpenBy(const void *handle, uint64_t generation);
    ok_ErrorCode deviceInfo(okTDeviceInfo &info, TimePoint now);
    ok_ErrorCode setDeviceId(const std::string &id, TimePoint now);
    ok_ErrorCode readSettings(std::map<std::string, uint32_t> &out, TimePoint now);
    ok_ErrorCode saveSettings(const std::map<std::string, uint32_t> &values, TimePoint now);
    std::map<std::string, uint32_t> storedSettings();
    ok_ErrorCode loadDefaultPll(TimePoint now);
    ok_ErrorCode configure(const std::string &path, TimePoint now);
    bool frontPanelEnabled(TimePoint now);
    ok_ErrorCode deliverWireIns(const std::array<uint32_t, 8> &latched, TimePoint now);
    ok_ErrorCode snapshotWireOuts(WireOuts &out, TimePoint now);
    long readPipe(int endpoint,
                  bool block,
                  int blockSize,
                  long length,
                  unsigned char *data,
                  int timeoutMs,
                  TimePoint now);
    void logTimeout(int timeoutMs, TimePoint now);

    // ---- for engines (lock held) ----
    bool configured() const { return configured_; }
    DesignState &design() { return design_; }
    // Value delivered to the board by the last wire-in update.
    uint32_t wireIn(int endpoint) const { return delivered_[size_t(endpoint)]; }
    // Waits until `until`, `deadline` or an abort, whichever comes first, releasing the lock.
    // Returns true when `until` was reached; false on deadline or when the design was reset,
    // lost or the board unplugged meanwhile (check aborted()).
    bool waitUntil(std::unique_lock<std::mutex> &lock, TimePoint until, TimePoint deadline);
    // Wakes every waiting pipe read (new data, a stop word, ...).
    void notify() { wakeup_.notify_all(); }
    // Increments whenever a design reset, loss or unplug must abort waiting reads.
    uint64_t epoch() const { return epoch_; }
    void logEvent(const std::string &text, TimePoint now);

    template<class E> E *engine()
    {
        for (auto &e : engines_) {
            if (auto *p = dynamic_cast<E *>(e.get()))
                return p;
        }
        return nullptr;
    }
    void addEngine(std::unique_ptr<Engine> e) { engines_.push_back(std::move(e)); }

private:
    void advanceLocked(TimePoint now);
    void unplugLocked(TimePoint now);
    void loseDesignLocked(TimePoint now);
    bool reachableLocked(TimePoint now);
    void append(LogEntry e, TimePoint now);

    World &world_;
    std::string name_;
    ConfigSection config_;
    BoardIdentity identity_;
    StatusWord status_;
    bool isMaster_ = true;
    double bandwidth_ = 0;
    TimePoint origin_;
    std::mt19937_64 rng_;
    CommandLog log_;
    BoardFaults faults_;
    std::map<std::string, uint32_t> settings_; // stored (permanent) device settings

    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    uint64_t epoch_ = 0;

    bool plugged_ = true;
    uint64_t plugGeneration_ = 1;
    TimePoint unpluggedAt_{};
    bool everConfigured_ = false;
    TimePoint configuredAt_{};
    int64_t pipeReads_ = 0;
    const void *openBy_ = nullptr;

    bool configured_ = false;
    bool frontPanel_ = false;
    std::array<uint32_t, 8> delivered_{};
    DesignState design_;
    TimePoint linkFreeAt_{};

    std::vector<std::unique_ptr<Engine>> engines_;
};

// Registers the board's functional blocks (engines.cpp).
void installEngines(Board &board);

} // namespace ksim
