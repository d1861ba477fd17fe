#pragma once

#include "app/Overlay/OverlayFrame.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace tandemvue {

// The veil's panels: shown over displays, moved with them, faded away. Main thread only.
class OverlayPresenting {
public:
    virtual ~OverlayPresenting() = default;
    // Replaces every panel by one per item (the items carry distinct display ids).
    virtual void show(const std::vector<OverlayItem>& items) = 0;
    virtual void hide(bool animated) = 0;
    // New frames by display id; ids without a panel are ignored.
    virtual void reposition(const std::map<uint32_t, Rect>& frames) = 0;
};

} // namespace tandemvue
