// What every desktop backend does the same way, run against each of them.
#include "DesktopUnderTest.hpp"
#include "StreamRecorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tandemvue::platform {
using testing::operator<<;
} // namespace tandemvue::platform

namespace tandemvue::platform::testing {
namespace {

namespace F = DisplayChange;
// Alpha is in the high byte, followed by red, green and blue. Captured pixels are compared with it
// through near(), since a trip through 4:2:0 video does not keep exact values.
constexpr uint32_t red = 0xffe02020;

// The parameter names the backend. Each test opens its own desktop, so displays and windows left
// by one test cannot change the coordinates another expects.
class DesktopContract : public ::testing::TestWithParam<std::string> {
protected:
    // The delay is in seconds. On failure this records the reason and returns null, because a
    // fatal assertion cannot be used in a function that returns a value. Callers therefore have to
    // assert the result before using it.
    std::unique_ptr<DesktopUnderTest> open(double onlineDelay = 0) {
        std::string why;
        auto desktop = makeDesktop(GetParam(), onlineDelay, why);
        if (!desktop) {
            ADD_FAILURE() << why;
        }
        return desktop;
    }
};

// --- Virtual displays and reconfiguration events --------------------------------------------

TEST_P(DesktopContract, AVirtualDisplayComesOnlineBesideTheMainOneAndGoesAwayWhenReleased) {
    // The delay leaves a moment in which the handle and its id exist but the display is not online
    // yet. The checks before the wait below rely on it.
    auto desktop = open(0.2);
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    DisplayID main = displays.mainDisplayID();
    Rect mainBounds = displays.bounds(main);
    // The log has to be listening before the display is made, or the begin event could be missed.
    AnyEventLog log(*desktop);
    auto handle = desktop->makeVirtual(589, 1302, true);
    ASSERT_NE(handle, nullptr);
    DisplayID id = handle->displayID();
    EXPECT_NE(id, nullDisplay);
    EXPECT_FALSE(displays.isOnline(id));
    EXPECT_EQ(*displays.onlineDisplays(), std::vector<DisplayID>{main});

    ASSERT_TRUE(waitUntil([&] { return displays.isOnline(id); }));
    EXPECT_EQ(displays.vendorNumber(id), 0x5456u);
    // A new display goes to the right edge of the main one with their tops level, so its origin is
    // the main display's maxX and 0.
    EXPECT_EQ(displays.bounds(id), Rect(mainBounds.maxX(), 0, 589, 1302));
    // As many pixels a point as the desktop renders.
    const int scale = desktop->hiDPIScale();
    EXPECT_EQ(displays.currentMode(id), (DisplayMode{1, 589, 1302, 589 * scale, 1302 * scale, 60}));
    EXPECT_EQ(displays.pixelsWide(id), 589u * scale);
    EXPECT_TRUE(displays.uuidString(id));
    EXPECT_EQ(*displays.onlineDisplays(), (std::vector<DisplayID>{main, id}));
    // The order is fixed: a begin event, one event carrying all the flags of the change, then a
    // closing event with display 0 and no flags.
    EXPECT_EQ(log.take(),
              (std::vector<Event>{
                  {id, F::begin}, {id, F::moved | F::setMode | F::add | F::desktopShape}, {0, 0}}));

    // Releasing the handle takes the display away before reset() returns, so the next checks do
    // not wait. An id that is gone then has empty bounds.
    handle.reset();
    EXPECT_FALSE(displays.isOnline(id));
    EXPECT_EQ(displays.bounds(id), Rect());
    EXPECT_EQ(log.take(),
              (std::vector<Event>{{id, F::begin}, {id, F::remove | F::desktopShape}, {0, 0}}));
    EXPECT_EQ(displays.bounds(main), mainBounds);
}

TEST_P(DesktopContract, ADisplayReleasedBeforeItCameOnlineNeverAppears) {
    auto desktop = open(0.3);
    ASSERT_TRUE(desktop);
    AnyEventLog log(*desktop);
    auto handle = desktop->makeVirtual(800, 600);
    DisplayID id = handle->displayID();
    handle.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the online delay
    EXPECT_FALSE(desktop->displays().isOnline(id));
    // Not even a begin event may be reported for a display that was never online.
    EXPECT_TRUE(log.take().empty());
}

TEST_P(DesktopContract, VirtualDisplaysRefuseSettingsWithoutAModeThatFits) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    // The limit is 1178x2604 pixels, which is exactly 589x1302 points at two pixels a point. The
    // vendor number 0x5456 is the one read back from a display in the first test.
    auto handle = desktop->virtuals().create({"Tandemvue", 1178, 2604, {136, 300.7}, 0x5456, 1, 1});
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(handle->applySettings({true, {{600, 1302, 60}}})); // 1200 px wide
    EXPECT_FALSE(handle->applySettings({true, {{0, 1302, 60}}}));
    // One mode that fits is enough for the settings to be accepted: 600 points need 1200 pixels
    // and exceed the limit of 1178, while 589 points need 1178 and just fit.
    EXPECT_TRUE(handle->applySettings({true, {{600, 1302, 60}, {589, 1302, 60}}}));
    EXPECT_EQ(desktop->virtuals().create({"Tandemvue", 0, 0, {}, 0x5456, 1, 1}), nullptr);
}

// One transaction and its outcome. The body fills in an open configuration, and the test itself
// completes it.
struct TransactionCase {
    const char* name;
    // Given the main display's id, the virtual display's id and the main display's modes.
    std::function<void(DisplayID, DisplayID, const std::vector<DisplayMode>&,
                       DisplayConfiguration&)>
        body;
    // Lists the change events alone, in the order expected. The test adds the begin events and the
    // closing event around them, and an empty list means total silence.
    std::function<std::vector<Event>(DisplayID, DisplayID)> changes;
};

TEST_P(DesktopContract, ACompletedTransactionReportsBeginFirstThenOneEventPerDisplay) {
    const std::vector<TransactionCase> cases = {
        {"move to the left",
         [](DisplayID, DisplayID v, auto&, auto& c) { c.configureOrigin(v, -1024, 0); },
         [](DisplayID, DisplayID v) {
             // The main display gets no event here, since neither its place nor its mode changes.
             return std::vector<Event>{{v, F::moved | F::desktopShape}};
         }},
        {"main mode and move together",
         [](DisplayID m, DisplayID v, auto& modes, auto& c) {
             // The virtual display is moved to the new right edge of the main one, so that the two
             // still touch after the mode has changed its width.
             c.configureMode(m, modes.at(0));
             c.configureOrigin(v, modes.at(0).width, 0);
         },
         [](DisplayID m, DisplayID v) {
             return std::vector<Event>{{m, F::setMode | F::desktopShape},
                                       {v, F::moved | F::desktopShape}};
         }},
        // The main display stays at the origin: moving it moves every other display instead.
        {"main display moved",
         [](DisplayID m, DisplayID, auto&, auto& c) { c.configureOrigin(m, 100, 0); },
         [](DisplayID, DisplayID v) {
             return std::vector<Event>{{v, F::moved | F::desktopShape}};
         }},
        {"mirror", [](DisplayID m, DisplayID v, auto&, auto& c) { c.configureMirror(v, m); },
         [](DisplayID, DisplayID v) {
             // A mirror takes the origin of its source, hence the moved flag beside the mirror
             // flag.
             return std::vector<Event>{{v, F::moved | F::mirror | F::desktopShape}};
         }},
        {"nothing changes", [](DisplayID, DisplayID, auto&, auto&) {},
         [](DisplayID, DisplayID) { return std::vector<Event>{}; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto desktop = open();
        ASSERT_TRUE(desktop);
        auto& displays = desktop->displays();
        DisplayID main = displays.mainDisplayID();
        // The smallest mode other than the current one comes first.
        auto modes = displays.allModes(main);
        ASSERT_GE(modes.size(), 2u);
        // The current mode is taken out so that index 0 is a real change; setting the current mode
        // again could not be expected to report setMode. The check for two modes above guarantees
        // that one is left.
        std::erase(modes, *displays.currentMode(main));
        std::sort(modes.begin(), modes.end(), [](const DisplayMode& a, const DisplayMode& b) {
            return a.width * a.height < b.width * b.height;
        });
        auto handle = desktop->makeVirtual(1024, 768);
        ASSERT_TRUE(handle);
        DisplayID v = handle->displayID();
        AnyEventLog log(*desktop);
        auto config = displays.beginConfiguration();
        // Sets the origin the display already has. The transaction is thus not empty, and still it
        // must report nothing because the outcome is the same.
        if (std::string(tc.name) == "nothing changes") {
            ASSERT_TRUE(config->configureOrigin(v, int32_t(displays.bounds(main).maxX()), 0));
        }
        tc.body(main, v, modes, *config);
        ASSERT_TRUE(config->complete());

        // All begin events come before the first change. For the main mode and move together that
        // makes five: begin for main, begin for v, setMode for main, moved for v, then the closing
        // event.
        std::vector<Event> expected;
        auto changes = tc.changes(main, v);
        for (const auto& e : changes) {
            expected.push_back({e.display, F::begin});
        }
        expected.insert(expected.end(), changes.begin(), changes.end());
        // Without a change there is no closing event either.
        if (!changes.empty()) {
            expected.push_back({0, 0});
        }
        EXPECT_EQ(log.take(), expected);
        EXPECT_EQ(displays.bounds(main).origin, Point(0, 0));
    }
}

TEST_P(DesktopContract, ADisplayMovedLeftOfTheMainOneHasNegativeCoordinates) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    DisplayID main = displays.mainDisplayID();
    Rect mainBounds = displays.bounds(main);
    auto handle = desktop->makeVirtual(1024, 768);
    DisplayID v = handle->displayID();
    auto c = displays.beginConfiguration();
    // Minus 1024 is the display's own width, so its right edge touches the main display's left
    // edge. Global y grows downwards, so minus 100 puts its top above the main one's.
    ASSERT_TRUE(c->configureOrigin(v, -1024, -100));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(displays.bounds(v), Rect(-1024, -100, 1024, 768));
    EXPECT_EQ(displays.bounds(main), mainBounds);
    auto screens = displays.screens();
    ASSERT_EQ(screens.size(), 2u);
    // Screen frames measure y upwards from the main display's bottom, to the lower edge of each
    // screen. With a main display 900 high, the second frame starts at 900 + 100 - 768 = 232 and
    // its top is at 1000, 100 above the main display's.
    EXPECT_EQ(screens[0].frame, Rect(0, 0, mainBounds.width(), mainBounds.height()));
    // Bottom-left origin: 100 points above the main display's top.
    EXPECT_EQ(screens[1].frame, Rect(-1024, mainBounds.height() + 100 - 768, 1024, 768));
}

TEST_P(DesktopContract, MirroringAndUnmirroringMoveTheDisplayInAndOutOfTheActiveList) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    DisplayID main = displays.mainDisplayID();
    double right = displays.bounds(main).maxX();
    auto handle = desktop->makeVirtual(1024, 768);
    DisplayID v = handle->displayID();
    auto mirror = displays.beginConfiguration();
    ASSERT_TRUE(mirror->configureMirror(v, main));
    ASSERT_TRUE(mirror->complete());
    // A mirror stays online but leaves the active list and the screens, as it no longer shows an
    // area of its own. Code that walks the displays must choose its list accordingly.
    EXPECT_EQ(displays.mirrorsDisplay(v), main);
    EXPECT_EQ(*displays.activeDisplays(), std::vector<DisplayID>{main});
    EXPECT_EQ(*displays.onlineDisplays(), (std::vector<DisplayID>{main, v}));
    EXPECT_EQ(displays.bounds(v).origin, Point(0, 0));
    EXPECT_EQ(displays.screens().size(), 1u);

    // Opened after the mirroring has completed, so that the three events counted below belong to
    // the unmirroring.
    AnyEventLog log(*desktop);
    auto unmirror = displays.beginConfiguration();
    ASSERT_TRUE(unmirror->configureMirror(v, nullDisplay));
    ASSERT_TRUE(unmirror->complete());
    EXPECT_EQ(displays.mirrorsDisplay(v), nullDisplay);
    // The display comes back to the right of the main one, at the edge noted before it was
    // mirrored.
    EXPECT_EQ(displays.bounds(v).origin, Point(right, 0));
    auto events = log.take();
    // Begin, change and closing event, so the change is at index 1.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (Event{v, F::moved | F::unmirror | F::desktopShape}));
}

TEST_P(DesktopContract, AFailedTransactionChangesNothingAndReportsNothing) {
    // Each function returns what complete() said, or false where nothing was completed, so that
    // one check serves all the cases.
    const std::vector<
        std::pair<const char*, std::function<bool(DisplayServices&, DisplayID, DisplayID)>>>
        cases = {
            {"mirror cycle found at completion",
             [](DisplayServices& d, DisplayID m, DisplayID v) {
                 // Both mirror calls name existing displays, and the cycle appears only when they
                 // are taken together. The move and the new mode entered earlier must then be
                 // dropped with them: a transaction applies as a whole or not at all.
                 auto c = d.beginConfiguration();
                 c->configureOrigin(v, -1024, 0);
                 c->configureMode(m, d.allModes(m).at(1));
                 c->configureMirror(v, m);
                 c->configureMirror(m, v);
                 return c->complete();
             }},
            {"cancelled",
             [](DisplayServices& d, DisplayID, DisplayID v) {
                 auto c = d.beginConfiguration();
                 c->configureOrigin(v, -1024, 0);
                 c->cancel();
                 return c->complete();
             }},
            {"dropped without completion",
             [](DisplayServices& d, DisplayID, DisplayID v) {
                 // The configuration is a temporary that is destroyed at the end of this
                 // statement, with the move still pending.
                 d.beginConfiguration()->configureOrigin(v, -1024, 0);
                 return false;
             }},
        };
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        auto desktop = open();
        ASSERT_TRUE(desktop);
        auto& displays = desktop->displays();
        DisplayID main = displays.mainDisplayID();
        auto mode = displays.currentMode(main);
        auto handle = desktop->makeVirtual(1024, 768);
        DisplayID v = handle->displayID();
        Rect before = displays.bounds(v);
        // Opened once the virtual display exists, so its arrival does not count as something the
        // transaction reported.
        AnyEventLog log(*desktop);
        EXPECT_FALSE(run(displays, main, v));
        EXPECT_EQ(displays.bounds(v), before);
        EXPECT_EQ(displays.currentMode(main), mode);
        EXPECT_EQ(displays.mirrorsDisplay(v), nullDisplay);
        EXPECT_TRUE(log.take().empty());
    }
}

