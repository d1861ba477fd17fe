/*
 * Writes a key as text such as "2732x2048@2 ipad", followed by side and menu-bar height; any
 * device but ipad prints as iphone.
 */
#include "app/VirtualDisplay/ReuseKey.hpp"

namespace tandemvue {

std::ostream& operator<<(std::ostream& os, const ReuseKey& key) {
    return os << key.width << "x" << key.height << "@" << key.scale << " "
              << (key.device == DeviceKind::ipad ? "ipad" : "iphone") << " " << key.side
              << " barre=" << key.menuBar;
}

} // namespace tandemvue
