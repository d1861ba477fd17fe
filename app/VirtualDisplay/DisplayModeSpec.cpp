#include "app/VirtualDisplay/DisplayModeSpec.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>

namespace tandemvue {

std::string DisplayModeSpec::description() const {
    // A rate that no integer can hold prints as 0 rather than whatever the conversion makes.
    int64_t hertz = std::isfinite(refresh) && std::abs(refresh) < 1e15 ? int64_t(refresh) : 0;
    std::ostringstream out;
    out << width << "x" << height << "pt/" << pixelWidth << "x" << pixelHeight << "px@" << hertz
        << "Hz";
    return out.str();
}

std::ostream& operator<<(std::ostream& os, const DisplayModeSpec& mode) {
    return os << mode.description();
}

} // namespace tandemvue
