// The composed controller on the X11 desktop of an Xorg of the test's own (X11Composition says
// what differs from the program's launch), the test device driver on 127.0.0.1 as the device,
// and real X clients around it: xrandr, and a plain window of another application.
#include "X11Composition.hpp"

#include "app/AppController.hpp"
#include "app/Diagnostics.hpp"
#include "app/RecordingDisplays.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/VirtualDisplay/VirtualDisplayProvider.hpp"
#include "app/VirtualDisplay/WindowLayoutGuard.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "platform/Platform.hpp"
#include "platform/x11/BandPool.hpp"
#include "platform/x11/X11Desktop.hpp"
#include "platform/x11/X11Grabber.hpp"
#include "support/DeviceDriver.hpp"
#include "support/LogCapture.hpp"
#include "support/MainLoop.hpp"
#include "support/PaintingClient.hpp"
#include "support/RootPointer.hpp"
#include "support/USBMuxStandIn.hpp"
#include "support/VirtualXServer.hpp"

#include <QDir>
#include <QImage>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace tandemvue::test {
namespace {

using platform::X11Desktop;

// The controller runs on the test's own thread, so a wait on the device must keep turning the Qt
// event loop or the controller could not answer. One call handles events for at most 20 ms. The
// tests that start the program as a separate process need no pump.
const DeviceDriver::Pump pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };

// Compares channel by channel, because lossy video coding shifts colours a little. With the
// default tolerance an expected 0xd0 (208) accepts 184 to 232.
bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 24) {
    for (size_t i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) {
            return false;
        }
    }
    return true;
}

// Creates the atom if the server does not know it yet (the 0 argument), and gives XCB_ATOM_NONE
// when no reply comes. The reply is allocated by xcb and must be freed by the caller.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// A plain window of another application, of one solid colour, on a connection of its own that
// also hears the window's button presses.
class ForeignWindow {
public:
    // Written to the window as its owner's process id, and used by X11EndToEnd::place() to find
    // the window again. No process has to run under it.
    static constexpr int32_t pid = 4242;

    // On a failed connection the constructor stops early and the window id stays 0. The connection
    // object exists even then and is released by the destructor.
    ForeignWindow(const std::string& display, int x, int y, int width, int height, uint32_t rgb) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) {
            return;
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // The values must stand in the order of their mask bits, back pixel before event mask. The
        // colour is passed as a raw pixel value, which fits a true-colour visual of 8 bits per
        // channel.
        uint32_t values[] = {rgb, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, int16_t(x),
                          int16_t(y), uint16_t(width), uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        auto pidValue = uint32_t(pid);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_,
                            intern(connection_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pidValue);
        const std::string title = "Tableau";
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_,
                            intern(connection_, "_NET_WM_NAME"), intern(connection_, "UTF8_STRING"),
                            8, uint32_t(title.size()), title.data());
        // The flags 1 and 2 say that position and size were chosen by the user, which asks a
        // window manager to keep them. The next four words are x, y, width and height; the rest of
        // the 18-word property stays zero.
        uint32_t hints[18] = {1 | 2, uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        // Mapped after the properties are set, so whoever reacts to the new window can already
        // read its process id, title and hints.
        xcb_map_window(connection_, window_);
        // xcb buffers requests; without the flush the window might not appear until some later
        // call sends them.
        xcb_flush(connection_);
    }
    // Closing the connection makes the server destroy the window too.
    ~ForeignWindow() {
        if (connection_) {
            xcb_disconnect(connection_);
        }
    }
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    uint32_t id() const { return window_; }

    // Viewable means that the window and its ancestors are mapped, so a window whose frame is
    // still hidden does not count. A missing reply reads as not viewable.
    bool isViewable() {
        auto* attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window_), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }

    // The pointer in root coordinates, and whether it is over this window (or its frame).
    struct Pointer {
        int x = 0;
        int y = 0;
        bool overUs = false;
    };
    // The reply gives the pointer relative to the window's own corner, so being over it means 0 up
    // to, but not including, the width and height: for a width of 400, from 0 to 399. The test is
    // on position and does not ask whether another window lies on top.
    Pointer pointer() {
        auto* reply =
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, window_), nullptr);
        Pointer p;
        if (reply) {
            p = {reply->root_x, reply->root_y,
                 reply->same_screen && reply->win_x >= 0 && reply->win_y >= 0};
            auto* geometry = xcb_get_geometry_reply(
                connection_, xcb_get_geometry(connection_, window_), nullptr);
            if (geometry) {
                p.overUs =
                    p.overUs && reply->win_x < geometry->width && reply->win_y < geometry->height;
            }
            std::free(geometry);
        }
        std::free(reply);
        return p;
    }

    // The types of the events received so far (press, release...), taken.
    std::vector<uint8_t> takeEvents() {
        std::vector<uint8_t> seen;
        // Polling does not block, so this returns an empty list when nothing has come in. The
        // caller has to poll again if it expects more.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The top bit marks events sent by another client with SendEvent. Masking it lets the
            // type be compared with the plain constants.
            seen.push_back(event->response_type & 0x7f);
            std::free(event);
        }
        return seen;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    uint32_t window_ = 0;
};

// The rectangle is in root pixels, as xrandr prints it, not in the desktop's global points.
struct Monitor {
    std::string name;
    Rect rect;
};

// The monitors beside the server's own output (DUMMY0), as xrandr lists them.
std::vector<Monitor> virtualMonitors(const std::string& listing) {
    std::vector<Monitor> found;
    // A line such as "1: +NAME 640/169x360/95+2048+0" gives the name, 640 by 360 pixels and the
    // position (2048, 0). The numbers after the slashes are millimetres and are skipped.
    const std::regex line(R"(\d+: \+\*?(\S+) (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line);
         it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (m[1].str() == "DUMMY0") {
            continue;
        }
        // The rectangle takes x, y, width, height, while the line has the size first; hence groups
        // 4 and 5 before 2 and 3.
        found.push_back({m[1].str(), Rect(std::stod(m[4].str()), std::stod(m[5].str()),
                                          std::stod(m[2].str()), std::stod(m[3].str()))});
    }
    return found;
}

