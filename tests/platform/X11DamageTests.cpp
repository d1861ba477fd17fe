// Which part of a display the server's damage reports say was drawn on.
#include "platform/x11/X11Damage.hpp"

#include <gtest/gtest.h>

namespace tandemvue::platform::x11 {
namespace {

// An empty expected value means that no part of the display was drawn on, which differs from a box
// of no size.
struct BoundsCase {
    const char* name;
    std::vector<PixelBox> parts;
    std::optional<PixelBox> expected;
};

TEST(DamageBounds, TheDrawnOnPartIsTheBoxAroundWhatLiesInsideTheDisplay) {
    // Covers x from 1920 up to, but not including, 3186. A box at 1820 that is 100 wide ends at
    // 1920 and so stays outside.
    const PixelBox display{1920, 0, 1266, 585};
    // In the case of several parts, x runs from 2000 to 3050 and y from 50 to 550, giving 1050 x
    // 500; the part at 0, 0 lies outside and does not widen the box.
    const std::vector<BoundsCase> cases = {
        {"nothing drawn", {}, std::nullopt},
        {"drawn on another display only", {{100, 100, 400, 300}}, std::nullopt},
        {"touching the edge from outside", {{1820, 0, 100, 585}}, std::nullopt},
        {"inside", {{2000, 50, 10, 20}}, PixelBox{2000, 50, 10, 20}},
        {"across the edge, cut at it", {{1900, 10, 40, 30}}, PixelBox{1920, 10, 20, 30}},
        {"several parts, one box",
         {{2000, 50, 10, 20}, {3000, 500, 50, 50}, {0, 0, 50, 50}},
         PixelBox{2000, 50, 1050, 500}},
        {"larger than the display", {{0, 0, 8192, 4096}}, display},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boundsInside(c.parts, display), c.expected);
    }
}

} // namespace
} // namespace tandemvue::platform::x11
