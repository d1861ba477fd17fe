/*
 * Cuts a picture into bands of rows and runs one job on all of them in parallel, the calling
 * thread taking band 0 and worker i taking band i. forEachBand publishes the job under mutex_ and
 * raises round_, which is how sleeping workers recognise new work; the last worker to finish wakes
 * the caller. NV12 conversion and picture comparison are jobs run this way. The shared fields
 * describe a single round, so calls must not overlap.
 */
#include "platform/x11/BandPool.hpp"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tandemvue::platform::x11 {

BandPool::BandPool(int bands) : bands_(std::max(bands, 1)) {
    // Starts at 1 because band 0 belongs to the caller: 4 bands mean workers 1, 2 and 3, and a
    // single band means no threads.
    for (int i = 1; i < bands_; ++i) {
        threads_.emplace_back([this, i] { work(i); });
    }
}

BandPool::~BandPool() {
    {
        // Set under the lock so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

std::vector<std::pair<int, int>> BandPool::split(int height, int bands) {
    std::vector<std::pair<int, int>> out;
    if (height <= 0) {
        return out;
    }
    // Whole row pairs per band, the odd last row (if any) with the last band.
    const int pairs = (height + 1) / 2;
    const int count = std::clamp(bands, 1, pairs);
    int first = 0;
    for (int i = 0; i < count; ++i) {
        // The first pairs % count bands take one extra pair. Height 7 in 3 bands has 4 pairs,
        // shared out as 2, 1, 1: rows 0-4, 4-6 and 6-7, each end exclusive, with the last cut from
        // 8 to 7.
        const int pairsHere = pairs / count + (i < pairs % count ? 1 : 0);
        const int end = std::min(height, first + pairsHere * 2);
        out.emplace_back(first, end);
        first = end;
    }
    return out;
}

void BandPool::forEachBand(int height, const std::function<void(int, int)>& job) {
    auto bands = split(height, bands_);
    if (bands.size() <= 1) {
        if (!bands.empty()) {
            job(bands[0].first, bands[0].second);
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        current_ = bands;
        // A pointer to the caller's function is enough, because this call does not return before
        // pending_ reaches 0.
        job_ = &job;
        // Counts the workers' bands only; the caller's own is finished before it waits.
        pending_ = int(bands.size()) - 1;
        ++round_;
    }
    start_.notify_all();
    job(bands[0].first, bands[0].second);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
}

void BandPool::work(int index) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        start_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) {
            return;
        }
        seen = round_;
        // Such a worker is not counted in pending_, so it must not lower it.
        if (size_t(index) >= current_.size()) {
            continue; // a short picture: fewer bands than threads
        }
        const auto band = current_[size_t(index)];
        const auto* job = job_;
        // The band and job were copied under the lock; running the job without it is what lets
        // bands overlap in time.
        lock.unlock();
        (*job)(band.first, band.second);
        lock.lock();
        if (--pending_ == 0) {
            done_.notify_one();
        }
    }
}

void BandPool::toNV12(const uint8_t* argb, int stride, uint8_t* luma, int lumaStride,
                      uint8_t* chroma, int chromaStride, int width, int height) {
    forEachBand(height, [&](int first, int end) {
        libyuv::ARGBToNV12(argb + ptrdiff_t(first) * stride, stride,
                           luma + ptrdiff_t(first) * lumaStride, lumaStride,
                           chroma + ptrdiff_t(first / 2) * chromaStride, chromaStride, width,
                           end - first);
    });
}

void BandPool::toNV12Part(const uint8_t* argb, int stride, uint8_t* luma, int lumaStride,
                          uint8_t* chroma, int chromaStride, int width, int height, PixelBox box) {
    const int left = std::clamp(box.x, 0, width) & ~1;
    const int top = std::clamp(box.y, 0, height) & ~1;
    // Rounds the right edge up to even, then back to the picture: x 3 and width 4 give columns 2
    // to 8, while in a picture 7 wide the edge stays at 7.
    const int right = std::min(width, (std::clamp(box.x + box.width, 0, width) + 1) & ~1);
    const int bottom = std::min(height, (std::clamp(box.y + box.height, 0, height) + 1) & ~1);
    if (left >= right || top >= bottom) {
        return;
    }
    toNV12(argb + ptrdiff_t(top) * stride + ptrdiff_t(left) * 4, stride,
           luma + ptrdiff_t(top) * lumaStride + left, lumaStride,
           chroma + ptrdiff_t(top / 2) * chromaStride + left, chromaStride, right - left,
           bottom - top);
}

bool BandPool::same(const uint8_t* a, const uint8_t* b, size_t rowBytes, size_t stride,
                    int height) {
    std::atomic<bool> differs{false};
    forEachBand(height, [&](int first, int end) {
        // The flag only lets other bands stop early, so a relaxed read is enough. Bytes between
        // rowBytes and stride are not compared.
        for (int row = first; row < end && !differs.load(std::memory_order_relaxed); ++row) {
            const size_t at = size_t(row) * stride;
            if (std::memcmp(a + at, b + at, rowBytes) != 0) {
                differs = true;
            }
        }
    });
    return !differs;
}

} // namespace tandemvue::platform::x11
