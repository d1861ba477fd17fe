#pragma once

#include "protocol/Geometry.hpp"

#include <utility>

namespace tandemvue {

namespace AspectFit {

// The content's aspect ratio fitted and centred in a rectangle of the target size at the
// origin, in whole pixels; the whole target when a side is not positive.
Rect rect(Size content, Size in);

} // namespace AspectFit

namespace MirrorCaptureSize {

// The encoded size of a mirrored main display: scaled down (never up) so that its larger side
// fits the phone's larger side, each side even and within 2...8192.
std::pair<int, int> encoded(Size native, int phoneWidth, int phoneHeight);

} // namespace MirrorCaptureSize
} // namespace tandemvue