TEST_P(DesktopContract, ConfigureCallsRefuseWhatCannotBeDone) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    DisplayID main = displays.mainDisplayID();
    auto handle = desktop->makeVirtual(1024, 768);
    DisplayID v = handle->displayID();
    auto c = displays.beginConfiguration();
    ASSERT_TRUE(c);
    // No display has the id 99. Such a mistake is refused by the call itself, unlike a mirror
    // cycle, which has to wait for completion.
    EXPECT_FALSE(c->configureOrigin(99, 0, 0));
    EXPECT_FALSE(c->configureMirror(v, v));
    EXPECT_FALSE(c->configureMirror(v, 99));
    // A mode is tied to the display that offers it: the virtual display refuses one from the main
    // display's list, while the main display accepts another from that same list below.
    EXPECT_FALSE(c->configureMode(v, displays.allModes(main).at(0)));
    EXPECT_TRUE(c->configureMode(main, displays.allModes(main).at(1)));
}

TEST_P(DesktopContract, ReleasingTheMirroredDisplayFreesItsMirror) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    DisplayID main = displays.mainDisplayID();
    Rect mainBounds = displays.bounds(main);
    auto handle = desktop->makeVirtual(800, 600);
    DisplayID id = handle->displayID();
    auto c = displays.beginConfiguration();
    ASSERT_TRUE(c->configureMirror(main, id));
    ASSERT_TRUE(c->complete());
    // The main display mirrors the virtual one: the virtual display is now the main one.
    EXPECT_EQ(displays.mainDisplayID(), id);
    // The mirrored display disappears while another depends on it. The physical display has to
    // stop mirroring, become the main one again and regain its former bounds, or no display would
    // be left to show the desktop.
    handle.reset();
    EXPECT_EQ(displays.mainDisplayID(), main);
    EXPECT_EQ(displays.mirrorsDisplay(main), nullDisplay);
    EXPECT_EQ(displays.bounds(main), mainBounds);
}

