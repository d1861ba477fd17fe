/*
 * Checks how an in-memory desktop lays out displays and windows, and which events it reports when
 * the layout changes. Changes made through a configuration are collected and take effect together
 * at complete(), or not at all, while plugging, unplugging and releasing a display act directly.
 * Event tests set up the desktop, start an EventLog, act, and compare the list it took; an entry
 * for display 0 without flags is the screen-parameters change that closes a batch. Window tests
 * make the same kinds of change and look at where the windows end up. Bounds have y growing
 * downwards from the main display's top left corner, unlike the frames of screens().
 */
#include "MemoryTestSupport.hpp"

#include <gtest/gtest.h>

namespace tandemvue::platform {
// Found by argument-dependent lookup when gtest prints an event.
using testing::operator<<;
} // namespace tandemvue::platform

namespace tandemvue::platform::testing {
namespace {

namespace F = DisplayChange;
// The tests rely on makeWithBuiltinDisplay giving the built-in display this ID.
constexpr DisplayID builtin = 1;

// The built-in display as main, an external 1920 x 1080 display to its right.
struct TwoDisplays : ::testing::Test {
    std::shared_ptr<MemoryDesktop> desktop = MemoryDesktop::makeWithBuiltinDisplay();
    // A mode gives its size in points before its size in pixels. The first mode listed is the one
    // the display starts in, hence bounds of 1920 x 1080.
    DisplayID external = desktop->plugDisplay(
        {.vendor = 0x10ac,
         .modes = {{0, 1920, 1080, 1920, 1080, 60}, {0, 1280, 720, 1280, 720, 60}}});

