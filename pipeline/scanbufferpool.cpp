/*
 * Lends out image memory as QImages built on raw buffers and gets each buffer back through Qt's
 * clean-up call when the last copy of its image goes. image() takes a spare buffer or allocates
 * one and ties it to a Lease, which giveBack() hands to put() to keep or free. All spare buffers
 * have the one size in bufferBytes; the lock guards that size, the limit and the list.
 */
#include "scanbufferpool.h"

#include <cstdlib>

namespace {

struct Lease
{
    // Keeps the pool alive while an image is out, even if its creator has let go of it.
    std::shared_ptr<ScanBufferPool> pool;
    unsigned char *data;
    size_t bytes;
};

} // namespace

std::shared_ptr<ScanBufferPool> ScanBufferPool::create()
{
    return std::shared_ptr<ScanBufferPool>(new ScanBufferPool());
}

ScanBufferPool::~ScanBufferPool()
{
    for (unsigned char *b : spare)
        std::free(b);
}

void ScanBufferPool::setKept(size_t buffers)
{
    const std::lock_guard<std::mutex> guard(lock);
    kept = buffers;
    while (spare.size() > kept) {
        std::free(spare.back());
        spare.pop_back();
    }
}

QImage ScanBufferPool::image(int w, int h)
{
    if (w < 1 || h < 1)
        return QImage();
    const qsizetype bpl = (qsizetype(w) + 3) & ~qsizetype(3);
    const size_t bytes = size_t(bpl) * size_t(h);
    unsigned char *data = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (bytes != bufferBytes) {
            for (unsigned char *b : spare)
                std::free(b);
            spare.clear();
            bufferBytes = bytes;
        } else if (!spare.empty()) {
            data = spare.back();
            spare.pop_back();
        }
    }
    // aligned_alloc needs a size that is a multiple of the alignment, so 100 bytes become 128.
    if (!data)
        data = static_cast<unsigned char *>(std::aligned_alloc(64, (bytes + 63) & ~size_t(63)));
    if (!data)
        return QImage();
    auto *lease = new Lease{shared_from_this(), data, bytes};
    QImage img(data, w, h, bpl, QImage::Format_Grayscale8, &ScanBufferPool::giveBack, lease);
    if (img.isNull()) {
        delete lease;
        std::free(data);
    }
    return img;
}

void ScanBufferPool::giveBack(void *info)
{
    auto *lease = static_cast<Lease *>(info);
    // put() has released the lock before the lease is deleted, which may drop the last reference
    // and destroy the pool.
    lease->pool->put(lease->data, lease->bytes);
    delete lease;
}

void ScanBufferPool::put(unsigned char *data, size_t bytes)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (bytes == bufferBytes && spare.size() < kept) {
            spare.push_back(data);
            return;
        }
    }
    std::free(data);
}
