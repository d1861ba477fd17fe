#pragma once

#include "platform/x11/RootMapping.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tandemvue::test {

// Where the server has the pointer, in root pixels, as another client sees it; (-1, -1) when
// the server does not answer.
inline std::pair<int, int> pointerInRoot(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::pair<int, int> at{-1, -1};
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
            at = {reply->root_x, reply->root_y};
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return at;
}

// A window's own rectangle in the root, as the server has it; none when it does not answer.
inline std::optional<platform::x11::PixelBox> windowInRoot(xcb_connection_t* c, xcb_window_t root,
                                                           xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0),
                                               nullptr);
    std::optional<platform::x11::PixelBox> box;
    if (geometry && at) {
        box = platform::x11::PixelBox{at->dst_x, at->dst_y, geometry->width, geometry->height};
    }
    std::free(geometry);
    std::free(at);
    return box;
}

} // namespace tandemvue::test
