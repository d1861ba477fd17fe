#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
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

} // namespace tandemvue::test
