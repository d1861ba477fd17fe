/*
 * Converts a touch to and from its wire form, one phase byte and then x and y as big-endian float
 * bits, and maps its fractions onto a rectangle.
 */
#include "protocol/TouchEvent.hpp"

#include <bit>
#include <cmath>

namespace tandemvue {
namespace {

// Clamps the fraction to 0..1, with NaN taken as 0, then keeps the result at least one unit short
// of the far edge. With origin 10 and length 100, fraction 1 gives 10 + min(100, 99) = 109.
double mapAxis(float fraction, double origin, double length) {
    double f = fraction;
    if (std::isnan(f) || f < 0) {
        f = 0;
    } else if (f > 1) {
        f = 1;
    }
    // A length of 1 or less leaves only the origin.
    const double limit = length - 1 <= 0 ? 0 : length - 1;
    return origin + std::min(f * length, limit);
}

} // namespace

std::optional<TouchEvent::Phase> TouchEvent::phaseFrom(uint8_t raw) {
    // Phase ends at 2; a larger byte would cast to a value without a name.
    if (raw <= 2) {
        return static_cast<Phase>(raw);
    }
    return std::nullopt;
}

Bytes TouchEvent::encoded() const {
    Bytes out;
    out.reserve(wireSize);
    out.push_back(static_cast<uint8_t>(phase));
    appendBigEndian(out, std::bit_cast<uint32_t>(x), 4);
    appendBigEndian(out, std::bit_cast<uint32_t>(y), 4);
    return out;
}

std::optional<TouchEvent> TouchEvent::decoded(ByteView payload) {
    if (payload.size() != wireSize) {
        return std::nullopt;
    }
    const auto phase = phaseFrom(payload[0]);
    if (!phase) {
        return std::nullopt;
    }
    const auto x =
        std::bit_cast<float>(static_cast<uint32_t>(readBigEndian(payload.data() + 1, 4)));
    const auto y =
        std::bit_cast<float>(static_cast<uint32_t>(readBigEndian(payload.data() + 5, 4)));
    return TouchEvent{*phase, x, y};
}

namespace TouchMapper {

Point point(const TouchEvent& event, const Rect& rect) {
    const Rect r = rect.standardized();
    return {mapAxis(event.x, r.origin.x, r.size.width),
            mapAxis(event.y, r.origin.y, r.size.height)};
}

} // namespace TouchMapper
} // namespace tandemvue
