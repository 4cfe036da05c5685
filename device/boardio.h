// Word-level access to one board through a FrontPanel handle (wire-ins, wire-outs and pipe reads
// by endpoint name) and the bounded retry of board operations that may fail for a moment. Used
// only by the thread that owns the handle; the handle stays the caller's.
#pragma once

#include "endpoints.h"
#include "okfrontpanel.h"

#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

class BoardIo
{
public:
    explicit BoardIo(okFrontPanel_HANDLE handle)
        : handle(handle)
    {}

    // One wire-in value, sent with its own update.
    void wireIn(WireIn endpoint, uint32_t value) const;
    // Several wire-in values that reach the board in one update.
    void wireIns(std::initializer_list<std::pair<WireIn, uint32_t>> values) const;
    // Takes a wire-out snapshot; false when the board cannot be reached.
    bool updateWireOuts() const;
    // A wire-out's value in the last snapshot.
    uint32_t wireOut(WireOut endpoint) const;
    // Bytes read from a pipe-out; negative when the transfer failed.
    long readPipe(PipeOut endpoint, long length, unsigned char *data) const;
    long readBlockPipe(PipeOut endpoint, int blockSize, long length, unsigned char *data) const;

private:
    okFrontPanel_HANDLE handle;
};

// Time allowed for retrying failed board operations; the clock starts at construction.
class RetryBudget
{
public:
    explicit RetryBudget(qint64 limitMs);
    // A fresh budget for the next operation.
    void restart();
    // Repeats `attempt` (0 = success) 10 ms apart until it succeeds or the budget is spent;
    // every failure is logged as "<what>: <result>". Returns the last result.
    int retry(const char *what, const std::function<int()> &attempt);

private:
    QElapsedTimer timer;
    qint64 limitMs;
};
