#pragma once

#include "app/VirtualDisplay/DisplayGeometry.hpp"
#include "app/VirtualDisplay/DisplayModeSpec.hpp"

#include <optional>

namespace tandemvue {

namespace ExtraModePolicy {

// The main display's current mode as a second mode of the display about to be made, unless the
// switch is off, the mode is unknown or the display's own mode already has its point size.
std::optional<DisplayModeSpec> mode(const std::optional<DisplayModeSpec>& builtin,
                                    const DisplayGeometry& target, bool enabled);

} // namespace ExtraModePolicy
} // namespace tandemvue
