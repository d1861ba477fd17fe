/*
 * Tracks what has been drawn on a root window through the DAMAGE and XFIXES extensions, and boils
 * the result down to one box. The constructor makes a damage object and a region. pending() drains
 * the event queue to learn whether damage was reported, then take() moves the damage into the
 * region and reads it back as boxes, which also arms the next notification. A zero damage_ stands
 * for a setup that did not succeed: pending() then answers true and take() gives no boxes.
 */
#include "platform/x11/X11Damage.hpp"

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

namespace tandemvue::platform::x11 {

DamageWatch::DamageWatch(xcb_connection_t* connection, uint32_t root) : connection_(connection) {
    if (!connection_ || xcb_connection_has_error(connection_)) {
        return;
    }
    const auto* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
    const auto* fixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (!damage || !damage->present || !fixes || !fixes->present) {
        return;
    }
    // Both versions must be asked for before their requests are used.
    auto* fixesVersion = xcb_xfixes_query_version_reply(
        connection_, xcb_xfixes_query_version(connection_, 2, 0), nullptr);
    auto* damageVersion = xcb_damage_query_version_reply(
        connection_, xcb_damage_query_version(connection_, 1, 1), nullptr);
    const bool ok = fixesVersion && fixesVersion->major_version >= 2 && damageVersion;
    std::free(fixesVersion);
    std::free(damageVersion);
    if (!ok) {
        return;
    }
    region_ = xcb_generate_id(connection_);
    xcb_xfixes_create_region(connection_, region_, 0, nullptr);
    damage_ = xcb_generate_id(connection_);
    // One event each time the damage stops being empty: a busy screen sends no flood.
    auto* error = xcb_request_check(
        connection_,
        xcb_damage_create_checked(connection_, damage_, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (error) {
        std::free(error);
        xcb_xfixes_destroy_region(connection_, region_);
        // Both ids go back to zero, so available() says no and the destructor has nothing to
        // destroy.
        damage_ = region_ = 0;
        return;
    }
    // The server assigns an extension's event numbers at run time, so the code to look for is its
    // base plus the offset.
    notifyEvent_ = uint8_t(damage->first_event + XCB_DAMAGE_NOTIFY);
}

DamageWatch::~DamageWatch() {
    if (damage_ && !xcb_connection_has_error(connection_)) {
        xcb_damage_destroy(connection_, damage_);
        xcb_xfixes_destroy_region(connection_, region_);
        xcb_flush(connection_);
    }
}

bool DamageWatch::pending() {
    if (!damage_) {
        return true;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // The high bit marks events sent by another client and is masked off. Once true, the flag
        // holds until take().
        pending_ = pending_ || (event->response_type & 0x7f) == notifyEvent_;
        std::free(event);
    }
    return pending_;
}

std::vector<PixelBox> DamageWatch::take() {
    pending_ = false;
    std::vector<PixelBox> parts;
    if (!damage_) {
        return parts;
    }
    // With no repair region given, the whole damage is emptied into region_. Emptying it is what
    // lets the server report again at the NON_EMPTY level.
    xcb_damage_subtract(connection_, damage_, XCB_NONE, region_);
    auto* reply = xcb_xfixes_fetch_region_reply(
        connection_, xcb_xfixes_fetch_region(connection_, region_), nullptr);
    if (!reply) {
        pending_ = true; // unknown: look again
        return parts;
    }
    const auto* rects = xcb_xfixes_fetch_region_rectangles(reply);
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply);
    parts.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        parts.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    }
    std::free(reply);
    return parts;
}

std::optional<PixelBox> boundsInside(const std::vector<PixelBox>& parts, const PixelBox& within) {
    // The box starts inside out, so the first overlapping part sets the four edges, and with no
    // overlap left stays at or beyond right. Inside 0,0 100x100, the parts 10,10 20x20 and 90,50
    // 30x10 give 10,10 90x50.
    int left = within.x + within.width, top = within.y + within.height;
    int right = within.x, bottom = within.y;
    for (const auto& p : parts) {
        const int x0 = std::max(p.x, within.x);
        const int y0 = std::max(p.y, within.y);
        const int x1 = std::min(p.x + p.width, within.x + within.width);
        const int y1 = std::min(p.y + p.height, within.y + within.height);
        if (x0 < x1 && y0 < y1) {
            left = std::min(left, x0);
            top = std::min(top, y0);
            right = std::max(right, x1);
            bottom = std::max(bottom, y1);
        }
    }
    if (left >= right || top >= bottom) {
        return std::nullopt;
    }
    return PixelBox{left, top, right - left, bottom - top};
}

} // namespace tandemvue::platform::x11
