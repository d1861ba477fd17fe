#pragma once

#include <cstdint>
#include <optional>

namespace tandemvue {

// How tall the menu bar reserved on a display is. Main thread only.
class ScreenMetrics {
public:
    virtual ~ScreenMetrics() = default;
    // In points; none while no screen of that display is known.
    virtual std::optional<double> menuBarPoints(uint32_t displayID) = 0;
};

} // namespace tandemvue
