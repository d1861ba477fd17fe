/*
 * Checks the computations behind display placement without a desktop: the texts of a ScreenSide,
 * the origin DisplayArrangement works out for a display, and the displays UnmirrorHelper picks to
 * leave their mirror sets. The last two are tables of plain inputs and expected results, run in a
 * loop that names the failing case. Nothing is shared between cases, so they can be added or
 * reordered freely.
 */
#include "app/VirtualDisplay/DisplayArrangement.hpp"
#include "app/VirtualDisplay/ScreenSide.hpp"
#include "app/VirtualDisplay/UnmirrorHelper.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tandemvue {
namespace {

// Each side must survive the trip to its raw text and back. Reading is exact: another case, a
// trailing space or an unknown word gives no side.
TEST(ScreenSide, ReadsExactlyItsFourRawValues) {
    for (ScreenSide side : allScreenSides) {
        EXPECT_EQ(screenSide(rawValue(side)), side);
    }
    EXPECT_EQ(rawValue(ScreenSide::bottom), "bottom");
    for (const char* wrong : {"Left", "", "RIGHT", "top ", "centre"}) {
        EXPECT_EQ(screenSide(wrong), std::nullopt) << wrong;
    }
    EXPECT_EQ(arrow(ScreenSide::left), "\u2190");
    EXPECT_EQ(arrow(ScreenSide::right), "\u2192");
    EXPECT_EQ(arrow(ScreenSide::top), "\u2191");
    EXPECT_EQ(arrow(ScreenSide::bottom), "\u2193");
    EXPECT_EQ(label(ScreenSide::left), "Gauche");
    EXPECT_EQ(label(ScreenSide::right), "Droite");
    EXPECT_EQ(label(ScreenSide::top), "Haut");
    EXPECT_EQ(label(ScreenSide::bottom), "Bas");
}

// The display goes against the chosen edge of the main one, and the alignment sets its position
// along that edge as a share of the free length. On the right with alignment 0.5, x is 600 and y
// is (400 - 200) * 0.5 = 100. If it then overlaps another display, it is pushed further out on the
// same axis, and the position along the edge stays.
TEST(DisplayArrangement, PlacesTheDisplayBesideTheMainOnePastTheDisplaysInTheWay) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Rect main(0, 0, 600, 400);
    const Size size{300, 200};
    // The other displays are those already on the desktop, without the main one. The alignment is
    // 0 at the top or left end of the edge and 1 at the opposite end.
    struct Case {
        const char* name;
        ScreenSide side;
        std::vector<Rect> others;
        Size size;
        double alignment;
        Point origin;
    };
    const auto L = ScreenSide::left;
    const auto R = ScreenSide::right;
    const auto T = ScreenSide::top;
    const auto B = ScreenSide::bottom;
    // An alignment that is not finite counts as 0.5. Alignment 5 would give y = 1000 and is held
    // at 399, one point short of the main display's height; -5 on top stops at -299, one short of
    // the display's own width. Shared edges are no overlap. Pushing repeats until the place is
    // free: past the first display to 900, then past the second, which spans 900 to 1000, to 1000.
    const Case cases[] = {
        {"worked example, right", R, {}, size, 0.5, {600, 100}},
        {"worked example, one in the way", R, {Rect(600, 0, 300, 300)}, size, 0.5, {900, 100}},
        {"worked example, top", T, {}, size, 0.5, {150, -200}},
        {"left", L, {}, size, 0.5, {-300, 100}},
        {"bottom", B, {}, size, 0.5, {150, 400}},
        {"as tall as the main display", L, {}, {300, 400}, 0.5, {-300, 0}},
        {"taller than the main display overhangs both ends", R, {}, {300, 600}, 0.5, {600, -100}},
        {"wider than the main display", B, {}, {1000, 200}, 0.5, {-200, 400}},
        {"alignment NaN", R, {}, size, nan, {600, 100}},
        {"alignment infinite", R, {}, size, inf, {600, 100}},
        {"alignment 0", R, {}, size, 0, {600, 0}},
        {"alignment 1", R, {}, size, 1, {600, 200}},
        // Pushed at most until one point of each edge still touches.
        {"alignment far out", R, {}, size, 5, {600, 399}},
        {"alignment far out the other way", T, {}, size, -5, {-299, -200}},
        {"touching on the far side", R, {Rect(900, 100, 100, 100)}, size, 0.5, {600, 100}},
        {"touching along the side", R, {Rect(600, 300, 300, 300)}, size, 0.5, {600, 100}},
        {"in the way on the left", L, {Rect(-300, 0, 300, 400)}, size, 0.5, {-600, 100}},
        {"in the way on top", T, {Rect(0, -300, 600, 300)}, size, 0.5, {150, -500}},
        {"in the way below", B, {Rect(0, 400, 600, 300)}, size, 0.5, {150, 700}},
        {"two in the way at once",
         R,
         {Rect(600, 0, 300, 300), Rect(600, 250, 500, 100)},
         size,
         0.5,
         {1100, 100}},
        {"a push lands on another",
         R,
         {Rect(600, 0, 300, 300), Rect(900, 50, 100, 100)},
         size,
         0.5,
         {1000, 100}},
        {"a display elsewhere stays out of it",
         R,
         {Rect(-1920, 0, 1920, 1080)},
         size,
         0.5,
         {600, 100}},
        // Halves round away from zero.
        {"rounding -0.5", R, {}, {300, 401}, 0.5, {600, -1}},
        {"rounding 0.5", R, {}, {300, 399}, 0.5, {600, 1}},
        {"rounding 99.5", R, {}, {300, 201}, 0.5, {600, 100}},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure, which would otherwise point only at the shared line in
        // the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayArrangement::origin(main, c.others, c.side, c.size, c.alignment),
                  c.origin);
    }
}