TEST_P(DesktopContract, RemovingACallbackFromInsideItselfStopsFurtherCalls) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    auto handle = desktop->makeVirtual(800, 600);
    // Delivers the events of the display's creation before the callback is added. They would
    // otherwise be counted, and could run the callback before its token has been stored.
    desktop->flush();
    std::atomic<int> calls = 0;
    // Declared ahead of the callback, which captures it by reference and reads it when it runs,
    // after the assignment.
    CallbackToken token = 0;
    token = displays.addReconfigurationCallback([&](DisplayID, DisplayChangeFlags) {
        ++calls;
        displays.removeReconfigurationCallback(token);
    });
    // A release reports three events to a callback that stays: begin, change and closing. Here the
    // first call removes the callback, so the count must stop at one.
    handle.reset();
    desktop->flush();
    EXPECT_EQ(calls, 1);
}

// The end of the process: a callback that runs is let finish, and none runs afterwards.
TEST_P(DesktopContract, OnceItsEventsEndNoCallbackRunsAndTheOneRunningFinishedFirst) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    std::atomic<int> calls = 0;
    std::atomic<bool> inside = false, release = false, finished = false;
    displays.addReconfigurationCallback([&](DisplayID, DisplayChangeFlags) {
        // Just the first call blocks. It stands for a callback still at work when the process
        // wants to end, and later calls return at once.
        if (calls++ == 0) {
            inside = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            finished = true;
        }
    });
    auto handle = desktop->makeVirtual(800, 600);
    ASSERT_TRUE(handle);
    // The limit turns an event that never comes into a failed test in place of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inside && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(inside);
    std::atomic<bool> ended = false;
    // Ending the events waits for the running callback, and that callback waits for release, which
    // this thread sets. Called directly from here, endEvents() would never return.
    std::thread ender([&] {
        desktop->workspace().endEvents();
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended) << "returned while a callback still ran";
    release = true;
    ender.join();
    // Read after the join, so it shows that the callback ran to its end before endEvents()
    // returned.
    EXPECT_TRUE(finished);
    const int seen = calls;
    // Removing a display normally reports events, which makes it a fair trial that callbacks have
    // really stopped.
    handle.reset();
    desktop->flush(); // returns at once once the events ended
    EXPECT_EQ(calls, seen) << "a callback ran after the events ended";
}

