// What only the X11 desktop does: the server's monitors, screen and CRTC, leftovers, real
// clicks and the screen saver.
#include "DesktopUnderTest.hpp"

#include "StreamRecorder.hpp"

#include "platform/Platform.hpp"
#include "support/PaintingClient.hpp"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

namespace tandemvue::platform::testing {
namespace {

using test::VirtualXServer;

struct X11DesktopOnXvfb : ::testing::Test {
    void SetUp() override {
        auto& server = VirtualXServer::shared();
        if (server.display().empty()) {
            std::string why = server.start();
            ASSERT_TRUE(why.empty()) << why;
        }
    }
    VirtualXServer& server() { return VirtualXServer::shared(); }
    std::string monitors() {
        std::string out;
        server().run({"xrandr", "--listmonitors"}, &out);
        return out;
    }
    std::string screenSize() {
        std::string out;
        server().run({"xrandr"}, &out);
        std::smatch m;
        return std::regex_search(out, m, std::regex("current (\\d+ x \\d+)")) ? m[1].str() : "";
    }
};

TEST_F(X11DesktopOnXvfb, VirtualDisplaysAreMonitorsOfOursOnOneCrtcThatSpansTheDesktop) {
    auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = desktop->create({"Tandemvue", 1600, 1200, {100, 75}, 0x5456, 7, 0xabcd});
    ASSERT_TRUE(handle->applySettings({true, {{800, 600, 60}}}));
    std::string pid = std::to_string(getpid());
    std::string list = monitors();
    EXPECT_NE(list.find("TANDEMVUE-MAIN-" + pid + " 1920/"), std::string::npos) << list;
    EXPECT_TRUE(std::regex_search(
        list, std::regex("TANDEMVUE-5456-0000ABCD-[0-9]+-" + pid + " 800/100x600/75\\+1920\\+0")))
        << list;
    EXPECT_EQ(list.find("Monitors: 2"), 0u) << "no automatic monitor beside ours: " << list;
    EXPECT_EQ(screenSize(), "2720 x 1080");

    // Moved above the main display: the root's corner is the virtual display's.
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureOrigin(handle->displayID(), 560, -600));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(screenSize(), "1920 x 1680");
    EXPECT_EQ(desktop->desktopOrigin(), Point(0, -600));
    EXPECT_NE(monitors().find("TANDEMVUE-MAIN-" + pid + " 1920/508x1080/286+0+600"),
              std::string::npos)
        << monitors();

    handle.reset();
    EXPECT_EQ(monitors().find("TANDEMVUE"), std::string::npos) << monitors();
    EXPECT_EQ(screenSize(), "1920 x 1080");

    // Leaving with a virtual display still there leaves nothing behind either.
    handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({false, {{800, 600, 60}}}));
    ASSERT_NE(monitors().find("TANDEMVUE"), std::string::npos);
    desktop.reset();
    EXPECT_EQ(monitors().find("TANDEMVUE"), std::string::npos) << monitors();
    EXPECT_EQ(screenSize(), "1920 x 1080");
    handle.reset(); // outliving its desktop is harmless
}

TEST_F(X11DesktopOnXvfb, TheMainDisplaysModeIsTheOutputsModeWhenItIsAlone) {
    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    DisplayID main = desktop->mainDisplayID();
    auto modes = desktop->allModes(main);
    auto small = std::find_if(modes.begin(), modes.end(),
                              [](const DisplayMode& m) { return m.width == 1280; });
    ASSERT_NE(small, modes.end());
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureMode(main, *small));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(screenSize(), "1280 x 720");
    EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 1280, 720));
    EXPECT_EQ(monitors().find("TANDEMVUE"), std::string::npos);
    desktop.reset();

    // A new desktop reads the mode the output is in.
    desktop = X11Desktop::open(server().display());
    EXPECT_EQ(desktop->currentMode(main)->width, 1280);
    c = desktop->beginConfiguration();
    auto large = std::find_if(modes.begin(), modes.end(),
                              [](const DisplayMode& m) { return m.width == 1920; });
    ASSERT_TRUE(c->configureMode(main, *large));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(screenSize(), "1920 x 1080");
}

