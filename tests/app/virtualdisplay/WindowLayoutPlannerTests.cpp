/*
 * Exercises the window layout code with literal tables and no real windows or displays. It runs
 * from the small decisions to the whole plans: whether two rectangles are the same, which
 * candidate stands for a window, which windows a snapshot keeps, and what a restore then moves or
 * gives up. The snapshot and restore tests share one set of displays, in which display 7 counts as
 * virtual. A separate count of large windows is checked last.
 */
#include "app/VirtualDisplay/WindowLayoutPlanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandemvue {
namespace {

namespace Planner = WindowLayoutPlanner;

// Origin and size are compared value by value against an inclusive tolerance. The rectangle (99,
// 99, 402, 302) shows it: its four edges each lie 1 from the base, within 1.5, but its width
// differs by 2, so it is not the same. NAN must never match, which a test written as "difference
// greater than tolerance" would get wrong.
TEST(WindowLayoutPlanner, IsSameComparesEachEdgeWithinTheTolerance) {
    struct Case {
        Rect a, b;
        double tolerance;
        bool same;
    };
    const Rect base(100, 100, 400, 300);
    const std::vector<Case> cases = {
        {base, base, 0, true},
        {base, Rect(101.5, 100, 400, 300), 1.5, true}, // inclusive
        {base, Rect(101.6, 100, 400, 300), 1.5, false},
        {base, Rect(100, 98.5, 400, 300), 1.5, true},
        {base, Rect(100, 100, 402, 300), 2, true},
        {base, Rect(100, 100, 400, 302.1), 2, false},
        // A same-sized window moved by its centre only is still a move.
        {base, Rect(99, 99, 402, 302), 1.5, false},
        {base, Rect(NAN, 100, 400, 300), 1.5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Planner::isSame(c.a, c.b, c.tolerance), c.same) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(Planner::center(base), (Point{300, 250}));
}

// A single frame match decides alone, and the title is consulted when the frame gives none or
// several. Whatever stays ambiguous yields no pick, so that no wrong window gets moved. The frame
// match is tolerant: (11, 9, 501, 399) still counts as (10, 10, 500, 400).
TEST(WindowLayoutPlanner, PickPrefersTheFrameThenTheExactTitle) {
    const Rect wanted(10, 10, 500, 400);
    const Rect elsewhere(600, 10, 500, 400);
    struct Case {
        const char* what;
        std::vector<AXWindowCandidate> candidates;
        std::string title;
        // The candidate's own number, not its place in the vector: the lone candidate numbered 3
        // is picked as 3. Empty means no pick.
        std::optional<int> picked;
    };
    const std::vector<Case> cases = {
        {"one frame match wins over titles",
         {{0, elsewhere, "Doc"}, {1, wanted, "Other"}},
         "Doc",
         1},
        {"one frame match without a title", {{3, Rect(11, 9, 501, 399), ""}}, "", 3},
        {"two frame matches, one with the title",
         {{0, wanted, "Notes"}, {1, Rect(11, 11, 500, 400), "Doc"}},
         "Doc",
         1},
        {"two frame matches with the title", {{0, wanted, "Doc"}, {1, wanted, "Doc"}}, "Doc", {}},
        {"two frame matches without a title", {{0, wanted, ""}, {1, wanted, ""}}, "", {}},
        {"no frame match, one title among all",
         {{0, elsewhere, "Doc"}, {1, elsewhere, "X"}},
         "Doc",
         0},
        {"no frame match, title twice", {{0, elsewhere, "Doc"}, {1, elsewhere, "Doc"}}, "Doc", {}},
        {"no frame match and an empty title, even with empty-titled candidates",
         {{0, elsewhere, ""}},
         "",
         {}},
        {"titles compare exactly", {{0, elsewhere, "doc"}}, "Doc", {}},
        {"nothing to pick from", {}, "Doc", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Planner::pick(c.candidates, wanted, c.title), c.picked) << c.what;
    }
}

constexpr int32_t own = 4242;
const std::vector<DisplayRect> displays = {{1, Rect(0, 0, 1512, 982)},
                                           {2, Rect(1512, 0, 1920, 1080)},
                                           {7, Rect(-589, 0, 589, 1302)}}; // ours, virtual
const std::set<uint32_t> virtualIDs = {7};

// The centre alone decides which display a window belongs to. Window 8 has its centre at 1412 +
// 100 = 1512, the first column of display 2, and is kept; window 7 has it at 3332 + 100 = 3432,
// one past that display's last column, and is not.
TEST(WindowLayoutPlanner, SnapshotKeepsOtherApplicationsWindowsCentredOnPhysicalDisplays) {
    const std::vector<GuardedWindow> windows = {
        {10, 1, "a", Rect(100, 100, 400, 300)},
        {own, 2, "ours", Rect(100, 100, 400, 300)},
        {10, 3, "on our display", Rect(-500, 100, 300, 300)},
        {11, 4, "second display", Rect(1600, 50, 800, 600)},
        {11, 5, "empty", Rect(100, 100, 0, 300)},
        {12, 6, "centre off every display", Rect(-900, 100, 200, 200)},
        // Half-open edges: a centre exactly on the right edge of the second display is off.
        {12, 7, "centre on the far edge", Rect(3332, 0, 200, 200)},
        {12, 8, "centre on a shared edge", Rect(1412, 0, 200, 200)},
    };
    const auto kept = Planner::makeSnapshot(windows, displays, virtualIDs, own);
    std::vector<uint32_t> numbers;
    for (const auto& w : kept) {
        numbers.push_back(w.number);
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 4, 8}));
}