    // Reads from the current desktop member, so it still works after a test has replaced the
    // fixture's desktop. An index past the last mode throws.
    DisplayMode builtinMode(size_t i) { return desktop->allModes(builtin).at(i); }
};

TEST_F(TwoDisplays, StartsWithTheBuiltinDisplayAsMainAndTheExternalOneToItsRight) {
    EXPECT_EQ(desktop->mainDisplayID(), builtin);
    EXPECT_EQ(desktop->bounds(builtin), Rect(0, 0, 1512, 982));
    EXPECT_EQ(desktop->bounds(external), Rect(1512, 0, 1920, 1080));
    // Bounds are in points: 1512 points at two pixels per point make 3024 pixels.
    EXPECT_EQ(desktop->pixelsWide(builtin), 3024u);
    EXPECT_EQ(*desktop->onlineDisplays(), (std::vector<DisplayID>{builtin, external}));
    EXPECT_NE(desktop->uuidString(builtin), desktop->uuidString(external));
}

// One set of changes for a single transaction. The body just fills in the configuration; the test
// completes it.
struct TransactionCase {
    const char* name;
    std::function<void(TwoDisplays&, DisplayConfiguration&)> body;
    std::vector<Event> changes; // one per display, after the begin events
};

TEST_F(TwoDisplays, ACompletedTransactionReportsBeginFirstThenOneEventPerDisplay) {
    // The expected events are built before the loop replaces the desktop, so they use this copy of
    // the ID. The assertion after each plug checks that the new desktop gave out the same one.
    DisplayID ext = external;
    const std::vector<TransactionCase> cases = {
        {"move",
         [](auto& t, auto& c) { c.configureOrigin(t.external, -1920, 0); },
         {{ext, F::moved | F::desktopShape}}},
        {"mode and move together",
         [](auto& t, auto& c) {
             c.configureMode(builtin, t.builtinMode(2));
             c.configureOrigin(t.external, 1800, 0);
         },
         {{builtin, F::setMode | F::desktopShape}, {ext, F::moved | F::desktopShape}}},
        // The main display stays at the origin: moving it moves every other display instead.
        {"main display moved",
         [](auto&, auto& c) { c.configureOrigin(builtin, 100, 0); },
         {{ext, F::moved | F::desktopShape}}},
        {"mirror",
         [](auto& t, auto& c) { c.configureMirror(t.external, builtin); },
         {{ext, F::moved | F::mirror | F::desktopShape}}},
        {"nothing changes", [](auto& t, auto& c) { c.configureOrigin(t.external, 1512, 0); }, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        desktop = MemoryDesktop::makeWithBuiltinDisplay();
        external = desktop->plugDisplay({.modes = {{0, 1920, 1080, 1920, 1080, 60}}});
        ASSERT_EQ(external, ext);
        // Started once both displays are in place, so their own arrival is not among the events
        // compared.
        EventLog log(desktop);
        auto config = desktop->beginConfiguration();
        tc.body(*this, *config);
        ASSERT_TRUE(config->complete());

        // Builds the full list from the changes. "mode and move together" has two changes, so it
        // expects two begin events, the two changes and the closing entry, five in all. A
        // transaction that changes nothing must report nothing, not even the closing entry.
        std::vector<Event> expected;
        for (const auto& e : tc.changes) {
            expected.push_back({e.display, F::begin});
        }
        expected.insert(expected.end(), tc.changes.begin(), tc.changes.end());
        if (!tc.changes.empty()) {
            expected.push_back({0, 0}); // then the screen parameters
        }
        EXPECT_EQ(log.take(), expected);
        // The main display defines the origin, so this must hold even when a case tried to move
        // it.
        EXPECT_EQ(desktop->bounds(builtin).origin, Point(0, 0));
    }
}

// A mirroring display stays online but leaves the active list, shares its source's origin and has
// no screen of its own. Ending the mirroring puts it back at the right of the built-in display.
TEST_F(TwoDisplays, MirroringAndUnmirroringMoveTheDisplayInAndOutOfTheActiveList) {
    auto mirror = desktop->beginConfiguration();
    ASSERT_TRUE(mirror->configureMirror(external, builtin));
    ASSERT_TRUE(mirror->complete());
    EXPECT_EQ(desktop->mirrorsDisplay(external), builtin);
    EXPECT_EQ(*desktop->activeDisplays(), std::vector<DisplayID>{builtin});
    EXPECT_EQ(*desktop->onlineDisplays(), (std::vector<DisplayID>{builtin, external}));
    EXPECT_EQ(desktop->bounds(external).origin, Point(0, 0));
    EXPECT_EQ(desktop->screens().size(), 1u);

    EventLog log(desktop);
    auto unmirror = desktop->beginConfiguration();
    ASSERT_TRUE(unmirror->configureMirror(external, nullDisplay));
    ASSERT_TRUE(unmirror->complete());
    EXPECT_EQ(desktop->mirrorsDisplay(external), nullDisplay);
    EXPECT_EQ(desktop->bounds(external).origin, Point(1512, 0));
    auto events = log.take();
    // Begin, the change itself and the closing entry; the change is the one in the middle.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (Event{external, F::moved | F::unmirror | F::desktopShape}));
}

// Each case asks for a move that would be valid alone, so a transaction applied in part would show
// in the external display's bounds.
TEST_F(TwoDisplays, AFailedTransactionChangesNothingAndReportsNothing) {
    const std::vector<std::pair<const char*, std::function<bool(TwoDisplays&)>>> cases = {
        {"mirror cycle found at completion",
         [](TwoDisplays& t) {
             // Either mirror request would do alone; together they make each display the source of
             // the other. The results of the single calls are ignored, as the failure is expected
             // from complete().
             auto c = t.desktop->beginConfiguration();
             c->configureOrigin(t.external, -1920, 0);
             c->configureMode(builtin, t.builtinMode(1));
             c->configureMirror(t.external, builtin);
             c->configureMirror(builtin, t.external);
             return c->complete();
         }},
        {"display gone before completion",
         [](TwoDisplays& t) {
             // The third display is there when its origin is configured and gone at completion.
             // The flush delivers its departure first, so complete() meets a display that no
             // longer exists.
             DisplayID third = t.desktop->plugDisplay({});
             auto c = t.desktop->beginConfiguration();
             c->configureOrigin(t.external, -1920, 0);
             c->configureOrigin(third, 0, -1080);
             t.desktop->unplugDisplay(third);
             t.desktop->flushEvents();
             return c->complete();
         }},
        {"completion refused by the system",
         [](TwoDisplays& t) {
             t.desktop->failCompleteConfiguration(true);
             auto c = t.desktop->beginConfiguration();
             c->configureOrigin(t.external, -1920, 0);
             return c->complete();
         }},
        {"cancelled",
         [](TwoDisplays& t) {
             auto c = t.desktop->beginConfiguration();
             c->configureOrigin(t.external, -1920, 0);
             // Completing after a cancel must fail, and must not bring the move back.
             c->cancel();
             return c->complete();
         }},
        {"dropped without completion",
         [](TwoDisplays& t) {
             // The configuration is a temporary that dies at the end of this statement. The result
             // is fixed at false to fit the shared check; what counts is that the layout is
             // unchanged.
             t.desktop->beginConfiguration()->configureOrigin(t.external, -1920, 0);
             return false;
         }},
    };
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        // A new desktop for each case keeps one case's settings, such as the forced completion
        // failure, out of the next.
        desktop = MemoryDesktop::makeWithBuiltinDisplay();
        external = desktop->plugDisplay({.modes = {{0, 1920, 1080, 1920, 1080, 60}}});
        EventLog log(desktop);
        EXPECT_FALSE(run(*this));
        EXPECT_EQ(desktop->bounds(external), Rect(1512, 0, 1920, 1080));
        EXPECT_EQ(desktop->currentMode(builtin), builtinMode(0));
        EXPECT_EQ(desktop->mirrorsDisplay(external), nullDisplay);
        // The filter below drops display 0 and IDs above the external display's. It relies on a
        // display plugged in later getting a higher ID.
        auto events = log.take();
        // Only the third display's own arrival and departure may be seen.
        std::erase_if(events,
                      [&](const Event& e) { return e.display > external || e.display == 0; });
        EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
    }
}

// Refused are an unknown display, a display mirroring itself, an unknown mirror source and a mode
// that belongs to another display. The valid call after them shows that refusals leave the
// configuration usable.
TEST_F(TwoDisplays, ConfigureCallsRefuseWhatCannotBeDone) {
    auto c = desktop->beginConfiguration();
    EXPECT_FALSE(c->configureOrigin(99, 0, 0));
    EXPECT_FALSE(c->configureMirror(external, external));
    EXPECT_FALSE(c->configureMirror(external, 99));
    EXPECT_FALSE(c->configureMode(external, builtinMode(0)));
    EXPECT_TRUE(c->configureMode(builtin, builtinMode(1)));
    // A refused begin gives a null configuration, so callers have to check before using it.
    desktop->failBeginConfiguration(true);
    EXPECT_EQ(desktop->beginConfiguration(), nullptr);
}

// The remaining display becomes main and so moves from x = 1512 to the origin. Begin events for
// both displays come before either change, and the removal is reported before the handover.
TEST_F(TwoDisplays, TheMainDisplayHandsOverWhenItGoesAway) {
    EventLog log(desktop);
    desktop->unplugDisplay(builtin);
    EXPECT_EQ(desktop->mainDisplayID(), external);
    EXPECT_EQ(desktop->bounds(external).origin, Point(0, 0));
    auto events = log.take();
    EXPECT_EQ(events, (std::vector<Event>{{builtin, F::begin},
                                          {external, F::begin},
                                          {builtin, F::remove | F::desktopShape},
                                          {external, F::moved | F::setMain | F::desktopShape},
                                          {0, 0}}));
}

TEST_F(TwoDisplays, ScreensHaveAMenuBarStripAndABottomLeftOrigin) {
    // A frame's y is the main display's height minus the display's bottom edge: 982 - 1080 = -98
    // for the external one. The menu bar takes 24 points off the top, which leaves 982 - 24 = 958
    // visible on the built-in display.
    auto screens = desktop->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].displayNumber, builtin);
    EXPECT_EQ(screens[0].frame, Rect(0, 0, 1512, 982));
    EXPECT_EQ(screens[0].visibleFrame, Rect(0, 0, 1512, 958));
    // The external display is 98 points taller and top-aligned, so it reaches below the origin.
    EXPECT_EQ(screens[1].frame, Rect(1512, -98, 1920, 1080));
    EXPECT_EQ(screens[1].frame.maxY() - screens[1].visibleFrame.maxY(), 24);
    EXPECT_EQ(desktop->mainScreen()->displayNumber, builtin);
}

