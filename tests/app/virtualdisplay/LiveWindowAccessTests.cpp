/*
 * Runs LiveWindowAccess against test desktops and checks what it lists, counts and moves. The
 * memory desktop serves as every service where its behaviour is enough; a scripted window service
 * takes its place where a test needs incomplete entries or setters that half fail. Two orders of
 * calls matter: candidates() has to read an application before setFrame() can address its windows
 * by index, and an application that apply() has given up stays so until transitionEnded(). Window
 * numbers, process ids and frames link a listed window to its Accessibility counterpart.
 */
#include "app/VirtualDisplay/LiveWindowAccess.hpp"
#include "app/VirtualDisplay/VendorNumber.hpp"
#include "platform/memory/MemoryDesktop.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

namespace tandemvue {
namespace {

using platform::AXWindowRef;
using platform::MemoryDesktop;
using platform::WindowDescription;

// One desktop fills all four service slots, so whatever a test changes on it is what every query
// of the access object sees next.
LiveWindowAccess::Services servicesOf(const std::shared_ptr<MemoryDesktop>& desktop) {
    return {desktop, desktop, desktop, desktop};
}

// A window list and Accessibility answers written by the test, for what a real desktop may
// hand over that ours never does (missing keys, half-failing moves).
class ScriptedWindows final : public platform::WindowServices {
public:
    // Left empty, this means the list could not be read, which is a different answer from a list
    // with no windows.
    std::optional<std::vector<WindowDescription>> list;
    // One element per query, so comparing the whole vector checks both the options and how often
    // the list was asked for.
    std::vector<uint32_t> listOptions;
    bool positionSucceeds = true;
    bool sizeSucceeds = true;
    std::vector<std::string> calls;

    std::optional<std::vector<WindowDescription>> windowList(uint32_t options) override {
        listOptions.push_back(options);
        return list;
    }
    // Any process gets the same three windows. Handles start at 1 while candidate indices start at
    // 0, so index 2 is handle 3.
    std::optional<std::vector<AXWindowRef>> accessibilityWindows(int32_t pid, double) override {
        return std::vector<AXWindowRef>{{pid, 1}, {pid, 2}, {pid, 3}};
    }
    std::optional<Point> windowPosition(const AXWindowRef& w) override {
        if (w.handle == 2) {
            return std::nullopt; // unreadable: skipped
        }
        // The handle sets the x coordinate, 100 for handle 1 and 300 for handle 3, so a frame
        // shows which window it came from.
        return Point{double(w.handle) * 100, 0};
    }
    std::optional<Size> windowSize(const AXWindowRef&) override { return Size{50, 50}; }
    std::optional<std::string> windowTitle(const AXWindowRef& w) override {
        if (w.handle == 3) {
            return std::nullopt;
        }
        return "w" + std::to_string(w.handle);
    }
    // The call is recorded before the outcome is returned, so refused attempts show up in the list
    // too.
    bool setWindowPosition(const AXWindowRef&, Point p) override {
        calls.push_back("position " + std::to_string(int(p.x)));
        return positionSucceeds;
    }
    bool setWindowSize(const AXWindowRef&, Size s) override {
        calls.push_back("size " + std::to_string(int(s.width)));
        return sizeSucceeds;
    }
    std::vector<platform::AppWindow> applicationWindows() override { return {}; }
    void deminiaturize(uint64_t) override {}
    void makeKeyAndOrderFront(uint64_t) override {}
    void activateApplication() override {}
    void setExcludedFromCapture(uint64_t, bool) override {}
};

TEST(LiveWindowAccess, ListsNormalVisibleWindowsWithUsableKeys) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    auto windows = std::make_shared<ScriptedWindows>();
    // The first two entries are usable; each later one breaks a single condition. The two large
    // values do not fit the narrower types of the result: 1 << 33 exceeds a 32-bit window number
    // and 1 << 40 exceeds a 32-bit process id, so they have to be dropped rather than truncated
    // into some other window's identity.
    windows->list = std::vector<WindowDescription>{
        {0, 1.0, 10, 1, Rect(0, 0, 10, 10), "kept", true},
        {0, {}, 10, 2, Rect(0, 0, 10, 10), {}, true}, // no alpha: opaque; no title
        {0, 0.0, 10, 3, Rect(0, 0, 10, 10), "transparent", true},
        {3, 1.0, 10, 4, Rect(0, 0, 10, 10), "menu", true},
        {std::nullopt, 1.0, 10, 5, Rect(0, 0, 10, 10), "no layer", true},
        {0, 1.0, {}, 6, Rect(0, 0, 10, 10), "no owner", true},
        {0, 1.0, 10, {}, Rect(0, 0, 10, 10), "no number", true},
        {0, 1.0, 10, int64_t(1) << 33, Rect(0, 0, 10, 10), "number too large", true},
        {0, 1.0, int64_t(1) << 40, 9, Rect(0, 0, 10, 10), "owner too large", true},
        {0, 1.0, 10, 10, {}, "no bounds", true},
    };
    // Only the third slot, the window service, is scripted; displays and the rest still come from
    // the memory desktop.
    LiveWindowAccess access({desktop, desktop, windows, desktop});
    const auto listed = access.onScreenWindows();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (GuardedWindow{10, 1, "kept", Rect(0, 0, 10, 10)}));
    EXPECT_EQ(listed[1], (GuardedWindow{10, 2, "", Rect(0, 0, 10, 10)}));
    EXPECT_EQ(windows->listOptions, (std::vector<uint32_t>{0x11}));

