/*
 * Simulates one FPGA board behind the host-facing operations, from identity and settings to
 * configuration, wires and pipe reads. An operation typically locks the mutex, lets advanceLocked
 * apply any unplug or replug that has come due, checks for injected faults, does its work and logs
 * the result. What the loaded design does is left to the engines, to which the board passes
 * resets, wire-ins, snapshots and pipe reads. Pipe reads release the mutex while they wait, so
 * losing the design bumps epoch_ and wakes them. Functions whose names end in Locked expect the
 * caller to hold the mutex.
 */
#include "board.h"

#include "bench.h"
#include "world.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ksim {

namespace {

// The only keys a board stores; saveSettings skips others. Each is paired by index with
// kFactorySettings, so both arrays must keep the same order and length.
constexpr const char *kSettingKeys[] = {
    "XEM7360_VADJ1_VOLTAGE",
    "XEM7360_VADJ2_VOLTAGE",
    "XEM7360_VADJ3_VOLTAGE",
    "XEM7360_FAN_MODE",
    "XEM7360_FAN_ENABLE",
    "XEM7360_FAN_TEMP_THRESHOLD",
};
constexpr uint32_t kFactorySettings[] = {330, 330, 180, 0, 1, 13};

// The first line must match exactly. The file is opened in binary mode, so a carriage return
// before the line feed makes it invalid.
constexpr const char *kBitstreamMagic = "KESTRIX-SIM-BITSTREAM 1";

// Truncates to size - 1 bytes and always terminates. The size must be at least 1, since 0 - 1
// would wrap round.
void copyText(char *dst, size_t size, const std::string &src)
{
    const size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool isPowerOfTwo(int v)
{
    // Clearing the lowest set bit leaves zero only for a power of two: 16 & 15 is 0, but 24 & 23
    // is 16.
    return v > 0 && (v & (v - 1)) == 0;
}

} // namespace

Board::Board(World &world, const ConfigSection &cfg, int index, uint64_t seed, TimePoint origin)
    : world_(world)
    , config_(cfg)
    , origin_(origin)
{
    name_ = cfg.name();
    // "board.slave" becomes "slave". The short name also picks the default role below.
    if (name_.rfind("board.", 0) == 0)
        name_ = name_.substr(6);

    std::string role = cfg.getString("role", name_ == "slave" ? "slave" : "master");
    // Any role text other than "slave" makes a master.
    isMaster_ = role != "slave";

    identity_.serial = cfg.getString("serial", isMaster_ ? "2231000M01" : "2231000S01");
    identity_.deviceId = cfg.getString("device_id", isMaster_ ? "Mv_L1_MSTR" : "Mv_L1_SLV");
    identity_.product = cfg.getString("product", "XEM7360-K160T");
    identity_.usbSpeed = cfg.getInt32("usb_speed", 3);
    // Trimmed to what fits the information record with its terminator: 10 characters in 11 bytes
    // here, 32 in 33 for the device ID.
    if (identity_.serial.size() > 10)
        identity_.serial.resize(10);
    if (identity_.deviceId.size() > 32)
        identity_.deviceId.resize(32);

    status_.hwVersion = cfg.getInt32("hw_version", 1);
    status_.fwVersion = cfg.getInt32("fw_version", 21);
    // Follows the role by default but can be set apart from it; pixelCount goes by this flag, not
    // by isMaster_.
    status_.masterFlavour = cfg.getBool("master_flavour", isMaster_);
    status_.tdc = cfg.getBool("tdc", true);
    status_.gatingKind = cfg.getInt32("gating_kind", 0);
    status_.addFunc = cfg.getInt32("add_func", 1);

    const double defaultMiB = identity_.usbSpeed == 3 ? 350.0 : 38.0;
    // Bytes per second: 350 MiB/s gives 367001600. Zero or a negative value ends up as 0, which
    // readPipe takes as a link without a rate limit.
    bandwidth_ = std::max(0.0, cfg.getDouble("bandwidth_mib_s", defaultMiB)) * 1024.0 * 1024.0;

    for (size_t i = 0; i < std::size(kSettingKeys); ++i)
        settings_[kSettingKeys[i]] = uint32_t(cfg.getInt(
            std::string("settings.") + kSettingKeys[i], kFactorySettings[i], 0, UINT32_MAX));
    // Read again while the board runs (a value there cannot be refused): checked here.
    cfg.getInt("status_word", 0, 0, UINT32_MAX);
    for (const char *key :
         {"fpga_temp_c", "main_pcb_temp_c", "chip_pcb_temp_c", "humidity_temp_c", "humidity_rh"})
        cfg.getDouble(key);

    faults_ = BoardFaults::fromConfig(cfg);
    log_.setCapacity(world.commandLogEntries());

    // Mixing the index in gives boards that share one seed different random sequences, while the
    // same seed and index repeat the same one.
    std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(index) + 1u};
    rng_.seed(seq);

