// What a CRTC covers of the screen once its output is rotated or transformed, which the dummy
// driver cannot do: the sizes that the screen, the placement, the capture and the pointer use.
#include "platform/x11/X11RandR.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

namespace tandemvue::platform::x11 {
namespace {

// A transform as xrandr sets it: each entry in 16.16 fixed point, as the server keeps it.
CrtcTransform fixed(std::initializer_list<double> entries) {
    CrtcTransform t;
    auto it = entries.begin();
    for (auto& row : t.m) {
        for (double& value : row) {
            value = double(std::lround(*it++ * 65536)) / 65536.0;
        }
    }
    return t;
}

TEST(CrtcGeometry, AModeCoversTheScreenAsItsRotationAndTransformTurnAndStretchIt) {
    const CrtcTransform identity;
    const uint16_t r0 = XCB_RANDR_ROTATION_ROTATE_0, r90 = XCB_RANDR_ROTATION_ROTATE_90,
                   r180 = XCB_RANDR_ROTATION_ROTATE_180, r270 = XCB_RANDR_ROTATION_ROTATE_270,
                   rx = XCB_RANDR_ROTATION_REFLECT_X, ry = XCB_RANDR_ROTATION_REFLECT_Y;
    const struct Case {
        const char* name;
        int width, height;
        uint16_t rotation;
        CrtcTransform transform;
        PixelSize onScreen;
    } cases[] = {
        {"upright", 1920, 1080, r0, identity, {1920, 1080}},
        {"portrait (--rotate left)", 1920, 1080, r90, identity, {1080, 1920}},
        {"upside down", 1920, 1080, r180, identity, {1920, 1080}},
        {"portrait (--rotate right)", 2560, 1440, r270, identity, {1440, 2560}},
        {"mirrored", 1920, 1080, r0 | rx, identity, {1920, 1080}},
        {"portrait and mirrored", 1920, 1080, r90 | ry, identity, {1080, 1920}},
        {"--scale 2x2", 1920, 1080, r0, fixed({2, 0, 0, 0, 2, 0, 0, 0, 1}), {3840, 2160}},
        {"--scale 1.5x1.5", 1920, 1080, r0, fixed({1.5, 0, 0, 0, 1.5, 0, 0, 0, 1}), {2880, 1620}},
        // 4/3 in fixed point is a hair short: still the whole 2560 pixels, not 2559 or 2561.
        {"--scale 1.3333",
         1920,
         1080,
         r0,
         fixed({4.0 / 3, 0, 0, 0, 4.0 / 3, 0, 0, 0, 1}),
         {2560, 1440}},
        {"--scale 0.5x0.5", 3840, 2160, r0, fixed({0.5, 0, 0, 0, 0.5, 0, 0, 0, 1}), {1920, 1080}},
        // The transform applies to the turned picture: the stretch is along the screen's x.
        {"portrait, then --scale 2x1",
         1920,
         1080,
         r90,
         fixed({2, 0, 0, 0, 1, 0, 0, 0, 1}),
         {2160, 1920}},
        {"a shift moves, it does not grow",
         1920,
         1080,
         r0,
         fixed({1, 0, 100, 0, 1, -50, 0, 0, 1}),
         {1920, 1080}},
        {"a shear widens the box",
         1000,
         500,
         r0,
         fixed({1, 0.5, 0, 0, 1, 0, 0, 0, 1}),
         {1250, 500}},
        // Keystone: the far edge drawn smaller; the box holds the near one.
        {"a projective keystone",
         1000,
         1000,
         r0,
         fixed({1, 0, 0, 0, 1, 0, 0, 1.0 / 1024, 1}),
         {1000, 506}},
        {"a transform that sends a corner to infinity",
         1024,
         1000,
         r0,
         fixed({1, 0, 0, 0, 1, 0, -1.0 / 1024, 0, 1}),
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onScreenSize(c.width, c.height, c.rotation, c.transform), c.onScreen)
            << onScreenSize(c.width, c.height, c.rotation, c.transform).width << "x"
            << onScreenSize(c.width, c.height, c.rotation, c.transform).height;
    }
}

TEST(CrtcGeometry, ACrtcGivesEachOfItsOutputsModesItsOwnTurnAndStretch) {
    RandRCrtc portrait;
    portrait.rotation = XCB_RANDR_ROTATION_ROTATE_90;
    portrait.transform = fixed({1.5, 0, 0, 0, 1.5, 0, 0, 0, 1});
    xcb_randr_mode_info_t mode{};
    mode.width = 1600;
    mode.height = 1200;
    EXPECT_EQ(portrait.onScreen(mode), (PixelSize{1800, 2400}));
}

// The server turns the root's size in a screen change notification with its first CRTC: the
// screen itself has not turned.
TEST(CrtcGeometry, AScreenChangeNotificationGivesTheRootsOwnSizeWhateverTheRotation) {
    for (uint16_t rotation : {XCB_RANDR_ROTATION_ROTATE_0, XCB_RANDR_ROTATION_ROTATE_90,
                              XCB_RANDR_ROTATION_ROTATE_180, XCB_RANDR_ROTATION_ROTATE_270}) {
        SCOPED_TRACE(rotation);
        const bool quarter =
            rotation == XCB_RANDR_ROTATION_ROTATE_90 || rotation == XCB_RANDR_ROTATION_ROTATE_270;
        xcb_randr_screen_change_notify_event_t change{};
        change.rotation = uint8_t(rotation | XCB_RANDR_ROTATION_REFLECT_X);
        change.width = quarter ? 1536 : 3328;
        change.height = quarter ? 3328 : 1536;
        change.mwidth = quarter ? 406 : 880;
        change.mheight = quarter ? 880 : 406;
        EXPECT_EQ(notifiedScreen(change), (ScreenSize{3328, 1536, 880, 406}));
    }
}

} // namespace
} // namespace tandemvue::platform::x11
