// ScanBufferPool: the memory of a scan's per-pixel images, taken back when the last holder of an
// image lets go of it (the merger, in its own thread) and handed out again for a later frame of
// the same size. A frame of a large scan is hundreds of MB; new memory for each frame costs the
// kernel's first-touch faults and zeroing of every page, more than decoding into it. The pool's
// lock orders the holder's last reads before the decoder's next writes.
#pragma once

#include <QImage>

#include <memory>
#include <mutex>
#include <vector>

class ScanBufferPool : public std::enable_shared_from_this<ScanBufferPool>
{
public:
    static std::shared_ptr<ScanBufferPool> create();
    ~ScanBufferPool();

    // A Grayscale8 image of w x h whose lines are 4-byte multiples, on memory of the pool (its
    // contents are whatever an earlier image left; the caller writes every byte); null when no
    // memory is left.
    QImage image(int w, int h);
    // Buffers kept for reuse at most, of the size last asked for.
    void setKept(size_t buffers);

private:
    ScanBufferPool() = default;
    static void giveBack(void *info);
    void put(unsigned char *data, size_t bytes);

    std::mutex lock;
    size_t bufferBytes = 0;
    size_t kept = 0;
    std::vector<unsigned char *> spare;
};
