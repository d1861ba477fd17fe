/*
 * Defines the byte containers and the big-endian conversions that the protocol code shares.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tandemvue {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline void appendBigEndian(Bytes& out, uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// The caller must have checked that width bytes are readable at p. A width above 8 would shift the
// first bytes out of the value.
inline uint64_t readBigEndian(const uint8_t* p, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

} // namespace tandemvue
