/*
 * Asks the X server for atoms and window properties. Each helper sends one request, waits for the
 * reply, copies the values out and frees the reply, so callers own plain C++ values. A failed
 * request is not told apart from a missing thing: both give XCB_ATOM_NONE, an empty list or no
 * value.
 */
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Small helpers over xcb shared by the X11 desktop's files.
namespace tandemvue::platform::x11 {

inline xcb_atom_t atom(xcb_connection_t* c, const char* name, bool onlyIfExists = false) {
    auto* reply =
        xcb_intern_atom_reply(c,
                              xcb_intern_atom(c, uint8_t(onlyIfExists ? 1 : 0),
                                              uint16_t(std::char_traits<char>::length(name)), name),
                              nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// A property's 32-bit values; empty when the window has none of that type.
inline std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                       xcb_atom_t type, uint32_t maxValues = 4096) {
    std::vector<uint32_t> values;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, name, type, 0, maxValues), nullptr);
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        // The length is in bytes, four to a value.
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

inline std::optional<std::string> text(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                       xcb_atom_t type) {
    auto* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 4096), nullptr);
    std::optional<std::string> value;
    // A missing property comes back with type none and gives no value, while an empty one gives an
    // empty string. Anything past 4096 units of four bytes is cut off.
    if (reply && reply->format == 8 && reply->type != XCB_ATOM_NONE) {
        value = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                            size_t(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
}

} // namespace tandemvue::platform::x11
