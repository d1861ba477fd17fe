#pragma once

#include "platform/x11/RootMapping.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tandemvue::platform::x11 {

// A small fixed set of threads that work on horizontal bands of one picture together with the
// calling thread. Bands start on even rows, so that the two rows of a 4:2:0 chroma row are
// always in the same band. One caller at a time.
class BandPool {
public:
    // `bands` bands per picture (at least 1); bands - 1 threads are started.
    explicit BandPool(int bands);
    ~BandPool();
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    int bands() const { return bands_; }
    // The bands for a picture of this height that a pool of this many bands makes: for each,
    // its first row and the row after its last. Pictures too short for all of them get fewer.
    static std::vector<std::pair<int, int>> split(int height, int bands);
    // Runs job(firstRow, endRow) for every band of a picture of this height, and returns when
    // all are done.
    void forEachBand(int height, const std::function<void(int, int)>& job);

    // B, G, R, X pixels to NV12 (a luma plane, then interleaved U, V), in bands; the same bytes
    // as one conversion of the whole picture.
    void toNV12(const uint8_t* argb, int stride, uint8_t* luma, int lumaStride, uint8_t* chroma,
                int chromaStride, int width, int height);
    // The same, for the part of the picture in `box` only, into planes that hold the picture
    // as it was: the box is widened to even rows and columns, so that every chroma sample it
    // touches is made from all the pixels it covers, as a conversion of the whole would.
    void toNV12Part(const uint8_t* argb, int stride, uint8_t* luma, int lumaStride, uint8_t* chroma,
                    int chromaStride, int width, int height, PixelBox box);
    // Whether two pictures of rows of `rowBytes` bytes are the same, compared in bands.
    bool same(const uint8_t* a, const uint8_t* b, size_t rowBytes, size_t stride, int height);

private:
    void work(int index);

    const int bands_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    // The job in progress, for the threads: its number, its bands, and how many are left.
    uint64_t round_ = 0;
    std::vector<std::pair<int, int>> current_;
    const std::function<void(int, int)>* job_ = nullptr;
    int pending_ = 0;
    bool stop_ = false;
};

} // namespace tandemvue::platform::x11