// --- Windows -------------------------------------------------------------------------------

TEST_P(DesktopContract, WindowsMoveWithTheirDisplayAndLandOnTheMainDisplayWhenItGoesAway) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& displays = desktop->displays();
    DisplayID main = displays.mainDisplayID();
    Rect m = displays.bounds(main);
    auto handle = desktop->makeVirtual(1600, 900);
    DisplayID id = handle->displayID();
    // The coordinates below assume this placement, so the test stops here if it does not hold.
    ASSERT_EQ(displays.bounds(id), Rect(m.maxX(), 0, 1600, 900));
    uint32_t onVirtual = desktop->addWindow(500, "Notes", {m.maxX() + 100, 200, 300, 200}, red);
    uint32_t onMain = desktop->addWindow(501, "Mail", {40, 60, 500, 400}, red);
    ASSERT_EQ(desktop->windowBounds(onVirtual), Rect(m.maxX() + 100, 200, 300, 200));

    auto c = displays.beginConfiguration();
    ASSERT_TRUE(c->configureOrigin(id, 0, -900));
    ASSERT_TRUE(c->complete());
    // The window keeps its offset of 100,200 within its display. With the display's origin now at
    // 0,-900, that gives 100,-700.
    EXPECT_EQ(desktop->windowBounds(onVirtual), Rect(100, -700, 300, 200));
    EXPECT_EQ(desktop->windowBounds(onMain), Rect(40, 60, 500, 400));

    handle.reset();
    // The same offset is applied to the main display, whose origin is 0,0. The window goes lower
    // than 200 only if the menu bar is taller than that, so that its top is not covered.
    EXPECT_EQ(desktop->windowBounds(onVirtual),
              Rect(100, std::max(200.0, desktop->menuBarHeight()), 300, 200));
    EXPECT_EQ(desktop->windowBounds(onMain), Rect(40, 60, 500, 400));
}

