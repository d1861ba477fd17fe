/*
 * Checks how FrameActivity scores the detail of a luma plane, and how much of it changed or cannot
 * be predicted from the previous picture. Pictures are painted directly or cut out of a synthetic
 * Page, then lent to measure as planes. The object carries state between calls, so a test that
 * compares two pictures first measures the earlier one with a null previous plane, then passes
 * that plane along with the later picture.
 */
#include "app/Encoder/FrameActivity.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tandemvue {
namespace {

// What a step must exceed to count, and what each block adds regardless of content: a step of 100
// scores 100 - 12 = 88 per counted row.
constexpr int stepFloor = 12;
constexpr double blockOverhead = 64;

struct Picture {
    int width;
    int height;
    int stride;
    std::vector<uint8_t> luma;

    // The 13 extra bytes per row make stride differ from width, so code that mixes them up reads
    // the wrong samples. The luma size uses stride, which must therefore stay declared before it.
    Picture(int w, int h, uint8_t fill = 0)
        : width(w), height(h), stride(w + 13), luma(size_t(stride) * size_t(h), fill) {}

    uint8_t& at(int x, int y) { return luma[size_t(y) * size_t(stride) + size_t(x)]; }
    // The plane only borrows the samples: the Picture must outlive it and its luma must not be
    // resized meanwhile.
    FrameActivity::Plane plane() const { return {luma.data(), stride, width, height}; }
};

// Lines of dark "glyphs" on a light page, drawn from a page taller and wider than the
// picture so that scrolled and shifted views of it can be cut out.
struct Page {
    int width;
    int height;
    std::vector<uint8_t> luma;

    // A given seed yields the same page on each run, since the output of mt19937 is fixed by the
    // standard.
    Page(int w, int h, unsigned seed) : width(w), height(h), luma(size_t(w) * size_t(h), 230) {
        std::mt19937 random(seed);
        for (int line = 0; line + 12 <= h; line += 14) {
            for (int x = 0; x + 6 <= w; x += 7) {
                if (random() % 5 == 0) {
                    continue;
                }
                // Glyphs are 4 to 10 rows tall and end on row line + 9, so the tallest starts
                // exactly at line and four blank rows follow below.
                const int tall = 4 + int(random() % 7);
                for (int y = line + 10 - tall; y < line + 10; ++y) {
                    // The limit is drawn again on each pass, so rows get ragged widths of 1 to 4
                    // samples, which stay inside the 7-column cell.
                    for (int dx = 0; dx < 1 + int(random() % 4); ++dx) {
                        luma[size_t(y) * size_t(w) + size_t(x + dx)] = uint8_t(random() % 60);
                    }
                }
            }
        }
    }

    // Nothing is clamped: left + w and top + h must stay within the page. A larger top shows rows
    // from further down, so the content appears to move up.
    Picture view(int left, int top, int w, int h) const {
        Picture picture(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                picture.at(x, y) = luma[size_t(top + y) * size_t(width) + size_t(left + x)];
            }
        }
        return picture;
    }
};

TEST(FrameActivity, EachStrongStepCountsOnceWhereverItLies) {
    // One vertical edge of 100 in three columns of blocks (64, 64 and 40 samples wide): the
    // step counts every other row wherever it falls in a block, and not at all between two.
    constexpr int width = 168, height = 16;
    const double blocks = 3 * blockOverhead;
    // Starts at 1 because an edge at column 0 would paint the whole picture and leave no step.
    for (int edge = 1; edge < width; ++edge) {
        Picture picture(width, height);
        for (int y = 0; y < height; ++y) {
            for (int x = edge; x < width; ++x) {
                picture.at(x, y) = 100;
            }
        }
        FrameActivity activity;
        const auto measure = activity.measure(picture.plane(), nullptr);
        const bool between = edge % FrameActivity::blockWidth == 0;
        // Inside a block the step adds 88 * 8 = 704, for a total of 896 with the three overheads;
        // at columns 64 and 128 only the 192 remains.
        const double steps = between ? 0 : (100 - stepFloor) * (height / 2);
        EXPECT_DOUBLE_EQ(measure.total, steps + blocks) << "edge at column " << edge;
        EXPECT_DOUBLE_EQ(measure.changed, measure.total);
        EXPECT_DOUBLE_EQ(measure.unpredicted, measure.total);
        EXPECT_DOUBLE_EQ(measure.changedShare, 1);
    }
}

