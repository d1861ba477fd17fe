#pragma once

#include "app/VirtualDisplay/ScreenSide.hpp"
#include "protocol/Handshake.hpp"

#include <ostream>

namespace tandemvue {

// What a display was built for: the device's request as it came, the side it was put on and
// the menu-bar height it was planned with. A kept display serves again only the same key.
struct ReuseKey {
    int width = 0; // the device's pixels, as requested
    int height = 0;
    double scale = 1;
    DeviceKind device = DeviceKind::iphone;
    ScreenSide side = ScreenSide::right;
    double menuBar = 0; // points

    bool operator==(const ReuseKey&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReuseKey& key);

} // namespace tandemvue
