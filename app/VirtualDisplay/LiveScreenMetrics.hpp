#pragma once

#include "app/VirtualDisplay/ScreenMetrics.hpp"
#include "platform/DisplayServices.hpp"

#include <memory>

namespace tandemvue {

// The menu bar as the window system's screen list shows it right now.
class LiveScreenMetrics final : public ScreenMetrics {
public:
    explicit LiveScreenMetrics(std::shared_ptr<platform::DisplayServices> displays);

    std::optional<double> menuBarPoints(uint32_t displayID) override;

private:
    std::shared_ptr<platform::DisplayServices> displays_;
};

} // namespace tandemvue
