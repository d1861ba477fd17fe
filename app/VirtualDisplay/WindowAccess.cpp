/*
 * Counts windows for the guard's reports: small ones are skipped, off-screen ones counted by their
 * flag alone, the rest compared with each display.
 */
#include "app/VirtualDisplay/WindowAccess.hpp"

#include "app/VirtualDisplay/WindowLayoutPlanner.hpp"

namespace tandemvue {

WindowCensus WindowCensus::classify(const std::vector<Entry>& entries,
                                    const std::vector<Rect>& displays) {
    WindowCensus census;
    for (const auto& entry : entries) {
        if (entry.bounds.width() < 50 || entry.bounds.height() < 50) {
            continue;
        }
        if (!entry.onScreen) {
            ++census.offScreen;
            continue;
        }
        for (const auto& display : displays) {
            if (WindowLayoutPlanner::isSame(entry.bounds, display, 2)) {
                ++census.fullScreen;
                // One match is enough: displays with equal bounds must not count the window twice.
                break;
            }
        }
    }
    return census;
}

} // namespace tandemvue
