// The X11 desktop's windows (EWMH), this program's own windows (Qt), mouse events (XTest),
// the screen saver's notifications and links.
#include "platform/x11/X11Desktop.hpp"

#include "platform/x11/SessionWatcher.hpp"
#include "platform/x11/X11RandR.hpp"
#include "platform/x11/X11Support.hpp"

#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QGuiApplication>
#include <QMetaObject>
#include <QProcess>
#include <QScreen>
#include <QStyleHints>
#include <QWindow>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

namespace tandemvue::platform {

namespace {

// windowList takes a layer below 0 for a desktop element, and accessibilityWindows and
// moveWindowsAlong pass over layers other than 0, so the first value has to stay negative and the
// second must not become 0.
constexpr int64_t desktopLayer = -2147483623;
constexpr int64_t dockLayer = 20;

} // namespace

// --- Windows of other applications -------------------------------------------------------------

std::vector<X11Desktop::ClientWindow> X11Desktop::clientWindows(const x11::RootMapping& map) {
    std::vector<ClientWindow> result;
    xcb_atom_t stacking = x11::atom(connection_, "_NET_CLIENT_LIST_STACKING");
    // Bottom to top.
    std::vector<uint32_t> ids = x11::cardinals(connection_, root_, stacking, XCB_ATOM_WINDOW);
    if (ids.empty()) {
        ids = x11::cardinals(connection_, root_, x11::atom(connection_, "_NET_CLIENT_LIST"),
                             XCB_ATOM_WINDOW);
    }
    bool managed =
        !x11::cardinals(connection_, root_, x11::atom(connection_, "_NET_SUPPORTING_WM_CHECK"),
                        XCB_ATOM_WINDOW)
             .empty();
    if (!managed && ids.empty()) {
        // Without a window manager the root's children are the windows.
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (tree) {
            const auto* children = xcb_query_tree_children(tree);
            ids.assign(children, children + xcb_query_tree_children_length(tree));
            free(tree);
        }
    }
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (auto w = clientWindow(*it, map)) {
            result.push_back(*w);
        }
    }
    return result;
}

std::optional<X11Desktop::ClientWindow> X11Desktop::clientWindow(uint32_t id,
                                                                 const x11::RootMapping& map) {
    auto* attributes = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, id), nullptr);
    auto* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr);
    auto* place = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, id, root_, 0, 0), nullptr);
    std::optional<ClientWindow> result;
    if (attributes && geometry && place && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        ClientWindow w;
        w.id = id;
        w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        auto extents = x11::cardinals(connection_, id, x11::atom(connection_, "_NET_FRAME_EXTENTS"),
                                      XCB_ATOM_CARDINAL, 4);
        extents.resize(4, 0); // left, right, top, bottom
        const int border = geometry->border_width;
        w.frame = map.toGlobal({place->dst_x - int(extents[0]) - border,
                                place->dst_y - int(extents[2]) - border,
                                geometry->width + int(extents[0] + extents[1]) + 2 * border,
                                geometry->height + int(extents[2] + extents[3]) + 2 * border});
        auto pid = x11::cardinals(connection_, id, x11::atom(connection_, "_NET_WM_PID"),
                                  XCB_ATOM_CARDINAL, 1);
        w.pid = pid.empty() ? 0 : int32_t(pid[0]);
        auto types = x11::cardinals(connection_, id, x11::atom(connection_, "_NET_WM_WINDOW_TYPE"),
                                    XCB_ATOM_ATOM);
        for (uint32_t t : types) {
            if (t == x11::atom(connection_, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
                w.layer = desktopLayer;
            } else if (t == x11::atom(connection_, "_NET_WM_WINDOW_TYPE_DOCK")) {
                w.layer = dockLayer;
            }
        }
        auto opacity =
            x11::cardinals(connection_, id, x11::atom(connection_, "_NET_WM_WINDOW_OPACITY"),
                           XCB_ATOM_CARDINAL, 1);
        w.alpha = opacity.empty() ? 1 : double(opacity[0]) / 0xffffffffu;
        result = w;
    }
    free(attributes);
    free(geometry);
    free(place);
    return result;
}

