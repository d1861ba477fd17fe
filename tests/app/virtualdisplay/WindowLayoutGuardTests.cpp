/*
 * Checks the guard that puts windows back after display changes. beginChange takes a snapshot of
 * the window frames, changeSettled closes the bracket and schedules two slow passes, fastRestore
 * asks for a quick pass in between, and flush restores at once. Scheduled passes wait on a manual
 * scheduler until a test advances it. The first group of tests uses a scripted window access whose
 * frames are changed by hand; the second runs the live access on an in-memory desktop that shoves
 * the windows itself. Progress is read from the GuardReports the guard sends.
 */
#include "app/Transport/ManualScheduler.hpp"
#include "app/VirtualDisplay/LiveWindowAccess.hpp"
#include "app/VirtualDisplay/VendorNumber.hpp"
#include "app/VirtualDisplay/WindowLayoutGuard.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tandemvue {
namespace {

// Windows and displays as the test sets them; moves land unless the application is stuck,
// whose moves report success and change nothing.
class ScriptedAccess final : public WindowAccess {
public:
    bool trusted = true;
    bool dragging = false;
    Displays shown{{{1, Rect(0, 0, 1512, 982)}, {2, Rect(1512, 0, 1920, 1080)}}, {}};
    std::vector<GuardedWindow> windows;
    WindowCensus censusValue{0, 0};
    // Process ids, not window numbers: 10 stands for the application that holds window 1.
    std::set<int32_t> stuck;
    std::vector<std::string> calls;
    int ended = 0;

    bool isTrusted() override { return trusted; }
    int32_t ownPID() override { return 1; }
    Displays displays() override { return shown; }
    std::vector<GuardedWindow> onScreenWindows() override { return windows; }
    WindowCensus census() override { return censusValue; }
    bool isUserDragging() override { return dragging; }
    // Logged even when there is nothing to move. The return value counts stuck windows as moved,
    // so the guard can detect a move without effect just by comparing frames in a later pass.
    int apply(const std::vector<WindowMove>& moves) override {
        calls.push_back("apply " + std::to_string(moves.size()));
        for (const auto& move : moves) {
            if (!stuck.contains(move.window.pid)) {
                push(move.window.number, move.target);
            }
        }
        return int(moves.size());
    }
    void transitionEnded() override { ++ended; }

    void push(uint32_t number, Rect to) {
        for (auto& w : windows) {
            if (w.number == number) {
                w.bounds = to;
            }
        }
    }
    Rect frame(uint32_t number) const {
        for (const auto& w : windows) {
            if (w.number == number) {
                return w.bounds;
            }
        }
        return {};
    }
};

// homeA lies on display 1 and homeB on display 2, which starts at x = 1512. Taking display 2 away
// therefore leaves window 1 with a place to return to and window 2 without one.
const Rect homeA(100, 100, 400, 300);
const Rect homeB(1700, 100, 400, 300);
const Rect shoved(20, 40, 400, 300);

class WindowLayoutGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        access->windows = {{10, 1, "A", homeA}, {20, 2, "B", homeB}};
        guard->setOnReport([this](const GuardReport& r) { reports.push_back(r); });
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<ScriptedAccess> access = std::make_shared<ScriptedAccess>();
    // The slow passes are due 0.5 and 1.5 after the settle, and 0.3 is the pause inside flush.
    // That pause is not slept but written to the same list as the apply calls, cut to three
    // characters ("0.300000" becomes "0.3"), so their order can be checked. The scheduler and
    // access must stay declared before the guard.
    std::shared_ptr<WindowLayoutGuard> guard =
        std::make_shared<WindowLayoutGuard>(access, scheduler, 0.5, 1.5, 0.3, [this](double s) {
            access->calls.push_back("sleep " + std::to_string(s).substr(0, 3));
        });
    std::vector<GuardReport> reports;
};

