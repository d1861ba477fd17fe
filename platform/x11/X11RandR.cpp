#include "platform/x11/X11RandR.hpp"

#include "platform/x11/X11Support.hpp"
#include "platform/x11/XSettings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tandemvue::platform::x11 {

namespace {

// The pointer leads into the vector, so it holds until the snapshot is changed or destroyed; an
// unknown id gives null.
template <typename T> const T* byID(const std::vector<T>& items, uint32_t id) {
    auto it = std::find_if(items.begin(), items.end(), [&](const T& i) { return i.id == id; });
    return it == items.end() ? nullptr : &*it;
}

// The window scale the desktop's settings daemon publishes, if one runs: the owner of the
// screen's settings selection keeps them on its window.
std::optional<int32_t> windowScalingFactor(xcb_connection_t* c, int screen) {
    const std::string selection = "_XSETTINGS_S" + std::to_string(screen);
    const xcb_atom_t name = atom(c, selection.c_str(), true);
    const xcb_atom_t property = atom(c, "_XSETTINGS_SETTINGS", true);
    if (name == XCB_ATOM_NONE || property == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, name), nullptr);
    const xcb_window_t window = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(owner);
    if (window == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    // The owner may be gone by now: no reply, no setting. A daemon's settings are a few
    // kilobytes; more than 1 MiB is not read.
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, property, 0, 1 << 18), nullptr);
    std::optional<int32_t> factor;
    // bytes_after is above 0 when the property is longer than the read, and such a cut-off block
    // is not parsed.
    if (reply && reply->type == property && reply->format == 8 && reply->bytes_after == 0) {
        factor =
            settingsInteger(ByteView(static_cast<const uint8_t*>(xcb_get_property_value(reply)),
                                     size_t(xcb_get_property_value_length(reply))),
                            "Gdk/WindowScalingFactor");
    }
    std::free(reply);
    return factor;
}

// A server that keeps no transform answers zeros: none, then.
CrtcTransform fromFixed(const xcb_render_transform_t& t) {
    CrtcTransform transform;
    if (t.matrix33 != 0) {
        const xcb_render_fixed_t fixed[3][3] = {{t.matrix11, t.matrix12, t.matrix13},
                                                {t.matrix21, t.matrix22, t.matrix23},
                                                {t.matrix31, t.matrix32, t.matrix33}};
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) {
                transform.m[row][column] = fixed[row][column] / 65536.0;
            }
        }
    }
    return transform;
}

xcb_render_fixed_t toFixed(double value) {
    return xcb_render_fixed_t(std::lround(value * 65536));
}

} // namespace

const RandRMode* RandRState::mode(uint32_t id) const {
    return byID(modes, id);
}
const RandROutput* RandRState::output(uint32_t id) const {
    return byID(outputs, id);
}
const RandRCrtc* RandRState::crtc(uint32_t id) const {
    return byID(crtcs, id);
}

std::optional<RandRState> readRandR(xcb_connection_t* c, xcb_window_t root) {
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    if (!resources) {
        return std::nullopt;
    }
    RandRState state;
    state.configTimestamp = resources->config_timestamp;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources);
    const auto* names = xcb_randr_get_screen_resources_current_names(resources);
    int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources);
    size_t offset = 0;
    for (int i = 0; i < modeCount; ++i) {
        state.modes.push_back(
            {modes[i].id,
             std::string(reinterpret_cast<const char*>(names) + offset, modes[i].name_len),
             modes[i]});
        offset += modes[i].name_len;
    }
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources);
    int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources);
    for (int i = 0; i < outputCount; ++i) {
        auto* o = xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr);
        if (!o) {
            continue;
        }
        RandROutput out;
        out.id = outputs[i];
        out.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(o)),
                        size_t(xcb_randr_get_output_info_name_length(o)));
        out.connected = o->connection == XCB_RANDR_CONNECTION_CONNECTED;
        out.crtc = o->crtc;
        const auto* crtcs = xcb_randr_get_output_info_crtcs(o);
        out.crtcs.assign(crtcs, crtcs + xcb_randr_get_output_info_crtcs_length(o));
        const auto* ms = xcb_randr_get_output_info_modes(o);
        out.modes.assign(ms, ms + xcb_randr_get_output_info_modes_length(o));
        out.preferred = o->num_preferred;
        out.mmWidth = o->mm_width;
        out.mmHeight = o->mm_height;
        state.outputs.push_back(std::move(out));
        std::free(o);
    }
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
    int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources);
    // Asked all at once, then read: one round trip for all of them.
    std::vector<xcb_randr_get_crtc_info_cookie_t> infos;
    std::vector<xcb_randr_get_crtc_transform_cookie_t> transforms;
    for (int i = 0; i < crtcCount; ++i) {
        infos.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
        transforms.push_back(xcb_randr_get_crtc_transform(c, crtcs[i]));
    }
    for (int i = 0; i < crtcCount; ++i) {
        auto* info = xcb_randr_get_crtc_info_reply(c, infos[size_t(i)], nullptr);
        auto* transform = xcb_randr_get_crtc_transform_reply(c, transforms[size_t(i)], nullptr);
        if (info) {
            RandRCrtc crtc{crtcs[i],     info->x,    info->y,        info->width,
                           info->height, info->mode, info->rotation, {}};
            const auto* os = xcb_randr_get_crtc_info_outputs(info);
            crtc.outputs.assign(os, os + xcb_randr_get_crtc_info_outputs_length(info));
            if (transform) {
                crtc.transform = fromFixed(transform->current_transform);
                crtc.pending = fromFixed(transform->pending_transform);
            }
            state.crtcs.push_back(std::move(crtc));
        }
        std::free(info);
        std::free(transform);
    }
    std::free(resources);
    auto* primary =
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr);
    state.primary = primary ? primary->output : 0;
    std::free(primary);
    return state;
}

