#pragma once

#include <ostream>
#include <string>

namespace tandemvue {

// One display mode, the currency in which the arrangement seam reports modes.
struct DisplayModeSpec {
    int width = 0;  // points
    int height = 0; // points
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refresh = 0; // hertz; 0 or less: not reported

    // "1512x982pt/3024x1964px@60Hz", the rate truncated.
    std::string description() const;

    bool operator==(const DisplayModeSpec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DisplayModeSpec& mode);

} // namespace tandemvue