    // Must come before the retained design is restored, because that step calls onConfigured on
    // the engines.
    installEngines(*this);

    if (cfg.getBool("retains_configuration", false)) {
        // As after an earlier program run: the last design is still loaded.
        configured_ = true;
        frontPanel_ = !faults_.frontPanelDisabled;
        everConfigured_ = true;
        // An unplug set to follow configuration counts its delay from this moment.
        configuredAt_ = origin;
        for (auto &e : engines_)
            e->onConfigured(origin);
    }
}

Board::~Board() = default;

Bench &Board::bench()
{
    return world_.bench();
}

std::string Board::deviceId() const
{
    std::lock_guard lock(mutex_);
    return identity_.deviceId;
}

// Either way a pair of boards covers the 320 pixels of the chip: 160 + 160 for hardware version 0,
// otherwise 150 + 170.
int Board::pixelCount() const
{
    if (status_.hwVersion == 0)
        return 160;
    return status_.masterFlavour ? 150 : 170;
}

void Board::append(LogEntry e, TimePoint now)
{
    e.timeMs = world_.msSinceLoad(now);
    // Traced before the entry is moved into the log, which may leave it empty.
    world_.traceCommand(name_, e);
    log_.append(std::move(e));
}

void Board::logEvent(const std::string &text, TimePoint now)
{
    LogEntry e;
    e.op = Op::Event;
    e.text = text;
    append(std::move(e), now);
}

// ---- plug state ----

void Board::advanceLocked(TimePoint now)
{
    // Plug events are applied lazily, by the next call that gets here, but count from their due
    // time. With unplugAtMs 500 and replugAfterMs 200, a call at 800 ms unplugs as of 500 and, as
    // 700 has also passed, plugs in again at once.
    if (plugged_) {
        TimePoint at{};
        bool fire = false;
        if (faults_.unplugAtMs >= 0 && now >= world_.loadTime() + fromMs(faults_.unplugAtMs)) {
            at = world_.loadTime() + fromMs(faults_.unplugAtMs);
            // Resetting the delay to -1 makes the event fire once.
            faults_.unplugAtMs = -1;
            fire = true;
        } else if (faults_.unplugAfterConfigureMs >= 0 && everConfigured_
                   && now >= configuredAt_ + fromMs(faults_.unplugAfterConfigureMs)) {
            at = configuredAt_ + fromMs(faults_.unplugAfterConfigureMs);
            faults_.unplugAfterConfigureMs = -1;
            fire = true;
        }
        if (fire)
            unplugLocked(std::min(at, now));
    }
    if (!plugged_ && faults_.replugAfterMs >= 0
        && now >= unpluggedAt_ + fromMs(faults_.replugAfterMs)) {
        faults_.replugAfterMs = -1;
        plugged_ = true;
        ++plugGeneration_;
        logEvent("plugged in", now);
    }
}

bool Board::plugged(TimePoint now)
{
    std::lock_guard lock(mutex_);
    advanceLocked(now);
    return plugged_;
}

void Board::unplug(TimePoint now)
{
    std::lock_guard lock(mutex_);
    if (plugged_)
        unplugLocked(now);
}

