/*
 * Fits content into a rectangle and maps a point to fractions of a picture rectangle. Both
 * functions keep no state, turn away non-finite input first and standardize the rectangle before
 * measuring it.
 */
#include "protocol/PlayerGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace tandemvue::PlayerGeometry {
namespace {

bool valid(const Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

} // namespace

Rect aspectFitRect(const Size& c, const Rect& bounds) {
    if (!std::isfinite(c.width) || !std::isfinite(c.height) || !valid(bounds)) {
        return {};
    }
    const Rect r = bounds.standardized();
    if (!(c.width > 0 && c.height > 0 && r.width() > 0 && r.height() > 0)) {
        return {};
    }
    // The smaller ratio keeps both sides inside the bounds. Content of 1600 by 800 in 400 by 400
    // gives min(0.5, 0.25), so 400 by 200, placed 100 below the top edge.
    const double s = std::min(r.height() / c.height, r.width() / c.width);
    const double w = c.width * s;
    const double h = c.height * s;
    return {r.minX() + (r.width() - w) * 0.5, r.minY() + (r.height() - h) * 0.5, w, h};
}

std::optional<Normalized> normalizedPoint(const Point& p, const Rect& picture) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !valid(picture)) {
        return std::nullopt;
    }
    const Rect r = picture.standardized();
    if (!(r.width() > 0 && r.height() > 0)) {
        return std::nullopt;
    }
    // The tolerance is tested before clamping: with minX 0, an x of -1.5 passes and becomes 0,
    // while -2.5 yields nothing.
    if (p.x < r.minX() - edgeTolerance || p.x > r.maxX() + edgeTolerance ||
        p.y < r.minY() - edgeTolerance || p.y > r.maxY() + edgeTolerance) {
        return std::nullopt;
    }
    const double x = std::clamp((p.x - r.minX()) / r.width(), 0.0, 1.0);
    const double y = std::clamp((p.y - r.minY()) / r.height(), 0.0, 1.0);
    return Normalized{static_cast<float>(x), static_cast<float>(y)};
}

} // namespace tandemvue::PlayerGeometry
