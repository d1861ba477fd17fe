#pragma once

#include "protocol/Geometry.hpp"

#include <cstdint>
#include <optional>

namespace tandemvue {

// One online display as the display services describe it.
struct OverlayInfo {
    uint32_t id = 0;
    uint32_t vendor = 0;
    std::optional<uint32_t> mirrorOf; // the display it mirrors
    Rect bounds;                      // global points, top-left origin

    bool operator==(const OverlayInfo&) const = default;
};

} // namespace tandemvue
