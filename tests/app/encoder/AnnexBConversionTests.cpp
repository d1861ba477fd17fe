/*
 * Runs a table of inputs through HEVCEncoder::annexB, which rewrites length-prefixed HEVC units so
 * that each follows a four-byte start code. A row pairs a block, an optional Format and the
 * key-frame flag with the wanted bytes, which are built from the shared constants by join.
 */
#include "app/Encoder/HEVCEncoder.hpp"

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

using Format = HEVCEncoder::Format;

// The NAL type sits in bits 1 to 6 of the first byte: 0x40 >> 1 is 32 (VPS), 0x42 gives 33 (SPS)
// and 0x44 gives 34 (PPS). The sets differ in length, so a swapped or missing one changes the
// result.
const Bytes vps{0x40, 0x01, 0x0c};
const Bytes sps{0x42, 0x01};
const Bytes pps{0x44};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

const Bytes sc{0, 0, 0, 1};

TEST(AnnexBConversion, TurnsLengthPrefixedUnitsIntoStartCodes) {
    const Format threeSets{4, {vps, sps, pps}};
    const Bytes twoUnits{0, 0, 0, 3, 0x26, 0x01, 0xAF, 0, 0, 0, 2, 0x02, 0x01};
    struct Case {
        const char* name;
        Bytes block;
        std::optional<Format> format;
        bool isKey;
        // No value means the whole block is refused, which is not the same as an empty result.
        std::optional<Bytes> want;
    };
    // A bad length refuses the block only when it comes first; later on, the units already read
    // are kept. In the three-byte row the trailing 0, 0 is too short for another length, so only
    // 0xAA comes out. Without a usable length size (none, 0 or 5) a delta frame is read with
    // 4-byte lengths, while a key frame is refused, as it is when parameter sets are absent or one
    // is empty.
    const Case cases[] = {
        {"key frame: parameter sets first", twoUnits, threeSets, true,
         join({sc, vps, sc, sps, sc, pps, sc, {0x26, 0x01, 0xAF}, sc, {0x02, 0x01}})},
        {"delta frame: no parameter sets", twoUnits, threeSets, false,
         join({sc, {0x26, 0x01, 0xAF}, sc, {0x02, 0x01}})},
        {"a later length past the end keeps the units before it",
         {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 5, 0xCC},
         threeSets,
         false,
         Bytes{0, 0, 0, 1, 0xAA, 0xBB}},
        {"first length 0", {0, 0, 0, 0, 0xAA}, threeSets, false, std::nullopt},
        {"first length 0 on a key frame", {0, 0, 0, 0, 0xAA}, threeSets, true, std::nullopt},
        {"first length past the end", {0, 0, 0, 9, 0xAA}, threeSets, false, std::nullopt},
        {"block shorter than a length field", {0, 0, 1}, threeSets, false, std::nullopt},
        {"empty block", {}, threeSets, true, std::nullopt},
        {"delta without format reads 4-byte lengths",
         {0, 0, 0, 1, 0x02},
         std::nullopt,
         false,
         Bytes{0, 0, 0, 1, 0x02}},
        {"key without format", twoUnits, std::nullopt, true, std::nullopt},
        {"unreadable length size, delta",
         {0, 0, 0, 1, 0x02},
         Format{std::nullopt, {vps}},
         false,
         Bytes{0, 0, 0, 1, 0x02}},
        {"unreadable length size, key", twoUnits, Format{std::nullopt, {vps}}, true, std::nullopt},
        {"length size 0, delta",
         {0, 0, 0, 1, 0x02},
         Format{0, {vps}},
         false,
         Bytes{0, 0, 0, 1, 0x02}},
        {"length size 5, delta",
         {0, 0, 0, 1, 0x02},
         Format{5, {vps}},
         false,
         Bytes{0, 0, 0, 1, 0x02}},
        {"length size 0, key", twoUnits, Format{0, {vps}}, true, std::nullopt},
        {"length size 5, key", twoUnits, Format{5, {vps}}, true, std::nullopt},
        {"two-byte lengths",
         {0, 2, 0xAA, 0xBB, 0, 1, 0xCC},
         Format{2, {vps}},
         true,
         join({sc, vps, sc, {0xAA, 0xBB}, sc, {0xCC}})},
        {"one-byte lengths",
         {1, 0xAA, 2, 0xBB, 0xCC},
         Format{1, {}},
         false,
         join({sc, {0xAA}, sc, {0xBB, 0xCC}})},
        {"three-byte lengths", {0, 0, 1, 0xAA, 0, 0}, Format{3, {}}, false, join({sc, {0xAA}})},
        {"key frame without parameter sets", twoUnits, Format{4, {}}, true, std::nullopt},
        {"key frame with an empty parameter set", twoUnits, Format{4, {vps, {}, pps}}, true,
         std::nullopt},
        {"emulation prevention bytes are kept",
         {0, 0, 0, 4, 0, 0, 3, 1},
         threeSets,
         false,
         Bytes{0, 0, 0, 1, 0, 0, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HEVCEncoder::annexB(c.block, c.format, c.isKey), c.want);
    }
}

} // namespace
} // namespace tandemvue