TEST_P(DesktopContract, TheWindowListAndAccessibilityReachOtherApplicationsWindows) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& windows = desktop->windows();
    uint32_t shown = desktop->addWindow(9, "Editor", {10, 30, 400, 300}, red);
    uint32_t other = desktop->addWindow(10, "Mail", {500, 30, 400, 300}, red);

    auto list = *windows.windowList(WindowListOption::onScreenOnly |
                                    WindowListOption::excludeDesktopElements);
    ASSERT_GE(list.size(), 2u);
    // The window added last is in front, so it leads the list.
    EXPECT_EQ(list[0].number, other) << "front to back";
    EXPECT_EQ(list[1].number, shown);
    EXPECT_EQ(list[1].name, "Editor");
    EXPECT_EQ(list[1].ownerPID, 9);
    EXPECT_EQ(list[1].bounds, Rect(10, 30, 400, 300));

    auto refs = *windows.accessibilityWindows(9, 0.25);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(windows.windowTitle(refs[0]), "Editor");
    EXPECT_EQ(windows.windowSize(refs[0]), Size(400, 300));
    EXPECT_TRUE(windows.setWindowPosition(refs[0], {700, 500}));
    EXPECT_EQ(windows.windowPosition(refs[0]), Point(700, 500));
    // The move made through accessibility is checked against the desktop itself, not just against
    // what the same interface reports back.
    EXPECT_EQ(desktop->windowBounds(shown), Rect(700, 500, 400, 300));
    EXPECT_TRUE(windows.setWindowSize(refs[0], {640, 480}));
    EXPECT_EQ(windows.windowSize(refs[0]), Size(640, 480));
    // A process without windows to offer gives no result at all, so callers have to test the
    // result before dereferencing it.
    EXPECT_FALSE(windows.accessibilityWindows(404, 0.25));
    // A reference pairs a process with a handle. The handle here is a real one, but it must not be
    // reachable under another process id.
    EXPECT_FALSE(windows.windowPosition({404, refs[0].handle})) << "another application's ref";
}

// --- Pointer -------------------------------------------------------------------------------

TEST_P(DesktopContract, PostedEventsMoveThePointerWithinTheDisplaysAndPressTheButton) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto& events = desktop->events();
    Rect m = desktop->displays().bounds(desktop->displays().mainDisplayID());
    auto source = events.createEventSource();
    // The point posted is kept apart from the point where the pointer should end up, because the
    // two differ outside the displays.
    struct Step {
        MouseEventType type;
        Point at;
        Point pointer;
        bool down;
    };
    // The steps build on one another: the button stays down from the press through the drag to the
    // release. The main display is the only one so far, so -50,2000 is held at 0,maxY - 1, and
    // maxX + 100 at maxX - 1, the last coordinates inside it.
    const std::vector<Step> steps = {
        {MouseEventType::mouseMoved, {200, 300}, {200, 300}, false},
        {MouseEventType::leftMouseDown, {200, 300}, {200, 300}, true},
        {MouseEventType::leftMouseDragged, {-50, 2000}, {0, m.maxY() - 1}, true},
        {MouseEventType::leftMouseUp, {m.maxX() + 100, 10}, {m.maxX() - 1, 10}, false},
    };
    for (const auto& step : steps) {
        auto event = events.createMouseEvent(source.get(), step.type, step.at, MouseButton::left);
        ASSERT_TRUE(event);
        event->clickState = 1;
        events.postToHIDEventTap(*event);
        EXPECT_EQ(desktop->pointer(), step.pointer);
        EXPECT_EQ(events.isLeftButtonDown(), step.down);
    }
    // An event whose x is not a number is not created, so it can never reach the pointer.
    EXPECT_FALSE(events.createMouseEvent(nullptr, MouseEventType::mouseMoved, {std::nan(""), 0},
                                         MouseButton::left));

    // On a virtual display beside the main one.
    auto handle = desktop->makeVirtual(800, 600);
    Rect v = desktop->displays().bounds(handle->displayID());
    // This point lies right of the main display and would have been held at its edge in the steps
    // above. Now that a display covers it, the pointer goes there.
    events.postToHIDEventTap({MouseEventType::mouseMoved, {v.minX() + 400, v.minY() + 300}});
    EXPECT_EQ(desktop->pointer(), Point(v.minX() + 400, v.minY() + 300));
}

// --- Capture -------------------------------------------------------------------------------

