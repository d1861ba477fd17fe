/*
 * Overlap and union of rectangles, worked out from their edges.
 */
#pragma once

#include "protocol/Geometry.hpp"

namespace tandemvue {

// The comparisons are strict, so rectangles that only share an edge do not intersect: x ranges 0
// to 10 and 10 to 20 give false.
inline bool intersects(const Rect& a, const Rect& b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

// Smallest rectangle holding both; an empty rectangle adds nothing.
inline Rect unionOf(const Rect& a, const Rect& b) {
    if (a.isEmpty()) {
        return b.standardized();
    }
    if (b.isEmpty()) {
        return a.standardized();
    }
    double x = std::min(a.minX(), b.minX());
    double y = std::min(a.minY(), b.minY());
    return {x, y, std::max(a.maxX(), b.maxX()) - x, std::max(a.maxY(), b.maxY()) - y};
}

} // namespace tandemvue
