// Base of the simulated board's functional blocks (design status, sensors, counting, scanning,
// TDC, pulse, test pattern, ...). Each block lives in its own file, reacts to the wire-in
// endpoints it owns, contributes the wire-outs it owns and may serve pipe-outs. All calls arrive
// with the board's lock held; a blocking pipe read waits on the board's condition variable
// through Board::waitUntil, which releases the lock meanwhile.
#pragma once

#include "okfrontpanel.h"
#include "simclock.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace ksim {

class Board;

// Wire-out registers 0x20-0x3F as seen at one snapshot.
struct WireOuts
{
    std::array<uint32_t, 32> value{};
    uint32_t &at(int endpoint) { return value[size_t(endpoint - 0x20)]; }
    uint32_t get(int endpoint) const
    {
        return endpoint >= 0x20 && endpoint < 0x40 ? value[size_t(endpoint - 0x20)] : 0;
    }
};

class Engine
{
public:
    explicit Engine(Board &board)
        : board_(board)
    {}
    virtual ~Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    virtual const char *name() const = 0;

    // The FPGA design was loaded: start from the design's power-on state.
    virtual void onConfigured(TimePoint) {}
    // System reset pulse (wire-in 0x00 <- 1).
    virtual void onSystemReset(TimePoint) {}
    // The design is gone (board unplugged, or a new configuration starts): drop all state
    // that lives in the FPGA.
    virtual void onDesignLost(TimePoint) {}
    // The host closed its handle.
    virtual void onClose(TimePoint) {}
    // One endpoint whose value changed in an UpdateWireIns; endpoints changed together are
    // delivered in ascending order.
    virtual void onWireIn(int /*endpoint*/, uint32_t /*value*/, uint32_t /*previous*/, TimePoint) {}
    // Fill in the wire-outs this block owns, as they are at `now`.
    virtual void wireOuts(TimePoint /*now*/, WireOuts &) {}

    virtual bool servesPipe(int /*endpoint*/) const { return false; }
    // Produce exactly `length` bytes into `data`, waiting (Board::waitUntil) until the board
    // has them or `deadline` passes. Returns `length`, or a negative ok_ErrorCode
    // (ok_Timeout when the data were not there in time). `ready` receives the instant the last
    // byte was available on the board, from which the link model computes the transfer end.
    virtual long readPipe(int /*endpoint*/,
                          unsigned char * /*data*/,
                          long /*length*/,
                          TimePoint /*deadline*/,
                          std::unique_lock<std::mutex> & /*lock*/,
                          TimePoint & /*ready*/)
    {
        return ok_Timeout;
    }

protected:
    Board &board_;
};

} // namespace ksim
