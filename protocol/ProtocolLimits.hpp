#pragma once

// The limits of the wire protocol, shared by both peers and every message that carries them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tandemvue::ProtocolLimits {

// One side of a stream, in pixels.
inline constexpr int minPixels = 200;
inline constexpr int maxPixels = 8192;
// A screen's scale, pixels per point.
inline constexpr double minScale = 1;
inline constexpr double maxScale = 4;
// A JSON message of the handshake, and any payload before the config.
inline constexpr size_t maxJSONBytes = 4096;

constexpr bool isValidSide(int64_t pixels) {
    return pixels >= minPixels && pixels <= maxPixels;
}

// Written so that NaN fails the comparison.
constexpr bool isValidScale(double scale) {
    return scale >= minScale && scale <= maxScale;
}

// Not finite gives the smallest scale; otherwise limited to the range.
inline double clampScale(double scale) {
    if (!std::isfinite(scale)) {
        return minScale;
    }
    return std::clamp(scale, minScale, maxScale);
}

} // namespace tandemvue::ProtocolLimits
