#include "app/VirtualDisplay/StandbyText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tandemvue::StandbyText {

std::string line(double remaining) {
    // A value that is not a number reads as nothing left.
    const double left = std::isnan(remaining) ? 0 : std::ceil(std::max(0.0, remaining));
    const auto seconds = left > 1e15 ? int64_t(1e15) : int64_t(left);
    return "Écran virtuel conservé encore " + std::to_string(seconds) + " s";
}

} // namespace tandemvue::StandbyText
