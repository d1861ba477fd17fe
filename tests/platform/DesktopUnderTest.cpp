/*
 * Puts a real X11 desktop behind the interface the shared tests use, and records the events of
 * whichever backend they run on. makeDesktop picks the backend, and the X11 one opens its desktop
 * on a shared server that stays up from test to test, so its destructor restores the main
 * display's mode. Test windows come from separate connections, as other applications' would, and
 * are then looked up and placed through the desktop. Coordinates pass through the desktop's root
 * mapping on their way in and out. Setup failures travel in `why`, not as exceptions.
 */
#include "DesktopUnderTest.hpp"

#include "support/RootPointer.hpp"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tandemvue::platform::testing {

namespace {

// Waits for the server's answer, one round trip per call. The 0 asks for the atom to be created if
// nobody has interned it yet; a failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // xcb hands over replies allocated with malloc, so the caller frees them; free accepts the
    // null of a failed request.
    std::free(reply);
    return a;
}

} // namespace

X11TestWindow::X11TestWindow(const std::string& display, int32_t pid, const std::string& title,
                             int x, int y, int width, int height, uint32_t colour) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even when it fails, so the destructor still has something to
    // disconnect. The window id stays 0 in that case.
    if (xcb_connection_has_error(connection_)) {
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // The values must follow the order of their mask bits, back pixel before event mask. The
    // colour loses its alpha byte: 0xff336699 becomes 0x336699.
    uint32_t values[] = {colour & 0xffffff, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, int16_t(x),
                      int16_t(y), uint16_t(width), uint16_t(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    auto pidValue = uint32_t(pid);
    // The properties are set before the window is mapped, so that a window manager finds pid,
    // title and placement when it first handles the window.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_,
                        intern(connection_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pidValue);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_,
                        intern(connection_, "_NET_WM_NAME"), intern(connection_, "UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    // The user placed it: the window manager keeps the position.
    uint32_t hints[18] = {1 | 2, uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)};
    // Only the flags, position and size are filled in; the remaining words of the 18 are zero.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(connection_, window_);
    // Requests sit in xcb's buffer until flushed. Nothing here waits for the window to appear;
    // addWindow polls for that.
    xcb_flush(connection_);
}

X11TestWindow::~X11TestWindow() {
    if (connection_) {
        xcb_disconnect(connection_);
    }
}

X11UnderTest::X11UnderTest(double onlineDelay, std::string& why, int scale) {
    auto& server = test::VirtualXServer::shared(test::VirtualXServer::Kind::xorg);
    if (server.display().empty()) {
        why = server.start();
        if (!why.empty()) {
            return;
        }
    }
    // Set before the desktop opens, and checked against what the opened desktop reports.
    server.setDesktopScale(scale);
    desktop = X11Desktop::open(server.display(), {.virtualDisplayOnlineDelay = onlineDelay});
    if (!desktop) {
        why = "the X11 desktop did not open on " + server.display();
        return;
    }
    if (desktop->desktopScale() != scale) {
        why = "the X11 desktop opened at scale " + std::to_string(desktop->desktopScale());
        return;
    }
    // Reached only when setup succeeded. After an early return mainMode stays empty, and the
    // destructor then has no mode to restore.
    mainMode = desktop->currentMode(desktop->mainDisplayID());
}

// The clients disconnect first, which destroys their windows while the desktop is still there to
// process the events. The desktop may be null after a failed setup.
X11UnderTest::~X11UnderTest() {
    clients.clear();
    if (desktop) {
        // The server outlives the test: the next one finds the main output as this one did.
        DisplayID main = desktop->mainDisplayID();
        if (mainMode && desktop->currentMode(main) != mainMode) {
            auto c = desktop->beginConfiguration();
            c->configureMode(main, *mainMode);
            c->complete();
        }
        // Windows gone before the next test opens the desktop again.
        desktop->flushEvents();
        desktop.reset();
    }
}

// Finds the output by matching size and horizontal root position in the xrandr listing: a 1280x720
// display at root x 1920 is sought as "connected 1280x720+1920". The output's name is the text
// before the first space. Returns an empty string if no line matches.
std::string X11UnderTest::switchOffElsewhere(DisplayID id) {
    // The output driven in a mode of this display's size made by this program.
    const Rect b = desktop->bounds(id);
    const std::string size = std::to_string(desktop->pixelsWide(id)) + "x" +
                             std::to_string(desktop->pixelsHigh(id)) + "+" +
                             std::to_string(int(desktop->rootMapping().toRoot(b).x));
    auto& server = test::VirtualXServer::shared(test::VirtualXServer::Kind::xorg);
    std::string listing;
    server.run({"xrandr"}, &listing);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("connected " + size) != std::string::npos) {
            const std::string output = line.substr(0, line.find(' '));
            server.run({"xrandr", "--output", output, "--off"});
            return output;
        }
    }
    return "";
}