TEST_F(WindowLayoutGuardTest, NestedBracketsTakeOneSnapshotAndRestoreInTwoSlowPasses) {
    access->censusValue = {1, 2};
    guard->beginChange();
    guard->beginChange();
    // After the trust flag a report holds the snapshot size, the moves planned, the moves applied,
    // the pass number, the two census counts and the number of changed windows. Pass 0 is the
    // snapshot itself; the nested beginChange adds no report.
    EXPECT_EQ(reports, (std::vector<GuardReport>{{true, 2, 0, 0, 0, 1, 2, 0}}));
    access->push(1, shoved);
    guard->changeSettled();
    EXPECT_EQ(scheduler->pendingCount(), 0u) << "a bracket is still open";
    guard->changeSettled();
    // Both delays count from the settle that closed the outer bracket, so advancing by 0.5 and
    // then 1.0 reaches each pass in turn.
    EXPECT_EQ(scheduler->pendingDelays(), (std::vector<double>{0.5, 1.5}));

    scheduler->advance(0.5);
    EXPECT_EQ(access->frame(1), homeA);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], (GuardReport{true, 2, 1, 1, 1, 1, 2, 1}));
    EXPECT_TRUE(guard->hasSnapshot());

    scheduler->advance(1.0);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], (GuardReport{true, 2, 0, 0, 2, 1, 2, 0}));
    EXPECT_FALSE(guard->hasSnapshot());
    EXPECT_EQ(access->ended, 1);
    EXPECT_EQ(guard->lastReport(), reports.back());
}

TEST_F(WindowLayoutGuardTest, ASettleWithoutBracketStaysAtDepthZeroAndRearms) {
    guard->beginChange();
    guard->changeSettled();
    // Part of the first wait is over when the extra settle comes. The next pass is then 0.5 away
    // again rather than 0.2, and two passes are pending rather than four: the new schedule
    // replaces the old one.
    scheduler->advance(0.3);
    guard->changeSettled();
    EXPECT_EQ(guard->depth(), 0);
    EXPECT_EQ(scheduler->pendingCount(), 2u);
    EXPECT_EQ(scheduler->nextDelay(), 0.5);
}

TEST_F(WindowLayoutGuardTest, ABeginDuringTheWaitCancelsThePassesAndKeepsTheSnapshot) {
    guard->beginChange();
    guard->changeSettled();
    // The window is already out of place when the second bracket opens. A fresh snapshot at that
    // point would record the shoved frame as its home, and the passes would leave it there.
    access->push(1, shoved);
    scheduler->advance(0.2);
    guard->beginChange();
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    EXPECT_EQ(reports.size(), 1u) << "no second snapshot";
    guard->changeSettled();
    scheduler->advance(0.5);
    EXPECT_EQ(access->frame(1), homeA) << "restored to the first snapshot";
}

TEST_F(WindowLayoutGuardTest, ScreenNotificationsPushThePassesBackSixTimesAtMost) {
    guard->displayReconfigured();
    EXPECT_EQ(scheduler->pendingCount(), 0u) << "no transition";
    guard->beginChange();
    guard->displayReconfigured();
    EXPECT_EQ(scheduler->pendingCount(), 0u) << "a bracket is open";
    guard->changeSettled();
    // Each of the first six notifications restarts the 0.5 wait. The seventh leaves it alone, so
    // 0.1 has run off and 0.4 remains. Without the limit a steady stream of notifications could
    // put the restore off for ever.
    for (int i = 1; i <= 7; ++i) {
        scheduler->advance(0.1);
        guard->displayReconfigured();
        EXPECT_NEAR(scheduler->nextDelay().value_or(0), i <= 6 ? 0.5 : 0.4, 1e-9)
            << "notification " << i;
        EXPECT_EQ(scheduler->pendingCount(), 2u);
    }
}