// For 1920 x 1080 at 60 Hz the totals come to 2080 x 1111 and the clock to 138.5 MHz, a true rate
// of about 59.93 Hz. The fields hold 16 bits, so width + 160 and height plus its blanking must
// stay below 65536, and height must be above 0.
xcb_randr_mode_info_t reducedBlankingMode(int width, int height, double refresh) {
    // Fixed horizontal blanking of 160 pixels and at least 460 us of vertical blanking.
    constexpr int hBlank = 160, hSync = 32, hBackPorch = 80;
    constexpr int vFrontPorch = 3, vBackPorchMin = 6;
    constexpr double minVBlankMicroseconds = 460;
    const double frameRate = refresh > 0 ? refresh : 60;
    // The sync width names the aspect ratio; 10 lines for the others.
    const auto aspect = [&](int w, int h) {
        // True within one percent, in whole numbers: 1366x768 counts as 16:9, since 12294 and
        // 12288 differ by 6 and 600 is below 12294.
        return std::abs(width * h - height * w) * 100 < width * h;
    };
    const int vSync = aspect(4, 3)                    ? 4
                      : aspect(16, 9)                 ? 5
                      : aspect(16, 10)                ? 6
                      : aspect(5, 4) || aspect(15, 9) ? 7
                                                      : 10;
    // The time for one visible line in microseconds, once the blanking is taken off the frame:
    // (16666.7 - 460) / 1080 is about 15.006. Then 460 / 15.006 is 30.65, and the floor plus one
    // gives 31 blank lines.
    const double linePeriod = (1e6 / frameRate - minVBlankMicroseconds) / height;
    int vBlank = int(std::floor(minVBlankMicroseconds / linePeriod)) + 1;
    // Small heights have few, long lines, so the time alone could give fewer lines than the
    // porches and the sync take up.
    vBlank = std::max(vBlank, vFrontPorch + vSync + vBackPorchMin);

    xcb_randr_mode_info_t m{};
    m.width = uint16_t(width);
    m.height = uint16_t(height);
    m.htotal = uint16_t(width + hBlank);
    m.hsync_end = uint16_t(m.htotal - hBackPorch);
    m.hsync_start = uint16_t(m.hsync_end - hSync);
    m.vtotal = uint16_t(height + vBlank);
    m.vsync_start = uint16_t(height + vFrontPorch);
    m.vsync_end = uint16_t(m.vsync_start + vSync);
    // The pixel clock in steps of 0.25 MHz, rounded down.
    const double clock = frameRate * m.htotal * m.vtotal;
    // Rounding down puts the real rate slightly below the one asked for: 138652800 becomes
    // 138500000.
    m.dot_clock = uint32_t(std::floor(clock / 250000) * 250000);
    m.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
    return m;
}

