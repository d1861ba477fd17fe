/*
 * Chooses which displays get a panel and where it goes, in plain functions without state.
 */
#include "app/Overlay/OverlayFrame.hpp"

#include "app/VirtualDisplay/VendorNumber.hpp"

namespace tandemvue {

std::vector<OverlayDisplay> OverlayTargets::real(const std::vector<OverlayInfo>& displays) {
    std::vector<OverlayDisplay> targets;
    for (const auto& d : displays) {
        if (d.vendor != tandemvueVendorNumber) {
            targets.push_back({d.id, d.bounds, d.mirrorOf.has_value()});
        }
    }
    return targets;
}

Rect OverlayFrame::target(const std::optional<Rect>& current, bool isMirrorSlave,
                          const Rect& lastGood) {
    // A display that is missing, mirrors another or has no area keeps its last frame.
    if (current && !isMirrorSlave && current->size.width > 0 && current->size.height > 0) {
        return *current;
    }
    return lastGood;
}

Rect OverlayFrame::cocoaFrame(const Rect& cg, double primaryHeight) {
    // The y axis flips, so the lower edge becomes the origin: y 100 and height 200 on a 1080-high
    // primary give 1080 - 300 = 780.
    return {cg.minX(), primaryHeight - cg.maxY(), cg.width(), cg.height()};
}

} // namespace tandemvue
