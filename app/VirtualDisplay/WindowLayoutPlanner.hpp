#pragma once

#include "app/VirtualDisplay/WindowAccess.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

// The window layout guard's pure rules: what to watch, what to move back, which Accessibility
// window is which window-list window.
namespace tandemvue::WindowLayoutPlanner {

// Minimum x, minimum y, width and height each within the tolerance (inclusive).
bool isSame(const Rect& a, const Rect& b, double tolerance);
Point center(const Rect& frame);

// The index of the candidate that is the window with this frame and title, if one stands out.
std::optional<int> pick(const std::vector<AXWindowCandidate>& candidates, const Rect& frame,
                        const std::string& title);

// Other applications' windows whose centre lies on a physical display, in list order.
std::vector<GuardedWindow> makeSnapshot(const std::vector<GuardedWindow>& windows,
                                        const std::vector<DisplayRect>& displays,
                                        const std::set<uint32_t>& virtualDisplayIDs,
                                        int32_t ownPID);

// The moves that put the snapshot's windows back, and the windows to stop watching.
RestorePlan planRestore(const std::vector<GuardedWindow>& snapshot,
                        const std::vector<GuardedWindow>& current,
                        const std::vector<DisplayRect>& displays,
                        const std::set<uint32_t>& virtualDisplayIDs);

} // namespace tandemvue::WindowLayoutPlanner
