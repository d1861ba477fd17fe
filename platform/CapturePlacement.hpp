#pragma once

#include "platform/Geometry.hpp"
#include "platform/ScreenCapture.hpp"

#include <cstdint>

namespace tandemvue::platform {

// A rectangle of whole pixels.
struct PixelRect {
    int x, y, width, height;
};

// Where the part of a display's picture that a stream or screenshot asks for goes in the
// output picture, on every desktop alike.
struct CapturePlacement {
    PixelRect from; // in the display's picture
    PixelRect to;   // in the output
    int outWidth;
    int outHeight;

    // The output is that part of the picture as it is: nothing to scale, nothing around it.
    bool isCrop() const {
        return from.width == to.width && from.height == to.height && to.x == 0 && to.y == 0 &&
               to.width == outWidth && to.height == outHeight;
    }
};

// For a picture of width × height pixels showing `points` of the desktop; the configuration's
// source rectangle is in points, its destination rectangle in output pixels.
CapturePlacement capturePlacement(int width, int height, Size points,
                                  const StreamConfiguration& configuration);

// Sizes an image, keeping its storage when it already has the size.
void reshape(Image& image, int width, int height);

// Scales the placement's part of `pixels` (ARGB) into `out`, sized to the output; what lies
// outside the destination rectangle is opaque black.
void scaleInto(const uint8_t* pixels, int bytesPerRow, const CapturePlacement& placement,
               Image& out);

} // namespace tandemvue::platform
