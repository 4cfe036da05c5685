// Marks a hand-over of an object between threads that Qt performs under its own locks (a queued
// call, a deferred deletion posted from another thread, a thread-pool job, the join of a thread
// that has ended). Those locks live inside Qt's library, which a thread-sanitizer build of ours
// cannot see into; the marks tell the sanitizer what Qt already guarantees. They compile to
// nothing in other builds.
#pragma once

#include <QThreadPool>

#include <functional>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);
#endif

inline void handOverRelease([[maybe_unused]] const void *object)
{
#if defined(__SANITIZE_THREAD__)
    if (object)
        __tsan_release(const_cast<void *>(object));
#endif
}

inline void handOverAcquire([[maybe_unused]] const void *object)
{
#if defined(__SANITIZE_THREAD__)
    if (object)
        __tsan_acquire(const_cast<void *>(object));
#endif
}

// Runs `job` on the global thread pool. Everything the calling thread did before (the job's own
// copy included) comes before the job, as the pool's lock guarantees; the mark is set once the
// job is built and taken before it reads anything, the pool itself standing for that lock (the
// job cannot read the mark's address out of its own captures before the mark is taken).
template<class Job> void startOnGlobalPool(Job job)
{
    std::function<void()> task = [job = std::move(job)]() mutable {
        handOverAcquire(QThreadPool::globalInstance());
        job();
    };
    QThreadPool *pool = QThreadPool::globalInstance();
    handOverRelease(pool);
    pool->start(std::move(task));
}

// Emits a signal (`emitIt`) whose arguments Qt copies for receivers in other threads. Each copy
// is written here, inside the emission, and read in the receiver's thread before its slot runs:
// there is no place for a mark between the copy and Qt's hand-over, and by the time a lagging
// receiver reads the copy, the sanitizer has often lost the record of where it was written, so
// no suppression can name Qt's copy either. This thread's writes during the emission are not
// recorded (its reads, locks and atomics still are); only for signals with queued receivers.
template<class Emit> void emitQueued(Emit emitIt)
{
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    emitIt();
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}