// Sets up the desktop, the composed controller and its helpers for one test on a server shared
// with other tests. SetUp replaces two process-wide settings, the installed platform and the USB
// endpoint, and TearDown puts them back.
class X11EndToEnd : public ::testing::Test {
protected:
    // Virtual, so that a derived fixture can choose its server before SetUp opens the desktop.
    virtual VirtualXServer::Kind serverKind() const { return VirtualXServer::Kind::xorg; }
    // 2: Xft.dpi 192 in the server's resources, which the desktop reads when it opens.
    virtual int desktopScale() const { return 1; }

    void SetUp() override {
        auto& server = VirtualXServer::shared(serverKind());
        if (server.display().empty()) {
            const std::string why = server.start(serverKind());
            ASSERT_TRUE(why.empty()) << why;
        }
        // Must come before the desktop opens, because the scale is read at that moment; the
        // assertion below confirms that it was picked up.
        server.setDesktopScale(desktopScale());
        desktop = X11Desktop::open(server.display());
        ASSERT_TRUE(desktop) << "the X11 desktop did not open on " << server.display();
        ASSERT_EQ(desktop->desktopScale(), desktopScale());
        previousPlatform = platform::Platform::shared();
        platform::Platform::install(desktop->platform());
        savedEndpoint = USBMuxClient::endpoint;
        USBMuxClient::endpoint.socketPath = standIn.path();

        composition = std::make_unique<X11Composition>(desktop, standbyClock, scheduler);
        controller = composition->controller;
        provider = composition->provider;
        layoutGuard = composition->layoutGuard;
        // The composition's constructor has made this call already, so startTransports() has to
        // bear being repeated.
        controller->startTransports();
        ASSERT_NE(controller->wifiPort(), 0);
    }

    // GoogleTest runs this even when an assertion in SetUp stopped it halfway, which is why the
    // pointers are checked before use.
    void TearDown() override {
        if (controller) {
            controller->shutdown();
        }
        // The fixture's own references go first, so that they do not keep the parts alive after
        // the composition is destroyed.
        controller.reset();
        provider.reset();
        layoutGuard.reset();
        composition.reset();
        if (desktop) {
            desktop->flushEvents();
        }
        // The condition is never true, so the loop turns for the whole limit. Work queued during
        // the shutdown gets its turn while the desktop and the platform are still in place.
        spinUntil([] { return false; }, 100);
        USBMuxClient::endpoint = savedEndpoint;
        if (previousPlatform) {
            platform::Platform::install(previousPlatform);
        }
        desktop.reset();
        // The server outlives the test, so a scale written to its resources would otherwise carry
        // over to the next one.
        VirtualXServer::shared(serverKind()).setResources("");
    }

    // Runs xrandr as a separate client, so the answer is the server's own state and not what the
    // desktop object believes.
    std::string listMonitors() {
        std::string out;
        VirtualXServer::shared(serverKind()).run({"xrandr", "--listmonitors"}, &out);
        return out;
    }

    std::string listOutputs() {
        std::string out;
        VirtualXServer::shared(serverKind()).run({"xrandr"}, &out);
        return out;
    }

    // Describes a 1280 by 720 screen at scale 1. The code is passed in because tests read it from
    // the controller right before connecting.
    DeviceDriver::Options device(const std::string& code) const {
        DeviceDriver::Options options;
        options.auth = PhoneAuth::code(code);
        options.width = helloWidth;
        options.height = helloHeight;
        options.scale = 1;
        options.device = DeviceKind::ipad;
        return options;
    }

    // The window's frame in global points, as the window list gives it.
    std::optional<Rect> frameOf(uint32_t window) {
        // Gives nothing when the list cannot be had, the window is not in it, or it has no bounds,
        // so callers can also use this to wait for a window to appear.
        auto list = desktop->windowList(0);
        if (list) {
            for (const auto& w : *list) {
                if (w.number == window && w.bounds) {
                    return w.bounds;
                }
            }
        }
        return std::nullopt;
    }

    // Moves the window through the desktop's accessibility calls, as a window manager would from
    // outside. The size is set first, and a refused size leaves the position alone. A true result
    // means that the requests were accepted; the caller still waits for the frame to change.
    bool place(uint32_t window, const Rect& frame) {
        auto refs = desktop->accessibilityWindows(ForeignWindow::pid, 0.25);
        if (!refs) {
            return false;
        }
        for (const auto& ref : *refs) {
            if (ref.handle == window) {
                return desktop->setWindowSize(ref, frame.size) &&
                       desktop->setWindowPosition(ref, frame.origin);
            }
        }
        return false;
    }

    static constexpr int helloWidth = 1280;
    static constexpr int helloHeight = 720;

    std::shared_ptr<X11Desktop> desktop;
    std::shared_ptr<platform::Platform> previousPlatform;
    USBMuxEndpoint savedEndpoint;
    USBMuxStandIn standIn;
    // Runs the guard and the controller in real time on the main loop, so tests wait for their
    // effects with spinUntil.
    std::shared_ptr<MainScheduler> scheduler = std::make_shared<MainScheduler>();
    // Stands still until a test advances it, so a standby cannot run out by itself however slow
    // the machine is.
    std::shared_ptr<ManualScheduler> standbyClock = std::make_shared<ManualScheduler>();
    std::shared_ptr<WindowLayoutGuard> layoutGuard;
    std::shared_ptr<VirtualDisplayProvider> provider;
    std::unique_ptr<X11Composition> composition;
    std::shared_ptr<AppController> controller;
};

