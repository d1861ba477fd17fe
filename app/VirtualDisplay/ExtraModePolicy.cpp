/*
 * Decides whether a new display also offers the main display's current mode, and fills in a
 * missing refresh rate.
 */
#include "app/VirtualDisplay/ExtraModePolicy.hpp"

namespace tandemvue::ExtraModePolicy {

std::optional<DisplayModeSpec> mode(const std::optional<DisplayModeSpec>& builtin,
                                    const DisplayGeometry& target, bool enabled) {
    if (!enabled || !builtin) {
        return std::nullopt;
    }
    // Only point sizes are compared, so a mode with the same points but other pixels is dropped
    // too.
    if (builtin->width == target.logicalWidth() && builtin->height == target.logicalHeight()) {
        return std::nullopt;
    }
    DisplayModeSpec extra = *builtin;
    // Written as a negation so that NaN also becomes 60.
    if (!(extra.refresh > 0)) {
        extra.refresh = 60;
    }
    return extra;
}

} // namespace tandemvue::ExtraModePolicy
