#pragma once

#include "platform/x11/RootMapping.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the X11 desktop reads and sets of the server's outputs, CRTCs and modes.
namespace tandemvue::platform::x11 {

struct RandRMode {
    uint32_t id = 0;
    std::string name;
    xcb_randr_mode_info_t info = {};
};

struct RandROutput {
    uint32_t id = 0;
    std::string name;
    bool connected = false;
    uint32_t crtc = 0;
    std::vector<uint32_t> crtcs; // the CRTCs it can be driven by
    std::vector<uint32_t> modes; // the first `preferred` of them are preferred
    int preferred = 0;
    uint32_t mmWidth = 0, mmHeight = 0;
};

// A CRTC's projective transform (RandR 1.3): from the CRTC's pixels, once rotated, to the
// screen's.
struct CrtcTransform {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

struct PixelSize {
    int width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};

// What a mode of width x height covers of the screen on a CRTC with that rotation (and
// reflection) and transform: the box the server gives the CRTC, which the screen must hold, the
// capture reads and the pointer reaches.
PixelSize onScreenSize(int modeWidth, int modeHeight, uint16_t rotation,
                       const CrtcTransform& transform = {});

// The root's size and millimetres in a screen change notification, which the server gives turned
// when its first CRTC is rotated a quarter.
ScreenSize notifiedScreen(const xcb_randr_screen_change_notify_event_t& change);

struct RandRCrtc {
    uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0; // on the screen
    uint32_t mode = 0;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<uint32_t> outputs;
    CrtcTransform transform = {};
    // What the next configuration applies: the server keeps the transform set last on a CRTC
    // across off and on, whoever set it and whatever it drove then.
    CrtcTransform pending = {};

    // Another mode's size on the screen, were this CRTC driven in it.
    PixelSize onScreen(const xcb_randr_mode_info_t& m) const {
        return onScreenSize(m.width, m.height, rotation, transform);
    }
};

struct RandRState {
    uint32_t configTimestamp = 0;
    uint32_t primary = 0;
    std::vector<RandROutput> outputs;
    std::vector<RandRCrtc> crtcs;
    std::vector<RandRMode> modes;

    const RandRMode* mode(uint32_t id) const;
    const RandROutput* output(uint32_t id) const;
    const RandRCrtc* crtc(uint32_t id) const;
};

std::optional<RandRState> readRandR(xcb_connection_t* c, xcb_window_t root);

// Timings of the reduced-blanking kind for exactly width x height (the usual tools round the
// width to 8, which would not be the display's size).
xcb_randr_mode_info_t reducedBlankingMode(int width, int height, double refresh);
double refreshOf(const xcb_randr_mode_info_t& m);

// 2 on a desktop set up for HiDPI (a window scale of 2 or more from the settings daemon of
// `screen`, else Xft.dpi of 144 or more in the root's resources), else 1.
int desktopScale(xcb_connection_t* c, xcb_window_t root, int screen);

// One CRTC set to mode at (x, y) on outputs; mode 0 and no outputs turn it off.
bool setCrtc(xcb_connection_t* c, const RandRState& state, uint32_t crtc, int x, int y,
             uint32_t mode, uint16_t rotation, const std::vector<uint32_t>& outputs);

// Whether a transform leaves every pixel where it is: a multiple of the identity, as the server
// judges it.
bool isIdentity(const CrtcTransform& transform);

// What lighting a CRTC that is off asks of the server so that a mode shows at its own size: the
// identity transform first when the CRTC keeps another pending (one that last drove a scaled
// monitor would show it scaled), and the upright rotation.
struct CrtcLighting {
    std::optional<CrtcTransform> transform;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
};
CrtcLighting lightingOf(const RandRCrtc& crtc);

// A CRTC that is off set to mode at (x, y) on outputs as `lightingOf` says; false when the
// server refuses either request.
bool lightCrtc(xcb_connection_t* c, const RandRState& state, uint32_t crtc, int x, int y,
               uint32_t mode, const std::vector<uint32_t>& outputs);

// Whether crtc drives output in mode, or in another mode of its size (a tool re-applying the
// output picks it by name), over a box of that size on the screen: a quarter turn or a stretch
// another program gives it makes it another display, as another mode would.
bool drivesAtSize(const RandRState& state, uint32_t crtc, uint32_t output, uint32_t mode);

} // namespace tandemvue::platform::x11
