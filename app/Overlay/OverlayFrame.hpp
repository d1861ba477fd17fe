#pragma once

#include "app/VirtualDisplay/OverlayInfo.hpp"
#include "platform/Geometry.hpp"
#include "platform/ScreenCapture.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tandemvue {

// A display the veil may cover.
struct OverlayDisplay {
    uint32_t id = 0;
    Rect bounds;
    bool isMirrorSlave = false;

    bool operator==(const OverlayDisplay&) const = default;
};

// One panel's content: the display's frozen picture and its bounds when it was taken.
struct OverlayItem {
    uint32_t id = 0;
    platform::Image image;
    Rect frame;
};

namespace OverlayTargets {

// The displays to veil: never this program's own virtual displays.
std::vector<OverlayDisplay> real(const std::vector<OverlayInfo>& displays);

} // namespace OverlayTargets

namespace OverlayFrame {

// Where a panel goes: the display's current bounds while they are usable, else the last ones.
Rect target(const std::optional<Rect>& current, bool isMirrorSlave, const Rect& lastGood);
// From the display services' top-left space to a window system whose origin is at the bottom
// left of the primary display.
Rect cocoaFrame(const Rect& cg, double primaryHeight);

} // namespace OverlayFrame
} // namespace tandemvue