TEST_F(X11EndToEnd, ADeviceGetsAMonitorShowsAWindowClicksItAndLeavesNoMonitorBehind) {
    // The server is shared, so this makes sure that the counts below start from zero.
    ASSERT_TRUE(virtualMonitors(listMonitors()).empty()) << listMonitors();
    const platform::DisplayID mainID = desktop->mainDisplayID();
    // Kept for the end of the test, where the main display must have its old bounds again.
    const Rect mainBounds = desktop->bounds(mainID);

    // A device pairs with the code the controller shows.
    DeviceDriver first(device(controller->code()));
    first.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(first.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(
        spinUntil([&] { return controller->status() == AppStatus::streaming(LinkKind::wifi); }));
    // Safe to dereference because the wait above saw the streaming status, which comes with a
    // display being recorded.
    const uint32_t id = *controller->recording()->id();
    const ProvidedDisplay provided = *controller->recording()->provided();
    const Rect bounds = desktop->bounds(id);

    // Its monitor stands beside the main one at the size the hello asked for in points. This
    // desktop renders a point as one pixel, and the stream carries those pixels as they are:
    // half the hello's size each way, which the device scales to its screen.
    const double scale = provided.scale;
    // The strip cut off at the top is given in the display's scaled pixels, so it is divided by
    // the scale to get points. With nothing cut, 640 by 360 points at scale 2 make up the 1280 by
    // 720 of the hello.
    const Rect visible(bounds.minX(), bounds.minY() + provided.cropTop / scale, bounds.width(),
                       bounds.height() - provided.cropTop / scale);
    EXPECT_EQ(visible.width() * scale, helloWidth);
    EXPECT_EQ(visible.height() * scale, helloHeight);
    EXPECT_EQ(int(desktop->pixelsWide(id)), helloWidth / 2);
    const auto monitors = virtualMonitors(listMonitors());
    ASSERT_EQ(monitors.size(), 1u) << listMonitors();
    EXPECT_NE(listOutputs().find("TANDEMVUE-"), std::string::npos) << "in a mode of ours";
    // Global points and root pixels may start at different corners. At this desktop scale of 1 the
    // two differ by this offset alone, so subtracting it turns a global position into the one
    // xrandr reports.
    const Point origin = desktop->desktopOrigin();
    EXPECT_EQ(monitors[0].rect, Rect(bounds.minX() - origin.x, bounds.minY() - origin.y,
                                     bounds.width(), bounds.height()))
        << listMonitors();
    EXPECT_EQ(bounds.minX(), mainBounds.maxX()) << "right of the main one";
    // The server's own output must keep its mode, its place and its role as primary when the new
    // monitor joins.
    EXPECT_NE(listOutputs().find("DUMMY0 connected primary 2048x1536+0+0"), std::string::npos)
        << listOutputs();
    const auto config = *first.lastConfig();
    EXPECT_EQ(int(config.w), helloWidth / 2);
    EXPECT_EQ(int(config.h), helloHeight / 2);

    // A window opened on the main display is dragged across: its left part lies on the
    // device's display, its centre stays on the main one.
    ForeignWindow window(desktop->displayName(), 200 - int(origin.x), 200 - int(origin.y), 400, 300,
                         0xd03030);
    // Two separate facts are needed: the server shows the window, and the desktop's own window
    // list has taken it up, without which it could not be placed.
    ASSERT_TRUE(spinUntil([&] { return window.isViewable() && frameOf(window.id()); }));
    // Of the 500 points of width, 300 lie on the main display and the last 200 on the device's.
    // The centre is 50 points left of the border, so the window still belongs to the main display.
    const Rect across(bounds.minX() - 300, visible.minY() + 60, 500, 200);
    ASSERT_TRUE(place(window.id(), across));
    ASSERT_TRUE(spinUntil([&] { return frameOf(window.id()) == across; }))
        << frameOf(window.id()).value_or(Rect());

    // The decoded frames show it, and the desktop's black beside and below it. Frames come
    // only when the picture changes: the last one decoded is the picture now.
    const Point onWindow(visible.minX() + 100, visible.minY() + 100);
    const Point beside(visible.minX() + 400, visible.minY() + 100);
    const Point below(visible.minX() + 100, visible.minY() + 300);
    HevcDecoder decoder;
    std::optional<Picture> picture;
    // Counts the frames already decoded. The driver's list keeps growing, and each frame must go
    // through the decoder once and in order, since later frames build on earlier ones.
    size_t decoded = 0;
    // Scales a global point to a pixel of the picture, so it works for whatever size the stream
    // has. There must be a picture before it is called.
    auto colourAt = [&](Point global) {
        const int x = int((global.x - visible.minX()) / visible.width() * picture->width);
        const int y = int((global.y - visible.minY()) / visible.height() * picture->height);
        return picture->rgbAt(x, y);
    };
    const std::array<int, 3> red{0xd0, 0x30, 0x30};
    const std::array<int, 3> black{0, 0, 0};
    bool allDecoded = true;
    EXPECT_TRUE(spinUntil([&] {
        const auto frames = first.frames();
        for (; decoded < frames.size(); ++decoded) {
            auto next = decoder.decode(frames[decoded]);
            allDecoded = allDecoded && next.has_value();
            // A frame that fails to decode leaves the last good picture in place and is remembered
            // in allDecoded, so the wait can go on and the failure still shows afterwards.
            picture = next ? next : picture;
        }
        return picture && near(colourAt(onWindow), red);
    }));
    EXPECT_TRUE(allDecoded) << "every frame decodes, the first one included";
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, helloWidth / 2);
    EXPECT_EQ(picture->height, helloHeight / 2);
    EXPECT_TRUE(near(colourAt(beside), black)) << "the desktop beside it";
    EXPECT_TRUE(near(colourAt(below), black)) << "the desktop below it";

    // A tap on the window's part moves the X pointer there and clicks the window.
    window.takeEvents();
    // Touches are sent as fractions of the visible picture: 100 of 640 points is 0.15625 across,
    // and 100 of 360 about 0.278 down.
    const auto fx = float((onWindow.x - visible.minX()) / visible.width());
    const auto fy = float((onWindow.y - visible.minY()) / visible.height());
    first.sendTouch({TouchEvent::Phase::began, fx, fy});
    first.sendTouch({TouchEvent::Phase::ended, fx, fy});
    std::vector<uint8_t> events;
    ASSERT_TRUE(spinUntil([&] {
        auto more = window.takeEvents();
        // Press and release may arrive in different polls, so they are collected until there are
        // two. The exact comparison below then also rejects a third event or a wrong order.
        events.insert(events.end(), more.begin(), more.end());
        return events.size() >= 2;
    }));
    EXPECT_EQ(events, (std::vector<uint8_t>{XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}));
    const auto pointer = window.pointer();
    EXPECT_TRUE(pointer.overUs);
    // The pointer is read in root coordinates, so the origin is added back to compare it in global
    // points. One pixel of slack covers the rounding of the fractions.
    EXPECT_NEAR(pointer.x + origin.x, onWindow.x, 1);
    EXPECT_NEAR(pointer.y + origin.y, onWindow.y, 1);

    // The device leaves: the display waits on standby, then goes. Neither this desktop nor its
    // manager moves a window whose centre is on the main display, so the test plays a manager
    // that pulls windows onto what is left of the screen; the guard puts the window back.
    ASSERT_TRUE(spinUntil([&] { return !layoutGuard->hasSnapshot(); }))
        << "the creation's transition is over";
    first.sendBye();
    ASSERT_TRUE(first.waitForClosed(DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(spinUntil([&] { return controller->standbyUntil().has_value(); }));
    EXPECT_EQ(virtualMonitors(listMonitors()).size(), 1u) << "kept while on standby";
    // Exactly the standby duration set in the composition, so the display is removed now and not
    // after two real minutes.
    standbyClock->advance(120);
    ASSERT_TRUE(spinUntil([&] { return !desktop->isOnline(id); }));
    EXPECT_TRUE(virtualMonitors(listMonitors()).empty()) << listMonitors();
    // The window has to be moved while the guard still holds its snapshot; without one there would
    // be no frame to put it back to.
    ASSERT_TRUE(layoutGuard->hasSnapshot());
    // Places the window flush with the main display's right edge, 200 points left of where it was
    // and with the same height and size.
    const Rect pulled(mainBounds.maxX() - across.width(), across.minY(), across.width(),
                      across.height());
    ASSERT_TRUE(place(window.id(), pulled));
    // The snapshot is dropped when the guard has finished, so this waits for the restore without
    // guessing a time.
    ASSERT_TRUE(spinUntil([&] { return !layoutGuard->hasSnapshot(); }));
    // The frame must match exactly, including the 200 points that now reach past the edge of the
    // main display.
    EXPECT_EQ(frameOf(window.id()), across);
    ASSERT_TRUE(controller->windowGuardReport().has_value());
    EXPECT_FALSE(desktop->isOnline(id));

    // A second device; quitting while it streams leaves no monitor of ours.
    DeviceDriver second(device(controller->code()));
    // The code is read from the controller again instead of reusing the first device's.
    second.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(second.waitForFrames(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_EQ(virtualMonitors(listMonitors()).size(), 1u) << listMonitors();
    // The checks that follow do not spin, so the monitor and its mode must be gone by the time
    // shutdown() returns.
    controller->shutdown();
    EXPECT_TRUE(virtualMonitors(listMonitors()).empty()) << listMonitors();
    // Sought without the hyphen and in the full listing, so a mode left behind unattached is
    // looked for as well as one in use.
    EXPECT_EQ(listOutputs().find("TANDEMVUE"), std::string::npos) << listOutputs();
    EXPECT_EQ(desktop->bounds(mainID), mainBounds);
    EXPECT_EQ(frameOf(window.id()), across) << "put back by the quit path";
    ASSERT_TRUE(second.waitForClosed(DeviceDriver::defaultTimeout, pump));
}

// The output that drives a display of that many pixels beside the server's own, as xrandr lists
// it.
std::string outputDriving(const std::string& listing, size_t width, size_t height) {
    const std::regex line("\n(DUMMY[1-9][0-9]*) connected " + std::to_string(width) + "x" +
                          std::to_string(height) + "\\+");
    std::smatch m;
    const std::string all = "\n" + listing;
    return std::regex_search(all, m, line) ? m[1].str() : "";
}

// What the user and the desktop's display daemon do to the device's display and around it
// while it streams: the device follows a move, a monitor plugged in where it stands pushes it
// where its side puts it, and when it is switched off the device gets a bye and the status says
// who did it.
TEST_F(X11EndToEnd, TheDevicesDisplayFollowsWhatOtherProgramsDoToIt) {
    auto& server = VirtualXServer::shared(serverKind());
    LogCapture log(DiagLog::session());
    DeviceDriver phone(device(controller->code()));
    phone.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(phone.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(
        spinUntil([&] { return controller->status() == AppStatus::streaming(LinkKind::wifi); }));
    const uint32_t id = *controller->recording()->id();
    const ProvidedDisplay provided = *controller->recording()->provided();
    const std::string output =
        outputDriving(listOutputs(), desktop->pixelsWide(id), desktop->pixelsHigh(id));
    ASSERT_NE(output, "") << listOutputs();
    const Rect mainBounds = desktop->bounds(desktop->mainDisplayID());

    HevcDecoder decoder;
    std::optional<Picture> picture;
    size_t decoded = 0;
    auto decodeAll = [&] {
        const auto frames = phone.frames();
        for (; decoded < frames.size(); ++decoded) {
            if (auto next = decoder.decode(frames[decoded])) {
                picture = next;
            }
        }
    };
    auto visibleOf = [&](const Rect& b) {
        return Rect(b.minX(), b.minY() + provided.cropTop / provided.scale, b.width(),
                    b.height() - provided.cropTop / provided.scale);
    };
    const std::array<int, 3> red{0xd0, 0x30, 0x30};

    // Moved below the main display by the user: what the device sees is the new place.
    ASSERT_TRUE(server.run({"xrandr", "--output", output, "--pos", "0x1536"}));
    ASSERT_TRUE(spinUntil([&] { return desktop->bounds(id).origin == Point(0, 1536); }))
        << desktop->bounds(id);
    const Rect moved = visibleOf(desktop->bounds(id));
    const Point rootCorner = desktop->rootMapping().toRoot(moved.origin);
    test::PaintingClient painting(server.display(), int(rootCorner.x) + 40, int(rootCorner.y) + 40,
                                  200, 100);
    painting.paint(0xd03030);
    ASSERT_TRUE(spinUntil([&] {
        decodeAll();
        return picture && near(picture->rgbAt(140 * picture->width / int(moved.width()),
                                              90 * picture->height / int(moved.height())),
                               red);
    })) << "the window at the display's new place";
    // A touch lands where the display is now.
    phone.sendTouch({TouchEvent::Phase::began, 0.5F, 0.5F});
    phone.sendTouch({TouchEvent::Phase::ended, 0.5F, 0.5F});
    const Point centre = desktop->rootMapping().toRoot(Point(moved.midX(), moved.midY()));
    EXPECT_TRUE(spinUntil([&] {
        const auto at = test::pointerInRoot(server.display());
        return std::abs(at.first - centre.x) <= 1 && std::abs(at.second - centre.y) <= 1;
    }));

    // A monitor plugged in where it stands: the display goes right of the main one, as its
    // side says, and the device keeps streaming what is there.
    ASSERT_EQ(server.addPhysicalOutput("DUMMY9", 1024, 768, 0, 1536), "");
    struct Unplug {
        VirtualXServer& server;
        ~Unplug() {
            server.run({"xrandr", "--output", "DUMMY9", "--off"});
            server.run({"xrandr", "--delmode", "DUMMY9", "physical-1024x768"});
        }
    } unplug{server};
    ASSERT_TRUE(spinUntil([&] { return desktop->bounds(id).minX() == mainBounds.maxX(); }))
        << desktop->bounds(id);
    const Rect placed = visibleOf(desktop->bounds(id));
    EXPECT_FALSE(intersects(placed, Rect(0, 1536, 1024, 768))) << placed;
    const Point placedCorner = desktop->rootMapping().toRoot(placed.origin);
    test::PaintingClient there(server.display(), int(placedCorner.x) + 40, int(placedCorner.y) + 40,
                               200, 100);
    there.paint(0x30d030);
    const std::array<int, 3> green{0x30, 0xd0, 0x30};
    EXPECT_TRUE(spinUntil([&] {
        decodeAll();
        return picture && near(picture->rgbAt(140 * picture->width / int(placed.width()),
                                              90 * picture->height / int(placed.height())),
                               green);
    })) << "the window at the display's place beside the main one";

    // Switched off by the display daemon: a bye, and the status and the log name the output.
    ASSERT_TRUE(server.run({"xrandr", "--output", output, "--off"}));
    ASSERT_TRUE(phone.waitForClosed(DeviceDriver::defaultTimeout, pump));
    const auto events = phone.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const PhoneEvent& e) {
        return e.kind == PhoneEvent::Kind::bye && e.sealed;
    })) << "a bye before the link closes";
    const std::string why = "un autre programme a eteint l'ecran " + output;
    ASSERT_TRUE(spinUntil([&] { return controller->status().value() == AppStatus::Case::error; }));
    EXPECT_NE(controller->status().text().find(why), std::string::npos)
        << controller->status().text();
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(why) != std::string::npos;
    }));
    // Not lit again behind the daemon's back.
    spinUntil([] { return false; }, 300);
    std::smatch lit;
    const std::string after = listOutputs();
    EXPECT_FALSE(std::regex_search(after, lit, std::regex(output + " connected \\d+x\\d+\\+")))
        << after;
}

