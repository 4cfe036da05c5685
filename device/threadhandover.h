// Marks a hand-over of an object between threads that Qt performs under its own locks (a queued
// call or a deferred deletion posted from another thread). Those locks live inside Qt's library,
// which a thread-sanitizer build of ours cannot see into; the marks tell the sanitizer what Qt
// already guarantees. They compile to nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

inline void handOverRelease([[maybe_unused]] const void *object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(object));
#endif
}

inline void handOverAcquire([[maybe_unused]] const void *object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(object));
#endif
}
