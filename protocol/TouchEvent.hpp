#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/Geometry.hpp"

#include <cstdint>
#include <optional>

namespace tandemvue {

struct TouchEvent {
    enum class Phase : uint8_t { began = 0, moved = 1, ended = 2 };
    static std::optional<Phase> phaseFrom(uint8_t raw);

    static constexpr size_t wireSize = 9;

    Phase phase;
    float x; // fraction of the picture width
    float y; // fraction of the picture height, 0 at the top

    Bytes encoded() const;
    // Exactly 9 bytes with a known phase; coordinates are taken as they are, NaN included.
    static std::optional<TouchEvent> decoded(ByteView payload);

    bool operator==(const TouchEvent&) const = default;
};

namespace TouchMapper {

// A point inside `rect` whatever the fractions are, NaN and infinities included.
Point point(const TouchEvent& event, const Rect& rect);

} // namespace TouchMapper
} // namespace tandemvue