TEST_F(X11DesktopOnXvfb, LeftoversOfAProcessThatDiedAreRemovedWhenTheDesktopOpens) {
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    std::string dead = std::to_string(child);
    ASSERT_TRUE(server().run({"xrandr", "--fb", "2720x1080"}));
    ASSERT_TRUE(server().run({"xrandr", "--newmode", "TANDEMVUE-2720x1080", "0", "2720", "0", "0",
                              "0", "1080", "0", "0", "0"}));
    ASSERT_TRUE(server().run({"xrandr", "--addmode", "screen", "TANDEMVUE-2720x1080"}));
    ASSERT_TRUE(server().run({"xrandr", "--output", "screen", "--mode", "TANDEMVUE-2720x1080"}));
    ASSERT_TRUE(server().run(
        {"xrandr", "--setmonitor", "TANDEMVUE-MAIN-" + dead, "1920/508x1080/286+0+0", "screen"}));
    ASSERT_TRUE(server().run({"xrandr", "--setmonitor", "TANDEMVUE-5456-00000001-1-" + dead,
                              "800/100x600/75+1920+0", "none"}));
    ASSERT_NE(monitors().find("TANDEMVUE"), std::string::npos);

    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    EXPECT_EQ(monitors().find("TANDEMVUE"), std::string::npos) << monitors();
    EXPECT_EQ(screenSize(), "1920 x 1080");
    DisplayID main = desktop->mainDisplayID();
    EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(*desktop->onlineDisplays(), std::vector<DisplayID>{main});
    std::string out;
    server().run({"xrandr"}, &out);
    EXPECT_EQ(out.find("TANDEMVUE-2720x1080"), std::string::npos) << "its mode is gone too";
}

TEST_F(X11DesktopOnXvfb, AClickOnAVirtualDisplayReachesTheWindowUnderIt) {
    auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({false, {{800, 600, 60}}}));
    Rect v = desktop->bounds(handle->displayID());

    // The window listens to its own button presses.
    xcb_connection_t* c = xcb_connect(server().display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    uint32_t values[] = {0xff0000, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    Point origin = desktop->desktopOrigin();
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root,
                      int16_t(v.minX() + 100 - origin.x), int16_t(v.minY() + 100 - origin.y), 300,
                      200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    uint32_t hints[18] = {1 | 2, 0, 0, 300, 200};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c, window);
    xcb_flush(c);
    ASSERT_TRUE(waitUntil([&] {
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // placed by the manager

    Point at{v.minX() + 250, v.minY() + 200};
    for (auto type :
         {MouseEventType::mouseMoved, MouseEventType::leftMouseDown, MouseEventType::leftMouseUp}) {
        desktop->postToHIDEventTap(
            *desktop->createMouseEvent(nullptr, type, at, MouseButton::left));
    }
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->root_x + origin.x, at.x);
    EXPECT_EQ(pointer->root_y + origin.y, at.y);
    EXPECT_EQ(pointer->child != XCB_NONE, true);
    std::free(pointer);

    std::vector<uint8_t> seen;
    waitUntil([&] {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            seen.push_back(e->response_type & 0x7f);
            std::free(e);
        }
        return seen.size() >= 2;
    });
    EXPECT_EQ(seen, (std::vector<uint8_t>{XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}));
    xcb_disconnect(c);
}

TEST_F(X11DesktopOnXvfb, TheScreenSaverStartingIsNotified) {
    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    std::promise<void> started;
    desktop->addObserver(SystemNotification::screenSaverDidStart, [&] { started.set_value(); });
    ASSERT_TRUE(server().run({"xset", "s", "activate"}));
    EXPECT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server().run({"xset", "s", "reset"});
    EXPECT_TRUE(desktop->isAccessibilityTrusted() && desktop->preflightScreenCapture());
    EXPECT_FALSE(desktop->openURL("no scheme"));
}

TEST_F(X11DesktopOnXvfb, AProgramWithoutAGuiApplicationHasNoWindowsOfItsOwnAndADefaultInterval) {
    // This test program runs a QCoreApplication only.
    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    EXPECT_GT(desktop->doubleClickInterval(), 0);
    EXPECT_TRUE(desktop->applicationWindows().empty());
}

TEST_F(X11DesktopOnXvfb, TheEnvironmentChoosesTheX11DesktopWhenItsServerHasMonitors) {
    const char* before = std::getenv("DISPLAY");
    std::string saved = before ? before : "";
    struct Restore {
        std::string display;
        bool had;
        ~Restore() {
            had ? setenv("DISPLAY", display.c_str(), 1) : unsetenv("DISPLAY");
            unsetenv("TANDEMVUE_PLATFORM");
        }
    } restore{saved, before != nullptr};

    setenv("DISPLAY", server().display().c_str(), 1);
    unsetenv("TANDEMVUE_PLATFORM");
    auto chosen = Platform::fromEnvironment();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->backend, "x11");
    EXPECT_TRUE(chosen->virtualDisplays->isSupported());
    chosen.reset();

    setenv("TANDEMVUE_PLATFORM", "memory", 1);
    EXPECT_EQ(Platform::fromEnvironment()->backend, "memory");
    unsetenv("TANDEMVUE_PLATFORM");
    setenv("DISPLAY", ":9999", 1); // no server there
    EXPECT_EQ(Platform::fromEnvironment()->backend, "memory");
    EXPECT_FALSE(X11Desktop::open(":9999"));
}

