#pragma once

#include "protocol/ProtocolLimits.hpp"
#include "protocol/StreamSize.hpp"

namespace tandemvue::LandscapeSize {

// The protocol's limits for a stream side.
inline constexpr int minPixels = ProtocolLimits::minPixels;
inline constexpr int maxPixels = ProtocolLimits::maxPixels;

// Within the limits and even.
int clampPixels(int n);
// Not finite gives 1; otherwise limited to 1...4.
double clampScale(double s);
// The landscape stream size for the whole screen, whatever way the bounds are turned.
StreamSize fullScreen(double boundsWidthPoints, double boundsHeightPoints, double scale);

} // namespace tandemvue::LandscapeSize
