/*
 * Gives a stream size equality, a printed form and a hash, so it can be compared, logged and used
 * as a key in unordered containers.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>

namespace tandemvue {

// A stream size in pixels with the device's points-to-pixels scale.
struct StreamSize {
    int w = 0;
    int h = 0;
    double scale = 1;

    bool operator==(const StreamSize&) const = default;
};

// A size of 1920 by 1080 at scale 2 prints as 1920x1080@2.
inline std::ostream& operator<<(std::ostream& os, const StreamSize& s) {
    return os << s.w << "x" << s.h << "@" << s.scale;
}

} // namespace tandemvue

// Covers the same three fields as operator==.
template <> struct std::hash<tandemvue::StreamSize> {
    size_t operator()(const tandemvue::StreamSize& s) const noexcept {
        size_t seed = std::hash<int>()(s.w);
        seed = seed * 31 + std::hash<int>()(s.h);
        return seed * 31 + std::hash<double>()(s.scale);
    }
};