std::optional<std::vector<WindowDescription>> X11Desktop::windowList(uint32_t options) {
    std::lock_guard lock(mutex_);
    std::vector<WindowDescription> list;
    for (const auto& w : clientWindows(rootMap_)) {
        if ((options & WindowListOption::onScreenOnly) && !w.viewable) {
            continue;
        }
        if ((options & WindowListOption::excludeDesktopElements) && w.layer < 0) {
            continue;
        }
        WindowDescription d;
        d.layer = w.layer;
        d.alpha = w.alpha;
        if (w.pid != 0) {
            d.ownerPID = w.pid;
        }
        d.number = w.id;
        d.bounds = w.frame;
        d.isOnScreen = w.viewable;
        auto name = x11::text(connection_, w.id, x11::atom(connection_, "_NET_WM_NAME"),
                              x11::atom(connection_, "UTF8_STRING"));
        d.name = name ? name : x11::text(connection_, w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        list.push_back(std::move(d));
    }
    return list;
}

std::optional<std::vector<AXWindowRef>> X11Desktop::accessibilityWindows(int32_t pid,
                                                                         double /*timeout*/) {
    std::lock_guard lock(mutex_);
    std::vector<AXWindowRef> refs;
    bool known = false;
    for (const auto& w : clientWindows(rootMap_)) {
        if (w.pid == pid && pid != 0) {
            known = true;
            if (w.layer == 0) {
                refs.push_back({pid, w.id});
            }
        }
    }
    return known ? std::optional(refs) : std::nullopt;
}

std::optional<Point> X11Desktop::windowPosition(const AXWindowRef& window) {
    std::lock_guard lock(mutex_);
    auto w = clientWindow(uint32_t(window.handle), rootMap_);
    return w && w->pid == window.pid ? std::optional(w->frame.origin) : std::nullopt;
}

std::optional<Size> X11Desktop::windowSize(const AXWindowRef& window) {
    std::lock_guard lock(mutex_);
    auto w = clientWindow(uint32_t(window.handle), rootMap_);
    return w && w->pid == window.pid ? std::optional(w->frame.size) : std::nullopt;
}

std::optional<std::string> X11Desktop::windowTitle(const AXWindowRef& window) {
    std::lock_guard lock(mutex_);
    auto w = clientWindow(uint32_t(window.handle), rootMap_);
    if (!w || w->pid != window.pid) {
        return std::nullopt;
    }
    auto name = x11::text(connection_, w->id, x11::atom(connection_, "_NET_WM_NAME"),
                          x11::atom(connection_, "UTF8_STRING"));
    return name ? name : x11::text(connection_, w->id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
}

bool X11Desktop::moveWindow(const ClientWindow& w, Point position, std::optional<Size> size,
                            const x11::RootMapping& map) {
    Size frameSize = size.value_or(w.frame.size);
    const x11::PixelBox frame = map.toRoot(Rect{position, frameSize});
    const int x = frame.x, y = frame.y;
    bool managed =
        !x11::cardinals(connection_, root_, x11::atom(connection_, "_NET_SUPPORTING_WM_CHECK"),
                        XCB_ATOM_WINDOW)
             .empty();
    auto extents = x11::cardinals(connection_, w.id, x11::atom(connection_, "_NET_FRAME_EXTENTS"),
                                  XCB_ATOM_CARDINAL, 4);
    extents.resize(4, 0);
    auto* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, w.id), nullptr);
    if (!geometry) {
        return false;
    }
    int border = geometry->border_width;
    free(geometry);
    int clientWidth = std::max(1, frame.width - int(extents[0] + extents[1]) - 2 * border);
    int clientHeight = std::max(1, frame.height - int(extents[2] + extents[3]) - 2 * border);
    if (managed) {
        // Static gravity: x and y are the client's own corner, inside the frame.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = w.id;
        message.type = x11::atom(connection_, "_NET_MOVERESIZE_WINDOW");
        uint32_t flags = (1u << 8) | (1u << 9) | (size ? (1u << 10) | (1u << 11) : 0);
        message.data.data32[0] = 10u | flags | (2u << 12);
        message.data.data32[1] = uint32_t(x + int(extents[0]) + border);
        message.data.data32[2] = uint32_t(y + int(extents[2]) + border);
        message.data.data32[3] = uint32_t(clientWidth);
        message.data.data32[4] = uint32_t(clientHeight);
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    } else {
        uint32_t values[] = {uint32_t(x), uint32_t(y), uint32_t(clientWidth),
                             uint32_t(clientHeight)};
        uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        if (size) {
            mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
        }
        xcb_configure_window(connection_, w.id, mask, values);
    }
    xcb_flush(connection_);
    // The window manager moves the window a moment later; reads after the move see it.
    Rect wanted{position, frameSize};
    for (int i = 0; i < 40; ++i) {
        auto now = clientWindow(w.id, map);
        if (!now) {
            return false;
        }
        if (std::abs(now->frame.minX() - wanted.minX()) < 1 &&
            std::abs(now->frame.minY() - wanted.minY()) < 1 &&
            (!size || (std::abs(now->frame.width() - wanted.width()) < 1 &&
                       std::abs(now->frame.height() - wanted.height()) < 1))) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The window manager's answer is waited for without the lock; the desktop's other moves wait
// their turn.
bool X11Desktop::setWindowPosition(const AXWindowRef& window, Point position) {
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) {
        return false;
    }
    std::lock_guard moving(movesMutex_);
    const x11::RootMapping map = rootMapping();
    auto w = clientWindow(uint32_t(window.handle), map);
    if (!w || w->pid != window.pid) {
        return false;
    }
    bool moved = moveWindow(*w, position, std::nullopt, map);
    std::lock_guard lock(mutex_);
    ++generation_;
    return moved;
}

bool X11Desktop::setWindowSize(const AXWindowRef& window, Size size) {
    if (!(size.width >= 0) || !(size.height >= 0)) {
        return false;
    }
    std::lock_guard moving(movesMutex_);
    const x11::RootMapping map = rootMapping();
    auto w = clientWindow(uint32_t(window.handle), map);
    if (!w || w->pid != window.pid) {
        return false;
    }
    bool resized = moveWindow(*w, w->frame.origin, size, map);
    std::lock_guard lock(mutex_);
    ++generation_;
    return resized;
}

bool X11Desktop::withWindowsMoved(const std::function<bool()>& locked) {
    std::lock_guard moving(movesMutex_);
    std::vector<WindowsAlong> along;
    bool result = false;
    {
        std::lock_guard lock(mutex_);
        result = locked();
        along.swap(along_);
    }
    for (auto& a : along) {
        moveWindowsAlong(a.windows, a.before, a.after, a.main, a.map);
        a.moved.set_value();
    }
    return result;
}

void X11Desktop::moveWindowsAlong(const std::vector<ClientWindow>& windows, const Displays& before,
                                  const Displays& after, DisplayID main,
                                  const x11::RootMapping& map) {
    // Windows stay on their display and move with it; those of a display that is no longer
    // drawn to land on the main display at the same place relative to it.
    auto mainIt = after.find(main);
    const DisplayState* newMain = mainIt == after.end() ? nullptr : &mainIt->second;
    std::vector<std::pair<uint32_t, Point>> targets;
    for (const auto& w : windows) {
        if (w.layer != 0) {
            continue;
        }
        const DisplayState* home = homeOf(before, w.frame);
        Point target = w.frame.origin;
        if (home) {
            Point offset{w.frame.minX() - home->origin.x, w.frame.minY() - home->origin.y};
            auto there = after.find(home->id);
            if (there != after.end() && there->second.active()) {
                target = {there->second.origin.x + offset.x, there->second.origin.y + offset.y};
            } else if (newMain) {
                Rect area = newMain->bounds();
                double x = std::clamp(area.minX() + offset.x, area.minX(),
                                      std::max(area.minX(), area.maxX() - w.frame.width()));
                double y = std::clamp(area.minY() + offset.y, area.minY(),
                                      std::max(area.minY(), area.maxY() - w.frame.height()));
                target = {x, y};
            }
        }
        targets.emplace_back(w.id, target);
    }
    // The window manager reacts to the new screen in its own time and may move windows itself
    // (some keep them on their monitor): they are put where they belong until it lets them be.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    for (int round = 0; round < 8; ++round) {
        bool moved = false;
        for (const auto& [id, target] : targets) {
            auto now = clientWindow(id, map);
            if (now && (std::abs(now->frame.minX() - target.x) >= 1 ||
                        std::abs(now->frame.minY() - target.y) >= 1)) {
                moveWindow(*now, target, std::nullopt, map);
                moved = true;
            }
        }
        if (!moved && (round > 0 || targets.empty())) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

// --- This application's windows, through Qt --------------------------------------------------

namespace {

// qGuiApp is a plain cast: a program with only a QCoreApplication has no QGuiApplication.
QGuiApplication* guiApp() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

QWindow* windowOf(uint64_t handle) {
    if (!guiApp()) {
        return nullptr;
    }
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        // winId() creates the native window where there is none yet, so this belongs on the GUI
        // thread.
        if (uint64_t(w->winId()) == handle) {
            return w;
        }
    }
    return nullptr;
}

void onMain(std::function<void()> work) {
    if (!guiApp()) {
        return;
    }
    // Runs at once on the GUI thread and is queued from any other. The work may thus run after the
    // caller has returned, so it must capture by value and look windows up when it runs.
    QMetaObject::invokeMethod(guiApp(), std::move(work), Qt::AutoConnection);
}

} // namespace

// Reads Qt's windows directly, without onMain, because the result is returned to the caller; it
// must therefore be called on the GUI thread.
std::vector<AppWindow> X11Desktop::applicationWindows() {
    std::vector<AppWindow> result;
    if (!guiApp()) {
        return result;
    }
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        AppWindow a;
        a.handle = uint64_t(w->winId());
        a.identifier = w->objectName().toStdString();
        Qt::WindowType type = w->type();
        a.isPanel = type == Qt::Tool || type == Qt::Popup || type == Qt::ToolTip ||
                    (w->flags() & Qt::BypassWindowManagerHint);
        a.isVisible = w->isVisible();
        a.occlusionVisible = w->isExposed();
        a.onActiveSpace = true;
        a.isMiniaturized = w->windowStates() & Qt::WindowMinimized;
        result.push_back(std::move(a));
    }
    return result;
}

