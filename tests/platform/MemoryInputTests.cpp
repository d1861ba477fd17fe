/*
 * Checks the in-memory desktop's pointer events, permissions, notifications and application
 * windows, and how a backend is chosen. Each test makes a desktop, drives it through calls and
 * setters, and reads the resulting state back. Posted pointer events have taken effect when the
 * call returns, whereas notifications need flushEvents before their result is read. The last test
 * also changes environment variables and the shared platform, which belong to the whole process,
 * so it tidies up at its end.
 */
#include "MemoryTestSupport.hpp"

#include "platform/Platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandemvue::platform::testing {
namespace {

TEST(MemoryEvents, PostedEventsMoveThePointerWithinTheDisplaysAndPressTheButton) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    auto source = desktop->createEventSource();
    // An event to post at one point, with the pointer position and button state expected
    // afterwards.
    struct Step {
        MouseEventType type;
        Point at;
        Point pointer;
        bool down;
    };
    // The steps share one desktop, so the button state carries over from one to the next. The
    // pointer stays on the 1512 x 982 display, whose last point is (1511, 981): (-50, 2000)
    // becomes (0, 981) and (1600, 10) becomes (1511, 10).
    const std::vector<Step> steps = {
        {MouseEventType::mouseMoved, {200, 300}, {200, 300}, false},
        {MouseEventType::leftMouseDown, {200, 300}, {200, 300}, true},
        {MouseEventType::leftMouseDragged, {-50, 2000}, {0, 981}, true}, // stops at the edge
        {MouseEventType::leftMouseUp, {1600, 10}, {1511, 10}, false},
    };
    for (const auto& step : steps) {
        auto event = desktop->createMouseEvent(source.get(), step.type, step.at, MouseButton::left);
        ASSERT_TRUE(event);
        event->clickState = 2;
        desktop->postToHIDEventTap(*event);
        EXPECT_EQ(desktop->pointer(), step.pointer);
        EXPECT_EQ(desktop->isLeftButtonDown(), step.down);
    }
    auto posted = desktop->postedEvents();
    ASSERT_EQ(posted.size(), steps.size());
    // The record keeps the location as posted; just the pointer is held within the display.
    EXPECT_EQ(posted[2].location, Point(-50, 2000));
    EXPECT_EQ(posted[2].clickState, 2);

    // A coordinate that is not a number gives no event at all.
    EXPECT_FALSE(desktop->createMouseEvent(nullptr, MouseEventType::mouseMoved, {std::nan(""), 0},
                                           MouseButton::left));
    // Without the permission an event is neither recorded nor acted on, so the button stays up.
    desktop->setAccessibilityTrusted(false);
    desktop->postToHIDEventTap({MouseEventType::leftMouseDown, {5, 5}});
    EXPECT_EQ(desktop->postedEvents().size(), steps.size()) << "dropped without the permission";
    EXPECT_FALSE(desktop->isLeftButtonDown());
}

TEST(MemoryPermissions, RequestsAreCountedAndAnswerTheCurrentState) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay(
        {.accessibilityTrusted = false, .screenCaptureAllowed = false});
    EXPECT_FALSE(desktop->requestAccessibility());
    EXPECT_FALSE(desktop->requestScreenCapture());
    desktop->setAccessibilityTrusted(true);
    desktop->setScreenCaptureAllowed(true);
    EXPECT_TRUE(desktop->isAccessibilityTrusted());
    EXPECT_TRUE(desktop->preflightScreenCapture());
    EXPECT_TRUE(desktop->requestScreenCapture());
    // Requests count whether or not they are granted, while the plain state queries do not: one
    // accessibility request, and two for screen capture despite the preflight call.
    EXPECT_EQ(desktop->accessibilityRequests(), 1);
    EXPECT_EQ(desktop->screenCaptureRequests(), 2);
}