int desktopScale(xcb_connection_t* c, xcb_window_t root, int screen) {
    // A scale of 1 does not settle it: Xft.dpi is still read and can raise the result to 2.
    if (windowScalingFactor(c, screen).value_or(1) >= 2) {
        return 2;
    }
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16),
        nullptr);
    std::string resources;
    if (reply && reply->format == 8) {
        resources.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         size_t(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    // One "name:\tvalue" a line.
    double dpi = 96;
    for (size_t at = 0; at < resources.size();) {
        size_t end = resources.find('\n', at);
        std::string line = resources.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? resources.size() : end + 1;
        if (line.rfind("Xft.dpi:", 0) == 0) {
            // atof skips the tab after the eight characters of the name, and text that is no
            // number gives 0, hence scale 1. A later Xft.dpi line replaces an earlier one.
            dpi = std::atof(line.c_str() + 8);
        }
    }
    return dpi >= 144 ? 2 : 1;
}

PixelSize onScreenSize(int modeWidth, int modeHeight, uint16_t rotation,
                       const CrtcTransform& transform) {
    // Rotated first, then transformed (as the server composes them); a reflection changes no
    // size, nor does the rotation's shift back into place.
    const bool quarter =
        (rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
    const double w = quarter ? modeHeight : modeWidth;
    const double h = quarter ? modeWidth : modeHeight;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool first = true;
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}}) {
        const auto& m = transform.m;
        double z = m[2][0] * x + m[2][1] * y + m[2][2];
        if (std::abs(z) < 1e-9) {
            return {0, 0};
        }
        double tx = (m[0][0] * x + m[0][1] * y + m[0][2]) / z;
        double ty = (m[1][0] * x + m[1][1] * y + m[1][2]) / z;
        minX = first ? tx : std::min(minX, tx);
        maxX = first ? tx : std::max(maxX, tx);
        minY = first ? ty : std::min(minY, ty);
        maxY = first ? ty : std::max(maxY, ty);
        first = false;
    }
    // Whole pixels that hold the box; the fixed-point matrix's rounding is no extra pixel.
    constexpr double slack = 1.0 / 256;
    const auto cover = [&](double low, double high) {
        return int(std::ceil(high - slack) - std::floor(low + slack));
    };
    return {cover(minX, maxX), cover(minY, maxY)};
}

ScreenSize notifiedScreen(const xcb_randr_screen_change_notify_event_t& change) {
    if (change.rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) {
        return {change.height, change.width, change.mheight, change.mwidth};
    }
    return {change.width, change.height, change.mwidth, change.mheight};
}

double refreshOf(const xcb_randr_mode_info_t& m) {
    // Converted before multiplying, as the product of two 16-bit totals can exceed an int. Timings
    // without a clock or totals count as 60 Hz.
    double frame = double(m.htotal) * double(m.vtotal);
    return m.dot_clock > 0 && frame > 0 ? double(m.dot_clock) / frame : 60;
}

// Waits for the server's answer, so true means the change was accepted; a lost connection, an
// error or a refusal gives false. x and y must fit 16 signed bits.
bool setCrtc(xcb_connection_t* c, const RandRState& state, uint32_t crtc, int x, int y,
             uint32_t mode, uint16_t rotation, const std::vector<uint32_t>& outputs) {
    auto* reply = xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, state.configTimestamp, int16_t(x),
                                  int16_t(y), mode, rotation, uint32_t(outputs.size()),
                                  outputs.data()),
        nullptr);
    bool ok = reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    std::free(reply);
    return ok;
}

bool isIdentity(const CrtcTransform& transform) {
    const auto& m = transform.m;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            if (row != column && m[row][column] != 0) {
                return false;
            }
        }
    }
    return m[0][0] != 0 && m[0][0] == m[1][1] && m[0][0] == m[2][2];
}

CrtcLighting lightingOf(const RandRCrtc& crtc) {
    CrtcLighting lighting;
    if (!isIdentity(crtc.pending)) {
        lighting.transform = CrtcTransform{};
    }
    return lighting;
}

bool lightCrtc(xcb_connection_t* c, const RandRState& state, uint32_t crtc, int x, int y,
               uint32_t mode, const std::vector<uint32_t>& outputs) {
    const RandRCrtc* current = state.crtc(crtc);
    const CrtcLighting lighting = current ? lightingOf(*current) : CrtcLighting{};
    if (lighting.transform) {
        const auto& m = lighting.transform->m;
        const xcb_render_transform_t t{toFixed(m[0][0]), toFixed(m[0][1]), toFixed(m[0][2]),
                                       toFixed(m[1][0]), toFixed(m[1][1]), toFixed(m[1][2]),
                                       toFixed(m[2][0]), toFixed(m[2][1]), toFixed(m[2][2])};
        auto* error = xcb_request_check(
            c, xcb_randr_set_crtc_transform_checked(c, crtc, t, 0, nullptr, 0, nullptr));
        const bool refused = error != nullptr;
        std::free(error);
        if (refused) {
            return false;
        }
    }
    return setCrtc(c, state, crtc, x, y, mode, lighting.rotation, outputs);
}

bool drivesAtSize(const RandRState& state, uint32_t crtc, uint32_t output, uint32_t mode) {
    const auto* o = state.output(output);
    const auto* driver = state.crtc(crtc);
    const auto* wanted = state.mode(mode);
    const auto* now = driver ? state.mode(driver->mode) : nullptr;
    if (!o || o->crtc != crtc || !driver || !wanted || !now ||
        std::find(driver->outputs.begin(), driver->outputs.end(), output) ==
            driver->outputs.end()) {
        return false;
    }
    const int width = wanted->info.width, height = wanted->info.height;
    return (now->id == wanted->id || (now->info.width == width && now->info.height == height)) &&
           driver->width == width && driver->height == height;
}

} // namespace tandemvue::platform::x11
