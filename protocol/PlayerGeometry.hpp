#pragma once

#include "protocol/Geometry.hpp"

#include <optional>

namespace tandemvue::PlayerGeometry {

// A touch this far outside the picture, in points, still counts as on its edge.
inline constexpr double edgeTolerance = 2;

struct Normalized {
    float x;
    float y;
    bool operator==(const Normalized&) const = default;
};

// The largest rectangle of the content's aspect ratio centred in `bounds`; the zero rectangle
// when either has no valid positive size.
Rect aspectFitRect(const Size& contentSize, const Rect& bounds);
// The point as fractions 0...1 of `picture`, or nothing when it is off the picture.
std::optional<Normalized> normalizedPoint(const Point& p, const Rect& picture);

} // namespace tandemvue::PlayerGeometry
