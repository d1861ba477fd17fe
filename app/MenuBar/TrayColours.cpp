/*
 * Finds the tray's icon colour through xcb requests on Qt's own X11 connection and signals when it
 * may have changed. foreground() looks up the manager window, asks for its events and reads the
 * colour property; the constructor installs the event filter, which turns such events into
 * changed(). The two share manager_: until foreground() has found a manager, only the announcement
 * of a new one raises the signal, so a listener should call foreground() again after each
 * changed().
 */
#include "app/MenuBar/TrayColours.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace tandemvue {

namespace {

// xcb hands replies over as malloc'd memory that the caller frees; for a null reply unique_ptr
// skips the deleter.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> Reply<T> owned(T* reply) {
    return Reply<T>(reply, &std::free);
}

xcb_connection_t* x11() {
    auto* app = qGuiApp;
    auto* native = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return native ? native->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    // The 0 creates the atom if no client has yet, so a lookup before the panel starts yields the
    // atom it will use later.
    auto reply = owned(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The owner of the first screen's tray selection that has one.
xcb_window_t trayManager(xcb_connection_t* c) {
    const int screens = xcb_setup_roots_length(xcb_get_setup(c));
    for (int screen = 0; screen < screens; ++screen) {
        const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
        auto reply =
            owned(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
        if (reply && reply->owner != XCB_WINDOW_NONE) {
            return reply->owner;
        }
    }
    return XCB_WINDOW_NONE;
}

} // namespace

TrayColours::TrayColours(QObject* parent) : QObject(parent) {
    if (xcb_connection_t* c = x11()) {
        managerAnnounce_ = atom(c, "MANAGER");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

TrayColours::~TrayColours() {
    if (auto* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(this);
    }
}

std::optional<QColor> TrayColours::parse(const uint32_t* values, size_t count) {
    if (values == nullptr || count < 12) {
        return std::nullopt;
    }
    // Keeps the high byte of a 16-bit channel: 0x8080 becomes 128 and 0xffff becomes 255. Clamping
    // first keeps a larger value from passing 255.
    auto channel = [](uint32_t value) { return int(std::min<uint32_t>(value, 0xffff) >> 8); };
    return QColor(channel(values[0]), channel(values[1]), channel(values[2]));
}

std::optional<QColor> TrayColours::foreground() {
    xcb_connection_t* c = x11();
    if (c == nullptr) {
        return std::nullopt;
    }
    const xcb_window_t manager = trayManager(c);
    if (manager != manager_ && manager != XCB_WINDOW_NONE) {
        // Told when the panel changes its colours.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // The event mask is kept per client, so this does not disturb what the panel itself
        // selected.
        xcb_change_window_attributes(c, manager, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
    }
    manager_ = manager;
    if (manager == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    auto reply = owned(
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, manager, atom(c, "_NET_SYSTEM_TRAY_COLORS"),
                                                XCB_ATOM_CARDINAL, 0, 12),
                               nullptr));
    // An absent property comes back as a reply with format 0, not as a null reply.
    if (!reply || reply->format != 32) {
        return std::nullopt;
    }
    return parse(static_cast<const uint32_t*>(xcb_get_property_value(reply.get())),
                 size_t(xcb_get_property_value_length(reply.get())) / 4);
}

bool TrayColours::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client, as the manager's announcement is; without
    // the mask 33 would arrive as 161 and match no case.
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE:
        // A tray manager announces itself on the root window when it takes the selection.
        if (reinterpret_cast<const xcb_client_message_event_t*>(event)->type == managerAnnounce_) {
            emit changed();
        }
        break;
    case XCB_PROPERTY_NOTIFY:
        if (manager_ != 0 &&
            reinterpret_cast<const xcb_property_notify_event_t*>(event)->window == manager_) {
            emit changed();
        }
        break;
    case XCB_DESTROY_NOTIFY:
        if (manager_ != 0 &&
            reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == manager_) {
            // Forgotten before the signal, so a listener that calls foreground() at once asks for
            // events again even if a new window has the same id.
            manager_ = 0;
            emit changed();
        }
        break;
    default:
        break;
    }
    return false;
}

} // namespace tandemvue