TEST_P(DesktopContract, AWindowMovedOntoTheCapturedDisplayShowsInTheNextFrames) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto handle = desktop->makeVirtual(400, 300);
    DisplayID id = handle->displayID();
    Point origin = desktop->displays().bounds(id).origin;
    uint32_t background = desktop->background();
    // The window starts on the main display, so the captured one shows nothing but background at
    // first.
    desktop->addWindow(42, "Doc", {50, 50, 100, 100}, red);
    Recorder recorder;
    auto queue = std::make_shared<SerialQueue>("tandemvue.capture");
    // Half the display's 400x300, so display points are halved to find output pixels.
    StreamConfiguration config{
        .width = 200, .height = 150, .minimumFrameInterval = {1, 60}, .queueDepth = 5};
    auto stream = desktop->capture().createStream({id}, config, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(), queue);
    // The completion hands over an error or nothing; false means that the capture started.
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));

    ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() != nullptr; }));
    auto before = recorder.lastComplete();
    EXPECT_EQ(before->format, pixelFormat420v);
    EXPECT_EQ(before->width, 200);
    EXPECT_EQ(before->height, 150);
    ASSERT_EQ(before->planes.size(), 2u);
    // Chroma has half the columns, with two bytes a sample: 100 samples make 200 bytes a row.
    EXPECT_EQ(before->planes[1].width, 100);
    EXPECT_EQ(before->planes[1].bytesPerRow, 200);
    EXPECT_TRUE(near(rgbAt(*before, 75, 75), background));
    // Waiting for an idle sample makes sure that the first picture has settled, so red seen later
    // comes from the move.
    ASSERT_TRUE(waitUntil([&] { return recorder.lastIsIdle(); })) << "nothing changed";

    auto refs = desktop->windows().accessibilityWindows(42, 0.25);
    ASSERT_TRUE(refs && refs->size() == 1);
    ASSERT_TRUE(
        desktop->windows().setWindowPosition(refs->front(), {origin.x + 100, origin.y + 100}));
    // Display points (100, 100)-(200, 200) are output pixels (50, 50)-(100, 100).
    ASSERT_TRUE(waitUntil([&] { return near(rgbAt(*recorder.lastComplete(), 75, 75), red); }));
    auto after = recorder.lastComplete();
    // Columns 40 and 110 are ten pixels outside the window's 50 to 100 on either side, which shows
    // that it was neither stretched nor shifted.
    EXPECT_TRUE(near(rgbAt(*after, 40, 75), background));
    EXPECT_TRUE(near(rgbAt(*after, 110, 75), background));

    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
    size_t delivered = recorder.count();
    // At 60 frames a second this is time for about six more samples, had the stream gone on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.count(), delivered) << "no sample after the stop completed";
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); })) << "stopped twice";
}

TEST_P(DesktopContract, ACaptureHandsOutNoMoreBuffersThanItsQueueDepth) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto handle = desktop->makeVirtual(400, 300);
    DisplayID id = handle->displayID();
    Point origin = desktop->displays().bounds(id).origin;
    desktop->addWindow(42, "Doc", {origin.x, origin.y, 50, 50}, red);
    auto ref = desktop->windows().accessibilityWindows(42, 0.25)->front();
    Recorder recorder;
    // The display is scaled down by ten, so a window of 50 points covers five output pixels. The
    // depth of two is the limit under test.
    auto stream =
        desktop->capture().createStream({id}, {.width = 40, .height = 30, .queueDepth = 2}, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    // The recorder keeps every buffer, as a slow encoder would.
    for (int i = 0; i < 30; ++i) {
        // The window ends the loop at 145, covering points up to 195 and so columns up to 19.5.
        // The later position at 200 begins at column 20, clear of all of these.
        desktop->windows().setWindowPosition(ref, {origin.x + i * 5, origin.y});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // First wait until both buffers are taken, then check after a pause that no third one was
    // handed out.
    ASSERT_TRUE(waitUntil([&] { return recorder.heldBuffers() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.heldBuffers(), 2);
    // Changes left pending from the loop may come first; what counts is that the last position
    // is seen once buffers are free. There the window covers columns 20-25 of rows 0-5, which no
    // earlier position reached: its red shows in the chroma sample of pixels 22-23, rows 2-3.
    const auto showsLastPosition = [&] {
        // The handler adds samples on the capture queue's thread, so reading them needs the
        // recorder's lock.
        std::lock_guard lock(recorder.mutex);
        return std::any_of(recorder.samples.begin(), recorder.samples.end(), [](const auto& s) {
            if (!s.imageBuffer || s.imageBuffer->planes.size() < 2) {
                return false;
            }
            const PixelPlane& chroma = s.imageBuffer->planes[1];
            // Row 1 of the chroma plane holds rows 2-3, and its twelfth sample pixels 22-23. A
            // grey pixel has Cr near 128 and red lies well above 170.
            return chroma.data.at(size_t(chroma.bytesPerRow) + 11 * 2 + 1) > 170; // Cr
        });
    };
    EXPECT_FALSE(showsLastPosition()) << "the held buffers show earlier positions";
    {
        std::lock_guard lock(recorder.mutex);
        for (auto& s : recorder.samples) {
            // Dropping the references gives the buffers back to the capture. The samples
            // themselves stay in the list, without a picture.
            s.imageBuffer.reset();
        }
    }
    desktop->windows().setWindowPosition(ref, {origin.x + 200, origin.y});
    EXPECT_TRUE(waitUntil(showsLastPosition)) << "frames flow again";
    EXPECT_LE(recorder.heldBuffers(), 2);
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
}

TEST_P(DesktopContract, AClientBusyWithAFrameGetsTheDisplayAsItIsOnceItIsReady) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto handle = desktop->makeVirtual(400, 300);
    const Point origin = desktop->displays().bounds(handle->displayID()).origin;
    desktop->addWindow(42, "Doc", {origin.x, origin.y + 100, 40, 40}, red);
    auto ref = desktop->windows().accessibilityWindows(42, 0.25)->front();
    // The handler holds on to the first frame after the window's first move, as a slow
    // encoder would, until the window has moved on four more times.
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags and the frames are guarded by the mutex: the test sets holding and release, and
    // the handler clears holding once it has been let go.
    bool holding = false;
    bool release = false;
    std::vector<std::shared_ptr<const PixelBuffer>> frames;
    auto stream = desktop->capture().createStream(
        {handle->displayID()}, {.width = 400, .height = 300, .queueDepth = 5}, {});
    stream->addOutput(
        StreamOutputType::screen,
        [&](const SampleBuffer& s, StreamOutputType) {
            // Samples without a picture are skipped, so that every entry in frames has pixels to
            // examine.
            if (!s.imageBuffer) {
                return;
            }
            std::unique_lock lock(mutex);
            frames.push_back(s.imageBuffer);
            if (holding) {
                changed.notify_all();
                // Blocks the capture queue, as slow encoding would. The wait gives up the mutex
                // meanwhile, which lets the test count the frames and set release.
                changed.wait(lock, [&] { return release; });
                holding = false;
            }
        },
        std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !frames.empty();
    }));
    size_t held = 0;
    {
        std::unique_lock lock(mutex);
        // The lock is held from here across the move, so the handler cannot record a frame between
        // the two. It gets its turn when wait_for() gives the lock up.
        holding = true;
        ASSERT_TRUE(desktop->windows().setWindowPosition(ref, {origin.x + 50, origin.y + 100}));
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return !holding || frames.size() > 1; }));
        // Frames up to the one being held are counted here, so index held is the first frame
        // delivered after the release.
        held = frames.size();
    }
    // Takes the window through x offsets 100, 150, 200 and 250. The flush after each step lets the
    // desktop process it, so the moves are not merged into one before the capture could see them.
    for (int i = 2; i <= 5; ++i) {
        ASSERT_TRUE(
            desktop->windows().setWindowPosition(ref, {origin.x + 50.0 * i, origin.y + 100}));
        desktop->flush();
    }
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // The next frame shows the window where it is now, not where it passed meanwhile.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return frames.size() > held;
    }));
    std::lock_guard lock(mutex);
    // Output and display have the same size here. At offset 250 the window covers columns 250 to
    // 290 and rows 100 to 140, with 270,120 at its centre. The point 120,120 was its centre at
    // offset 100, the first of the moves made while the handler was blocked.
    EXPECT_TRUE(near(rgbAt(*frames[held], 270, 120), red)) << "at its last place";
    EXPECT_FALSE(near(rgbAt(*frames[held], 120, 120), red)) << "not where it passed";
    frames.clear();
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
}