void Board::plugIn(TimePoint now)
{
    std::lock_guard lock(mutex_);
    // Returning early leaves plugGeneration_ alone, so handles opened on a connected board stay
    // valid.
    if (plugged_)
        return;
    plugged_ = true;
    ++plugGeneration_;
    logEvent("plugged in", now);
}

void Board::unplugLocked(TimePoint now)
{
    plugged_ = false;
    unpluggedAt_ = now;
    // Ownership is dropped without onClose; the engines hear of the unplug through onDesignLost.
    openBy_ = nullptr;
    ++plugGeneration_; // stale handles stay stale after a later plug-in
    loseDesignLocked(now);
    logEvent("unplugged", now);
}

void Board::loseDesignLocked(TimePoint now)
{
    configured_ = false;
    frontPanel_ = false;
    // The next design starts with zeroed wire-ins, so its first delivery reports every non-zero
    // value as a change.
    delivered_.fill(0);
    design_ = DesignState{};
    for (auto &e : engines_)
        e->onDesignLost(now);
    // Raised before the wake-up so that waitUntil sees a different epoch and gives up, even if a
    // new design is loaded by the time it runs.
    ++epoch_;
    wakeup_.notify_all();
}

bool Board::reachableLocked(TimePoint now)
{
    advanceLocked(now);
    return plugged_;
}

// ---- host operations ----

ok_ErrorCode Board::open(const void *handle, TimePoint now)
{
    std::lock_guard lock(mutex_);
    LogEntry e;
    e.op = Op::Open;
    ok_ErrorCode rc = ok_NoError;
    // The order matters: an unplugged board fails before consume is called on the injected
    // failures. Opening again with the handle that already owns the board succeeds.
    if (!reachableLocked(now))
        rc = ok_DeviceNotFound;
    else if (consume(faults_.openFailures))
        rc = ok_Failed;
    else if (openBy_ && openBy_ != handle)
        rc = ok_DeviceInUse;
    else
        openBy_ = handle;
    e.result = rc;
    append(std::move(e), now);
    return rc;
}

void Board::close(const void *handle, TimePoint now)
{
    std::lock_guard lock(mutex_);
    // A handle that lost the board through an unplug is ignored here, without a log entry. A real
    // close leaves the design loaded.
    if (openBy_ != handle)
        return;
    openBy_ = nullptr;
    for (auto &e : engines_)
        e->onClose(now);
    LogEntry e;
    e.op = Op::Close;
    append(std::move(e), now);
}

bool Board::isOpenBy(const void *handle, uint64_t generation)
{
    std::lock_guard lock(mutex_);
    advanceLocked(Clock::now());
    // The generation must match as well as the handle, because an unplug and replug in between
    // raise it by two.
    return plugged_ && openBy_ == handle && generation == plugGeneration_;
}

ok_ErrorCode Board::deviceInfo(okTDeviceInfo &info, TimePoint now)
{
    std::lock_guard lock(mutex_);
    LogEntry e;
    e.op = Op::DeviceInfo;
    ok_ErrorCode rc = ok_NoError;
    if (!reachableLocked(now)) {
        rc = ok_CommunicationError;
    } else if (consume(faults_.infoFailures)) {
        rc = ok_Failed;
    } else {
        // Zeroes the reserved bytes too. On failure the caller's record is left untouched.
        std::memset(&info, 0, sizeof info);
        copyText(info.deviceID, sizeof info.deviceID, identity_.deviceId);
        copyText(info.serialNumber, sizeof info.serialNumber, identity_.serial);
        copyText(info.productName, sizeof info.productName, identity_.product);
        info.usbSpeed = identity_.usbSpeed;
    }
    e.result = rc;
    append(std::move(e), now);
    return rc;
}

ok_ErrorCode Board::setDeviceId(const std::string &id, TimePoint now)
{
    std::lock_guard lock(mutex_);
    if (!reachableLocked(now))
        return ok_CommunicationError;
    identity_.deviceId = id.substr(0, 32);
    LogEntry e;
    e.op = Op::SetDeviceId;
    e.text = identity_.deviceId;
    append(std::move(e), now);
    return ok_NoError;
}

