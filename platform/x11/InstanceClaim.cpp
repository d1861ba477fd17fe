/*
 * Lets one instance per X server claim a named selection, owned by a window that is never mapped.
 * The server drops the ownership when the connection closes, so the claim lasts as long as the
 * InstanceClaim that holds the connection, even if the process ends abruptly.
 */
#include "platform/x11/InstanceClaim.hpp"

#include "platform/x11/X11Support.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

namespace tandemvue::platform::x11 {

namespace {
constexpr const char* selectionName = "TANDEMVUE_RUNNING";
}

InstanceClaim::Outcome InstanceClaim::take(const std::string& displayName,
                                           std::unique_ptr<InstanceClaim>& held) {
    int screenNumber = 0;
    xcb_connection_t* c =
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        // A connection in error still has to be disconnected to free its memory.
        if (c) {
            xcb_disconnect(c);
        }
        return Outcome::noServer;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) {
        xcb_screen_next(&it);
    }
    const xcb_window_t root = it.data->root;
    const xcb_atom_t selection = atom(c, selectionName);
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {1};
    xcb_create_window(c, 0, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    // Looked at and taken with the server held: of two instances starting at once, one wins.
    xcb_grab_server(c);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool unowned = owner && owner->owner == XCB_WINDOW_NONE;
    // Kept apart from unowned so that a missing reply is reported as noServer and not as another
    // instance.
    const bool answered = owner != nullptr;
    std::free(owner);
    if (unowned) {
        xcb_set_selection_owner(c, window, selection, XCB_CURRENT_TIME);
    }
    xcb_ungrab_server(c);
    // Asking again confirms the claim, and waiting for the reply also sends out the ungrab queued
    // before it.
    auto* now = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool ours = now && now->owner == window;
    std::free(now);
    if (!ours) {
        xcb_disconnect(c);
        return answered ? Outcome::heldElsewhere : Outcome::noServer;
    }
    // The connection passes to the claim; one already in held is destroyed.
    held.reset(new InstanceClaim(c));
    return Outcome::claimed;
}

InstanceClaim::~InstanceClaim() {
    xcb_disconnect(connection_);
}

} // namespace tandemvue::platform::x11
