/*
 * Checks the arithmetic that turns a device's pixel size and a menu bar height into a virtual
 * display, the band cropped off its top, and the stream's size and capture rectangle. Tables of
 * worked cases go through DisplayGeometry and then CropMath, whose plan feeds the stream size and
 * source rectangle tests. The last two tests read menu bar heights through LiveScreenMetrics from
 * an in-memory desktop. Pixels and points are mixed throughout: geometry, crop and encoded sizes
 * are pixels, while menu bars and source rectangles are points.
 */
#include "app/VirtualDisplay/CropMath.hpp"
#include "app/VirtualDisplay/LiveScreenMetrics.hpp"
#include "platform/MemoryTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tandemvue {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Inside these namespaces the name hides the C library's nan function. NaN compares false with
// everything, so a plain clamp can let it through; the tables pass it in to pin a result of 0.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(DisplayGeometry, ClampsEachSideAndRoundsItDownToAMultipleOfTheScale) {
    struct Case {
        int width, height, scale;
        int pixelWidth, pixelHeight, backingScale;
    };
    const Case cases[] = {
        {1179, 2556, 2, 1178, 2556, 2}, // odd side loses its last pixel at scale 2
        {1179, 2555, 1, 1179, 2555, 1}, // but not at scale 1
        {100, 9000, 1, 200, 8192, 1},   // clamped to 200...8192
        {-5, 0, 2, 200, 200, 2},        {201, 201, 0, 201, 201, 1}, // scale 0 and below count as 1
        {201, 201, -3, 201, 201, 1},    {201, 201, 5, 200, 200, 2}, // 3 and above count as 2
        {8191, 8191, 2, 8190, 8190, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "@" << c.scale);
        DisplayGeometry g(c.width, c.height, c.scale);
        EXPECT_EQ(g.pixelWidth(), c.pixelWidth);
        EXPECT_EQ(g.pixelHeight(), c.pixelHeight);
        EXPECT_EQ(g.backingScale(), c.backingScale);
        // Rounding down to a multiple of the scale is what makes this hold: 1179 at scale 2
        // becomes 1178, which is exactly 589 points. An odd side would lose a pixel in the integer
        // division.
        EXPECT_EQ(g.logicalWidth() * g.backingScale(), g.pixelWidth());
        EXPECT_EQ(g.logicalHeight() * g.backingScale(), g.pixelHeight());
    }
    EXPECT_EQ(DisplayGeometry(1178, 2604, 2).logicalSize(), (Size{589, 1302}));
}

TEST(CropMath, CropBandRoundsTheMenuBarUpWithAThousandthOfTolerance) {
    struct Case {
        double points;
        int scale;
        int pixels;
    };
    // The band is a whole number of points: 37.5 counts as 38, so 76 pixels at scale 2, while 24.3
    // gives 50 at scale 2 and 25 at scale 1. The tolerance keeps 24.0005 at 48 instead of adding a
    // point for measuring noise. Infinity counts as no menu bar, but a huge finite height is cut
    // to 16384.
    const Case cases[] = {
        {24, 2, 48},  {24.0005, 2, 48}, {24.3, 2, 50},     {24.3, 1, 25}, {37.5, 2, 76},
        {24, 0, 24},  {24, 3, 48},      {0, 2, 0},         {-5, 2, 0},    {inf, 2, 0},
        {-inf, 2, 0}, {nan, 2, 0},      {1e300, 2, 16384}, // far past any display: cut, never an
                                                           // overflowing conversion
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.points << " pt @" << c.scale);
        EXPECT_EQ(CropMath::cropTopPixels(c.points, c.scale), c.pixels);
    }
}

