#pragma once

#include "app/Overlay/ScreenSnapshotting.hpp"
#include "platform/DisplayServices.hpp"
#include "platform/Permissions.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"

#include <memory>

namespace tandemvue {

// Screenshots through the platform's screen capture. The capture calls run on a worker
// thread; the caller's task resumes on the main thread.
class LiveScreenSnapshotter final : public ScreenSnapshotting {
public:
    struct Services {
        std::shared_ptr<platform::Permissions> permissions;
        std::shared_ptr<platform::ScreenCapture> capture;
        std::shared_ptr<platform::DisplayServices> displays;

        // The process-wide platform.
        static Services live();
    };

    explicit LiveScreenSnapshotter(Services services = Services::live());

    // The permission is only queried, never requested.
    QCoro::Task<std::optional<platform::Image>> snapshot(uint32_t displayID) override;

private:
    Services services_;
    std::shared_ptr<platform::SerialQueue> worker_;
};

} // namespace tandemvue
