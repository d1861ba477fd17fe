/*
 * Turns a screen side into its raw text, an arrow and a French label, and raw text back into a
 * side. The way back compares against rawValue for each listed side, so both directions share one
 * spelling.
 */
#include "app/VirtualDisplay/ScreenSide.hpp"

namespace tandemvue {

std::string_view rawValue(ScreenSide side) {
    switch (side) {
    case ScreenSide::left:
        return "left";
    case ScreenSide::right:
        return "right";
    case ScreenSide::top:
        return "top";
    case ScreenSide::bottom:
        return "bottom";
    }
    // Only a value outside the enumerators gets here; it is treated as left, as in arrow and
    // label.
    return "left";
}

std::optional<ScreenSide> screenSide(std::string_view raw) {
    for (ScreenSide side : allScreenSides) {
        // The match is exact, so "Left" gives none.
        if (raw == rawValue(side)) {
            return side;
        }
    }
    return std::nullopt;
}

std::string_view arrow(ScreenSide side) {
    switch (side) {
    case ScreenSide::left:
        return "\u2190";
    case ScreenSide::right:
        return "\u2192";
    case ScreenSide::top:
        return "\u2191";
    case ScreenSide::bottom:
        return "\u2193";
    }
    return "\u2190";
}

std::string_view label(ScreenSide side) {
    switch (side) {
    case ScreenSide::left:
        return "Gauche";
    case ScreenSide::right:
        return "Droite";
    case ScreenSide::top:
        return "Haut";
    case ScreenSide::bottom:
        return "Bas";
    }
    return "Gauche";
}

} // namespace tandemvue