    // An unreadable list has to give an empty result and a zero census, not an error.
    windows->list.reset();
    EXPECT_TRUE(access.onScreenWindows().empty());
    EXPECT_EQ(access.census(), (WindowCensus{0, 0}));
}

TEST(LiveWindowAccess, DisplaysMarkThisProgramsVirtualDisplays) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    MemoryDesktop::DisplaySpec ours;
    ours.vendor = tandemvueVendorNumber;
    // 589 x 1302 points drawn with 1178 x 2604 pixels, two pixels per point; the bounds expected
    // below are in points.
    ours.modes = {{0, 589, 1302, 1178, 2604, 60}};
    const auto virtualID = desktop->plugDisplay(ours);
    const auto other = desktop->plugDisplay({});
    LiveWindowAccess access(servicesOf(desktop));
    const auto displays = access.displays();
    ASSERT_EQ(displays.rects.size(), 3u);
    EXPECT_EQ(displays.rects[0].bounds, Rect(0, 0, 1512, 982));
    // The built-in display is 1512 points wide, so the first display plugged in starts at x =
    // 1512.
    EXPECT_EQ(displays.rects[1], (DisplayRect{virtualID, Rect(1512, 0, 589, 1302)}));
    EXPECT_EQ(displays.rects[2].id, other);
    // The second display was plugged in with a default specification, so it is listed among the
    // rects but not marked as virtual.
    EXPECT_EQ(displays.virtualIDs, (std::set<uint32_t>{virtualID}));
}

TEST(LiveWindowAccess, CensusLeavesOutOwnAndNonNormalWindowsAndCountsOffScreenOnes) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    // The real process id is needed, because the access object recognises its own windows by it.
    const int32_t me = int32_t(getpid());
    desktop->addWindow({10, "full screen", Rect(0, 0, 1512, 982)});
    desktop->addWindow({me, "our own, full screen", Rect(0, 0, 1512, 982)});
    desktop->addWindow({11, "hidden", Rect(100, 100, 300, 300), 0, 1, false});
    desktop->addWindow({12, "panel above", Rect(0, 0, 1512, 982), 25});
    desktop->addWindow({13, "invisible", Rect(0, 0, 1512, 982), 0, 0});
    LiveWindowAccess access(servicesOf(desktop));
    // Windows of 10 (on screen) and 11 (off screen) are what remains. The others drop out for one
    // reason each: our own process, layer 25, and alpha 0.
    EXPECT_EQ(access.census(), (WindowCensus{1, 1}));
    EXPECT_EQ(access.ownPID(), me);
    // Only on-screen normal windows are listed; our own are listed too (the planner leaves them
    // out).
    EXPECT_EQ(access.onScreenWindows().size(), 2u);
}

TEST(LiveWindowAccess, DraggingFollowsTheLeftButton) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    LiveWindowAccess access(servicesOf(desktop));
    EXPECT_FALSE(access.isUserDragging());
    // Press and release happen at the same point, so holding the button counts as dragging even
    // before the pointer moves.
    desktop->postToHIDEventTap({platform::MouseEventType::leftMouseDown, {10, 10}});
    EXPECT_TRUE(access.isUserDragging());
    desktop->postToHIDEventTap({platform::MouseEventType::leftMouseUp, {10, 10}});
    EXPECT_FALSE(access.isUserDragging());
}

