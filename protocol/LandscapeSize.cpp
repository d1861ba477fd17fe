/*
 * Converts screen bounds in points into a landscape stream size: the scale is clamped, each side
 * is multiplied, floored and clamped to an even number, then the longer side becomes the width.
 */
#include "protocol/LandscapeSize.hpp"

#include <algorithm>
#include <cmath>

namespace tandemvue::LandscapeSize {
namespace {

int pixels(double x) {
    if (!std::isfinite(x)) {
        return minPixels;
    }
    // Bounded before the conversion so that no value can overflow an int.
    const double bounded = std::max(std::floor(std::min(x, 1'000'000.0)), -1.0);
    return clampPixels(static_cast<int>(bounded));
}

} // namespace

int clampPixels(int n) {
    const int limited = std::clamp(n, minPixels, maxPixels);
    // Rounds down, so 1179 gives 1178. The minimum must be even, or this step would go below it.
    return limited - limited % 2;
}

double clampScale(double s) {
    return ProtocolLimits::clampScale(s);
}

StreamSize fullScreen(double boundsWidthPoints, double boundsHeightPoints, double scale) {
    // The clamped scale is both used and returned, so size and scale agree.
    const double c = clampScale(scale);
    const int a = pixels(boundsWidthPoints * c);
    const int b = pixels(boundsHeightPoints * c);
    return {std::max(a, b), std::min(a, b), c};
}

} // namespace tandemvue::LandscapeSize
