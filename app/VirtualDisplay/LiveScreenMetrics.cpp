/*
 * Looks the display up afresh in the screen list on every call and has CropMath derive the height
 * from the full and visible frames; a screen without a number is passed over.
 */
#include "app/VirtualDisplay/LiveScreenMetrics.hpp"

#include "app/VirtualDisplay/CropMath.hpp"

namespace tandemvue {

LiveScreenMetrics::LiveScreenMetrics(std::shared_ptr<platform::DisplayServices> displays)
    : displays_(std::move(displays)) {}

std::optional<double> LiveScreenMetrics::menuBarPoints(uint32_t displayID) {
    for (const auto& screen : displays_->screens()) {
        if (screen.displayNumber && uint32_t(*screen.displayNumber) == displayID) {
            return CropMath::measuredMenuBarPoints(screen.frame, screen.visibleFrame);
        }
    }
    return std::nullopt;
}

} // namespace tandemvue
