/*
 * Checks how the in-memory desktop treats windows when displays shrink or disappear, when an
 * application refuses moves, and when windows are excluded from capture. Each test builds its own
 * desktop, acts on it and reads the window bounds or flag back. Display changes go through a
 * configuration that must be completed before the bounds are read.
 */
#include "MemoryTestSupport.hpp"

#include <gtest/gtest.h>

namespace tandemvue::platform::testing {
namespace {

// Applies the first mode of the given width. A failed assertion leaves this helper but not the
// calling test, which goes on to its own expectations.
void selectMode(MemoryDesktop& desktop, DisplayID id, int width) {
    for (const auto& mode : desktop.allModes(id)) {
        if (mode.width == width) {
            auto c = desktop.beginConfiguration();
            ASSERT_TRUE(c->configureMode(id, mode));
            ASSERT_TRUE(c->complete());
            return;
        }
    }
    FAIL() << "no mode " << width << " points wide";
}

TEST(MemoryWindowMoves, ADisplayThatShrinksPullsItsWindowsInsideAndLeavesThemThere) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    const auto main = desktop->mainDisplayID();
    const uint32_t low = desktop->addWindow({.pid = 5, .bounds = {900, 500, 600, 450}});
    const uint32_t huge = desktop->addWindow({.pid = 5, .bounds = {0, 24, 1400, 900}});
    const uint32_t small = desktop->addWindow({.pid = 6, .bounds = {40, 60, 500, 400}});
    selectMode(*desktop, main, 1147); // 1147 x 745 points
    // Moved just far enough to fit: x = 1147 - 600 = 547 and y = 745 - 450 = 295, with the size
    // kept.
    EXPECT_EQ(desktop->window(low)->bounds, Rect(547, 295, 600, 450));
    // Too large to fit by moving: the width is cut to 1147, and the height to 745 - 24 = 721.
    EXPECT_EQ(desktop->window(huge)->bounds, Rect(0, 24, 1147, 721)) << "shrunk below the bar";
    EXPECT_EQ(desktop->window(small)->bounds, Rect(40, 60, 500, 400));
    // Going back to the wider mode restores neither the old positions nor the old sizes.
    selectMode(*desktop, main, 1512);
    EXPECT_EQ(desktop->window(low)->bounds, Rect(547, 295, 600, 450));
    EXPECT_EQ(desktop->window(huge)->bounds, Rect(0, 24, 1147, 721));
}

TEST(MemoryWindowMoves, AWindowReachingOntoADisplayThatGoesAwayIsPulledOntoItsOwn) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    auto handle = makeVirtual(*desktop, 589, 1302);
    ASSERT_TRUE(handle);
    const uint32_t across = desktop->addWindow({.pid = 5, .bounds = {1200, 300, 500, 400}});
    const uint32_t beside = desktop->addWindow({.pid = 5, .bounds = {1000, 300, 500, 400}});
    handle.reset();
    // The right edge was at 1700 on a display 1512 wide, so x becomes 1512 - 500 = 1012. The other
    // window ends at 1500 and stays.
    EXPECT_EQ(desktop->window(across)->bounds, Rect(1012, 300, 500, 400));
    EXPECT_EQ(desktop->window(beside)->bounds, Rect(1000, 300, 500, 400));
}

TEST(MemoryWindowMoves, AnApplicationHoldingItsWindowsAnswersMovesWithoutMoving) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    const uint32_t w =
        desktop->addWindow({.pid = 9, .title = "Tenace", .bounds = {10, 30, 400, 300}});
    auto refs = *desktop->accessibilityWindows(9, 0.25);
    desktop->setApplicationKeepsWindowsInPlace(9, true);
    // Success says that the request was answered, not that it took effect, so a caller must read
    // the bounds back to know.
    EXPECT_TRUE(desktop->setWindowPosition(refs[0], {700, 500}));
    EXPECT_TRUE(desktop->setWindowSize(refs[0], {100, 100}));
    EXPECT_EQ(desktop->window(w)->bounds, Rect(10, 30, 400, 300));
    desktop->setApplicationKeepsWindowsInPlace(9, false);
    EXPECT_TRUE(desktop->setWindowPosition(refs[0], {700, 500}));
    // The size is still 400 x 300: the resize answered while the windows were held is not applied
    // later.
    EXPECT_EQ(desktop->window(w)->bounds, Rect(700, 500, 400, 300));
}

TEST(MemoryWindowMoves, OwnWindowsCanBeKeptOutOfCapture) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    EXPECT_FALSE(desktop->isExcludedFromCapture(77));
    desktop->setExcludedFromCapture(77, true);
    EXPECT_TRUE(desktop->isExcludedFromCapture(77));
    // The exclusion belongs to one window number and does not spread to its neighbour.
    EXPECT_FALSE(desktop->isExcludedFromCapture(78));
    desktop->setExcludedFromCapture(77, false);
    EXPECT_FALSE(desktop->isExcludedFromCapture(77));
}

} // namespace
} // namespace tandemvue::platform::testing