TEST_P(DesktopContract, TheSystemStopsAStreamWhoseDisplayGoesAway) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto handle = desktop->makeVirtual(400, 300);
    Recorder recorder;
    // The third argument is told why the system stopped the stream. It fulfils a promise, which
    // takes a single value, so the stop may be reported once at most.
    auto stream = desktop->capture().createStream(
        {handle->displayID()}, {.width = 40, .height = 30},
        [&](const PlatformError& e) { recorder.stopped.set_value(e); });
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    handle.reset();
    // The stop may come before this line: the promise keeps the error until the future asks for
    // it.
    auto stopped = recorder.stopped.get_future();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopped.get().domain(), platformErrorDomain);

    // An unknown display does not prevent the stream from being created; the error comes from
    // starting it. An unsupported pixel format is reported at the same point below.
    auto missing = desktop->capture().createStream({99}, {.width = 40, .height = 30}, {});
    EXPECT_TRUE(await([&](auto done) { missing->startCapture(done); }));
    auto other = desktop->capture().createStream(
        {desktop->displays().mainDisplayID()},
        {.width = 40, .pixelFormat = fourCC('B', 'G', 'R', 'A')}, {});
    EXPECT_TRUE(await([&](auto done) { other->startCapture(done); })) << "only 4:2:0 is made";
    // A single image has no completion to carry an error, so the failure is thrown.
    EXPECT_THROW(desktop->capture().captureImage({99}, {}), PlatformError);
}

