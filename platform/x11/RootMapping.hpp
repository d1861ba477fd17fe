#pragma once

#include "platform/Geometry.hpp"

#include <cmath>
#include <cstdint>

namespace tandemvue::platform::x11 {

// A region of the root window, in X pixels.
struct PixelBox {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelBox&) const = default;
};

// The root's size in pixels and millimetres.
struct ScreenSize {
    int width = 0, height = 0;
    uint32_t mmWidth = 0, mmHeight = 0;
    bool operator==(const ScreenSize&) const = default;
};

// Global points and the root window's pixels. X renders every monitor at the desktop's one
// scale, so a point is `scale` pixels everywhere; the root's corner is the global point
// `origin` (left of or above the main display's corner when a display lies there).
struct RootMapping {
    int scale = 1;
    Point origin = {};

    double pixels(double points) const { return points * scale; }
    double points(double pixels) const { return pixels / scale; }

    Point toRoot(Point global) const {
        return {pixels(global.x - origin.x), pixels(global.y - origin.y)};
    }
    Point toGlobal(double rootX, double rootY) const {
        return {points(rootX) + origin.x, points(rootY) + origin.y};
    }
    PixelBox toRoot(const Rect& global) const {
        const Point at = toRoot(global.origin);
        return {int(std::lround(at.x)), int(std::lround(at.y)),
                int(std::lround(pixels(global.width()))),
                int(std::lround(pixels(global.height())))};
    }
    Rect toGlobal(const PixelBox& box) const {
        return {toGlobal(box.x, box.y), Size{points(box.width), points(box.height)}};
    }
};

} // namespace tandemvue::platform::x11
