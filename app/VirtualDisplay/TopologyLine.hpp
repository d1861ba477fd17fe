#pragma once

#include "app/VirtualDisplay/OverlayInfo.hpp"

#include <string>
#include <vector>

namespace tandemvue {

namespace TopologyLine {

// "topologie: [1 v=610 0,0 1512x982] [5 v=5456 1512,0 589x1302]", one entry per display in list
// order.
std::string format(const std::vector<OverlayInfo>& displays);

} // namespace TopologyLine
} // namespace tandemvue