ok_ErrorCode Board::readSettings(std::map<std::string, uint32_t> &out, TimePoint now)
{
    std::lock_guard lock(mutex_);
    LogEntry e;
    e.op = Op::GetSettings;
    ok_ErrorCode rc = ok_NoError;
    if (!reachableLocked(now))
        rc = ok_CommunicationError;
    else if (consume(faults_.settingsFailures))
        rc = ok_Failed;
    else
        out = settings_;
    e.result = rc;
    append(std::move(e), now);
    return rc;
}

ok_ErrorCode Board::saveSettings(const std::map<std::string, uint32_t> &values, TimePoint now)
{
    std::lock_guard lock(mutex_);
    if (!reachableLocked(now))
        return ok_CommunicationError;
    std::ostringstream text;
    for (const auto &[k, v] : values) {
        // Unknown keys are skipped without an error and left out of the log text; stored keys
        // missing from the input keep their values.
        if (settings_.count(k)) {
            settings_[k] = v;
            text << k << '=' << v << ' ';
        }
    }
    LogEntry e;
    e.op = Op::SaveSettings;
    e.text = text.str();
    append(std::move(e), now);
    return ok_NoError;
}

// Works on an unplugged board as well, and leaves no log entry.
std::map<std::string, uint32_t> Board::storedSettings()
{
    std::lock_guard lock(mutex_);
    return settings_;
}

ok_ErrorCode Board::loadDefaultPll(TimePoint now)
{
    std::lock_guard lock(mutex_);
    if (!reachableLocked(now))
        return ok_CommunicationError;
    LogEntry e;
    e.op = Op::LoadPll;
    append(std::move(e), now);
    return ok_NoError;
}

ok_ErrorCode Board::configure(const std::string &path, TimePoint now)
{
    std::lock_guard lock(mutex_);
    LogEntry e;
    e.op = Op::Configure;
    e.text = path;
    ok_ErrorCode rc = ok_NoError;

    std::string role;
    if (!reachableLocked(now)) {
        rc = ok_CommunicationError;
    } else if (faults_.configureFails) {
        rc = ok_Failed;
        // A board that retains its design keeps answering with the old one.
        if (!config_.getBool("retains_configuration", false))
            loseDesignLocked(now);
    } else {
        std::ifstream in(path, std::ios::binary);
        std::string first;
        if (!in) {
            rc = ok_FileError;
        } else if (!std::getline(in, first) || first != kBitstreamMagic) {
            rc = ok_InvalidBitstream;
        } else {
            // If several role= lines are present, the last one counts.
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("role=", 0) == 0)
                    role = line.substr(5);
            }
        }
        // The old design is lost even when the file is missing or invalid. Clearing it first also
        // lets onConfigured start from a reset state.
        loseDesignLocked(now);
        if (rc == ok_NoError) {
            configured_ = true;
            frontPanel_ = !faults_.frontPanelDisabled;
            everConfigured_ = true;
            configuredAt_ = now;
            for (auto &eng : engines_)
                eng->onConfigured(now);
            // An image for the other board still loads; the mismatch shows only in the log.
            if (!role.empty() && role != (isMaster_ ? "master" : "slave"))
                e.text += " (image for the " + role + " board)";
        }
    }
    e.result = rc;
    append(std::move(e), now);
    return rc;
}

bool Board::frontPanelEnabled(TimePoint now)
{
    std::lock_guard lock(mutex_);
    return reachableLocked(now) && configured_ && frontPanel_;
}

