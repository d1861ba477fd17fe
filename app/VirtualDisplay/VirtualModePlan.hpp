#pragma once

#include "app/VirtualDisplay/DisplayModeSpec.hpp"

#include <optional>
#include <ostream>
#include <vector>

namespace tandemvue {

// The modes a virtual display offers and the largest pixel size it must accept.
struct VirtualModePlan {
    struct Entry {
        int width = 0;  // points
        int height = 0; // points
        double refresh = 0;

        bool operator==(const Entry&) const = default;
    };

    int maxPixelsWide = 0;
    int maxPixelsHigh = 0;
    std::vector<Entry> modes;

    // The display's own mode, and the extra mode beside it (before it with `extraFirst`) when
    // the display is HiDPI and the extra mode has another point size.
    static VirtualModePlan make(int widthPx, int heightPx, int backingScale, double refresh,
                                const std::optional<DisplayModeSpec>& extra, bool extraFirst);

    bool operator==(const VirtualModePlan&) const = default;
};

std::ostream& operator<<(std::ostream& os, const VirtualModePlan::Entry& entry);

} // namespace tandemvue
