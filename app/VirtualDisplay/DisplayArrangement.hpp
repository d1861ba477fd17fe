#pragma once

#include "app/VirtualDisplay/ScreenSide.hpp"
#include "protocol/Geometry.hpp"

#include <vector>

namespace tandemvue {

namespace DisplayArrangement {

// The top-left corner for a display of `size` beside `main` on `side`, touching it by at least
// one point, pushed outwards past the `others` it would overlap; whole points. `alignment` 0.5
// centres it along the main display's edge (a value that is not finite counts as 0.5).
Point origin(const Rect& main, const std::vector<Rect>& others, ScreenSide side, Size size,
             double alignment);

} // namespace DisplayArrangement
} // namespace tandemvue