TEST_P(DesktopContract, AVirtualDisplayAnotherProgramSwitchesOffStopsItsStreamSayingSoAndStaysOff) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto handle = desktop->makeVirtual(400, 300);
    ASSERT_TRUE(handle);
    const DisplayID id = handle->displayID();
    ASSERT_TRUE(desktop->displays().isOnline(id));
    Recorder recorder;
    auto stream = desktop->capture().createStream(
        {id}, {.width = 40, .height = 30},
        [&](const PlatformError& e) { recorder.stopped.set_value(e); });
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    // The stream must be running before the display is switched off, since its stop handler is
    // what should learn of it.
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    AnyEventLog log(*desktop);

    const std::string output = desktop->switchOffElsewhere(id);
    // An empty name means that the backend could not switch the output off, and nothing after this
    // would make sense.
    ASSERT_NE(output, "");
    auto stopped = recorder.stopped.get_future();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The message has to name the output, so that it tells which screen another program turned
    // off.
    EXPECT_EQ(std::string(stopped.get().what()), "un autre programme a eteint l'ecran " + output);
    EXPECT_FALSE(desktop->displays().isOnline(id));
    // The events may arrive after the stream's stop, hence the repeated look. take() empties the
    // log, so each pass sees new events, and the remove flag is tested by mask because others may
    // be set with it.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& e : log.take()) {
            if (e.display == id && (e.flags & F::remove)) {
                return true;
            }
        }
        return false;
    }));
    // Not lit again behind that program's back, and gone quietly when released.
    EXPECT_FALSE(handle->applySettings({false, {{400, 300, 60}}}));
    EXPECT_FALSE(desktop->displays().isOnline(id));
    handle.reset();
    // Lets the release take full effect, so that a display relit by it would be seen by the checks
    // that follow.
    desktop->flush();
    EXPECT_FALSE(desktop->displays().isOnline(id));
    EXPECT_EQ(*desktop->displays().onlineDisplays(),
              std::vector<DisplayID>{desktop->displays().mainDisplayID()});
}

// A configuration and the output pixels to look at. A pixel without a colour is expected to show
// the desktop's background.
struct ImageCase {
    const char* name;
    StreamConfiguration config;
    std::vector<std::pair<std::pair<int, int>, std::optional<uint32_t>>> pixels; // none: empty
};

TEST_P(DesktopContract, ScreenshotsCropScaleAndPlaceThePixelsAsConfigured) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    auto handle = desktop->makeVirtual(400, 300);
    DisplayID id = handle->displayID();
    Point origin = desktop->displays().bounds(id).origin;
    desktop->addWindow(42, "Doc", {origin.x + 100, origin.y + 100, 100, 100}, red);
    auto content = desktop->capture().shareableContent(false, true);
    // The main display comes first and the virtual one second, as in the list of online displays.
    ASSERT_EQ(content.displays.size(), 2u);
    EXPECT_EQ(content.displays[1].displayID, id);
    EXPECT_EQ(content.displays[1].width, 400);

    // The window covers 100 to 200 both ways. Halved, it covers 50 to 100, so 75,75 is inside and
    // 40,75 outside. Cropped from 100,100, it starts at 0,0 and ends at 100. Letterboxed, the
    // picture fills rows 50 to 350, so the window's centre moves to row 200, and rows 10 and 390
    // fall in the black bars.
    const std::vector<ImageCase> cases = {
        {"whole display", {.width = 400, .height = 300}, {{{150, 150}, red}, {{10, 100}, {}}}},
        {"half size", {.width = 200, .height = 150}, {{{75, 75}, red}, {{40, 75}, {}}}},
        {"cropped",
         {.width = 200, .height = 200, .sourceRect = Rect(100, 100, 200, 200)},
         {{{50, 50}, red}, {{150, 150}, {}}}},
        {"letterboxed",
         {.width = 400, .height = 400, .destinationRect = Rect(0, 50, 400, 300)},
         {{{150, 200}, red}, {{10, 10}, 0xff000000}, {{10, 390}, 0xff000000}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Image image = desktop->capture().captureImage({id}, tc.config);
        ASSERT_EQ(image.width, tc.config.width);
        ASSERT_EQ(image.height, tc.config.height);
        for (const auto& [at, colour] : tc.pixels) {
            EXPECT_TRUE(
                near(rgbAt(image, at.first, at.second), colour.value_or(desktop->background()), 2))
                << at.first << "," << at.second;
            // The fourth byte of a pixel is alpha. It must be opaque everywhere, in the bars
            // around the picture too.
            EXPECT_EQ(image.data[size_t(at.second) * size_t(image.bytesPerRow) +
                                 size_t(at.first) * 4 + 3],
                      0xff);
        }
    }
}

TEST_P(DesktopContract, AMirrorShowsItsSourcesPixels) {
    auto desktop = open();
    ASSERT_TRUE(desktop);
    DisplayID main = desktop->displays().mainDisplayID();
    Rect m = desktop->displays().bounds(main);
    // Half the main display's size, so that the mirror has to scale what it shows.
    auto handle = desktop->makeVirtual(int(m.width() / 2), int(m.height() / 2));
    // The window lies on the main display alone and leaves just its top 100 points free. Red in
    // the mirror's image can therefore come from nowhere but its source: pixel 300,300 corresponds
    // to about 600,600 there.
    desktop->addWindow(3, "Big", {0, 100, m.width(), m.height() - 100}, red);
    auto c = desktop->displays().beginConfiguration();
    ASSERT_TRUE(c->configureMirror(handle->displayID(), main));
    ASSERT_TRUE(c->complete());
    Image image = desktop->capture().captureImage(
        {handle->displayID()}, {.width = int(m.width() / 2), .height = int(m.height() / 2)});
    EXPECT_TRUE(near(rgbAt(image, 300, 300), red, 2));
}

// Runs the whole suite once for each named backend. The name also becomes the end of the test's
// name, where GoogleTest accepts just letters, digits and underscores, so a new backend's name has
// to keep to these.
INSTANTIATE_TEST_SUITE_P(Backends, DesktopContract,
                         ::testing::Values("memory", "x11", "x11_scale2"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace
} // namespace tandemvue::platform::testing
