/*
 * Lends out 4:2:0 buffers and takes them back through the shared_ptr deleter, which also keeps the
 * pool alive while a buffer is out. The mutex guards the free list; the in-flight count is atomic
 * and changes outside it.
 */
#include "platform/PixelBufferPool.hpp"

namespace tandemvue::platform {

namespace {

constexpr size_t kept = 8;

} // namespace

std::shared_ptr<PixelBuffer> PixelBufferPool::take(int width, int height) {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    // A free buffer of another size is destroyed here, not put back, so old sizes leave the list
    // after a resize.
    if (!buffer || buffer->width != width || buffer->height != height) {
        buffer = std::make_unique<PixelBuffer>();
        buffer->format = pixelFormat420v;
        buffer->width = width;
        buffer->height = height;
        // Rounded up so that odd sizes keep their last column and row: 5x3 gives 3x2 chroma
        // samples, 6 bytes per row.
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        buffer->planes.push_back({width, height, width, Bytes(size_t(width) * size_t(height))});
        buffer->planes.push_back({chromaWidth, chromaHeight, chromaWidth * 2,
                                  Bytes(size_t(chromaWidth) * 2 * size_t(chromaHeight))});
    }
    ++inFlight_;
    return std::shared_ptr<PixelBuffer>(buffer.release(),
                                        [pool = shared_from_this()](PixelBuffer* b) {
                                            pool->giveBack(std::unique_ptr<PixelBuffer>(b));
                                        });
}

void PixelBufferPool::giveBack(std::unique_ptr<PixelBuffer> buffer) {
    --inFlight_;
    std::lock_guard lock(mutex_);
    if (free_.size() < kept) {
        free_.push_back(std::move(buffer));
    }
}

} // namespace tandemvue::platform