// Runs the same setup on a desktop where one point is two pixels wide and high, so mistakes
// between points and pixels become visible.
class X11EndToEndAtScaleTwo : public X11EndToEnd {
protected:
    int desktopScale() const override { return 2; }
};

// The expected sizes follow the desktop's scale of 2 and not the phone's 3: 2532 by 1170 pixels
// become 1266 by 585 points, where dividing by 3 would give 844 by 390.
TEST_F(X11EndToEndAtScaleTwo, ThePhoneGetsItsFullPixelsUnscaledAndATouchLandsUnderTheFinger) {
    DeviceDriver::Options options = device(controller->code());
    options.width = 2532;
    options.height = 1170;
    options.scale = 3;
    options.device = DeviceKind::iphone;
    DeviceDriver phone(options);
    phone.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(phone.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(
        spinUntil([&] { return controller->status() == AppStatus::streaming(LinkKind::wifi); }));
    const uint32_t id = *controller->recording()->id();

    // Half the phone's pixels in points, all of them on the monitor and in the stream.
    const Rect bounds = desktop->bounds(id);
    EXPECT_EQ(bounds.size, Size(1266, 585));
    EXPECT_EQ(desktop->pixelsWide(id), 2532u);
    EXPECT_EQ(desktop->pixelsHigh(id), 1170u);
    // Converts the display's points to root pixels, the units of xrandr and of the X clients used
    // below.
    const platform::x11::PixelBox root = desktop->rootMapping().toRoot(bounds);
    const auto monitors = virtualMonitors(listMonitors());
    ASSERT_EQ(monitors.size(), 1u) << listMonitors();
    EXPECT_EQ(monitors[0].rect, Rect(root.x, root.y, 2532, 1170)) << listMonitors();
    EXPECT_EQ(root.x, 2048) << "right of the main display's 2048 pixels";
    const auto config = *phone.lastConfig();
    EXPECT_EQ(int(config.w), 2532);
    EXPECT_EQ(int(config.h), 1170);

    // Another client's window at a root pixel is at that pixel of the decoded picture.
    const int left = 301, top = 201, width = 400, height = 240;
    PaintingClient client(desktop->displayName(), root.x + left, root.y + top, width, height);
    client.paint(0x30d030);
    const std::array<int, 3> green{0x30, 0xd0, 0x30};
    const std::array<int, 3> black{0, 0, 0};
    HevcDecoder decoder;
    std::optional<Picture> picture;
    size_t decoded = 0;
    ASSERT_TRUE(spinUntil([&] {
        const auto frames = phone.frames();
        for (; decoded < frames.size(); ++decoded) {
            if (auto next = decoder.decode(frames[decoded])) {
                picture = next;
            }
        }
        // Waits for the middle of the window, pixel (501, 321), which is far from the edges where
        // coding blurs the colours.
        return picture && near(picture->rgbAt(left + width / 2, top + height / 2), green);
    }));
    EXPECT_EQ(picture->width, 2532);
    EXPECT_EQ(picture->height, 1170);
    // Two opposite corners, 3 pixels inside: (304, 204) and (697, 437), with the window's last
    // pixel at (700, 440).
    for (auto [x, y] : {std::pair{left + 3, top + 3}, {left + width - 4, top + height - 4}}) {
        EXPECT_TRUE(near(picture->rgbAt(x, y), green)) << x << "," << y;
    }
    // The same closeness from outside, one point per side: x 297 and 704, y 197 and 444. Together
    // with the inner points this pins the window to within a few pixels, so a scaled or shifted
    // picture fails.
    for (auto [x, y] : {std::pair{left - 4, top + 100},
                        {left + width + 3, top + 100},
                        {left + 100, top - 4},
                        {left + 100, top + height + 3}}) {
        EXPECT_TRUE(near(picture->rgbAt(x, y), black)) << x << "," << y;
    }

    // A finger on a pixel of the picture moves the pointer onto that pixel of the monitor.
    const int fingerX = left + 123, fingerY = top + 45;
    // Half a pixel is added to aim at the pixel's centre: 424.5 of 2532 leads back to pixel 424
    // even if the float is slightly off, whereas 424 itself could fall to 423.
    const auto fx = float((fingerX + 0.5) / picture->width);
    const auto fy = float((fingerY + 0.5) / picture->height);
    phone.sendTouch({TouchEvent::Phase::began, fx, fy});
    phone.sendTouch({TouchEvent::Phase::ended, fx, fy});
    std::pair<int, int> pointer;
    EXPECT_TRUE(spinUntil([&] {
        // Asked again on every turn, because the touch has to travel through the connection and
        // the injector first. The last position is kept outside the lambda for the failure
        // message.
        pointer = pointerInRoot(desktop->displayName());
        return std::abs(pointer.first - (root.x + fingerX)) <= 1 &&
               std::abs(pointer.second - (root.y + fingerY)) <= 1;
    })) << "pointer at "
        << pointer.first << "," << pointer.second << " for " << root.x + fingerX << ","
        << root.y + fingerY;
    phone.sendBye();
    EXPECT_TRUE(phone.waitForClosed(DeviceDriver::defaultTimeout, pump));
}

// The luma plane of the root's pixels in that box, converted as the capture converts them.
std::vector<uint8_t> rootLuma(const std::string& display, const platform::x11::PixelBox& box) {
    platform::x11::Grabber grabber(display);
    const uint8_t* pixels =
        grabber.ok() ? grabber.grab(box.x, box.y, box.width, box.height) : nullptr;
    if (!pixels) {
        return {};
    }
    std::vector<uint8_t> luma(size_t(box.width) * size_t(box.height));
    const int chromaStride = (box.width + 1) / 2 * 2;
    std::vector<uint8_t> chroma(size_t(chromaStride) * size_t((box.height + 1) / 2));
    platform::x11::BandPool(1).toNV12(pixels, box.width * 4, luma.data(), box.width, chroma.data(),
                                      chromaStride, box.width, box.height);
    return luma;
}

void keepLuma(const uint8_t* luma, int width, int height, const std::string& name) {
    QImage image(luma, width, height, width, QImage::Format_Grayscale8);
    QDir().mkpath(TANDEMVUE_PICTURE_DIR);
    image.save(QString::fromStdString(std::string(TANDEMVUE_PICTURE_DIR) + "/" + name + ".png"));
}

// A phone at desktop scale 1 gets a monitor of half its pixels, 1266 x 585, and a stream made
// even, 1266 x 584: the stream is the monitor's first 584 rows, copied, never the 585 rows
// scaled into 584; and so is the stream of its next session, on the same monitor kept on
// standby.
TEST_F(X11EndToEnd, AtScaleOneTheStreamIsTheDisplaysOwnPixelsRowForRow) {
    DeviceDriver::Options options = device(controller->code());
    options.width = 2532;
    options.height = 1170;
    options.scale = 3;
    options.device = DeviceKind::iphone;
    std::optional<uint32_t> firstID;
    std::optional<PaintingClient> client;
    auto session = [&](const std::string& name) {
        options.auth = PhoneAuth::code(controller->code());
        DeviceDriver phone(options);
        phone.connect("127.0.0.1", controller->wifiPort());
        ASSERT_TRUE(phone.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
        ASSERT_TRUE(spinUntil(
            [&] { return controller->status() == AppStatus::streaming(LinkKind::wifi); }));
        const uint32_t id = *controller->recording()->id();
        EXPECT_EQ(id, firstID.value_or(id)) << "the monitor on standby serves the next session";
        firstID = id;
        const ProvidedDisplay provided = *controller->recording()->provided();
        const Rect bounds = desktop->bounds(id);
        ASSERT_EQ(bounds.size, Size(1266, 585));
        ASSERT_EQ(desktop->pixelsHigh(id), 585u);
        const auto config = *phone.lastConfig();
        ASSERT_EQ(int(config.w), 1266);
        ASSERT_EQ(int(config.h), 584);
        const Rect source = provided.sourceRect.value_or(Rect(Point(0, 0), bounds.size));
        EXPECT_EQ(source, Rect(0, 0, 1266, 584));

        // The whole monitor in rows of two greys, still.
        const platform::x11::PixelBox monitor = desktop->rootMapping().toRoot(bounds);
        if (!client) {
            client.emplace(desktop->displayName(), monitor.x, monitor.y, monitor.width,
                           monitor.height);
            client->paintRows(0x404040, 0xa0a0a0);
        }
        const platform::x11::PixelBox shown{monitor.x + int(source.minX()),
                                            monitor.y + int(source.minY()), int(config.w),
                                            int(config.h)};
        const std::vector<uint8_t> display = rootLuma(desktop->displayName(), shown);
        ASSERT_EQ(display.size(), size_t(config.w) * size_t(config.h));

        // The encoder refines a still picture until it is sharp: the stream's pictures come to
        // match the display's own pixels.
        HevcDecoder decoder;
        std::optional<Picture> picture;
        size_t decoded = 0;
        double db = 0;
        auto sharp = [&] {
            const auto frames = phone.frames();
            bool fresh = false;
            for (; decoded < frames.size(); ++decoded) {
                if (auto next = decoder.decode(frames[decoded])) {
                    picture = std::move(next);
                    fresh = true;
                }
            }
            if (fresh && picture->y.size() == display.size()) {
                db = psnr(picture->y.data(), display.data(), display.size());
            }
            return db >= 35;
        };
        const bool matched = spinUntil(sharp, 30000);
        ASSERT_TRUE(picture);
        keepLuma(display.data(), int(config.w), int(config.h), name + "-display");
        keepLuma(picture->y.data(), picture->width, picture->height, name + "-device");
        EXPECT_TRUE(matched) << "luma PSNR " << db << " dB against the display's own rows";
        EXPECT_EQ(picture->width, 1266);
        EXPECT_EQ(picture->height, 584);
        phone.sendBye();
        EXPECT_TRUE(phone.waitForClosed(DeviceDriver::defaultTimeout, pump));
        EXPECT_TRUE(spinUntil([&] { return controller->standbyUntil().has_value(); }));
    };
    session("scale1-rows");
    session("scale1-rows-standby");
}

// Which display the device's stream shows, on which server.
struct DrawingCase {
    const char* name;
    VirtualXServer::Kind server;
    StreamMode mode;
    // The default lets the cases at normal scale leave it out.
    int scale = 1;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of DrawingCase.
// Failures then show the case's name instead of its bytes.
void PrintTo(const DrawingCase& c, std::ostream* os) {
    *os << c.name;
}

// Lets the parameter choose server and scale. Both are read in SetUp, where GoogleTest has already
// set the parameter.
class X11OtherClientsDrawing : public X11EndToEnd,
                               public ::testing::WithParamInterface<DrawingCase> {
protected:
    VirtualXServer::Kind serverKind() const override { return GetParam().server; }
    int desktopScale() const override { return GetParam().scale; }
};

TEST_P(X11OtherClientsDrawing, WhatAnotherClientDrawsOnTheStreamedDisplayReachesTheDevice) {
    DeviceDriver::Options options = device(controller->code());
    // Overrides the mode of the default device, so one test body covers a display of the device's
    // own and a mirrored main display.
    options.mode = GetParam().mode;
    DeviceDriver phone(options);
    phone.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(phone.waitForFrames(1, DeviceDriver::defaultTimeout, pump));
    const uint32_t id = *controller->recording()->id();
    if (GetParam().mode == StreamMode::mirror) {
        // Mirroring makes no new display, so the one recorded must be the main display itself.
        EXPECT_EQ(id, desktop->mainDisplayID());
    }
    // The part of the desktop the stream shows, in global points.
    const ProvidedDisplay provided = *controller->recording()->provided();
    const Rect bounds = desktop->bounds(id);
    // The source rectangle counts from the display's own corner, so the display's position is
    // added to get global points. Without such a rectangle the stream shows the whole display.
    const Rect shown = provided.sourceRect
                           ? Rect(bounds.minX() + provided.sourceRect->minX(),
                                  bounds.minY() + provided.sourceRect->minY(),
                                  provided.sourceRect->width(), provided.sourceRect->height())
                           : bounds;
    const platform::x11::RootMapping root = desktop->rootMapping();

    HevcDecoder decoder;
    std::optional<Picture> picture;
    size_t decoded = 0;
    bool allDecoded = true;
    // Frames come only when the picture changes: the last one decoded is the picture now.
    auto latest = [&] {
        const auto frames = phone.frames();
        for (; decoded < frames.size(); ++decoded) {
            auto next = decoder.decode(frames[decoded]);
            allDecoded = allDecoded && next.has_value();
            picture = next ? next : picture;
        }
        // Tells whether there is any picture yet, which shows() checks before it reads a colour.
        return picture.has_value();
    };
    // Works with ratios, because the picture can have another size than the shown part, as at
    // scale 2.
    auto colourAt = [&](Point global) {
        const int x = int((global.x - shown.minX()) / shown.width() * picture->width);
        const int y = int((global.y - shown.minY()) / shown.height() * picture->height);
        return picture->rgbAt(x, y);
    };
    auto shows = [&](Point global, std::array<int, 3> rgb) {
        return spinUntil([&] { return latest() && near(colourAt(global), rgb); });
    };

    // A window drawn by its own client on the streamed part, away from its edges.
    const Rect first(shown.minX() + 40, shown.minY() + 40, 240, 160);
    const platform::x11::PixelBox firstInRoot = root.toRoot(first);
    PaintingClient client(desktop->displayName(), firstInRoot.x, firstInRoot.y, firstInRoot.width,
                          firstInRoot.height);
    const std::array<int, 3> green{0x30, 0xd0, 0x30};
    const std::array<int, 3> blue{0x30, 0x30, 0xd0};
    const std::array<int, 3> black{0, 0, 0};
    const Point inFirst(first.midX(), first.midY());
    client.paint(0x30d030);
    EXPECT_TRUE(shows(inFirst, green)) << "the window's pixels are in the stream";

    // Its client paints it again: nothing but the pixels changes.
    client.paint(0x3030d0);
    EXPECT_TRUE(shows(inFirst, blue)) << "a new picture of the window follows";

    // It moves itself: the next frames show it at its new place and the desktop where it was.
    const Rect second(first.minX() + 300, first.minY() + 120, first.width(), first.height());
    const platform::x11::PixelBox secondInRoot = root.toRoot(second);
    client.move(secondInRoot.x, secondInRoot.y);
    EXPECT_TRUE(shows(Point(second.midX(), second.midY()), blue));
    // Reads the picture that already showed the window at its new place, without waiting for
    // another frame: both changes have to be in the same picture.
    EXPECT_TRUE(near(colourAt(Point(first.minX() + 20, first.minY() + 20)), black))
        << "the place it left";
    EXPECT_TRUE(allDecoded) << "every frame decodes";
    phone.sendBye();
    EXPECT_TRUE(phone.waitForClosed(DeviceDriver::defaultTimeout, pump));
}

// The names become part of the test names, so they may hold letters, digits and underscores only.
// Xvfb is used just for mirroring, while the device's own display is tested on Xorg.
INSTANTIATE_TEST_SUITE_P(
    Servers, X11OtherClientsDrawing,
    ::testing::Values(
        DrawingCase{"XorgDevicesOwnDisplay", VirtualXServer::Kind::xorg, StreamMode::extend},
        DrawingCase{"XvfbMainDisplayMirrored", VirtualXServer::Kind::xvfb, StreamMode::mirror},
        DrawingCase{"XorgDevicesOwnDisplayAtScaleTwo", VirtualXServer::Kind::xorg,
                    StreamMode::extend, 2},
        DrawingCase{"XorgMainDisplayMirroredAtScaleTwo", VirtualXServer::Kind::xorg,
                    StreamMode::mirror, 2}),
    [](const ::testing::TestParamInfo<DrawingCase>& p) { return std::string(p.param.name); });

} // namespace
// A rotation of the device gives it a display of the new size in place of the old one: the
// capture the resize retired loses its display, which is not the session's error.
TEST_F(X11EndToEnd, ARotationLogsTheRetiredCapturesFailureAsIgnored) {
    LogCapture logs(DiagLog::session());
    DeviceDriver phone(device(controller->code()));
    phone.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(phone.waitForFrames(1, DeviceDriver::defaultTimeout, pump));

    phone.sendResize(helloHeight, helloWidth, 1);
    ASSERT_TRUE(phone.waitForConfig(2, DeviceDriver::defaultTimeout, pump));
    const auto config = phone.lastConfig();
    ASSERT_TRUE(config);
    EXPECT_LT(config->w, config->h);
    const auto retired = [&] {
        const auto lines = logs.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line == "info capture remplacee, erreur ignoree : Capture : ecran introuvable "
                           "pour la capture";
        });
    };
    // Reported after the new pipeline runs (as on every rotation here), or while the resize
    // ran, when it is dropped without a word.
    spinUntil(retired, 5000);
    EXPECT_TRUE(spinUntil([&] { return !controller->isRetiring(); })) << "the old capture stops";
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    for (const auto& line : logs.lines()) {
        EXPECT_FALSE(line.starts_with("error")) << line;
    }
    phone.sendBye();
    EXPECT_TRUE(phone.waitForClosed(DeviceDriver::defaultTimeout, pump));
}