TEST_F(X11DesktopOnXvfb, AHiDPIDisplayIsCapturedAtItsPixelSize) {
    auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({true, {{400, 300, 60}}}));
    DisplayID id = handle->displayID();
    Rect v = desktop->bounds(id);
    ASSERT_EQ(v.size, Size(400, 300));
    Point origin = desktop->desktopOrigin();
    X11TestWindow window(server().display(), 77, "Red", int(v.minX() + 100 - origin.x),
                         int(v.minY() + 50 - origin.y), 100, 100, 0xe02020);
    ASSERT_TRUE(waitUntil([&] {
        Image image = desktop->captureImage(
            {id}, {.width = int(desktop->pixelsWide(id)), .height = int(desktop->pixelsHigh(id))});
        return image.width == 800 && near(rgbAt(image, 300, 200), 0xffe02020, 2);
    }));
    Image image = desktop->captureImage({id}, {.width = 800, .height = 600});
    EXPECT_TRUE(near(rgbAt(image, 150, 200), 0xff000000, 2));
}

} // namespace
} // namespace tandemvue::platform::testing

namespace tandemvue::platform::testing {
namespace {

// A bus of the test's own standing in for the system bus, with a logind of the test's own.
TEST_F(X11DesktopOnXvfb, SleepAndLockComeFromLogindAndFromNoOneElse) {
    char folder[] = "/tmp/tandemvue-bus-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    std::string address = std::string("unix:path=") + folder + "/bus";
    test::DaemonProcess bus;
    ASSERT_TRUE(bus.start({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                          std::string(folder) + "/log"));
    ASSERT_TRUE(
        waitUntil([&] { return access((std::string(folder) + "/bus").c_str(), F_OK) == 0; }));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_SESSION_ID", "c7", 1);
    auto desktop = X11Desktop::open(server().display());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("XDG_SESSION_ID");
    ASSERT_TRUE(desktop);
    std::mutex mutex;
    std::vector<std::string> seen;
    desktop->addObserver(SystemNotification::willSleep, [&] {
        std::lock_guard lock(mutex);
        seen.push_back("sleep");
    });
    desktop->addObserver(SystemNotification::screenIsLocked, [&] {
        std::lock_guard lock(mutex);
        seen.push_back("lock");
    });

    auto connect = [&] {
        sd_bus* c = nullptr;
        EXPECT_GE(sd_bus_new(&c), 0);
        sd_bus_set_address(c, address.c_str());
        sd_bus_set_bus_client(c, 1);
        EXPECT_GE(sd_bus_start(c), 0);
        return c;
    };
    auto emit = [](sd_bus* c) {
        EXPECT_GE(sd_bus_emit_signal(c, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "b", 1),
                  0);
        EXPECT_GE(sd_bus_emit_signal(c, "/org/freedesktop/login1/session/c7",
                                     "org.freedesktop.login1.Session", "Lock", ""),
                  0);
        sd_bus_flush(c);
    };
    sd_bus* impostor = connect();
    emit(impostor);
    sd_bus* logind = connect();
    ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);
    // The impostor's signals went out before logind's: by the time these arrive, they were seen.
    emit(logind);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= 2;
    }));
    desktop->flushEvents();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "lock"}));
    }
    sd_bus_flush_close_unref(impostor);
    sd_bus_flush_close_unref(logind);
    desktop.reset();
    bus.stop();
    std::filesystem::remove_all(folder);
}

