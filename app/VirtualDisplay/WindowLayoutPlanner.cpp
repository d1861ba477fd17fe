/*
 * Decides, purely from the lists passed in, which windows to remember and how to put them back.
 * makeSnapshot reduces a window list to the windows worth watching; planRestore later sets that
 * snapshot against a newer list, matching by key, and leaves, moves or drops each saved window.
 * pick links such a window to its Accessibility counterpart, which is found by frame and title. No
 * state is kept between calls, so the caller holds the snapshot and passes in the displays as they
 * are now.
 */
#include "app/VirtualDisplay/WindowLayoutPlanner.hpp"

#include <cmath>
#include <map>

namespace tandemvue::WindowLayoutPlanner {

namespace {

// When the displays are all virtual the result is empty, and then onAny rejects any point: nothing
// is snapshotted and nothing is moved.
std::vector<Rect> physical(const std::vector<DisplayRect>& displays,
                           const std::set<uint32_t>& virtualDisplayIDs) {
    std::vector<Rect> rects;
    for (const auto& d : displays) {
        if (!virtualDisplayIDs.contains(d.id)) {
            rects.push_back(d.bounds);
        }
    }
    return rects;
}

bool onAny(const std::vector<Rect>& rects, Point p) {
    for (const auto& r : rects) {
        if (r.contains(p)) {
            return true;
        }
    }
    return false;
}

// The exact title among some candidates, when exactly one has it.
std::optional<int> byTitle(const std::vector<const AXWindowCandidate*>& among,
                           const std::string& title) {
    std::optional<int> found;
    for (const auto* c : among) {
        if (c->title == title) {
            if (found) {
                return std::nullopt;
            }
            found = c->index;
        }
    }
    return found;
}

} // namespace

bool isSame(const Rect& a, const Rect& b, double tolerance) {
    return std::abs(a.minX() - b.minX()) <= tolerance &&
           std::abs(a.minY() - b.minY()) <= tolerance &&
           std::abs(a.width() - b.width()) <= tolerance &&
           std::abs(a.height() - b.height()) <= tolerance;
}

Point center(const Rect& frame) {
    return {frame.midX(), frame.midY()};
}

std::optional<int> pick(const std::vector<AXWindowCandidate>& candidates, const Rect& frame,
                        const std::string& title) {
    // Both lists point into candidates, so they must not outlive this call.
    std::vector<const AXWindowCandidate*> byFrame;
    std::vector<const AXWindowCandidate*> all;
    for (const auto& c : candidates) {
        all.push_back(&c);
        if (isSame(c.frame, frame, 2)) {
            byFrame.push_back(&c);
        }
    }
    if (byFrame.size() == 1) {
        return byFrame.front()->index;
    }
    // Without a title, several windows of one frame, or none, cannot be told apart.
    if (title.empty()) {
        return std::nullopt;
    }
    // The title breaks a tie between frame matches, and searches all candidates just when no frame
    // matched. With "A" and "B" on the same frame, "B" picks the second, while "C" gives nothing
    // even if a window elsewhere has that title.
    return byTitle(byFrame.empty() ? all : byFrame, title);
}

std::vector<GuardedWindow> makeSnapshot(const std::vector<GuardedWindow>& windows,
                                        const std::vector<DisplayRect>& displays,
                                        const std::set<uint32_t>& virtualDisplayIDs,
                                        int32_t ownPID) {
    const auto rects = physical(displays, virtualDisplayIDs);
    std::vector<GuardedWindow> kept;
    for (const auto& w : windows) {
        if (w.pid != ownPID && w.bounds.size.width > 0 && w.bounds.size.height > 0 &&
            onAny(rects, center(w.bounds))) {
            kept.push_back(w);
        }
    }
    return kept;
}

RestorePlan planRestore(const std::vector<GuardedWindow>& snapshot,
                        const std::vector<GuardedWindow>& current,
                        const std::vector<DisplayRect>& displays,
                        const std::set<uint32_t>& virtualDisplayIDs) {
    const auto rects = physical(displays, virtualDisplayIDs);
    std::map<WindowKey, const GuardedWindow*> now;
    for (const auto& w : current) {
        now.emplace(w.key(), &w); // the first of duplicates wins
    }
    RestorePlan plan;
    for (const auto& saved : snapshot) {
        auto it = now.find(saved.key());
        const bool listed = it != now.end();
        // A window still in place goes into neither list, so it stays watched. A shift of 1 counts
        // as in place, one of 2 does not.
        if (listed && isSame(it->second->bounds, saved.bounds, 1.5)) {
            continue;
        }
        if (listed && onAny(rects, center(saved.bounds))) {
            // Pairs the window as it is listed now with the bounds it had in the snapshot, which
            // are the target.
            plan.moves.push_back({*it->second, saved.bounds});
        } else {
            // Closed, hidden or off-screen, or its old place no longer exists.
            plan.dropped.insert(saved.key());
        }
    }
    return plan;
}

} // namespace tandemvue::WindowLayoutPlanner
