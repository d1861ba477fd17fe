#pragma once

#include "platform/ScreenCapture.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tandemvue::platform {

// The 4:2:0 buffers of one capture stream, used again once the client lets them go, so that a
// frame costs no allocation. Also counts the buffers the client holds. Made with make_shared.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    int inFlight() const { return inFlight_; }

    // A buffer of the given size, its pixels undefined; the stream fills it before handing it
    // out, and it comes back here when its last holder lets it go.
    std::shared_ptr<PixelBuffer> take(int width, int height);

private:
    void giveBack(std::unique_ptr<PixelBuffer> buffer);

    std::mutex mutex_;
    std::vector<std::unique_ptr<PixelBuffer>> free_;
    std::atomic<int> inFlight_{0};
};

} // namespace tandemvue::platform
