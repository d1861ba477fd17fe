#pragma once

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

struct RandRCrtc {
    uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    uint32_t mode = 0;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<uint32_t> outputs;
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

} // namespace tandemvue::platform::x11