// Returns the window's id even if the wait ends without finding it, or if the accessibility lookup
// fails and the second placement is skipped.
uint32_t X11UnderTest::addWindow(int32_t pid, const std::string& title, Rect bounds,
                                 uint32_t colour) {
    const x11::PixelBox at = desktop->rootMapping().toRoot(bounds);
    clients.push_back(std::make_unique<X11TestWindow>(desktop->displayName(), pid, title, at.x,
                                                      at.y, at.width, at.height, colour));
    uint32_t id = clients.back()->id();
    // Managed and where it was asked to be (the frame may differ by the manager's border).
    waitUntil([&] {
        auto list = desktop->windowList(WindowListOption::onScreenOnly);
        if (!list) {
            return false;
        }
        for (const auto& w : *list) {
            if (w.number == id && w.bounds) {
                return true;
            }
        }
        return false;
    });
    // Placed again through the desktop, so that its frame stands exactly where asked.
    auto refs = desktop->accessibilityWindows(pid, 0.25);
    if (refs) {
        for (const auto& r : *refs) {
            if (r.handle == id) {
                desktop->setWindowSize(r, bounds.size);
                desktop->setWindowPosition(r, bounds.origin);
            }
        }
    }
    return id;
}

// Passes no options, so the search isn't limited to windows on screen. Empty if the list is
// unavailable, the number isn't in it, or the entry has no bounds.
std::optional<Rect> X11UnderTest::windowBounds(uint32_t number) {
    auto list = desktop->windowList(0);
    if (list) {
        for (const auto& w : *list) {
            if (w.number == number) {
                return w.bounds;
            }
        }
    }
    return std::nullopt;
}

// Asks the server by display name rather than the desktop, then converts root pixels to the
// desktop's global coordinates.
Point X11UnderTest::pointer() {
    const auto [x, y] = test::pointerInRoot(desktop->displayName());
    return desktop->rootMapping().toGlobal(x, y);
}

std::unique_ptr<DesktopUnderTest> makeDesktop(const std::string& backend, double onlineDelay,
                                              std::string& why) {
    if (backend == "memory") {
        return std::make_unique<MemoryUnderTest>(onlineDelay);
    }
    auto x11 = std::make_unique<X11UnderTest>(onlineDelay, why, backend == "x11_scale2" ? 2 : 1);
    // `why` must be empty on entry: the constructor writes it only when starting the server or on
    // failure, so leftover text would discard a working desktop.
    return why.empty() ? std::move(x11) : nullptr;
}

// Flushes before registering, to keep events already pending out of the log.
AnyEventLog::AnyEventLog(DesktopUnderTest& desktop) : desktop_(desktop) {
    desktop_.flush();
    callback_ =
        desktop_.displays().addReconfigurationCallback([this](DisplayID id, DisplayChangeFlags f) {
            std::lock_guard lock(mutex_);
            events_.push_back({id, f});
        });
    observer_ =
        desktop_.workspace().addObserver(SystemNotification::didChangeScreenParameters, [this] {
            std::lock_guard lock(mutex_);
            events_.push_back({0, 0});
        });
}

// Both callbacks capture this object, so they are removed before its mutex and vector go. The
// desktop must outlive the log.
AnyEventLog::~AnyEventLog() {
    desktop_.displays().removeReconfigurationCallback(callback_);
    desktop_.workspace().removeObserver(observer_);
}

std::vector<Event> AnyEventLog::take() {
    // Flushed before locking, because the callbacks take the same non-recursive mutex and would
    // deadlock if delivered on this thread while it was held.
    desktop_.flush();
    std::lock_guard lock(mutex_);
    // Leaves the log empty, so each call returns only what arrived since the previous one.
    return std::exchange(events_, {});
}

} // namespace tandemvue::platform::testing
