/*
 * Converts between bytes and padded Base64 text. Both directions go through a 24-bit group, three
 * bytes on one side and four characters of six bits on the other. The reverse table is built from
 * the alphabet at compile time, so the two cannot disagree.
 */
#include "protocol/Base64.hpp"

#include <array>

namespace tandemvue::base64 {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeReverse() {
    std::array<int8_t, 256> table{};
    // -1 marks a character outside the alphabet, '=' included, which is how decode refuses padding
    // in the wrong place.
    table.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr auto reverse = makeReverse();

} // namespace

std::string encode(ByteView bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left. They sit at the top of the group with zeros below, giving two
        // or three characters before the padding.
        uint32_t n = uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            n |= uint32_t{bytes[i + 1]} << 8;
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t n = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts as zero bits so that the real bits land in their usual place: "TQ=="
            // has values 19 and 16, n becomes 0x4D0000, and the single byte pushed is 0x4D, "M".
            if (last && j >= 4 - padding) {
                n <<= 6;
                continue;
            }
            const int8_t v = reverse[static_cast<uint8_t>(c)];
            if (v < 0) {
                return std::nullopt;
            }
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (!last || padding < 2) {
            out.push_back(static_cast<uint8_t>(n >> 8));
        }
        if (!last || padding < 1) {
            out.push_back(static_cast<uint8_t>(n));
        }
    }
    return out;
}

} // namespace tandemvue::base64
