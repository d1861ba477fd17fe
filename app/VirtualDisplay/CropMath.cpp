/*
 * Turns a device's pixel size and a menu-bar height into the display to create, the band to skip
 * and the rectangle to capture. The plan is computed first; the stream functions then take it
 * together with the size the desktop really renders, and fall back on its values whenever that
 * size gives no usable smaller stream. Plans count in pixels while capture rectangles are in
 * points, so each rectangle passes through a scale. Nothing is stored between calls.
 */
#include "app/VirtualDisplay/CropMath.hpp"

#include <algorithm>
#include <cmath>

namespace tandemvue {

namespace {

// Drops the odd pixel: 1179 becomes 1178, and an even value stays as it is.
int evened(int value) {
    return value - value % 2;
}

} // namespace

namespace CropMath {

int cropTopPixels(double menuBarPoints, int backingScale) {
    // Must come before the conversion to int, which is undefined for NaN or infinity.
    if (!std::isfinite(menuBarPoints) || menuBarPoints <= 0) {
        return 0;
    }
    // A thousandth of a point over a whole height still counts as that height. Heights past
    // any display's size are cut before the conversion, which could not hold them.
    double points = std::min(std::ceil(menuBarPoints - 0.001), double(DisplayGeometry::maxPixels));
    // A height of 37.5 points rounds up to 38, which is 76 pixels at scale 2. A scale above 2
    // still only doubles.
    return int(points) * (backingScale >= 2 ? 2 : 1);
}

// With 1178x2556 pixels, 24 points and scale 2, and sizes within the limits, the crop is 48, the
// display 1178x2604 and the source rectangle (0, 24, 589, 1278).
DisplayPlan plan(int phoneWidth, int phoneHeight, StreamMode mode, double menuBarPoints,
                 int backingScale) {
    const int width = DisplayGeometry::clamp(phoneWidth);
    const int height = DisplayGeometry::clamp(phoneHeight);
    const int evenW = evened(width);
    const int evenH = evened(height);
    if (mode == StreamMode::mirror) {
        return {mode, evenW, evenH, 0, DisplayGeometry(evenW, evenH, backingScale), std::nullopt};
    }
    // An oversized menu-bar height can take at most a third of the device's height.
    const int maxCrop = evened(height / 3);
    const int crop = std::min(maxCrop, cropTopPixels(menuBarPoints, backingScale));
    // When crop and picture together exceed the largest display, the picture gives way and the
    // crop stays whole.
    const int visible = std::min(evened(DisplayGeometry::maxPixels - crop), evenH);
    DisplayGeometry geometry(evenW, crop + visible, backingScale);
    const double scale = geometry.backingScale();
    Rect source(0, crop / scale, evenW / scale, visible / scale);
    return {mode, evenW, visible, crop, geometry, source};
}

std::pair<int, int> streamSize(const DisplayPlan& plan, int renderedWidth, int renderedHeight) {
    const DisplayGeometry& planned = plan.geometry();
    const std::pair<int, int> encoded{plan.encodedWidth(), plan.encodedHeight()};
    // One side reaching its planned size is enough to keep the encoded size. The zero checks also
    // protect the divisions in streamSourceRect, which returns early on that result.
    if (renderedWidth <= 0 || renderedHeight <= 0 || renderedWidth >= planned.pixelWidth() ||
        renderedHeight >= planned.pixelHeight()) {
        return encoded;
    }
    // A plan of 1178x2604 encoded as 1178x2556 but rendered at 589x1302 gives 588x1278: 589 is
    // evened down. Multiplying as double avoids int overflow.
    const int width =
        evened(int(std::lround(double(encoded.first) * renderedWidth / planned.pixelWidth())));
    const int height =
        evened(int(std::lround(double(encoded.second) * renderedHeight / planned.pixelHeight())));
    if (width < DisplayGeometry::minPixels || height < DisplayGeometry::minPixels) {
        return encoded;
    }
    return {width, height};
}

std::optional<Rect> streamSourceRect(const DisplayPlan& plan, int renderedWidth,
                                     int renderedHeight) {
    const auto& source = plan.sourceRect();
    const auto [width, height] = streamSize(plan, renderedWidth, renderedHeight);
    if (!source || (width == plan.encodedWidth() && height == plan.encodedHeight())) {
        return source;
    }
    const Size points = plan.geometry().logicalSize();
    // Converts stream pixels to points by the rendered density, keeping the planned top-left
    // corner so the menu bar stays out.
    return Rect(source->minX(), source->minY(), width * points.width / renderedWidth,
                height * points.height / renderedHeight);
}

bool needsAdjustment(double assumed, double measured) {
    // A gap of exactly one point, or a NaN, asks for no adjustment.
    return std::abs(assumed - measured) > 1.0;
}

std::optional<double> adjustedMenuBarPoints(double assumed, std::optional<double> measured) {
    if (measured && needsAdjustment(assumed, *measured)) {
        return measured;
    }
    return std::nullopt;
}

double measuredMenuBarPoints(const Rect& frame, const Rect& visibleFrame) {
    // Only the top edges count, so space reserved at the bottom of the screen has no effect: 900
    // against 876 gives 24.
    double difference = frame.maxY() - visibleFrame.maxY();
    return difference >= 0 ? difference : 0; // NaN fails the test too
}

} // namespace CropMath

std::ostream& operator<<(std::ostream& os, const DisplayPlan& plan) {
    os << "{" << plan.mode() << " " << plan.geometry() << " crop " << plan.cropTop() << " encoded "
       << plan.encodedWidth() << "x" << plan.encodedHeight();
    if (plan.sourceRect()) {
        os << " source " << *plan.sourceRect();
    }
    return os << "}";
}

} // namespace tandemvue
