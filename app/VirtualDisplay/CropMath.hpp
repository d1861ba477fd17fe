#pragma once

#include "app/VirtualDisplay/DisplayGeometry.hpp"
#include "protocol/Geometry.hpp"
#include "protocol/Handshake.hpp"

#include <optional>
#include <ostream>
#include <utility>

namespace tandemvue {

class DisplayPlan;

// The arithmetic of a device's virtual display: made taller than the device by the menu bar,
// whose band is then left out of the capture, so the device sees a desktop of its own size.
namespace CropMath {

// The band in pixels under a menu bar of this height; 0 for a height that is not a finite
// number above 0.
int cropTopPixels(double menuBarPoints, int backingScale);

// The plan of one device's display, from its pixel size as the device sent it.
DisplayPlan plan(int phoneWidth, int phoneHeight, StreamMode mode, double menuBarPoints,
                 int backingScale);

// The stream's size for a display the desktop renders at renderedWidth x renderedHeight pixels:
// the plan's encoded size, or the rendered pixels' share of it when the desktop renders fewer
// pixels than planned (a desktop at scale 1), unless a side would fall under the smallest size.
std::pair<int, int> streamSize(const DisplayPlan& plan, int renderedWidth, int renderedHeight);

// The part of that display to capture for a stream of streamSize: the plan's source rectangle,
// or, where the stream carries the rendered pixels' share, the rendered pixels that are exactly
// the stream's (a last odd row or column left out), so that the capture copies and never scales.
std::optional<Rect> streamSourceRect(const DisplayPlan& plan, int renderedWidth,
                                     int renderedHeight);

// More than one point apart.
bool needsAdjustment(double assumed, double measured);
// The measured height when it differs enough from the assumed one to build again.
std::optional<double> adjustedMenuBarPoints(double assumed, std::optional<double> measured);
// The menu-bar height read off a screen's frame and visible frame (bottom-left origin, y
// upwards); never negative.
double measuredMenuBarPoints(const Rect& frame, const Rect& visibleFrame);

} // namespace CropMath

// One device's virtual display: what to create, which band to leave out at the top, what to
// capture and what size to encode.
class DisplayPlan {
public:
    StreamMode mode() const { return mode_; }
    int encodedWidth() const { return encodedWidth_; }
    // The visible height.
    int encodedHeight() const { return encodedHeight_; }
    // Pixels left out at the top; 0 in mirror mode.
    int cropTop() const { return cropTop_; }
    const DisplayGeometry& geometry() const { return geometry_; }
    // In points, y from the top of the display; absent in mirror mode.
    const std::optional<Rect>& sourceRect() const { return sourceRect_; }

    bool operator==(const DisplayPlan&) const = default;

private:
    friend DisplayPlan CropMath::plan(int, int, StreamMode, double, int);
    DisplayPlan(StreamMode mode, int encodedWidth, int encodedHeight, int cropTop,
                DisplayGeometry geometry, std::optional<Rect> sourceRect)
        : mode_(mode), encodedWidth_(encodedWidth), encodedHeight_(encodedHeight),
          cropTop_(cropTop), geometry_(geometry), sourceRect_(sourceRect) {}

    StreamMode mode_;
    int encodedWidth_;
    int encodedHeight_;
    int cropTop_;
    DisplayGeometry geometry_;
    std::optional<Rect> sourceRect_;
};

std::ostream& operator<<(std::ostream& os, const DisplayPlan& plan);

} // namespace tandemvue
