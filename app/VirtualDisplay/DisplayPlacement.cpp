/*
 * Reads the live arrangement, computes a centred position beside the main display and moves the
 * given display there if needed.
 */
#include "app/VirtualDisplay/DisplayPlacement.hpp"

#include "app/VirtualDisplay/DisplayArrangement.hpp"

namespace tandemvue::DisplayPlacement {

PlacementResult place(uint32_t display, Size sizePoints, ScreenSide side,
                      DisplayArranging& arranger) {
    const uint32_t main = arranger.mainDisplayID();
    // The display itself is left out, or its present position would count as an obstacle to its
    // new one; the main display is passed separately.
    const auto others = arranger.otherDisplayBounds({display, main});
    const Point origin =
        DisplayArrangement::origin(arranger.mainDisplayBounds(), others, side, sizePoints, 0.5);
    PlacementResult result;
    // Exact comparison works because the computed origin is in whole points.
    if (arranger.bounds(display).origin == origin) {
        result.succeeded = true;
    } else {
        result.succeeded = arranger.setOrigin(origin, display);
    }
    result.bounds = arranger.bounds(display);
    return result;
}

} // namespace tandemvue::DisplayPlacement