void X11Desktop::deminiaturize(uint64_t handle) {
    onMain([handle] {
        if (QWindow* w = windowOf(handle)) {
            // Clears the one flag, so a maximized window comes back maximized.
            w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
        }
    });
}

void X11Desktop::makeKeyAndOrderFront(uint64_t handle) {
    onMain([handle] {
        if (QWindow* w = windowOf(handle)) {
            // Shown first, since a hidden window can be neither raised nor activated. The window
            // manager may still decline the activation.
            w->show();
            w->raise();
            w->requestActivate();
        }
    });
}

Rect X11Desktop::windowSystemRect(const Rect& global) {
    const x11::RootMapping map = rootMapping();
    const x11::PixelBox box = map.toRoot(global);
    // Qt keeps each screen's top-left corner at its root pixel and counts from there in its own
    // device-independent pixels (Xft.dpi / 96 of them a pixel, 1.5 at 144): the ratio applies
    // from the corner of the screen the rectangle starts on, else from the primary screen's,
    // which Qt uses for a screen it has not seen yet.
    QPointF corner;
    double ratio = map.scale;
    if (guiApp()) {
        if (const QScreen* primary = QGuiApplication::primaryScreen()) {
            corner = primary->geometry().topLeft();
            ratio = primary->devicePixelRatio();
        }
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect g = screen->geometry();
            const double r = screen->devicePixelRatio();
            // Qt gives the corner in root pixels but the size in its own units, so the size is
            // scaled: 1280 units at 1.5 span 1920 pixels.
            if (box.x >= g.x() && box.y >= g.y() && box.x < g.x() + g.width() * r &&
                box.y < g.y() + g.height() * r) {
                corner = g.topLeft();
                ratio = r;
                break;
            }
        }
    }
    // Whole units that cover the rectangle: where a unit is not a whole number of pixels, one
    // more on the far sides makes up for Qt rounding the size apart from the corner.
    const double more = ratio == std::floor(ratio) ? 0 : 1;
    // With ratio 1.5, corner 0 and a box from 100 to 400, left is 66 and right is 267 + 1 = 268;
    // in pixels that is 99 to 402, which covers the box.
    const double left = corner.x() + std::floor((box.x - corner.x()) / ratio);
    const double top = corner.y() + std::floor((box.y - corner.y()) / ratio);
    const double right = corner.x() + std::ceil((box.x + box.width - corner.x()) / ratio) + more;
    const double bottom = corner.y() + std::ceil((box.y + box.height - corner.y()) / ratio) + more;
    return {left, top, right - left, bottom - top};
}