TEST_F(X11EndToEnd, OneDisplayPerSessionAndTheDevicesNextSessionReusesTheOneOnStandby) {
    // This desktop has no menu bar: the display is made once, at its final size.
    std::atomic<int> added = 0;
    // The callback refers to a local counter, so it must be removed before the test ends. The main
    // display is left out, so what is counted is displays added for a device.
    const auto token =
        desktop->addReconfigurationCallback([&](uint32_t id, platform::DisplayChangeFlags flags) {
            if ((flags & platform::DisplayChange::add) && id != desktop->mainDisplayID()) {
                ++added;
            }
        });
    // Runs one whole visit of the device, from pairing to standby, and returns the display it was
    // given. Ending on standby matters: the next session is to find the display waiting there.
    auto session = [&] {
        // The local variable hides the fixture's function of the same name, hence the explicit
        // this.
        DeviceDriver device(this->device(controller->code()));
        device.connect("127.0.0.1", controller->wifiPort());
        EXPECT_TRUE(device.waitForFrames(1, DeviceDriver::defaultTimeout, pump));
        const uint32_t id = *controller->recording()->id();
        device.sendBye();
        EXPECT_TRUE(device.waitForClosed(DeviceDriver::defaultTimeout, pump));
        EXPECT_TRUE(spinUntil([&] { return controller->standbyUntil().has_value(); }));
        return id;
    };
    const uint32_t first = session();
    // Handles notifications that are still pending, so a late one cannot escape the count.
    desktop->flushEvents();
    EXPECT_EQ(added, 1);
    // A remembered 0 differs from an empty memory: it shows that the height was measured and
    // passed on.
    EXPECT_EQ(composition->menuBarMemory->cached(), 0.0) << "the measured 0 is remembered";

    // The standby clock was not advanced, so the first display is still waiting.
    const uint32_t second = session();
    desktop->flushEvents();
    EXPECT_EQ(second, first) << "the display on standby serves the next session";
    // Checked in addition to the id, since a display made anew could have been given the same
    // number.
    EXPECT_EQ(added, 1);
    desktop->removeReconfigurationCallback(token);
}

} // namespace tandemvue::test
