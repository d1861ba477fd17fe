#pragma once

#include "app/VirtualDisplay/DisplayArranging.hpp"
#include "app/VirtualDisplay/ScreenSide.hpp"

namespace tandemvue {

struct PlacementResult {
    // The display already stood at the computed origin, or was moved there.
    bool succeeded = false;
    // Read back after the attempt, so callers always get the real position.
    Rect bounds;

    bool operator==(const PlacementResult&) const = default;
};

namespace DisplayPlacement {

// Moves the display beside the main display on `side`, clear of the other displays, against
// the live arrangement; no transaction when it already stands there.
PlacementResult place(uint32_t display, Size sizePoints, ScreenSide side,
                      DisplayArranging& arranger);

} // namespace DisplayPlacement
} // namespace tandemvue