TEST_F(WindowLayoutGuardTest, ReconfigurationEventsRunOneFastPassAtATimeAndEightAtMost) {
    guard->fastRestore();
    EXPECT_EQ(scheduler->pendingCount(), 0u) << "no transition";
    guard->beginChange();
    for (int i = 0; i < 10; ++i) {
        guard->fastRestore();
    }
    EXPECT_EQ(scheduler->pendingDelays(), (std::vector<double>{0.07}));
    for (int i = 0; i < 12; ++i) {
        // The window goes to a new wrong place in each round, because a fast pass with nothing to
        // move sends no report. The pass limit is reached after eight of the twelve rounds, so the
        // last four add no report.
        access->push(1, Rect(20 + i * 10, 40, 400, 300));
        guard->fastRestore();
        guard->fastRestore();
        scheduler->advance(0.07);
    }
    // Each fast pass moved the window back; fast passes run with the bracket still open.
    std::vector<int> passes;
    for (const auto& r : reports) {
        passes.push_back(r.pass);
        if (r.pass > 0) {
            EXPECT_EQ(r.fullScreen, 0);
            EXPECT_EQ(r.plannedMoves, 1);
        }
    }
    EXPECT_EQ(passes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(guard->depth(), 1);
}

TEST_F(WindowLayoutGuardTest, AFastPassWithoutMovesIsSilentButCounts) {
    guard->beginChange();
    guard->fastRestore();
    scheduler->advance(0.07);
    EXPECT_EQ(reports.size(), 1u);
    access->push(2, Rect(1600, 50, 400, 300));
    guard->changeSettled();
    scheduler->advance(0.5);
    ASSERT_EQ(reports.size(), 2u);
    // The silent fast pass took number 1, so the first slow pass is number 2.
    EXPECT_EQ(reports[1].pass, 2);
    EXPECT_EQ(access->frame(2), homeB);
}

TEST_F(WindowLayoutGuardTest, AMoveWithoutEffectIsGivenUpAtTheNextPass) {
    access->stuck = {10};
    guard->beginChange();
    access->push(1, shoved);
    guard->changeSettled();
    scheduler->advance(0.5);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], (GuardReport{true, 2, 1, 1, 1, 0, 0, 1}));

    guard->displayReconfigured(); // one more pass before the last one
    // The notification set both waits anew: one pass is due after 0.5 and the last after 1.5,
    // which makes three passes in all.
    scheduler->advance(0.5);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], (GuardReport{true, 2, 0, 0, 2, 0, 0, 1}))
        << "counted in this report, then left out of the snapshot";
    scheduler->advance(1.0);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3], (GuardReport{true, 1, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(access->calls, (std::vector<std::string>{"apply 1", "apply 0", "apply 0"}));
}

TEST_F(WindowLayoutGuardTest, APassIsSkippedWhileTheUserDrags) {
    guard->beginChange();
    access->push(1, shoved);
    guard->changeSettled();
    access->dragging = true;
    scheduler->advance(0.5);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(access->frame(1), shoved);
    access->dragging = false;
    // The skipped pass is neither repeated nor counted. The one due at 1.5 does the restoring and
    // is number 1.
    scheduler->advance(1.0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].pass, 1);
    EXPECT_EQ(access->frame(1), homeA);
}

TEST_F(WindowLayoutGuardTest, AWindowWhoseDisplayIsGoneIsDroppedNotMoved) {
    guard->beginChange();
    access->shown.rects.pop_back(); // the second display went away
    // Window 2 now sits on display 1, but its home frame lay on the display that is gone. Moving
    // it back would put it where no display is, so the guard leaves it alone and forgets it.
    access->push(2, Rect(300, 100, 400, 300));
    access->push(1, shoved);
    guard->changeSettled();
    scheduler->advance(0.5);
    EXPECT_EQ(access->frame(2), Rect(300, 100, 400, 300));
    EXPECT_EQ(access->frame(1), homeA);
    scheduler->advance(1.0);
    EXPECT_EQ(reports.back().snapshotCount, 1);
}

TEST_F(WindowLayoutGuardTest, WithoutAccessibilityNothingIsWatched) {
    access->trusted = false;
    guard->beginChange();
    EXPECT_EQ(reports, (std::vector<GuardReport>{{false, 0, 0, 0, 0, 0, 0, 0}}));
    guard->fastRestore();
    guard->changeSettled();
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    EXPECT_FALSE(guard->hasSnapshot());

    // Losing the permission in the middle of a transition forgets its snapshot.
    access->trusted = true;
    guard->beginChange();
    access->trusted = false;
    guard->beginChange();
    EXPECT_FALSE(guard->hasSnapshot());
    // One report for each beginChange: the first refusal, the snapshot, then the second refusal.
    EXPECT_EQ(reports.size(), 3u);
}