ok_ErrorCode Board::deliverWireIns(const std::array<uint32_t, 8> &latched, TimePoint now)
{
    std::lock_guard lock(mutex_);
    LogEntry e;
    e.op = Op::WireIns;
    e.wireIns = latched;
    ok_ErrorCode rc = ok_NoError;
    if (!reachableLocked(now)) {
        rc = ok_CommunicationError;
    } else if (!configured_ || !frontPanel_) {
        rc = ok_NotConfigured;
    } else {
        // Bit n stands for endpoint n: changes on 2 and 6 give 0x44. Engines are told only about
        // changed endpoints.
        for (int ep = 0; ep < 8; ++ep) {
            if (latched[size_t(ep)] != delivered_[size_t(ep)])
                e.changed |= uint8_t(1u << ep);
        }
    }
    e.result = rc;
    // Copied, not moved, because e.changed is still needed below. Logging first puts this entry
    // ahead of any the engines add.
    append(e, now);
    if (rc != ok_NoError)
        return rc;

    for (int ep = 0; ep < 8; ++ep) {
        if (!(e.changed & (1u << ep)))
            continue;
        const uint32_t previous = delivered_[size_t(ep)];
        const uint32_t value = latched[size_t(ep)];
        delivered_[size_t(ep)] = value;
        // Writing 1 to endpoint 0 resets the design in place of a normal wire-in. Repeating the 1
        // is no change and resets nothing; another value must come between. Changed endpoints
        // above 0 are still delivered afterwards.
        if (ep == 0 && value == 1) {
            for (auto &eng : engines_)
                eng->onSystemReset(now);
            continue;
        }
        for (auto &eng : engines_)
            eng->onWireIn(ep, value, previous, now);
    }
    wakeup_.notify_all();
    return ok_NoError;
}

ok_ErrorCode Board::snapshotWireOuts(WireOuts &out, TimePoint now)
{
    std::lock_guard lock(mutex_);
    LogEntry e;
    e.op = Op::WireOuts;
    ok_ErrorCode rc = ok_NoError;
    // Unlike the counted failures elsewhere, these persist: once the set time has passed, each
    // later snapshot fails.
    const bool failing = faults_.wireOutsFail
                         || (faults_.wireOutsFailAtMs >= 0
                             && now >= world_.loadTime() + fromMs(faults_.wireOutsFailAtMs));
    if (!reachableLocked(now) || failing)
        rc = ok_CommunicationError;
    else if (!configured_ || !frontPanel_)
        rc = ok_NotConfigured;
    // Cleared on failure too, so the caller never keeps values from an earlier snapshot.
    out = WireOuts{};
    if (rc == ok_NoError) {
        for (auto &eng : engines_)
            eng->wireOuts(now, out);
    }
    e.result = rc;
    append(std::move(e), now);
    return rc;
}

// Returns true once `until` is reached, and false if the design is lost, the board is unplugged or
// the deadline comes first. If both times are equal, `until` wins. The mutex is released during
// the wait, so callers must check plugged_ again afterwards.
bool Board::waitUntil(std::unique_lock<std::mutex> &lock, TimePoint until, TimePoint deadline)
{
    const uint64_t epoch = epoch_;
    for (;;) {
        const TimePoint now = Clock::now();
        if (epoch_ != epoch || !plugged_)
            return false;
        if (now >= until)
            return true;
        if (now >= deadline)
            return false;
        wakeup_.wait_until(lock, std::min(until, deadline));
    }
}

