/*
 * Stores log entries in a bounded queue whose positions keep their meaning. Dropped entries stay
 * counted, so the entry at deque index i has the absolute index dropped_ + i, and a size() noted
 * earlier can later be passed as `from` to read just what came after it. Queries return copies
 * made under the log's own mutex.
 */
#include "commandlog.h"

namespace ksim {

void CommandLog::setCapacity(size_t entries)
{
    std::lock_guard lock(mutex_);
    capacity_ = entries;
    while (entries_.size() > capacity_) {
        entries_.pop_front();
        ++dropped_;
    }
}

size_t CommandLog::capacity() const
{
    std::lock_guard lock(mutex_);
    return capacity_;
}

void CommandLog::append(LogEntry e)
{
    std::lock_guard lock(mutex_);
    // Without this case a capacity of zero would call pop_front() on an empty deque.
    if (capacity_ == 0) {
        ++dropped_;
        return;
    }
    if (entries_.size() >= capacity_) {
        entries_.pop_front();
        ++dropped_;
    }
    entries_.push_back(std::move(e));
}

size_t CommandLog::size() const
{
    std::lock_guard lock(mutex_);
    return dropped_ + entries_.size();
}

std::vector<LogEntry> CommandLog::entries(size_t from) const
{
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> out;
    // With 10 entries dropped, from 12 starts at deque index 2, and from 4 starts at the oldest
    // kept entry.
    const size_t start = from > dropped_ ? from - dropped_ : 0;
    for (size_t i = start; i < entries_.size(); ++i)
        out.push_back(entries_[i]);
    return out;
}

std::vector<WireWrite> CommandLog::wireWrites(size_t from) const
{
    std::lock_guard lock(mutex_);
    std::vector<WireWrite> out;
    const size_t start = from > dropped_ ? from - dropped_ : 0;
    for (size_t i = start; i < entries_.size(); ++i) {
        const LogEntry &e = entries_[i];
        if (e.op != Op::WireIns)
            continue;
        for (int ep = 0; ep < 8; ++ep) {
            if (e.changed & (1u << ep))
                out.push_back({ep, e.wireIns[size_t(ep)], dropped_ + i, e.timeMs});
        }
    }
    return out;
}

// Takes no lock itself, because the overload it calls locks the non-recursive mutex.
std::vector<uint32_t> CommandLog::wireWrites(int endpoint, size_t from) const
{
    std::vector<uint32_t> out;
    for (const WireWrite &w : wireWrites(from)) {
        if (w.endpoint == endpoint)
            out.push_back(w.value);
    }
    return out;
}

void CommandLog::clear()
{
    std::lock_guard lock(mutex_);
    dropped_ += entries_.size();
    entries_.clear();
}

} // namespace ksim