TEST_F(WindowLayoutGuardTest, FlushRestoresTwiceAroundThePauseAndEndsTheTransition) {
    guard->flush();
    EXPECT_TRUE(access->calls.empty()) << "nothing to flush";
    guard->beginChange();
    guard->beginChange();
    guard->changeSettled();
    guard->fastRestore();
    access->push(1, shoved);
    guard->flush();
    // Both passes run inside the flush call, without the scheduler. The second looks again after
    // the pause and here finds nothing left to move.
    EXPECT_EQ(access->calls, (std::vector<std::string>{"apply 1", "sleep 0.3", "apply 0"}));
    EXPECT_EQ(access->frame(1), homeA);
    EXPECT_EQ(guard->depth(), 0);
    EXPECT_FALSE(guard->hasSnapshot());
    EXPECT_EQ(access->ended, 1);
    EXPECT_EQ(scheduler->pendingCount(), 0u) << "the fast pass went with the transition";
}

TEST_F(WindowLayoutGuardTest, PassesOfAGuardThatIsGoneDoNothing) {
    guard->beginChange();
    guard->fastRestore();
    guard->changeSettled();
    access->push(1, shoved);
    // Drops the fixture's reference while one fast and two slow passes are pending. The scheduler
    // still runs all three, and the unchanged frame shows that a pending pass does not keep the
    // guard alive.
    guard.reset();
    EXPECT_EQ(scheduler->runAll(), 3u);
    EXPECT_EQ(access->frame(1), shoved);
}

TEST_F(WindowLayoutGuardTest, ReportsAreLoggedOnTheWindowsChannel) {
    test::LogCapture log(DiagLog::windows());
    guard->beginChange();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info garde fenetres : trusted=yes snapshot=2 planned=0 applied=0 "
                               "pass=0 fullscreen=0 offscreen=0 changed=0"}));
}

// --- On the memory desktop, through the live window access ---------------------------------

using platform::MemoryDesktop;

// The memory desktop fills all four services of the live access. Displays come online with no
// delay and the helpers flush the desktop's events, so these tests need no real waiting.
class GuardOnDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop->flushEvents();
        guard->setOnReport([this](const GuardReport& r) { reports.push_back(r); });
    }

    // A virtual display of this program, online beside the main display.
    std::unique_ptr<platform::VirtualDisplayHandle> makeVirtualDisplay() {
        auto handle = desktop->create({"Tandemvue", 1178, 2604, {}, tandemvueVendorNumber, 1, 2});
        EXPECT_TRUE(handle->applySettings({true, {{589, 1302, 60}}}));
        desktop->flushEvents();
        EXPECT_TRUE(desktop->isOnline(handle->displayID()));
        return handle;
    }

    void selectMainMode(int width) {
        auto main = desktop->mainDisplayID();
        for (const auto& mode : desktop->allModes(main)) {
            if (mode.width == width) {
                auto transaction = desktop->beginConfiguration();
                ASSERT_TRUE(transaction->configureMode(main, mode));
                ASSERT_TRUE(transaction->complete());
            }
        }
        desktop->flushEvents();
    }

    // What the controller does on every reconfiguration event.
    void deliverReconfigurations() {
        desktop->flushEvents();
        guard->fastRestore();
    }

    std::shared_ptr<MemoryDesktop> desktop =
        MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<WindowLayoutGuard> guard = std::make_shared<WindowLayoutGuard>(
        std::make_shared<LiveWindowAccess>(
            LiveWindowAccess::Services{desktop, desktop, desktop, desktop}),
        scheduler, 0.5, 1.5, 0.3, [](double) {});
    std::vector<GuardReport> reports;
};

TEST_F(GuardOnDesktopTest, WindowsShovedByADisplayChangeGoBackInTheSlowPasses) {
    const auto editor = desktop->addWindow({10, "Editeur", Rect(900, 500, 600, 450)});
    const auto mail = desktop->addWindow({20, "Courrier", Rect(40, 60, 500, 400)});
    guard->beginChange();
    auto virtualDisplay = makeVirtualDisplay();
    // The display set settles on a smaller main mode for a moment: the desktop pulls the
    // windows inside it and leaves them there when the mode comes back.
    selectMainMode(1147);
    selectMainMode(1512);
    // The editor reaches to x = 1500 and doesn't fit a main display 1147 wide, so it is pulled in.
    // The mail window ends at x = 540 and stays, hence one move for two watched windows.
    const Rect pushed = desktop->window(editor)->bounds;
    ASSERT_NE(pushed, Rect(900, 500, 600, 450));
    guard->changeSettled();

    scheduler->advance(0.5);
    EXPECT_EQ(desktop->window(editor)->bounds, Rect(900, 500, 600, 450));
    EXPECT_EQ(desktop->window(mail)->bounds, Rect(40, 60, 500, 400));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], (GuardReport{true, 2, 1, 1, 1, 0, 0, 1}));
    scheduler->advance(1.0);
    EXPECT_FALSE(guard->hasSnapshot());
}

