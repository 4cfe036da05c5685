/*
 * Fills reads with a running 32-bit counter, least significant byte first, which continues from
 * one read to the next.
 */
#include "testpatternengine.h"

#include <cstring>

namespace ksim {

long TestPatternEngine::readPipe(int,
                                 unsigned char *data,
                                 long length,
                                 TimePoint,
                                 std::unique_lock<std::mutex> &,
                                 TimePoint &ready)
{
    long i = 0;
    for (; i + 4 <= length; i += 4) {
        const uint32_t v = counter_++;
        const unsigned char bytes[4]
            = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        std::memcpy(data + i, bytes, 4);
    }
    // A tail shorter than a word is zeroed and uses no counter value: 10 bytes carry two words and
    // two zeros.
    for (; i < length; ++i)
        data[i] = 0;
    ready = Clock::now();
    return length;
}

} // namespace ksim
