/*
 * Feeds arbitrary bytes to the TouchEvent decoder: accepted input must encode back byte for byte
 * and map inside a rectangle.
 */
#include "protocol/TouchEvent.hpp"

#include <cmath>
#include <cstdlib>

using namespace tandemvue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto event = TouchEvent::decoded(ByteView(data, size));
    if (!event) {
        return 0;
    }
    if (event->encoded() != Bytes(data, data + size)) {
        std::abort();
    }
    // Whatever the coordinates, the point stays inside the rectangle.
    const Rect rect(1920, -40, 1180, 820);
    const auto p = TouchMapper::point(*event, rect);
    // Written as a negated conjunction so that NaN, which fails every one of these comparisons,
    // also aborts.
    if (!(p.x >= rect.minX() && p.x <= rect.maxX() - 1 && p.y >= rect.minY() &&
          p.y <= rect.maxY() - 1)) {
        std::abort();
    }
    return 0;
}
