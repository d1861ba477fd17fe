/*
 * Turns each request into a descriptor, a handle and a single 60 Hz mode on the shared desktop,
 * then waits on the scheduler until the desktop reports the display online. The handle is stored
 * under the request's lease and owns the display, so erasing the entry is what removes it. A
 * failure on the way throws before anything is stored, and the local handle is dropped. With a
 * manual clock the test has to advance it, or a display that is slow to appear keeps makeDisplay
 * suspended.
 */
#pragma once

// A display provider that makes real virtual displays of the memory desktop, one per request,
// gone when the session gives its lease back. Only what the end-to-end tests of the controller
// need: no standby, no placement of its own.

#include "app/Transport/Link.hpp"
#include "platform/memory/MemoryDesktop.hpp"

#include <memory>
#include <unordered_map>

namespace tandemvue::test {

class DesktopDisplays : public DisplayProviding {
public:
    DesktopDisplays(std::shared_ptr<platform::MemoryDesktop> desktop,
                    std::shared_ptr<Scheduler> scheduler)
        : desktop_(std::move(desktop)), scheduler_(std::move(scheduler)) {}

    QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest request) override {
        // Counted before anything can fail, so it tells attempts and not successes.
        ++makes;
        platform::VirtualDisplayDescriptor descriptor;
        descriptor.name = "Tandemvue";
        descriptor.maxPixelsWide = uint32_t(request.width);
        descriptor.maxPixelsHigh = uint32_t(request.height);
        descriptor.vendorID = 0x5456;
        descriptor.productID = 1;
        descriptor.serialNum = uint32_t(++serial_);
        auto handle = desktop_->create(descriptor);
        if (!handle) {
            throw DisplayError(DisplayError::unsupported);
        }
        // The request is in pixels and the mode in points: 1170 by 2532 at scale 3 gives 390 by
        // 844. Fractions are cut off.
        const int w = int(request.width / request.scale);
        const int h = int(request.height / request.scale);
        if (!handle->applySettings({request.scale > 1, {{w, h, 60}}})) {
            throw DisplayError(DisplayError::unsupported);
        }
        const uint32_t id = handle->displayID();
        // At most 300 waits of 0.01, so 3 in all, before the display is given up as lost.
        for (int i = 0; i < 300 && !desktop_->isOnline(id); ++i) {
            co_await sleepFor(*scheduler_, 0.01);
        }
        if (!desktop_->isOnline(id)) {
            throw DisplayError(DisplayError::displayLost);
        }
        live_[request.lease] = std::move(handle);
        co_return ProvidedDisplay{id, desktop_->bounds(id), 0, request.scale, {}, {}, {}, false};
    }

    void destroyDisplay(const DisplayLease& lease) override {
        // An unknown lease erases nothing but is still counted; destroyAllDisplays leaves the
        // count alone.
        live_.erase(lease);
        ++destroys;
    }
    void destroyAllDisplays() override { live_.clear(); }
    size_t liveCount() const { return live_.size(); }

    int makes = 0;
    int destroys = 0;

private:
    std::shared_ptr<platform::MemoryDesktop> desktop_;
    std::shared_ptr<Scheduler> scheduler_;
    struct LeaseHash {
        size_t operator()(const DisplayLease& lease) const { return lease.hash(); }
    };
    std::unordered_map<DisplayLease, std::unique_ptr<platform::VirtualDisplayHandle>, LeaseHash>
        live_;
    int serial_ = 0;
};

} // namespace tandemvue::test