TEST_F(TwoDisplays, RemovingACallbackFromInsideItselfStopsFurtherCalls) {
    desktop->flushEvents(); // the fixture's own events are behind us
    std::atomic<int> calls = 0;
    // Declared before the callback, which captures it by reference and reads it when called. With
    // the earlier events flushed, no call can come before the token is assigned.
    CallbackToken token = 0;
    token = desktop->addReconfigurationCallback([&](DisplayID, DisplayChangeFlags) {
        ++calls;
        desktop->removeReconfigurationCallback(token);
    });
    // Unplugging reports a begin and a removal for this display, so a callback that stayed
    // registered would be called more than once.
    desktop->unplugDisplay(external);
    desktop->flushEvents();
    EXPECT_EQ(calls, 1);
}

// --- Virtual displays ----------------------------------------------------------------------

TEST(MemoryVirtualDisplays, ComeOnlineAfterTheDelayAndGoAwayWhenReleased) {
    // The delay leaves time to observe a display that already has a handle and an ID but is not
    // online yet.
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0.2});
    EventLog log(desktop);
    auto handle = makeVirtual(*desktop, 589, 1302, true);
    ASSERT_NE(handle, nullptr);
    DisplayID id = handle->displayID();
    EXPECT_NE(id, nullDisplay);
    EXPECT_FALSE(desktop->isOnline(id));
    EXPECT_EQ(*desktop->onlineDisplays(), std::vector<DisplayID>{builtin});

    ASSERT_TRUE(waitUntil([&] { return desktop->isOnline(id); }));
    EXPECT_EQ(desktop->vendorNumber(id), 0x5456u);
    EXPECT_EQ(desktop->bounds(id), Rect(1512, 0, 589, 1302));
    // The last argument of makeVirtual asked for two pixels per point, so 589 x 1302 points are
    // backed by 1178 x 2604 pixels.
    EXPECT_EQ(desktop->currentMode(id), (DisplayMode{1, 589, 1302, 1178, 2604, 60}));
    EXPECT_TRUE(desktop->uuidString(id));
    EXPECT_EQ(log.take(),
              (std::vector<Event>{
                  {id, F::begin}, {id, F::moved | F::setMode | F::add | F::desktopShape}, {0, 0}}));

    // The release takes effect at once: the display is offline on the next line, without any
    // waiting.
    handle.reset();
    EXPECT_FALSE(desktop->isOnline(id));
    EXPECT_EQ(log.take(),
              (std::vector<Event>{{id, F::begin}, {id, F::remove | F::desktopShape}, {0, 0}}));
}