TEST(FrameActivity, MovedContentIsPredictedAndNewContentIsNot) {
    // Sizes that leave narrow blocks at the right and short ones at the bottom.
    constexpr int width = 300, height = 200;
    // The margins leave room for each shift below: the furthest view starts at row 72 and ends at
    // 272 of 296.
    const Page page(width + 64, height + 96, 3);
    const Page other(width + 64, height + 96, 4);
    const Picture before = page.view(32, 32, width, height);
    struct Case {
        const char* name;
        Picture after;
        // Zero also marks the unchanged picture, which is checked for exact values instead of
        // ratios.
        double minChanged;     // of the whole picture's detail
        double maxUnpredicted; // of the changed detail
        double minUnpredicted;
    };
    const Case cases[] = {
        {"the same picture", page.view(32, 32, width, height), 0, 0, 0},
        {"scrolled up 3 rows", page.view(32, 35, width, height), 0.9, 0.15, 0},
        {"scrolled down 14 rows", page.view(32, 18, width, height), 0.9, 0.15, 0},
        {"moved left 5 columns", page.view(37, 32, width, height), 0.9, 0.15, 0},
        {"moved right 11 columns", page.view(21, 32, width, height), 0.9, 0.15, 0},
        {"moved 2 down and 1 right", page.view(31, 30, width, height), 0.9, 0.2, 0},
        {"another page", other.view(32, 32, width, height), 0.9, 1, 0.9},
        {"scrolled further than the reach", page.view(32, 32 + 40, width, height), 0.9, 1, 0.9},
    };
    for (const auto& c : cases) {
        // A fresh object per case keeps the state of one comparison out of the next.
        FrameActivity activity;
        const auto first = activity.measure(before.plane(), nullptr);
        const auto plane = before.plane();
        const auto measure = activity.measure(c.after.plane(), &plane);
        ASSERT_GT(first.total, 0) << c.name;
        if (c.minChanged == 0) {
            EXPECT_EQ(measure.changed, 0) << c.name;
            EXPECT_EQ(measure.unpredicted, 0) << c.name;
            EXPECT_EQ(measure.changedShare, 0) << c.name;
            // The total still covers the whole picture although no block changed.
            EXPECT_DOUBLE_EQ(measure.total, first.total) << c.name;
            continue;
        }
        EXPECT_GE(measure.changed, c.minChanged * measure.total) << c.name;
        EXPECT_LE(measure.unpredicted, c.maxUnpredicted * measure.changed) << c.name;
        EXPECT_GE(measure.unpredicted, c.minUnpredicted * measure.changed) << c.name;
    }
}

TEST(FrameActivity, OnlyTheBlocksThatChangeAreMeasuredAgain) {
    constexpr int width = 256, height = 64;
    const Page page(width, height, 9);
    const Picture first = page.view(0, 0, width, height);
    // A copy with its own samples, so the edit below leaves the first picture intact for the
    // comparison.
    Picture second = first;
    // One sample in the block of the second column and the third band.
    second.at(64 + 10, 32 + 5) = uint8_t(first.luma[0] ^ 0xff);
    FrameActivity activity;
    const auto whole = activity.measure(first.plane(), nullptr);
    const auto plane = first.plane();
    const auto measure = activity.measure(second.plane(), &plane);
    EXPECT_GT(measure.changed, 0);
    EXPECT_LT(measure.changed, whole.total / 8);
    // Blocks are 64 by 16 samples here, so the picture has 4 * 4 = 16 of them and one changed.
    EXPECT_DOUBLE_EQ(measure.changedShare, 1.0 / 16);

    // Another size starts over: everything is new.
    const Picture smaller = page.view(0, 0, 200, 48);
    // The previous plane is given but is 256 by 64 against 200 by 48, so it is not used for
    // comparison.
    const auto again = activity.measure(smaller.plane(), &plane);
    EXPECT_DOUBLE_EQ(again.changedShare, 1);
    EXPECT_DOUBLE_EQ(again.changed, again.total);
}

} // namespace
} // namespace tandemvue
