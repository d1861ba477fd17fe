/*
 * Works out which pixels of a display's picture land where in an output image, then scales them
 * there with libyuv. capturePlacement turns the configuration's rectangles into whole-pixel ones
 * clamped to their pictures. scaleInto depends on that clamping, because it offsets raw pointers
 * by those rectangles without checking them.
 */
#include "platform/CapturePlacement.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace tandemvue::platform {

namespace {

// The origin is clamped first so that at least one pixel is left for the size: in a width of 100,
// x = 120 with width 50 becomes x = 99 with width 1. Both limits must be at least 1, as std::clamp
// needs low <= high.
PixelRect clampRect(const Rect& r, int width, int height) {
    int x = std::clamp(int(std::lround(r.minX())), 0, width - 1);
    int y = std::clamp(int(std::lround(r.minY())), 0, height - 1);
    int w = std::clamp(int(std::lround(r.width())), 1, width - x);
    int h = std::clamp(int(std::lround(r.height())), 1, height - y);
    return {x, y, w, h};
}

} // namespace

CapturePlacement capturePlacement(int width, int height, Size points,
                                  const StreamConfiguration& c) {
    int outWidth = c.width > 0 ? c.width : width;
    int outHeight = c.height > 0 ? c.height : height;
    // Pixels per point: 2880 pixels showing 1440 points give 2.
    double sx = points.width > 0 ? width / points.width : 1;
    double sy = points.height > 0 ? height / points.height : 1;
    Rect source = c.sourceRect ? Rect{c.sourceRect->minX() * sx, c.sourceRect->minY() * sy,
                                      c.sourceRect->width() * sx, c.sourceRect->height() * sy}
                               : Rect{0, 0, double(width), double(height)};
    Rect destination = c.destinationRect.value_or(Rect{0, 0, double(outWidth), double(outHeight)});
    return {clampRect(source, width, height), clampRect(destination, outWidth, outHeight), outWidth,
            outHeight};
}

void reshape(Image& image, int width, int height) {
    image.width = width;
    image.height = height;
    image.bytesPerRow = width * 4;
    image.data.resize(size_t(width) * size_t(height) * 4);
}

void scaleInto(const uint8_t* pixels, int bytesPerRow, const CapturePlacement& p, Image& out) {
    reshape(out, p.outWidth, p.outHeight);
    // A crop overwrites every output pixel, so it can skip the black fill.
    if (!p.isCrop()) {
        auto* px = reinterpret_cast<uint32_t*>(out.data.data());
        std::fill(px, px + size_t(out.width) * size_t(out.height), 0xff000000u);
    }
    libyuv::ARGBScale(pixels + size_t(p.from.y) * size_t(bytesPerRow) + size_t(p.from.x) * 4,
                      bytesPerRow, p.from.width, p.from.height,
                      out.data.data() + size_t(p.to.y) * size_t(out.bytesPerRow) +
                          size_t(p.to.x) * 4,
                      out.bytesPerRow, p.to.width, p.to.height, libyuv::kFilterBilinear);
}

} // namespace tandemvue::platform
