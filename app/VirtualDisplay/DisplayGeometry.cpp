/*
 * Brings requested display sizes into the supported range and trims them to a multiple of the
 * backing scale.
 */
#include "app/VirtualDisplay/DisplayGeometry.hpp"

#include <algorithm>

namespace tandemvue {

DisplayGeometry::DisplayGeometry(int pixelWidth, int pixelHeight, int backingScale)
    : backingScale_(std::clamp(backingScale, 1, 2)) {
    // Set in the body because backingScale_ is declared after the pixel fields and so is
    // initialised after them. Trimming cannot fall below the minimum, as 200 is even: 201 at scale
    // 2 gives 200.
    pixelWidth_ = clamp(pixelWidth) - clamp(pixelWidth) % backingScale_;
    pixelHeight_ = clamp(pixelHeight) - clamp(pixelHeight) % backingScale_;
}

int DisplayGeometry::clamp(int pixels) {
    return std::clamp(pixels, minPixels, maxPixels);
}

std::ostream& operator<<(std::ostream& os, const DisplayGeometry& g) {
    return os << g.pixelWidth() << "x" << g.pixelHeight() << "px@" << g.backingScale() << "x";
}

} // namespace tandemvue