TEST(MemoryWorkspace, NotificationsReachTheirOwnObserversOnlyAndSettingsAreTheTestsToSet) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    std::mutex mutex;
    std::vector<std::string> seen;
    // The label is copied because the observer outlives this call. The mutex and the list are
    // taken by reference and belong to the test.
    auto observe = [&](SystemNotification name, std::string label) {
        return desktop->addObserver(name, [&, label] {
            std::lock_guard lock(mutex);
            seen.push_back(label);
        });
    };
    observe(SystemNotification::screenIsLocked, "lock");
    auto sleep = observe(SystemNotification::willSleep, "sleep");
    observe(SystemNotification::willTerminate, "terminate");
    desktop->postNotification(SystemNotification::willSleep);
    desktop->postNotification(SystemNotification::screenIsLocked);
    desktop->postNotification(SystemNotification::screensDidSleep);
    // Delivers the first sleep notification while its observer is still registered; the one posted
    // after the removal must not be seen.
    desktop->flushEvents();
    desktop->removeObserver(sleep);
    desktop->setReduceMotion(true);
    EXPECT_TRUE(desktop->reduceMotion());
    // A refused URL is not recorded, so just the second call counts below.
    EXPECT_FALSE(desktop->openURL(""));
    EXPECT_TRUE(desktop->openURL("settings:privacy#Privacy_Accessibility"));
    EXPECT_EQ(desktop->openedURLs().size(), 1u);
    desktop->postNotification(SystemNotification::willSleep);
    desktop->flushEvents();
    // The order is that of posting, not of registration, in which the lock observer came first.
    EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "lock"}));
}

TEST(MemoryApplicationWindows, BringingAWindowForwardMakesItVisibleAndKey) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    uint64_t main = desktop->addApplicationWindow(
        {.identifier = "main-AppWindow-1", .isVisible = false, .isMiniaturized = true});
    desktop->addApplicationWindow({.identifier = "main", .isPanel = true, .isVisible = true});
    // The window starts miniaturised and not visible, so the state checked below has to come from
    // these calls.
    desktop->deminiaturize(main);
    desktop->makeKeyAndOrderFront(main);
    desktop->activateApplication();
    auto window = desktop->applicationWindow(main);
    EXPECT_FALSE(window->isMiniaturized);
    EXPECT_TRUE(window->isVisible && window->occlusionVisible && window->onActiveSpace);
    EXPECT_EQ(desktop->keyWindow(), main);
    EXPECT_EQ(desktop->activations(), 1);
    EXPECT_EQ(desktop->applicationWindows().size(), 2u);
}

TEST(PlatformChoice, TheEnvironmentNamesTheBackendAndTheMemoryDesktopIsTheFallback) {
    // An unknown backend is null when asked for by name, but fromEnvironment falls back to the
    // memory desktop for the same name.
    EXPECT_EQ(Platform::make("none"), nullptr);
    // Never the user's own X server: without a display the fallback is the memory desktop.
    const char* display = std::getenv("DISPLAY");
    // Copied before the environment changes, as the pointer from getenv may not survive that. The
    // pointer itself is later just tested for null, which tells an unset variable from an empty
    // one.
    std::string savedDisplay = display ? display : "";
    unsetenv("DISPLAY");
    setenv("TANDEMVUE_PLATFORM", "memory", 1);
    auto chosen = Platform::fromEnvironment();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->backend, "memory");
    EXPECT_NE(chosen->displays->mainDisplayID(), nullDisplay);
    setenv("TANDEMVUE_PLATFORM", "none", 1);
    auto fallback = Platform::fromEnvironment();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->backend, "memory");
    unsetenv("TANDEMVUE_PLATFORM");
    if (display) {
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    }

    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    Platform::install(desktop->platform());
    // The platform's display service is the desktop object itself. The cast makes both sides
    // pointers to the same base class before they are compared.
    EXPECT_EQ(Platform::shared()->displays.get(), static_cast<DisplayServices*>(desktop.get()));
    // Clears the shared platform so that this desktop does not reach later tests.
    Platform::install(nullptr);
}

} // namespace
} // namespace tandemvue::platform::testing