TEST(CropMath, PlansTheDisplayTallerByTheMenuBarAndCapturesTheRest) {
    struct Case {
        const char* name;
        int width, height;
        StreamMode mode;
        double menuBar;
        int scale;
        int pixelWidth, pixelHeight, crop, encodedWidth, encodedHeight;
        // In points from the display's top left corner, so its y is the crop divided by the scale:
        // 48 pixels become 24. A mirror plan has none.
        std::optional<Rect> source;
    };
    const auto extend = StreamMode::extend;
    const auto mirror = StreamMode::mirror;
    // The device size is clamped and evened first, then the band is limited to a third of it, then
    // the sum is held to 8192. So 2556 + 48 gives a display 2604 high, whereas 8192 + 48 does not
    // fit: the display stays at 8192 and the picture gives up the 48 rows, leaving 8144. Widths
    // are evened at scale 1 too, where DisplayGeometry alone would keep 1179.
    const Case cases[] = {
        {"worked example", 1179, 2556, extend, 24, 2, 1178, 2604, 48, 1178, 2556,
         Rect(0, 24, 589, 1278)},
        {"taller menu bar", 1179, 2556, extend, 37.5, 2, 1178, 2632, 76, 1178, 2556,
         Rect(0, 38, 589, 1278)},
        {"device as tall as a display can be", 1180, 8192, extend, 24, 2, 1180, 8192, 48, 1180,
         8144, Rect(0, 24, 590, 4072)},
        {"no menu bar", 1179, 2556, extend, 0, 2, 1178, 2556, 0, 1178, 2556, Rect(0, 0, 589, 1278)},
        {"negative menu bar", 1179, 2556, extend, -3, 2, 1178, 2556, 0, 1178, 2556,
         Rect(0, 0, 589, 1278)},
        {"infinite menu bar", 1179, 2556, extend, inf, 2, 1178, 2556, 0, 1178, 2556,
         Rect(0, 0, 589, 1278)},
        {"menu bar not a number", 1179, 2556, extend, nan, 2, 1178, 2556, 0, 1178, 2556,
         Rect(0, 0, 589, 1278)},
        // A third of 600 is 200: a 300-pixel band is cut to it.
        {"menu bar above a third", 1000, 600, extend, 150, 2, 1000, 800, 200, 1000, 600,
         Rect(0, 100, 500, 300)},
        // floor(611 / 3) = 203, evened to 202; the visible height is evened to 610.
        {"third rounded down to even", 1000, 611, extend, 150, 2, 1000, 812, 202, 1000, 610,
         Rect(0, 101, 500, 305)},
        {"sizes clamped first", 100, 9000, extend, 24, 2, 200, 8192, 48, 200, 8144,
         Rect(0, 24, 100, 4072)},
        {"huge menu bar", 1179, 2556, extend, 1e300, 2, 1178, 3408, 852, 1178, 2556,
         Rect(0, 426, 589, 1278)},
        {"scale 1", 1179, 2556, extend, 24, 1, 1178, 2580, 24, 1178, 2556, Rect(0, 24, 1178, 2556)},
        {"mirror never crops", 1179, 2556, mirror, 24, 2, 1178, 2556, 0, 1178, 2556, std::nullopt},
        {"mirror clamps and evens", 199, 8193, mirror, 24, 2, 200, 8192, 0, 200, 8192,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = CropMath::plan(c.width, c.height, c.mode, c.menuBar, c.scale);
        EXPECT_EQ(plan.mode(), c.mode);
        // The expected sizes are already clamped and rounded, so building a geometry from them
        // changes nothing and the comparison also covers the backing scale.
        EXPECT_EQ(plan.geometry(), DisplayGeometry(c.pixelWidth, c.pixelHeight, c.scale));
        EXPECT_EQ(plan.geometry().pixelWidth(), c.pixelWidth);
        EXPECT_EQ(plan.geometry().pixelHeight(), c.pixelHeight);
        EXPECT_EQ(plan.cropTop(), c.crop);
        EXPECT_EQ(plan.encodedWidth(), c.encodedWidth);
        EXPECT_EQ(plan.encodedHeight(), c.encodedHeight);
        EXPECT_EQ(plan.sourceRect(), c.source);
        if (c.mode == extend) {
            // Band and picture must fill the display exactly; a gap would leave rows uncaptured,
            // and an overlap would put the menu bar in the stream.
            EXPECT_EQ(plan.geometry().pixelHeight(), plan.cropTop() + plan.encodedHeight());
            EXPECT_LE(plan.geometry().pixelHeight(), DisplayGeometry::maxPixels);
            EXPECT_EQ(plan.encodedHeight() % 2, 0);
        }
    }
}

TEST(CropMath, AMeasuredMenuBarCountsOnlyWhenMoreThanOnePointOff) {
    struct Case {
        double assumed;
        std::optional<double> measured;
        // Empty means the assumed height stands; otherwise this is the measured height to plan
        // again with.
        std::optional<double> adjusted;
    };
    // The limit is strict and works both ways: 25 against 24 changes nothing, 25.01 does, and so
    // does 24 against 37. A measured 0 must stay distinct from no measurement, so the result can't
    // be tested for being non-zero.
    const Case cases[] = {
        {24, std::nullopt, std::nullopt}, // not measured
        {24, 25, std::nullopt},           // exactly one point
        {24, 23, std::nullopt},
        {24, 24.8, std::nullopt},
        {24, 25.01, 25.01},
        {24, 37, 37},
        {37, 24, 24},
        {24, 0, 0}, // a display without a menu bar is a measurement too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.assumed << " vs " << c.measured.value_or(-1));
        EXPECT_EQ(CropMath::adjustedMenuBarPoints(c.assumed, c.measured), c.adjusted);
        if (c.measured) {
            // needsAdjustment takes a plain number, so it is asked only when there is a
            // measurement; the two functions must agree on the limit.
            EXPECT_EQ(CropMath::needsAdjustment(c.assumed, *c.measured), c.adjusted.has_value());
        }
    }
}

TEST(CropMath, TheStreamCarriesThePixelsTheDesktopRendersButNeverFallsUnderTheSmallestSide) {
    struct Case {
        const char* name;
        int width, height;
        double menuBar;
        int renderedWidth, renderedHeight; // the display's pixels on the desktop
        int streamWidth, streamHeight;
    };
    // With a menu bar at scale 1, the 609 rendered rows include a band of 24, half the plan's 48
    // pixels. That leaves 585, evened to 584. In the small case only the height, 190, is under
    // 200, yet both sides go back to the plan, which keeps the proportions.
    for (const Case& c : {
             // A phone on a desktop at scale 2: every pixel of the device is rendered.
             Case{"scale 2", 2532, 1170, 0, 2532, 1170, 2532, 1170},
             // At scale 1 the monitor is the device's size in points and is sent as it is.
             Case{"scale 1", 2532, 1170, 0, 1266, 585, 1266, 584},
             Case{"scale 1, menu bar", 2532, 1170, 24, 1266, 609, 1266, 584},
             // Under 200 pixels a side the planned size stays (the picture is scaled up).
             Case{"small", 600, 380, 0, 300, 190, 600, 380},
             Case{"not known", 2532, 1170, 0, 0, 0, 2532, 1170},
         }) {
        SCOPED_TRACE(c.name);
        // The plan is made for scale 2 in every case; only the rendered size tells that the
        // desktop really runs at scale 1.
        auto plan = CropMath::plan(c.width, c.height, StreamMode::extend, c.menuBar, 2);
        EXPECT_EQ(CropMath::streamSize(plan, c.renderedWidth, c.renderedHeight),
                  std::pair(c.streamWidth, c.streamHeight));
    }
}

TEST(CropMath, AStreamOfTheRenderedPixelsIsCapturedFromExactlyThosePixels) {
    struct Case {
        const char* name;
        StreamMode mode;
        int width, height;
        double menuBar;
        int renderedWidth, renderedHeight;
        std::optional<Rect> source; // points
    };
    const auto extend = StreamMode::extend;
    // The rectangle has to follow the stream size. At scale 1, capturing 585 points into a stream
    // of 584 rows would resample the whole picture, so the rectangle shrinks to 584 as well.
    for (const Case& c : {
             // Scale 2: the plan's rectangle, every rendered pixel once.
             Case{"scale 2", extend, 2532, 1170, 0, 2532, 1170, Rect(0, 0, 1266, 585)},
             Case{"scale 2, menu bar", extend, 2532, 1170, 24, 2532, 1218, Rect(0, 24, 1266, 585)},
             // Scale 1: the odd last row or column is not in the stream, nor in the capture.
             Case{"scale 1, odd height", extend, 2532, 1170, 0, 1266, 585, Rect(0, 0, 1266, 584)},
             Case{"scale 1, odd width", extend, 2530, 1172, 0, 1265, 586, Rect(0, 0, 1264, 586)},
             Case{"scale 1, even", extend, 2532, 1172, 0, 1266, 586, Rect(0, 0, 1266, 586)},
             Case{"scale 1, menu bar", extend, 2532, 1170, 24, 1266, 609, Rect(0, 24, 1266, 584)},
             // Where the plan's encoded size stays, so does its rectangle.
             Case{"small", extend, 600, 380, 0, 300, 190, Rect(0, 0, 300, 190)},
             Case{"not known", extend, 2532, 1170, 0, 0, 0, Rect(0, 0, 1266, 585)},
             Case{"mirror", StreamMode::mirror, 2532, 1170, 0, 1266, 585, std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        auto plan = CropMath::plan(c.width, c.height, c.mode, c.menuBar, 2);
        EXPECT_EQ(CropMath::streamSourceRect(plan, c.renderedWidth, c.renderedHeight), c.source);
    }
}

TEST(CropMath, MenuBarHeightIsTheGapAboveTheVisibleFrameAndNeverNegative) {
    const Rect frame(0, 0, 1512, 982);
    EXPECT_EQ(CropMath::measuredMenuBarPoints(frame, Rect(0, 0, 1512, 958)), 24);
    // The y axis points up here, so the gap is between the two top edges: 982 - (60 + 884.5) =
    // 37.5. The 60 points kept free at the bottom don't count.
    EXPECT_EQ(CropMath::measuredMenuBarPoints(frame, Rect(0, 60, 1512, 884.5)), 37.5);
    EXPECT_EQ(CropMath::measuredMenuBarPoints(frame, frame), 0);                  // hidden
    EXPECT_EQ(CropMath::measuredMenuBarPoints(frame, Rect(0, 10, 1512, 982)), 0); // above
    EXPECT_EQ(CropMath::measuredMenuBarPoints(frame, Rect(0, nan, 1512, 958)), 0);
    // A screen away from the origin, as the window system's bottom-left coordinates give it.
    EXPECT_EQ(
        CropMath::measuredMenuBarPoints(Rect(1512, -320, 589, 1302), Rect(1512, -320, 589, 1278)),
        24);
}

TEST(LiveScreenMetrics, ReadsTheMenuBarOfTheAskedDisplayFromTheScreenList) {
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    const uint32_t tall =
        desktop->plugDisplay({.modes = {{0, 1920, 1080, 1920, 1080, 60}}, .menuBarHeight = 37.5});
    const uint32_t hidden =
        desktop->plugDisplay({.modes = {{0, 1280, 720, 1280, 720, 60}}, .menuBarHeight = 0});
    // One reader serves the whole test, so the mirroring set up further down must show in its
    // later answers.
    LiveScreenMetrics metrics(desktop);
    EXPECT_EQ(metrics.menuBarPoints(1), 24);
    EXPECT_EQ(metrics.menuBarPoints(tall), 37.5);
    // A hidden menu bar gives 0, while an unknown display gives no value; callers must keep the
    // two apart.
    EXPECT_EQ(metrics.menuBarPoints(hidden), 0);
    EXPECT_EQ(metrics.menuBarPoints(999), std::nullopt);
    // A display that mirrors another has no screen of its own.
    auto config = desktop->beginConfiguration();
    ASSERT_TRUE(config->configureMirror(tall, 1));
    ASSERT_TRUE(config->complete());
    EXPECT_EQ(metrics.menuBarPoints(tall), std::nullopt);
}

TEST(LiveScreenMetrics, KnowsAVirtualDisplayOnlyOnceItsScreenHasAppeared) {
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    // Made before the virtual display exists, so a screen list copied at construction would fail
    // this test.
    LiveScreenMetrics metrics(desktop);
    auto handle = platform::testing::makeVirtual(*desktop, 589, 1302, true);
    ASSERT_TRUE(handle);
    // The identifier is copied out because the handle is empty after the reset, and the last check
    // still needs it.
    const uint32_t id = handle->displayID();
    // The display may come online some time after its creation, so the height is read only after
    // this wait.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return desktop->isOnline(id); }));
    EXPECT_EQ(metrics.menuBarPoints(id), 24);
    // The handle owns the display: dropping it takes the screen off the desktop, and the height
    // becomes unknown, not 0.
    handle.reset();
    EXPECT_EQ(metrics.menuBarPoints(id), std::nullopt);
}

} // namespace
} // namespace tandemvue
