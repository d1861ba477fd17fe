#include "app/VirtualDisplay/VirtualModePlan.hpp"

#include <algorithm>

namespace tandemvue {

VirtualModePlan VirtualModePlan::make(int widthPx, int heightPx, int backingScale, double refresh,
                                      const std::optional<DisplayModeSpec>& extra,
                                      bool extraFirst) {
    const bool hiDPI = backingScale >= 2;
    const Entry own{hiDPI ? widthPx / backingScale : widthPx,
                    hiDPI ? heightPx / backingScale : heightPx, refresh};
    if (!hiDPI || !extra || (extra->width == own.width && extra->height == own.height)) {
        return {widthPx, heightPx, {own}};
    }
    const Entry second{extra->width, extra->height, extra->refresh > 0 ? extra->refresh : 60};
    VirtualModePlan plan;
    // Offered on this HiDPI display, the extra mode has the display's pixels per point, whatever
    // it has on the built-in display (one a point on a desktop at scale 1).
    plan.maxPixelsWide = std::max(widthPx, extra->width * backingScale);
    plan.maxPixelsHigh = std::max(heightPx, extra->height * backingScale);
    plan.modes = extraFirst ? std::vector<Entry>{second, own} : std::vector<Entry>{own, second};
    return plan;
}

std::ostream& operator<<(std::ostream& os, const VirtualModePlan::Entry& entry) {
    return os << entry.width << "x" << entry.height << "@" << entry.refresh;
}

} // namespace tandemvue