// --- Capture on a real Xorg ---------------------------------------------------------------

TEST(X11CaptureOnXorg, OnlyWhatIsDrawnOnTheCapturedDisplayCostsAGrab) {
    auto& server = VirtualXServer::shared(VirtualXServer::Kind::xorg);
    if (server.display().empty()) {
        if (std::string why = server.start(VirtualXServer::Kind::xorg); !why.empty()) {
            TANDEMVUE_WITHOUT_DAEMON(why);
        }
    }
    auto desktop = X11Desktop::open(server.display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = desktop->create({"Tandemvue", 800, 600, {200, 150}, 0x5456, 7, 0x77});
    ASSERT_TRUE(handle && handle->applySettings({false, {{800, 600, 60}}}));
    const Rect captured = desktop->bounds(handle->displayID());
    const Rect main = desktop->bounds(desktop->mainDisplayID());
    const Point origin = desktop->desktopOrigin();
    auto idleSamples = [](Recorder& r) {
        std::lock_guard lock(r.mutex);
        return std::count_if(r.samples.begin(), r.samples.end(), [](const SampleBuffer& s) {
            return s.attachments->at(0).status == FrameStatus::idle;
        });
    };

    Recorder recorder;
    auto stream = desktop->createStream(
        {handle->displayID()},
        {.width = 800, .height = 600, .minimumFrameInterval = {1, 60}, .queueDepth = 5}, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() && recorder.lastIsIdle(); }));

    // A still display, and another client drawing on the main one: idle samples, no grab.
    test::PaintingClient elsewhere(server.display(), int(main.minX() - origin.x) + 50,
                                   int(main.minY() - origin.y) + 50, 200, 200);
    const uint64_t grabs = desktop->captureGrabs();
    const auto idleBefore = idleSamples(recorder);
    for (uint32_t rgb : {0xd03030u, 0x30d030u, 0x3030d0u}) {
        elsewhere.paint(rgb);
        const auto seen = idleSamples(recorder);
        ASSERT_TRUE(waitUntil([&] { return idleSamples(recorder) >= seen + 3; }));
    }
    EXPECT_GE(idleSamples(recorder), idleBefore + 9);
    EXPECT_EQ(desktop->captureGrabs(), grabs) << "neither the still display nor the other one";

    // Drawn on the captured display: read, and handed out.
    test::PaintingClient here(server.display(), int(captured.minX() - origin.x) + 100,
                              int(captured.minY() - origin.y) + 100, 200, 100);
    here.paint(0xd03030);
    EXPECT_TRUE(waitUntil([&] {
        auto last = recorder.lastComplete();
        return last && near(rgbAt(*last, 200, 150), 0xffd03030);
    }));
    EXPECT_GT(desktop->captureGrabs(), grabs);
    EXPECT_TRUE(near(rgbAt(*recorder.lastComplete(), 50, 50), 0xff000000)) << "the rest as it was";
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
}

} // namespace
} // namespace tandemvue::platform::testing
