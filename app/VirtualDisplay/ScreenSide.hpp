#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string_view>

namespace tandemvue {

// Where a device's display sits relative to the main display.
enum class ScreenSide : uint8_t { left, right, top, bottom };

inline constexpr std::array<ScreenSide, 4> allScreenSides = {ScreenSide::left, ScreenSide::right,
                                                             ScreenSide::top, ScreenSide::bottom};

// "left", "right", "top", "bottom": how a side is stored.
std::string_view rawValue(ScreenSide side);
// Exactly those four strings, case-sensitive.
std::optional<ScreenSide> screenSide(std::string_view raw);
// The side's arrow character, UTF-8.
std::string_view arrow(ScreenSide side);
// The side's name in the interface.
std::string_view label(ScreenSide side);

inline std::ostream& operator<<(std::ostream& os, ScreenSide side) {
    return os << rawValue(side);
}

} // namespace tandemvue