// A display is taken out when it mirrors another, one of the two is ours, and neither of them is
// excepted. It is judged by its direct source alone, so a foreign display that mirrors the main
// one stays even when one of ours mirrors it too.
TEST(UnmirrorHelper, TakesOutOnlyMirrorSetsThatHoldOneOfOurDisplays) {
    constexpr uint32_t ours = 0x5456;
    constexpr uint32_t theirs = 0x610;
    // A is ours and mirrors B; C mirrors A.
    const std::vector<DisplayInfo> chain = {{30, theirs, 10}, {10, ours, 1}, {1, theirs, {}}};
    struct Case {
        const char* name;
        std::vector<DisplayInfo> displays;
        std::set<uint32_t> except;
        std::vector<uint32_t> expected;
    };
    // In the chain, 10 is ours and mirrors 1, and 30 mirrors 10, so both go, sorted although 30 is
    // listed first. Excepting 1 spares 10 but not 30, whose source is 10. Excepting 10 spares
    // both, and excepting 30 leaves only 10. A source that mirrors nothing itself, such as 11 with
    // 12 mirroring it, is not listed.
    const Case cases[] = {
        {"ours and its mirror, sorted", chain, {}, {10, 30}},
        {"ours mirrors an excepted display", chain, {1}, {30}},
        {"ours is excepted, so is its mirror", chain, {10}, {}},
        {"a mirror that is itself excepted", chain, {30}, {10}},
        {"ours alone, in no mirror set", {{1, theirs, {}}, {10, ours, {}}}, {}, {}},
        {"other displays mirroring each other",
         {{1, theirs, {}}, {2, theirs, 1}, {10, ours, {}}},
         {},
         {}},
        {"two of ours mirroring the main display",
         {{1, theirs, {}}, {12, ours, 1}, {11, ours, 1}, {2, theirs, 1}},
         {},
         {11, 12}},
        {"one of ours mirroring another of ours", {{11, ours, {}}, {12, ours, 11}}, {}, {12}},
        {"listed twice, given once", {{10, ours, 1}, {10, ours, 1}, {1, theirs, {}}}, {}, {10}},
        {"nothing online", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnmirrorHelper::idsToUnmirror(c.displays, c.except), c.expected);
    }
}

} // namespace
} // namespace tandemvue
