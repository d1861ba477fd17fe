// The X11 capture's conversion in bands on a few threads: the same bytes as one conversion of
// the whole picture, whatever the picture's shape and the number of bands.
#include "platform/x11/BandPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tandemvue::platform::x11 {
namespace {

// Both planes are packed without padding: one luma byte a pixel, and one pair of chroma bytes for
// each block of two by two pixels.
struct NV12 {
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
};

// Converts into fresh planes whose sizes round odd dimensions up for chroma. A 641x361 picture
// gives 641 x 361 luma bytes and 181 chroma rows of 642 bytes, so the odd last column and row
// still have a chroma sample of their own.
NV12 convert(BandPool& pool, const std::vector<uint8_t>& argb, int stride, int width, int height) {
    const int chromaStride = (width + 1) / 2 * 2;
    // Filled so that a row left unwritten shows.
    NV12 out{std::vector<uint8_t>(size_t(width) * size_t(height), 0xaa),
             std::vector<uint8_t>(size_t(chromaStride) * size_t((height + 1) / 2), 0xaa)};
    pool.toNV12(argb.data(), stride, out.luma.data(), width, out.chroma.data(), chromaStride, width,
                height);
    return out;
}

TEST(BandPool, BandsGiveTheSameBytesAsTheWholePicture) {
    struct Case {
        int width, height, bands;
    };
    // A pool of one band is the reference. The comparison proves that splitting changes nothing,
    // not that the colours themselves are right. The fixed seeds in these tests make a failing
    // picture come back on the next run.
    BandPool whole(1);
    std::mt19937 random(3);
    // Odd sizes test the last chroma column and row. Several pictures are too low for their bands:
    // 5x3 has two chroma rows for four bands, and 16x2 has one for eight.
    for (auto [width, height, bands] : std::vector<Case>{{2532, 1170, 4},
                                                         {641, 361, 3},
                                                         {640, 359, 4},
                                                         {33, 7, 4},
                                                         {5, 3, 4},
                                                         {1, 1, 2},
                                                         {16, 2, 8}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " in " +
                     std::to_string(bands));
        const int stride = width * 4 + 12; // rows with padding, as a grab of part of a picture
        std::vector<uint8_t> argb(size_t(stride) * size_t(height));
        for (auto& byte : argb) {
            byte = uint8_t(random());
        }
        BandPool pool(bands);
        const NV12 expected = convert(whole, argb, stride, width, height);
        for (int round = 0; round < 3; ++round) { // the threads serve one picture after another
            const NV12 got = convert(pool, argb, stride, width, height);
            EXPECT_EQ(got.luma, expected.luma);
            EXPECT_EQ(got.chroma, expected.chroma);
        }
    }
}

// What was drawn on a box of the picture, converted into the planes of the picture before:
// the same bytes as a conversion of the whole new picture, chroma rows and columns shared with
// pixels around the box included.
TEST(BandPool, APartConvertedIntoTheLastPictureGivesTheWholePicturesBytes) {
    struct Case {
        int width, height;
        PixelBox box;
    };
    std::mt19937 random(5);
    BandPool pool(4);
    // The boxes vary the parity of their start and size, because a chroma sample spans two columns
    // and two rows. Others touch the odd right and bottom edges (60 + 5 = 65, 36 + 5 = 41), begin
    // outside the picture, or cover a single odd row that shares its chroma with row 0.
    for (const Case& c : std::vector<Case>{{64, 40, {1, 1, 1, 1}},
                                           {64, 40, {3, 5, 7, 9}},
                                           {64, 40, {2, 2, 5, 5}},
                                           {64, 40, {0, 0, 63, 39}},
                                           {64, 40, {10, 11, 20, 20}},
                                           {65, 41, {60, 36, 5, 5}},
                                           {65, 41, {0, 39, 65, 2}},
                                           {65, 41, {-3, -3, 8, 8}},
                                           {2532, 1170, {1001, 333, 517, 401}},
                                           {2532, 1170, {0, 1, 2532, 1}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " box " +
                     std::to_string(c.box.x) + "," + std::to_string(c.box.y) + " " +
                     std::to_string(c.box.width) + "x" + std::to_string(c.box.height));
        const int stride = c.width * 4;
        std::vector<uint8_t> before(size_t(stride) * size_t(c.height));
        for (auto& byte : before) {
            byte = uint8_t(random());
        }
        auto after = before;
        // The new pixels are clipped to the picture, so the box at -3,-3 of 8x8 changes columns
        // and rows 0 to 4. Nothing outside the box may differ between the two pictures, since the
        // partial conversion is told of the box alone.
        for (int y = std::max(c.box.y, 0); y < std::min(c.box.y + c.box.height, c.height); ++y) {
            for (int x = std::max(c.box.x, 0); x < std::min(c.box.x + c.box.width, c.width); ++x) {
                for (int i = 0; i < 4; ++i) {
                    after[size_t(y) * size_t(stride) + size_t(x) * 4 + size_t(i)] =
                        uint8_t(random());
                }
            }
        }
        // These planes must hold the complete earlier picture first, as the partial conversion
        // updates them in place. For the box 1,1 of 1x1, the one chroma sample to renew also
        // depends on the three unchanged pixels at 0,0, 1,0 and 0,1.
        NV12 partial = convert(pool, before, stride, c.width, c.height);
        const int chromaStride = (c.width + 1) / 2 * 2;
        pool.toNV12Part(after.data(), stride, partial.luma.data(), c.width, partial.chroma.data(),
                        chromaStride, c.width, c.height, c.box);
        const NV12 whole = convert(pool, after, stride, c.width, c.height);
        EXPECT_EQ(partial.luma, whole.luma);
        EXPECT_EQ(partial.chroma, whole.chroma);
    }
}

// Two rows share a chroma row, so a band starting on row 3 would leave rows 2 and 3 to different
// bands. Even starts keep such pairs together.
TEST(BandPool, BandsStartOnEvenRowsAndCoverThePictureOnce) {
    for (int height : {1, 2, 3, 7, 8, 1170, 1171}) {
        for (int bands : {1, 2, 3, 4, 16}) {
            SCOPED_TRACE(std::to_string(height) + " rows in " + std::to_string(bands));
            const auto split = BandPool::split(height, bands);
            ASSERT_FALSE(split.empty());
            // Fewer bands than asked for are allowed: a picture of one or two rows can have just
            // one band, even when 16 are requested.
            EXPECT_LE(int(split.size()), bands);
            int next = 0;
            for (auto [first, end] : split) {
                EXPECT_EQ(first, next);
                EXPECT_EQ(first % 2, 0);
                EXPECT_GT(end, first);
                next = end;
            }
            // With the starts checked against the previous ends, reaching the height means no row
            // is missed or converted twice, an odd last row included.
            EXPECT_EQ(next, height);
        }
    }
    EXPECT_TRUE(BandPool::split(0, 4).empty());
}

TEST(BandPool, PicturesCompareByTheirRowsOnly) {
    BandPool pool(4);
    const int width = 300, height = 201;
    const size_t rowBytes = size_t(width) * 4, stride = rowBytes + 8;
    std::vector<uint8_t> a(stride * height, 7);
    auto b = a;
    EXPECT_TRUE(pool.same(a.data(), b.data(), rowBytes, stride, height));
    b[stride * (height - 1) + rowBytes - 1] = 8; // the last pixel of the last row
    EXPECT_FALSE(pool.same(a.data(), b.data(), rowBytes, stride, height));
    // Starting again from equal pictures leaves the padding byte as the sole difference.
    b = a;
    b[stride * 100 + rowBytes] = 9; // in the padding after a row
    EXPECT_TRUE(pool.same(a.data(), b.data(), rowBytes, stride, height));
    b[0] = 1;
    EXPECT_FALSE(pool.same(a.data(), b.data(), rowBytes, stride, height));
}

} // namespace
} // namespace tandemvue::platform::x11
