#pragma once

#include "protocol/Geometry.hpp"

namespace tandemvue {

// A virtual display's size in pixels and its backing scale, always within what a virtual display
// accepts: 200...8192 pixels each way, a multiple of the scale, scale 1 or 2.
class DisplayGeometry {
public:
    static constexpr int minPixels = 200;
    static constexpr int maxPixels = 8192;

    // Never fails: the arguments are brought into range.
    DisplayGeometry(int pixelWidth, int pixelHeight, int backingScale);

    static int clamp(int pixels);

    int pixelWidth() const { return pixelWidth_; }
    int pixelHeight() const { return pixelHeight_; }
    int backingScale() const { return backingScale_; }
    int logicalWidth() const { return pixelWidth_ / backingScale_; }
    int logicalHeight() const { return pixelHeight_ / backingScale_; }
    Size logicalSize() const { return {double(logicalWidth()), double(logicalHeight())}; }

    bool operator==(const DisplayGeometry&) const = default;

private:
    int pixelWidth_;
    int pixelHeight_;
    int backingScale_;
};

std::ostream& operator<<(std::ostream& os, const DisplayGeometry& g);

} // namespace tandemvue
