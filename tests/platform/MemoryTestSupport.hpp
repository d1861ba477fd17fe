/*
 * Supplies the shared tools of the platform tests: a log of display events, a polling wait, pixel
 * readers, and a maker of virtual displays. The log registers with a desktop and gathers what is
 * delivered until a test takes it. Both pixel readers return R, G, B, whatever the layout of the
 * source, so that one tolerance check serves captured stills and stream frames alike.
 */
#pragma once

#include "platform/memory/MemoryDesktop.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace tandemvue::platform::testing {

using Event = MemoryDesktop::Event;

// std::hex stays set on a stream, so std::dec follows it; without that, later numbers in the same
// failure message would be printed in hexadecimal.
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{display " << e.display << ", flags 0x" << std::hex << e.flags << std::dec << "}";
}

// Collects the reconfiguration events and screen-parameter notifications of a desktop, in the
// order they were delivered; a notification is recorded as display 0 with no flags.
class EventLog {
public:
    explicit EventLog(std::shared_ptr<MemoryDesktop> desktop) : desktop_(std::move(desktop)) {
        // Flushed before registering, so that changes made before the log existed are not recorded
        // in it.
        desktop_->flushEvents();
        callback_ =
            desktop_->addReconfigurationCallback([this](DisplayID id, DisplayChangeFlags f) {
                std::lock_guard lock(mutex_);
                events_.push_back({id, f});
            });
        observer_ = desktop_->addObserver(SystemNotification::didChangeScreenParameters, [this] {
            std::lock_guard lock(mutex_);
            events_.push_back({0, 0});
        });
    }
    // Both registrations capture this, so they are removed before the mutex and the vector they
    // use are destroyed.
    ~EventLog() {
        desktop_->removeReconfigurationCallback(callback_);
        desktop_->removeObserver(observer_);
    }
    std::vector<Event> take() {
        // Flushed before the lock is taken: the callbacks lock the same non-recursive mutex, and a
        // delivery awaited with it held could not finish.
        desktop_->flushEvents();
        std::lock_guard lock(mutex_);
        // Leaves the log empty, so the next call returns just what was delivered since this one.
        return std::exchange(events_, {});
    }

private:
    std::shared_ptr<MemoryDesktop> desktop_;
    CallbackToken callback_;
    ObserverToken observer_;
    std::mutex mutex_;
    std::vector<Event> events_;
};

// The condition is tried before the deadline is looked at, so it is evaluated at least once, even
// with a zero timeout. It runs on the calling thread and must do its own locking.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// R, G, B of one pixel of a 4:2:0 bi-planar video-range buffer.
inline std::array<int, 3> rgbAt(const PixelBuffer& b, int x, int y) {
    const auto& luma = b.planes.at(0);
    const auto& chroma = b.planes.at(1);
    double Y = luma.data[size_t(y) * size_t(luma.bytesPerRow) + size_t(x)] - 16.0;
    // Four luma pixels share one U, V pair: pixel (5, 3) reads chroma row 1, bytes 4 and 5.
    size_t c = size_t(y / 2) * size_t(chroma.bytesPerRow) + size_t(x / 2) * 2;
    double U = chroma.data[c] - 128.0;
    double V = chroma.data[c + 1] - 128.0;
    // Conversion to int truncates: luma 235 with neutral chroma gives 1.164 * 219 = 254.9, so
    // white reads as 254.
    auto clamp = [](double v) { return int(std::clamp(v, 0.0, 255.0)); };
    return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V),
            clamp(1.164 * Y + 2.017 * U)};
}

inline std::array<int, 3> rgbAt(const Image& image, int x, int y) {
    const uint8_t* p = image.data.data() + size_t(y) * size_t(image.bytesPerRow) + size_t(x) * 4;
    // The bytes lie in the order B, G, R, A, and are turned round here to match the other
    // overload.
    return {p[2], p[1], p[0]};
}

// Compares channel by channel and ignores alpha. With the default tolerance, a wanted 224 accepts
// 200 and refuses 199.
inline bool near(std::array<int, 3> rgb, uint32_t argb, int tolerance = 24) {
    int want[3] = {int((argb >> 16) & 0xff), int((argb >> 8) & 0xff), int(argb & 0xff)};
    for (int i = 0; i < 3; ++i) {
        if (std::abs(rgb[size_t(i)] - want[i]) > tolerance) {
            return false;
        }
    }
    return true;
}

// A virtual display of this program's kind, with its settings applied.
inline std::unique_ptr<VirtualDisplayHandle> makeVirtual(MemoryDesktop& desktop, int width,
                                                         int height, bool hiDPI = false) {
    // The mode is given in points, the descriptor in pixels: 400 x 300 with hiDPI describes 800 x
    // 600.
    int scale = hiDPI ? 2 : 1;
    VirtualDisplayDescriptor d{
        "Tandemvue", uint32_t(width * scale), uint32_t(height * scale), {100, 100}, 0x5456, 7,
        0x1234};
    auto handle = desktop.create(d);
    // Refused settings give a null handle, as a failed creation does, so callers have one thing to
    // check.
    if (handle && !handle->applySettings({hiDPI, {{width, height, 60}}})) {
        handle.reset();
    }
    return handle;
}

} // namespace tandemvue::platform::testing
