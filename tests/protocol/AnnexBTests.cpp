/*
 * Checks how an H.265 byte stream is cut into units at its start codes, and how those units are
 * then classified, searched for parameter sets and repacked with length prefixes. The splitter's
 * output is a list of byte vectors without start codes, and the other list functions take that
 * same form. Empty input and empty units are covered too, and must not cause a failure.
 */
#include "protocol/AnnexB.hpp"

#include <gtest/gtest.h>

using namespace tandemvue;

TEST(AnnexBTest, SplitsOnThreeAndFourByteStartCodes) {
    struct Case {
        const char* what;
        Bytes data;
        std::vector<Bytes> units;
    };
    // A start code takes at most three zeros before its 1. In 7, 0, 0, 0, 0, 1, 8 the first of the
    // four zeros therefore stays with the 7. Bytes before the first code belong to no unit, so
    // input without a code gives an empty list.
    const Case cases[] = {
        {"two units", {0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 1, 0xAF}, {{0x40, 1}, {0x26, 1, 0xAF}}},
        {"empty unit left out", {0, 0, 1, 0, 0, 1, 2}, {{2}}},
        {"leading bytes dropped", {0xAA, 0xBB, 0, 0, 1, 2, 3}, {{2, 3}}},
        {"four-byte code after a zero", {0, 0, 0, 0, 1, 5}, {{5}}},
        {"extra zero stays with the unit before", {0, 0, 1, 7, 0, 0, 0, 0, 1, 8}, {{7, 0}, {8}}},
        {"no start code", {1, 2, 3, 0, 0}, {}},
        {"start code at the very end", {0, 0, 1, 9, 0, 0, 1}, {{9}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnnexB::splitNALs(c.data), c.units) << c.what;
    }
}

TEST(AnnexBTest, TypesAndKeyFrames) {
    // The type is the six bits below the top bit of the first byte: 0x40 >> 1 is 32, and 0xFF
    // gives 63 once the top bit is masked off. An empty unit reads as type 0.
    EXPECT_EQ(AnnexB::nalType(Bytes{0x40, 1}), 32);
    EXPECT_EQ(AnnexB::nalType(Bytes{0x26, 1}), 19);
    EXPECT_EQ(AnnexB::nalType(Bytes{0x02, 1}), 1);
    EXPECT_EQ(AnnexB::nalType(Bytes{0xFF}), 63);
    EXPECT_EQ(AnnexB::nalType(Bytes{}), 0);

    const auto units = AnnexB::splitNALs(Bytes{0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 1, 0xAF});
    EXPECT_TRUE(AnnexB::isKeyFrame(units));
    EXPECT_TRUE(AnnexB::isKeyFrame({{0x2A, 1}})); // CRA
    EXPECT_TRUE(AnnexB::isKeyFrame({{0x44, 1}})); // parameter set alone
    EXPECT_FALSE(AnnexB::isKeyFrame({{0x02, 1}, {0x00, 1}}));
    EXPECT_FALSE(AnnexB::isKeyFrame({{}}));
    EXPECT_FALSE(AnnexB::isKeyFrame({}));
}

TEST(AnnexBTest, LengthPrefixes) {
    EXPECT_TRUE(AnnexB::toLengthPrefixed({}).empty());
    EXPECT_EQ(AnnexB::toLengthPrefixed({{1, 2, 3}}), (Bytes{0, 0, 0, 3, 1, 2, 3}));
    EXPECT_EQ(AnnexB::toLengthPrefixed({{1}, Bytes(256, 7)}).size(), 4u + 1 + 4 + 256);
    // Lengths are four bytes, big-endian. The first unit fills bytes 0 to 4, so bytes 5 to 8 hold
    // 256 as 0, 0, 1, 0, and index 7 is the 1.
    EXPECT_EQ(AnnexB::toLengthPrefixed({{1}, Bytes(256, 7)})[7], 1);
}

TEST(AnnexBTest, ParameterSetsTakeTheFirstOfEachKind) {
    // 0x42 and 0x43 both give type 33, so the two sps units compete and the earlier one wins. The
    // vps comes after sps1 in the list, which shows that units are matched by type and not by
    // position.
    const Bytes sps1{0x42, 1}, vps{0x40, 1}, pps{0x44, 1}, sps2{0x43, 2};
    const auto sets = AnnexB::parameterSets({{}, sps1, vps, pps, sps2});
    EXPECT_EQ(sets.vps, vps);
    EXPECT_EQ(sets.sps, sps1);
    EXPECT_EQ(sets.pps, pps);
    const auto none = AnnexB::parameterSets({{0x26, 1}});
    EXPECT_EQ(none, AnnexB::ParameterSets{});
}
