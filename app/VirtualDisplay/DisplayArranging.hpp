#pragma once

#include "app/VirtualDisplay/DisplayModeSpec.hpp"
#include "app/VirtualDisplay/MainDisplayState.hpp"
#include "protocol/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tandemvue {

// How the rest of the program queries and reconfigures the displays. Display ids are those of
// the display services; coordinates are global points with the main display's top-left corner
// at the origin and y downwards. Main thread only.
class DisplayArranging {
public:
    virtual ~DisplayArranging() = default;

    virtual uint32_t mainDisplayID() = 0;
    virtual Rect mainDisplayBounds() = 0;
    // One log line listing the display's current mode and all its modes.
    virtual std::string describeModes(uint32_t display) = 0;
    virtual std::optional<DisplayModeSpec> currentModeSpec(uint32_t display) = 0;
    virtual std::optional<DisplayModeSpec> mainDisplayModeSpec() = 0;
    // One configuration transaction: takes `unmirror` out of their mirror sets, selects the
    // mode of that point size when one is given and offered, and moves `virtualDisplay`, all in
    // one reconfiguration. False, with nothing changed, when any of it fails (an unoffered
    // mode is no failure).
    virtual bool settle(uint32_t virtualDisplay, Point origin,
                        const std::vector<uint32_t>& unmirror, std::optional<Size> selectMode) = 0;
    virtual Size mainDisplayPixelSize() = 0;
    virtual Rect bounds(uint32_t display) = 0;
    virtual bool isOnline(uint32_t display) = 0;
    // One configuration transaction that moves one display.
    virtual bool setOrigin(Point origin, uint32_t display) = 0;
    // Puts a saved main-display mode and origin back, in one configuration transaction, when
    // the display is online and differs from it.
    virtual RestoreOutcome restoreMain(const MainDisplayState& saved) = 0;
    // The bounds of the active displays not in the set, in the system's list order.
    virtual std::vector<Rect> otherDisplayBounds(const std::set<uint32_t>& excluding) = 0;
};

} // namespace tandemvue
