/*
 * Works out sizes for mirroring: rect() places a picture inside a target in its own proportions,
 * and encoded() chooses the dimensions to encode.
 */
#include "app/MirrorCapture.hpp"

#include "protocol/ProtocolLimits.hpp"

#include <algorithm>
#include <cmath>

namespace tandemvue {

namespace AspectFit {

Rect rect(Size content, Size in) {
    // Written so that NaN sides fail the test too.
    if (!(content.width > 0 && content.height > 0 && in.width > 0 && in.height > 0)) {
        return {0, 0, in.width, in.height};
    }
    // The tighter side decides: 1600x1000 in 800x800 gives min(0.8, 0.5) = 0.5, so 800x500 with
    // its origin at 0, 150.
    const double s = std::min(in.height / content.height, in.width / content.width);
    const double w = std::round(content.width * s);
    const double h = std::round(content.height * s);
    return {std::round((in.width - w) * 0.5), std::round((in.height - h) * 0.5), w, h};
}

} // namespace AspectFit

namespace MirrorCaptureSize {

namespace {

int evenSide(double side) {
    // Rounds to the nearest even number: 1125 gives 562.5, then 563, so 1126.
    return int(std::clamp(2 * std::round(side / 2), 2.0, double(ProtocolLimits::maxPixels)));
}

int evenOrTwo(int side) {
    return side < 2 ? 2 : side - side % 2;
}

} // namespace

std::pair<int, int> encoded(Size native, int phoneWidth, int phoneHeight) {
    const int phoneMax = std::max(phoneWidth, phoneHeight);
    if (std::isfinite(native.width) && std::isfinite(native.height) && native.width > 0 &&
        native.height > 0 && phoneMax > 0) {
        // Comparing the longer sides makes the phone's orientation irrelevant: 3840x2160 for a
        // 1080x2400 phone gives f = 0.625 and 2400x1350.
        const double f = std::min(phoneMax / std::max(native.width, native.height), 1.0);
        return {evenSide(native.width * f), evenSide(native.height * f)};
    }
    // Without usable sizes above, the phone's own are taken, rounded down to even: 1081 becomes
    // 1080.
    return {evenOrTwo(phoneWidth), evenOrTwo(phoneHeight)};
}

} // namespace MirrorCaptureSize
} // namespace tandemvue
