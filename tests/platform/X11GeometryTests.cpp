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

// A free CRTC keeps the transform last set on it, which lighting it applies: a display of ours
// shows at its mode's size only once that is the identity again, and upright.
TEST(CrtcGeometry, AFreeCrtcLitForADisplayOfOursShowsItsModeAtItsOwnSize) {
    const struct Case {
        const char* name;
        uint16_t rotation; // as the CRTC was left
        CrtcTransform pending;
        bool resetsTransform;
    } cases[] = {
        {"never transformed", XCB_RANDR_ROTATION_ROTATE_0, {}, false},
        {"left turned", XCB_RANDR_ROTATION_ROTATE_90, {}, false},
        {"left by a monitor at --scale 2x2", XCB_RANDR_ROTATION_ROTATE_0,
         fixed({2, 0, 0, 0, 2, 0, 0, 0, 1}), true},
        {"left by a monitor at --scale 0.8x0.8", XCB_RANDR_ROTATION_ROTATE_0,
         fixed({0.8, 0, 0, 0, 0.8, 0, 0, 0, 1}), true},
        {"left mirrored by a transform", XCB_RANDR_ROTATION_ROTATE_0,
         fixed({-1, 0, 800, 0, 1, 0, 0, 0, 1}), true},
        {"left turned and shifted", XCB_RANDR_ROTATION_ROTATE_270,
         fixed({1, 0, 100, 0, 1, 0, 0, 0, 1}), true},
        // The same projective map: the server takes it for the identity.
        {"a multiple of the identity", XCB_RANDR_ROTATION_ROTATE_0,
         fixed({2, 0, 0, 0, 2, 0, 0, 0, 2}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RandRCrtc crtc;
        crtc.rotation = c.rotation;
        crtc.pending = c.pending;
        const CrtcLighting lighting = lightingOf(crtc);
        EXPECT_EQ(lighting.transform.has_value(), c.resetsTransform);
        EXPECT_EQ(lighting.rotation, XCB_RANDR_ROTATION_ROTATE_0);
        const PixelSize shown =
            onScreenSize(800, 600, lighting.rotation, lighting.transform.value_or(crtc.pending));
        EXPECT_EQ(shown, (PixelSize{800, 600})) << shown.width << "x" << shown.height;
    }
}

// A display of ours stays ours while its CRTC drives its output in its mode, or one of that size,
// over a box of that size: what another program turns or stretches is another display.
TEST(CrtcGeometry, ADisplayOfOursIsOursWhileItsCrtcShowsItsModeAtItsSize) {
    constexpr uint32_t output = 1, crtcID = 10, ours = 100, sameSize = 101, larger = 102;
    const CrtcTransform identity;
    const struct Case {
        const char* name;
        uint32_t mode;
        uint16_t rotation;
        CrtcTransform transform;
        bool onOurCrtc;
        bool ours;
    } cases[] = {
        {"as it was lit", ours, XCB_RANDR_ROTATION_ROTATE_0, identity, true, true},
        {"a mode of its size, chosen by name", sameSize, XCB_RANDR_ROTATION_ROTATE_0, identity,
         true, true},
        {"upside down", ours, XCB_RANDR_ROTATION_ROTATE_180, identity, true, true},
        {"mirrored", ours, XCB_RANDR_ROTATION_ROTATE_0 | XCB_RANDR_ROTATION_REFLECT_X, identity,
         true, true},
        {"another size", larger, XCB_RANDR_ROTATION_ROTATE_0, identity, true, false},
        {"turned a quarter", ours, XCB_RANDR_ROTATION_ROTATE_90, identity, true, false},
        {"scaled", ours, XCB_RANDR_ROTATION_ROTATE_0, fixed({1.5, 0, 0, 0, 1.5, 0, 0, 0, 1}), true,
         false},
        {"its output driven by another CRTC", ours, XCB_RANDR_ROTATION_ROTATE_0, identity, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RandRState state;
        xcb_randr_mode_info_t small{}, large{};
        small.width = 800;
        small.height = 600;
        large.width = 1024;
        large.height = 768;
        state.modes = {{ours, "ours", small}, {sameSize, "800x600", small}, {larger, "", large}};
        const uint32_t driver = c.onOurCrtc ? crtcID : crtcID + 1;
        RandROutput connector;
        connector.id = output;
        connector.crtc = driver;
        state.outputs.push_back(connector);
        for (uint32_t id : {crtcID, crtcID + 1}) {
            RandRCrtc crtc;
            crtc.id = id;
            if (id == driver) {
                // The box the server gives the CRTC: its mode turned and stretched.
                const auto& info = state.mode(c.mode)->info;
                const PixelSize box =
                    onScreenSize(info.width, info.height, c.rotation, c.transform);
                crtc.width = box.width;
                crtc.height = box.height;
                crtc.mode = c.mode;
                crtc.rotation = c.rotation;
                crtc.transform = c.transform;
                crtc.outputs = {output};
            }
            state.crtcs.push_back(crtc);
        }
        EXPECT_EQ(drivesAtSize(state, crtcID, output, ours), c.ours);
    }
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