// Releasing the handle must also call off the pending arrival. A check right after the release
// could not show that, so the test waits until the delay of 0.3 s has passed.
TEST(MemoryVirtualDisplays, ADisplayReleasedBeforeItCameOnlineNeverAppears) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0.3});
    EventLog log(desktop);
    auto handle = makeVirtual(*desktop, 800, 600);
    DisplayID id = handle->displayID();
    handle.reset();
    EXPECT_FALSE(desktop->display(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the online delay
    EXPECT_FALSE(desktop->isOnline(id));
    EXPECT_TRUE(log.take().empty());
}

TEST(MemoryVirtualDisplays, RefuseSettingsWithoutAModeThatFits) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    // 1178 x 2604 is the largest size in pixels. At two pixels per point a mode 600 wide needs
    // 1200 and is too wide, while 589 needs exactly 1178 and fits. One fitting mode in the list is
    // enough; a size of zero is refused on creation.
    auto handle = desktop->create({"Tandemvue", 1178, 2604, {136, 300.7}, 0x5456, 1, 1});
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(handle->applySettings({true, {{600, 1302, 60}}})); // 1200 px wide
    EXPECT_FALSE(handle->applySettings({true, {{0, 1302, 60}}}));
    EXPECT_TRUE(handle->applySettings({true, {{600, 1302, 60}, {589, 1302, 60}}}));
    EXPECT_EQ(desktop->create({"Tandemvue", 0, 0, {}, 0x5456, 1, 1}), nullptr);
}

TEST(MemoryVirtualDisplays, ReleasingTheMirroredDisplayFreesItsMirror) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    auto handle = makeVirtual(*desktop, 800, 600);
    DisplayID id = handle->displayID();
    ASSERT_TRUE(desktop->isOnline(id));
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureMirror(builtin, id));
    ASSERT_TRUE(c->complete());
    // The main display mirrors the virtual one: the virtual display is now the main one.
    EXPECT_EQ(desktop->mainDisplayID(), id);
    // The built-in display loses the source it mirrors, so it has to become independent and main
    // again, with its old bounds.
    handle.reset();
    EXPECT_EQ(desktop->mainDisplayID(), builtin);
    EXPECT_EQ(desktop->mirrorsDisplay(builtin), nullDisplay);
    EXPECT_EQ(desktop->bounds(builtin), Rect(0, 0, 1512, 982));
}

// --- Windows -------------------------------------------------------------------------------