long Board::readPipe(int endpoint,
                     bool block,
                     int blockSize,
                     long length,
                     unsigned char *data,
                     int timeoutMs,
                     TimePoint now)
{
    std::unique_lock lock(mutex_);
    LogEntry e;
    e.op = Op::PipeRead;
    e.endpoint = endpoint;
    e.length = length;

    // Logs with the time the read ends, not when it began. It moves the entry away, so it must be
    // the last step on each path.
    auto finish = [&](long rc) {
        e.result = rc;
        append(std::move(e), Clock::now());
        return rc;
    };

    if (!reachableLocked(now))
        return finish(ok_CommunicationError);
    if (endpoint < 0xA0 || endpoint > 0xBF)
        return finish(ok_InvalidEndpoint);
    if (length <= 0 || !data)
        return finish(ok_InvalidLength);
    // With 1024-byte blocks a length of 4096 passes, while 1536 leaves 512 over and is refused.
    // Plain pipes need multiples of 16.
    if (block) {
        const bool sizeOk = identity_.usbSpeed == 3
                                ? isPowerOfTwo(blockSize) && blockSize >= 16 && blockSize <= 16384
                                : blockSize == 1024;
        if (!sizeOk)
            return finish(ok_InvalidBlockSize);
        if (length % blockSize != 0)
            return finish(ok_InvalidLength);
    } else if (length % 16 != 0) {
        return finish(ok_InvalidLength);
    }
    if (!configured_ || !frontPanel_)
        return finish(ok_NotConfigured);

    if (std::find(faults_.pipeFailEndpoints.begin(), faults_.pipeFailEndpoints.end(), endpoint)
        != faults_.pipeFailEndpoints.end())
        return finish(ok_Failed);
    // Only reads that pass the checks above are counted: a setting of 3 lets three through and
    // unplugs the board on the fourth.
    if (faults_.unplugAfterPipeReads >= 0 && pipeReads_ >= faults_.unplugAfterPipeReads) {
        faults_.unplugAfterPipeReads = -1;
        unplugLocked(now);
        return finish(ok_CommunicationError);
    }
    ++pipeReads_;

    const TimePoint deadline = now + std::chrono::milliseconds(std::max(0, timeoutMs));
    Engine *server = nullptr;
    for (auto &eng : engines_) {
        if (eng->servesPipe(endpoint)) {
            server = eng.get();
            break;
        }
    }
    if (!server) {
        // Nothing on the design feeds this pipe: the transfer never completes.
        waitUntil(lock, deadline, deadline);
        return finish(plugged_ ? ok_Timeout : ok_CommunicationError);
    }

    TimePoint ready = now;
    // The engine receives the lock so that it can wait without blocking the board, and may move
    // `ready` later than now. An unplug meanwhile overrides its error code below.
    const long rc = server->readPipe(endpoint, data, length, deadline, lock, ready);
    if (rc < 0)
        return finish(plugged_ ? rc : long(ok_CommunicationError));

    // The link moves the bytes at its bandwidth; a transfer cannot end before its last byte
    // was produced nor before the link could have carried all of it. One the link cannot finish
    // within the time-out times out then, its bytes lost. A read that comes within 1 ms of the
    // last one's end carries on from there, as the host's driver keeps its next transfer queued:
    // the time the host's thread takes to come back (long on a loaded machine) does not cost the
    // link its rate, and the link never carries more than its bandwidth.
    if (bandwidth_ > 0) {
        const bool carriesOn
            = now > linkFreeAt_ && now - linkFreeAt_ <= std::chrono::milliseconds(1);
        // If the link came free at 10.0 ms, a read at 10.4 starts at 10.0, one at 12 starts at 12,
        // and one at 9 queues until 10.0.
        const TimePoint start = carriesOn ? linkFreeAt_ : std::max(now, linkFreeAt_);
        // For example, 1 MiB at 350 MiB/s takes about 2.86 ms.
        const double carryMs = 1e3 * double(length) / bandwidth_;
        if (start >= deadline || carryMs > msBetween(start, deadline)) {
            // Taking the later time keeps the link from becoming free earlier than reads already
            // queued on it allow.
            linkFreeAt_ = std::max(start, deadline);
            waitUntil(lock, deadline, deadline);
            return finish(plugged_ ? ok_Timeout : ok_CommunicationError);
        }
        const TimePoint end = std::max(ready, start + fromMs(carryMs));
        // Set before waiting, since another read can enter while the mutex is released and must
        // queue behind this one.
        linkFreeAt_ = end;
        // No deadline applies any more. If only the design is lost, the wait ends early but the
        // read still succeeds.
        if (!waitUntil(lock, end, TimePoint::max()) && !plugged_)
            return finish(ok_CommunicationError);
    }
    return finish(rc);
}

// Only records the value; readPipe gets its time-out as an argument with each call.
void Board::logTimeout(int timeoutMs, TimePoint now)
{
    std::lock_guard lock(mutex_);
    LogEntry e;
    e.op = Op::SetTimeout;
    e.length = timeoutMs;
    append(std::move(e), now);
}

} // namespace ksim