// Window 3 is off by exactly 1.5 in x and y, so it is neither moved nor dropped. Window 4 is
// dropped because its saved centre (4200, 250) is on no display, although the window itself is
// still open.
TEST(WindowLayoutPlanner, RestorePlanMovesBackDropsAndLeavesAlone) {
    const std::vector<GuardedWindow> snapshot = {
        {10, 1, "moved", Rect(100, 100, 400, 300)},
        {10, 2, "closed", Rect(200, 200, 400, 300)},
        {10, 3, "in place within tolerance", Rect(300, 300, 400, 300)},
        {11, 4, "display gone", Rect(4000, 100, 400, 300)},
        {11, 5, "saved on our display", Rect(-500, 100, 300, 300)},
    };
    const std::vector<GuardedWindow> current = {
        {10, 1, "moved", Rect(700, 500, 400, 300)},
        {10, 1, "duplicate ignored", Rect(0, 0, 10, 10)},
        {10, 3, "in place within tolerance", Rect(301.5, 298.5, 400, 300)},
        {11, 4, "display gone", Rect(50, 50, 400, 300)},
        {11, 5, "saved on our display", Rect(60, 60, 300, 300)},
    };
    const auto plan = Planner::planRestore(snapshot, current, displays, virtualIDs);
    ASSERT_EQ(plan.moves.size(), 1u);
    // Where two current entries share a process and number, the first one is used.
    EXPECT_EQ(plan.moves[0].window, current[0]);
    EXPECT_EQ(plan.moves[0].target, snapshot[0].bounds);
    EXPECT_EQ(plan.dropped, (std::set<WindowKey>{{10, 2}, {11, 4}, {11, 5}}));
}

// The first count is for windows covering a display, the second for those off screen. A width of
// 1922 against 1920 still covers; 1923 does not. A side of 49 keeps a window out of both counts.
TEST(WindowCensus, CountsLargeWindowsOffScreenAndCoveringADisplay) {
    const std::vector<Rect> rects = {Rect(0, 0, 1512, 982), Rect(1512, 0, 1920, 1080)};
    const std::vector<WindowCensus::Entry> entries = {
        {Rect(0, 0, 1512, 982), true},     // full screen
        {Rect(1512, 0, 1922, 1080), true}, // within 2 points
        {Rect(1512, 0, 1923, 1080), true}, // not
        {Rect(10, 10, 300, 300), false},   // off screen
        {Rect(10, 10, 49, 400), false},    // too small to count either way
        {Rect(0, 0, 49, 982), true},
    };
    EXPECT_EQ(WindowCensus::classify(entries, rects), (WindowCensus{2, 1}));
    EXPECT_EQ(WindowCensus::classify({}, rects), (WindowCensus{0, 0}));
}

} // namespace
} // namespace tandemvue