TEST(LiveWindowAccess, CandidatesSkipUnreadableFramesAndSetFrameAddressesThem) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    auto windows = std::make_shared<ScriptedWindows>();
    LiveWindowAccess access({desktop, desktop, windows, desktop});
    // An index only has meaning relative to a reading of the application, so without one the call
    // must fail.
    EXPECT_FALSE(access.setFrame(10, 0, Rect(0, 0, 5, 5))) << "nothing read yet";
    const auto candidates = access.candidates(10);
    ASSERT_TRUE(candidates);
    // Indices are positions in the full Accessibility list, not in the filtered result: with the
    // middle window skipped, the third keeps index 2. A missing title becomes an empty string and
    // does not exclude the window.
    EXPECT_EQ(*candidates, (std::vector<AXWindowCandidate>{{0, Rect(100, 0, 50, 50), "w1"},
                                                           {2, Rect(300, 0, 50, 50), ""}}));
    // Three windows were read, so 0 to 2 are the valid indices. Indices outside that range and a
    // frame with a NaN coordinate are turned down before any setter is called, which the empty
    // call list confirms.
    EXPECT_FALSE(access.setFrame(10, 3, Rect(0, 0, 5, 5)));
    EXPECT_FALSE(access.setFrame(10, -1, Rect(0, 0, 5, 5)));
    EXPECT_FALSE(access.setFrame(10, 0, Rect(NAN, 0, 5, 5)));
    EXPECT_TRUE(windows->calls.empty());

    struct Case {
        bool position, size, result;
    };
    // One successful setter is enough for a true result; only when both fail is the frame reported
    // as not set.
    for (const auto& c : std::vector<Case>{
             {true, true, true}, {false, true, true}, {true, false, true}, {false, false, false}}) {
        windows->positionSucceeds = c.position;
        windows->sizeSucceeds = c.size;
        windows->calls.clear();
        // Index 1 is the window whose position could not be read. It is missing from the
        // candidates but can still be addressed.
        EXPECT_EQ(access.setFrame(10, 1, Rect(70, 0, 40, 40)), c.result);
        // The sequence is position, size, position again, and a refusal does not cut it short: all
        // three calls are expected in every case.
        EXPECT_EQ(windows->calls,
                  (std::vector<std::string>{"position 70", "size 40", "position 70"}));
    }
}

TEST(LiveWindowAccess, AnApplicationThatCannotBeReadIsGivenUpUntilTheTransitionEnds) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    const auto a = desktop->addWindow({10, "A", Rect(100, 100, 300, 200)});
    const auto b = desktop->addWindow({20, "B", Rect(500, 100, 300, 200)});
    LiveWindowAccess access(servicesOf(desktop));
    // Takes the description from the window's present state, so that it matches what Accessibility
    // reports at the time of the move. The number must belong to an existing window, since the
    // result is dereferenced unchecked.
    auto moveOf = [&](uint32_t number, Rect target) {
        auto w = desktop->window(number);
        return WindowMove{{w->pid, w->number, w->title, w->bounds}, target};
    };

    desktop->setApplicationResponsive(10, false);
    // Only B's move counts. The failure of process 10 must not stop the moves that come after it
    // in the same batch.
    EXPECT_EQ(access.apply({moveOf(a, Rect(0, 30, 300, 200)), moveOf(b, Rect(600, 30, 300, 200))}),
              1);
    desktop->setApplicationResponsive(10, true);
    EXPECT_EQ(access.apply({moveOf(a, Rect(0, 30, 300, 200))}), 0) << "not asked again";
    EXPECT_EQ(desktop->window(a)->bounds, Rect(100, 100, 300, 200));
    EXPECT_EQ(desktop->window(b)->bounds, Rect(600, 30, 300, 200));

    // Forgets which applications were given up; without this call A would stay where it is
    // although it answers again.
    access.transitionEnded();
    EXPECT_EQ(access.apply({moveOf(a, Rect(0, 30, 300, 200))}), 1);
    EXPECT_EQ(desktop->window(a)->bounds, Rect(0, 30, 300, 200));

    // A refused move gives the application up as well.
    desktop->setApplicationMovesWindows(20, false);
    EXPECT_EQ(access.apply({moveOf(b, Rect(700, 30, 300, 200))}), 0);
    desktop->setApplicationMovesWindows(20, true);
    // Process 20 accepts moves again, but the earlier refusal still holds because no transition
    // has ended in between.
    EXPECT_EQ(access.apply({moveOf(b, Rect(700, 30, 300, 200))}), 0);
}

TEST(LiveWindowAccess, AWindowThatCannotBeToldApartIsSkippedWithoutGivingUpItsApplication) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
    // Two windows of one frame and title: the window list's one cannot be found among them.
    const auto twin = desktop->addWindow({10, "Doc", Rect(100, 100, 300, 200)});
    desktop->addWindow({10, "Doc", Rect(100, 100, 300, 200)});
    const auto other = desktop->addWindow({10, "Other", Rect(500, 100, 300, 200)});
    LiveWindowAccess access(servicesOf(desktop));
    auto w = *desktop->window(twin);
    auto o = *desktop->window(other);
    // Both windows belong to process 10 and the ambiguous one comes first. If it caused the
    // application to be given up, the second move would be skipped and the count would be 0
    // instead of 1.
    EXPECT_EQ(access.apply({{{10, twin, "Doc", w.bounds}, Rect(0, 30, 300, 200)},
                            {{10, other, "Other", o.bounds}, Rect(600, 30, 300, 200)}}),
              1);
    EXPECT_EQ(desktop->window(twin)->bounds, Rect(100, 100, 300, 200));
    EXPECT_EQ(desktop->window(other)->bounds, Rect(600, 30, 300, 200));
}

} // namespace
} // namespace tandemvue
