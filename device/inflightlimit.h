// Bounds the batches (blocks, timestamp lists) one worker has queued to a worker in another
// thread and that one has not taken yet. A consumer slower than its producer then holds the
// producer back, as a device's own buffer holds back a board whose host does not read, instead
// of letting the queue between them grow for as long as the run lasts. Nothing is dropped: the
// producer waits, and once held back goes on when the consumer has taken half of the queue (one
// wake-up per half queue rather than per batch). A consumer that takes nothing for `stallMs` (its
// thread has ended, or was never started) no longer holds the producer back until it takes a batch
// again, so a consumer that has gone away cannot hang its producer. The mutex orders the consumer's
// release before the producer's next batch; the batches themselves go through Qt's queued calls as
// before.
#pragma once

#include <QObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class InFlightLimit
{
public:
    InFlightLimit(int limit, int stallMs)
        : m_limit(std::max(1, limit))
        , m_resume(m_limit / 2)
        , m_stall(stallMs)
    {}

    // Producer, before it queues a batch: waits while `limit` batches are queued, until no more
    // than half of them are.
    void enter()
    {
        std::unique_lock lock(m_mutex);
        if (m_inFlight >= m_limit && !m_stalled) {
            const auto from = Clock::now();
            const auto deadline = [&] { return std::max(from, m_lastTaken) + m_stall; };
            m_waiting = true;
            while (m_inFlight > m_resume && Clock::now() < deadline())
                m_taken.wait_until(lock, deadline());
            m_waiting = false;
            if (m_inFlight > m_resume) {
                m_stalled = true;
                ++m_stalls;
            }
        }
        ++m_inFlight;
        m_peak = std::max(m_peak, m_inFlight);
    }

    // Consumer, once it has taken a batch.
    void leave()
    {
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_inFlight > 0)
                --m_inFlight;
            m_lastTaken = Clock::now();
            m_stalled = false;
            wake = m_waiting && m_inFlight <= m_resume;
        }
        if (wake)
            m_taken.notify_all();
    }

    int inFlight() const
    {
        std::lock_guard lock(m_mutex);
        return m_inFlight;
    }
    // The most batches ever queued at once.
    int peak() const
    {
        std::lock_guard lock(m_mutex);
        return m_peak;
    }
    // Times the consumer stalled and batches went past the limit.
    int stalls() const
    {
        std::lock_guard lock(m_mutex);
        return m_stalls;
    }

private:
    using Clock = std::chrono::steady_clock;
    const int m_limit;
    const int m_resume;
    const std::chrono::milliseconds m_stall;
    mutable std::mutex m_mutex;
    std::condition_variable m_taken;
    int m_inFlight = 0;
    int m_peak = 0;
    int m_stalls = 0;
    bool m_stalled = false;
    bool m_waiting = false;
    Clock::time_point m_lastTaken = Clock::now();
};

// Connects `signal` of `sender` to `slot` of `receiver` with at most `limit` of its queued calls
// not yet run by `receiver`. The wait runs in the sender's thread before the call is queued, the
// release in the receiver's thread after the slot has run (the queued calls of one emission run
// in the order of their connections). Returns the limit, for whoever wants to watch it.
template<class Sender, class Signal, class Receiver, class Slot>
std::shared_ptr<InFlightLimit> connectBounded(
    int stallMs, Sender *sender, Signal signal, Receiver *receiver, Slot slot, int limit)
{
    auto inFlight = std::make_shared<InFlightLimit>(limit, stallMs);
    QObject::connect(
        sender, signal, sender, [inFlight] { inFlight->enter(); }, Qt::DirectConnection);
    QObject::connect(sender, signal, receiver, slot);
    QObject::connect(sender, signal, receiver, [inFlight] { inFlight->leave(); });
    return inFlight;
}