TEST_F(GuardOnDesktopTest, AWindowReachingOntoAVirtualDisplayThatGoesAwayIsPutBackByAFastPass) {
    auto virtualDisplay = makeVirtualDisplay();
    // Mostly on the main display, partly on ours; one window wholly on ours.
    const Rect across(1200, 300, 500, 400);
    const auto straddling = desktop->addWindow({10, "Plan", across});
    const auto onOurs = desktop->addWindow({11, "Sur l'ecran virtuel", Rect(1600, 200, 300, 300)});
    guard->beginChange();
    EXPECT_EQ(reports.back().snapshotCount, 1) << "the window on our display is not watched";
    virtualDisplay.reset();
    // Makes sure the desktop really moved the window; otherwise the fast pass would have nothing
    // to do and the check on its frame would prove nothing.
    ASSERT_NE(desktop->window(straddling)->bounds, across);
    deliverReconfigurations();
    scheduler->advance(0.07);
    EXPECT_EQ(desktop->window(straddling)->bounds, across);
    EXPECT_EQ(reports.back().pass, 1);
    EXPECT_EQ(guard->depth(), 1) << "before the change settled";
    // Where the desktop put the window from the vanished display. It was not in the snapshot, so
    // the remaining passes must leave it there.
    const Rect landed = desktop->window(onOurs)->bounds;
    guard->changeSettled();
    scheduler->runAll();
    EXPECT_EQ(desktop->window(onOurs)->bounds, landed);
}

TEST_F(GuardOnDesktopTest, AWindowHeldInPlaceByItsApplicationIsGivenUp) {
    const auto held = desktop->addWindow({10, "Tenace", Rect(1000, 600, 500, 350)});
    const auto free = desktop->addWindow({20, "Libre", Rect(1000, 100, 500, 350)});
    guard->beginChange();
    selectMainMode(1147);
    selectMainMode(1512);
    // Set after the mode changes, so the window has already been pulled out of place and it is the
    // guard's own move that the application resists.
    desktop->setApplicationKeepsWindowsInPlace(10, true);
    guard->changeSettled();
    scheduler->advance(0.5);
    EXPECT_EQ(desktop->window(free)->bounds, Rect(1000, 100, 500, 350));
    EXPECT_NE(desktop->window(held)->bounds, Rect(1000, 600, 500, 350));
    // Both moves count as applied, the held window's included. The next pass finds that window
    // still displaced, plans nothing more and counts it once as changed.
    EXPECT_EQ(reports.back(), (GuardReport{true, 2, 2, 2, 1, 0, 0, 2}));
    scheduler->advance(1.0);
    EXPECT_EQ(reports.back(), (GuardReport{true, 2, 0, 0, 2, 0, 0, 1}));
}

TEST_F(GuardOnDesktopTest, NoPassRunsWhileTheUserHoldsTheMouseButton) {
    const auto w = desktop->addWindow({10, "Fenetre", Rect(1000, 600, 500, 350)});
    guard->beginChange();
    selectMainMode(1147);
    selectMainMode(1512);
    const Rect pushed = desktop->window(w)->bounds;
    guard->changeSettled();
    // The press alone blocks the pass due at 0.5, with no movement needed. After the release, the
    // pass due at 1.5 still has the snapshot and restores the window.
    desktop->postToHIDEventTap({platform::MouseEventType::leftMouseDown, {300, 300}});
    scheduler->advance(0.5);
    EXPECT_EQ(desktop->window(w)->bounds, pushed);
    desktop->postToHIDEventTap({platform::MouseEventType::leftMouseUp, {300, 300}});
    scheduler->advance(1.0);
    EXPECT_EQ(desktop->window(w)->bounds, Rect(1000, 600, 500, 350));
}

} // namespace
} // namespace tandemvue