void X11Desktop::placeOwnWindow(uint64_t nativeWindow, const Rect& global) {
    auto* qtX11 =
        guiApp() ? guiApp()->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!qtX11 || !qtX11->connection()) {
        return;
    }
    // On Qt's own connection, after what Qt asked of the window so far.
    const x11::PixelBox box = rootMapping().toRoot(global);
    // Negative positions, left of or above the root's corner, keep their bits in the cast and the
    // server reads them as signed.
    const uint32_t values[] = {uint32_t(box.x), uint32_t(box.y), uint32_t(std::max(1, box.width)),
                               uint32_t(std::max(1, box.height))};
    // One connection's requests are carried out in order, while a request on connection_ could
    // overtake those of Qt.
    xcb_configure_window(qtX11->connection(), xcb_window_t(nativeWindow),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(qtX11->connection());
}

// XShm reads the root window as composed, so no window can be left out of it. The veil's panels
// only cover displays that are not being captured, frozen on their own picture, so a grab that
// catches one still shows what the display showed.
void X11Desktop::setExcludedFromCapture(uint64_t /*nativeWindow*/, bool /*excluded*/) {}

void X11Desktop::activateApplication() {
    onMain([] {
        QWindow* w = QGuiApplication::focusWindow();
        if (!w && !QGuiApplication::topLevelWindows().isEmpty()) {
            w = QGuiApplication::topLevelWindows().front();
        }
        if (w && w->isVisible()) {
            w->requestActivate();
        }
    });
}