TEST(MemoryWindows, WindowsMoveWithTheirDisplayAndLandOnTheMainDisplayWhenItGoesAway) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    auto handle = makeVirtual(*desktop, 1600, 900);
    DisplayID id = handle->displayID();
    ASSERT_EQ(desktop->bounds(id), Rect(1512, 0, 1600, 900));
    // On the virtual display this is 100 points right of and 200 below its corner, the offset that
    // the later positions are derived from.
    uint32_t onVirtual =
        desktop->addWindow({.pid = 500, .title = "Notes", .bounds = {1612, 200, 300, 200}});
    uint32_t onBuiltin =
        desktop->addWindow({.pid = 501, .title = "Mail", .bounds = {40, 60, 500, 400}});
    // Centre off every display, mostly hanging past the virtual display's corner.
    uint32_t straddling = desktop->addWindow({.pid = 502, .bounds = {3000, 800, 400, 300}});

    // The display moves from (1512, 0) to (0, -900), so its windows shift by (-1512, -900): (1612,
    // 200) becomes (100, -700) and (3000, 800) becomes (1488, -100). The window on the built-in
    // display stays put.
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureOrigin(id, 0, -900));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(desktop->window(onVirtual)->bounds, Rect(100, -700, 300, 200));
    EXPECT_EQ(desktop->window(straddling)->bounds, Rect(1488, -100, 400, 300));
    EXPECT_EQ(desktop->window(onBuiltin)->bounds, Rect(40, 60, 500, 400));

    // Windows keep their offset from the lost display's corner, now counted from the main display:
    // (100, -700) becomes (100, 200). The straddling window would land at (1488, 800) and is
    // pulled back to 1512 - 400 = 1112 and 982 - 300 = 682.
    handle.reset();
    EXPECT_EQ(desktop->window(onVirtual)->bounds, Rect(100, 200, 300, 200));
    EXPECT_EQ(desktop->window(onBuiltin)->bounds, Rect(40, 60, 500, 400));
    // Kept whole on the main display, below its menu bar.
    EXPECT_EQ(desktop->window(straddling)->bounds, Rect(1112, 682, 400, 300));
}

TEST(MemoryWindows, AWindowOnADisplayThatStartsMirroringLandsBelowTheMenuBar) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    DisplayID external = desktop->plugDisplay({.modes = {{0, 1920, 1080, 1920, 1080, 60}}});
    // Placed at the external display's corner, so its offset is (0, 0). On the main display that
    // is under the menu bar, hence the expected y of 24.
    uint32_t w = desktop->addWindow({.pid = 7, .bounds = {1512, 0, 600, 400}});
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureMirror(external, builtin));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(desktop->window(w)->bounds, Rect(0, 24, 600, 400));
}

TEST(MemoryWindows, TheWindowListAndAccessibilityFollowOptionsAndPermissions) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    desktop->addWindow(
        {.pid = 9, .title = "Hidden", .bounds = {0, 0, 100, 100}, .onScreen = false});
    desktop->addWindow(
        {.pid = 9, .title = "Icons", .bounds = {0, 0, 1512, 982}, .layer = -2147483623});
    uint32_t shown =
        desktop->addWindow({.pid = 9, .title = "Editor", .bounds = {10, 30, 400, 300}});

    // Each option removes one window: onScreenOnly the hidden one, excludeDesktopElements the
    // icons on their very low layer. Without options all three are listed.
    auto onScreen = *desktop->windowList(WindowListOption::onScreenOnly |
                                         WindowListOption::excludeDesktopElements);
    ASSERT_EQ(onScreen.size(), 1u);
    EXPECT_EQ(onScreen[0].number, shown);
    EXPECT_EQ(onScreen[0].name, "Editor");
    EXPECT_EQ(desktop->windowList(WindowListOption::excludeDesktopElements)->size(), 2u);
    EXPECT_EQ(desktop->windowList(0)->size(), 3u);

    auto refs = *desktop->accessibilityWindows(9, 0.25);
    ASSERT_EQ(refs.size(), 2u); // the desktop element is no window of the application
    // The first reference is the editor window, although it was added last; the title check below
    // confirms it.
    EXPECT_TRUE(desktop->setWindowPosition(refs[0], {700, 500}));
    EXPECT_EQ(desktop->window(shown)->bounds.origin, Point(700, 500));
    EXPECT_EQ(desktop->windowTitle(refs[0]), "Editor");

    // Refusing to be moved is not the same as being unresponsive: the size can still be read here,
    // but no longer once the application stops answering.
    desktop->setApplicationMovesWindows(9, false);
    EXPECT_FALSE(desktop->setWindowPosition(refs[0], {0, 0}));
    EXPECT_TRUE(desktop->windowSize(refs[0]));
    desktop->setApplicationResponsive(9, false);
    EXPECT_FALSE(desktop->accessibilityWindows(9, 0.25));
    EXPECT_FALSE(desktop->windowSize(refs[0]));
    // Made responsive again, so that the next failure comes from the missing accessibility
    // permission alone.
    desktop->setApplicationResponsive(9, true);
    desktop->setAccessibilityTrusted(false);
    EXPECT_FALSE(desktop->accessibilityWindows(9, 0.25));
    // Without screen recording the window list is still returned, but the titles are left out.
    desktop->setScreenCaptureAllowed(false);
    EXPECT_FALSE(desktop->windowList(0)->front().name);
    EXPECT_FALSE(desktop->accessibilityWindows(404, 0.25));
}

} // namespace
} // namespace tandemvue::platform::testing
