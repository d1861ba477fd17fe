/*
 * Builds one line of text from a list of displays, with each vendor number in hexadecimal and each
 * bound cut to a whole number.
 */
#include "app/VirtualDisplay/TopologyLine.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>

namespace tandemvue::TopologyLine {

namespace {

int64_t truncated(double value) {
    // NaN, infinity and magnitudes from 1e15 up become 0, which keeps the cast defined.
    return std::isfinite(value) && std::abs(value) < 1e15 ? int64_t(value) : 0;
}

} // namespace

std::string format(const std::vector<OverlayInfo>& displays) {
    if (displays.empty()) {
        return "topologie: aucun ecran";
    }
    std::ostringstream out;
    out << "topologie:";
    for (const auto& d : displays) {
        // std::hex stays in force until std::dec; without it a width of 1512 would print as 5e8.
        out << " [" << d.id << " v=" << std::hex << d.vendor << std::dec << " "
            << truncated(d.bounds.minX()) << "," << truncated(d.bounds.minY()) << " "
            << truncated(d.bounds.width()) << "x" << truncated(d.bounds.height());
        if (d.mirrorOf) {
            out << " miroir-de=" << *d.mirrorOf;
        }
        out << "]";
    }
    return out.str();
}

} // namespace tandemvue::TopologyLine