// --- Pointer and mouse events ------------------------------------------------------------------

void X11Desktop::postToHIDEventTap(const MouseEvent& event) {
    std::lock_guard lock(mutex_);
    const Point at = rootMap_.toRoot(pointerAt(displays_, event.location));
    auto x = int16_t(std::lround(at.x));
    auto y = int16_t(std::lround(at.y));
    // Double clicks are the receiver's to recognise from two presses in quick succession, which
    // is how the click state's presses arrive.
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
    if (event.type == MouseEventType::leftMouseDown) {
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
    } else if (event.type == MouseEventType::leftMouseUp) {
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
    // The pointer is not in the server's pixels: what an event makes a client draw comes in
    // the damage reports, and the displays show nothing new until then.
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

double X11Desktop::doubleClickInterval() {
    if (guiApp()) {
        return QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
    }
    return 0.4;
}

double X11Desktop::systemUptime() {
    // On Linux this clock starts at boot and is not moved by changes of the time of day.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool X11Desktop::isLeftButtonDown() {
    std::lock_guard lock(mutex_);
    auto* reply =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    bool down = reply && (reply->mask & XCB_BUTTON_MASK_1);
    free(reply);
    return down;
}

// --- Notifications and links -------------------------------------------------------------------

void X11Desktop::watchScreenSaver() {
    // Best effort: a server without the screen-saver extension sends no such notification.
    // The same connection tells when the server goes away.
    watchConnection_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), nullptr);
    if (xcb_connection_has_error(watchConnection_)) {
        return;
    }
    const auto* ext = xcb_get_extension_data(watchConnection_, &xcb_screensaver_id);
    std::optional<uint8_t> notifyEvent;
    if (ext && ext->present) {
        free(xcb_screensaver_query_version_reply(
            watchConnection_, xcb_screensaver_query_version(watchConnection_, 1, 1), nullptr));
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(watchConnection_)).data;
        xcb_screensaver_select_input(watchConnection_, screen->root,
                                     XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
        notifyEvent = uint8_t(ext->first_event + XCB_SCREENSAVER_NOTIFY);
    }
    // RandR says when the user or another program changes the outputs, CRTCs or screen.
    std::optional<uint8_t> randrEvent;
    if (const auto* randr = xcb_get_extension_data(watchConnection_, &xcb_randr_id);
        randr && randr->present) {
        free(xcb_randr_query_version_reply(
            watchConnection_, xcb_randr_query_version(watchConnection_, 1, 6), nullptr));
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(watchConnection_)).data;
        xcb_randr_select_input(watchConnection_, screen->root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        randrEvent = randr->first_event;
    }
    xcb_flush(watchConnection_);
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        return;
    }
    watchWake_ = wake;
    watcher_ = std::make_unique<SerialQueue>("tandemvue.x11.screensaver");
    xcb_connection_t* c = watchConnection_;
    watcher_->post([self = this, c, wake, notifyEvent, randrEvent] {
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                const uint8_t type = e->response_type & 0x7f;
                bool started = notifyEvent && type == *notifyEvent &&
                               reinterpret_cast<xcb_screensaver_notify_event_t*>(e)->state ==
                                   XCB_SCREENSAVER_STATE_ON;
                if (randrEvent && type == *randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
                    self->screenNotified(x11::notifiedScreen(
                        *reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(e)));
                }
                const bool randr =
                    randrEvent && (type == *randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                   type == *randrEvent + XCB_RANDR_NOTIFY);
                free(e);
                if (randr) {
                    self->serverChanged();
                }
                // The desktop's destructor waits for this task before it goes.
                if (started) {
                    self->events_.queueNotification(SystemNotification::screenSaverDidStart);
                }
            }
            if (xcb_connection_has_error(c)) {
                // The server went away: the program ends as it would at the end of the session.
                self->events_.queueNotification(SystemNotification::willTerminate);
                break;
            }
            // A signal handled on this thread interrupts the wait, and ends nothing.
            if (const int ready = poll(fds, 2, -1);
                (ready < 0 && errno != EINTR) || (ready > 0 && (fds[1].revents & POLLIN))) {
                break;
            }
        }
    });
}

void X11Desktop::watchSession() {
    // The desktop's destructor stops the watcher's thread before anything else.
    session_ = std::make_unique<x11::SessionWatcher>(
        [this](SystemNotification name) { events_.queueNotification(name); });
}

// Needs a scheme before the first colon: "readme" and ":80" are turned away. True means that the
// opener was started, not that the link opened.
bool X11Desktop::openURL(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    // The link is one argument of the desktop's opener, never a shell's input.
    return QProcess::startDetached("xdg-open", {QString::fromStdString(url)});
}

} // namespace tandemvue::platform
