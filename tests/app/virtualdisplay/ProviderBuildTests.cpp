// Builds of the display provider on the memory desktop: creation, online wait, placement, the
// menu-bar measurement, the build lock and cancellation.
#include "ProviderSupport.hpp"

#include "app/Diagnostics.hpp"
#include "app/VirtualDisplay/CropMath.hpp"
#include "app/VirtualDisplay/VirtualDisplayProviderError.hpp"

namespace tandemvue::test {
namespace {

using platform::testing::EventLog;

// The phone of the default request: 1170 x 2532 pixels, planned with a 24-point menu bar.
const DisplayPlan phonePlan = CropMath::plan(1170, 2532, StreamMode::extend, 24, 2);
const Size phonePoints = phonePlan.geometry().logicalSize();
// Centred on the right edge of the 1512 x 982 main display.
const Point besideMain{1512, std::round((982 - phonePoints.height) / 2)};

TEST_F(ProviderTest, ADeviceGetsADisplayOfItsSizeBesideTheMainOneInOneMergedTransaction) {
    make();
    EventLog log(desktop);
    LogCapture lines(DiagLog::display());
    const auto provided = served(request());

    ASSERT_EQ(ours().size(), 1u);
    const uint32_t id = ours()[0];
    EXPECT_EQ(provided, (ProvidedDisplay{id, Rect(besideMain, phonePoints), phonePlan.cropTop(), 2,
                                         phonePlan.encodedWidth(), phonePlan.encodedHeight(),
                                         phonePlan.sourceRect(), false}));
    EXPECT_EQ(phonePlan.cropTop(), 48);
    // The display appears, then one transaction selects the device's mode and moves it.
    EXPECT_EQ(group(log.take()),
              (Reconfigurations{{{id, added}}, {{id, F::moved | F::setMode | F::desktopShape}}}));
    EXPECT_EQ(arranger->currentModeSpec(id)->width, int(phonePoints.width));
    EXPECT_EQ(journal, (Journal{"veil.begin(creation)", "veil.up(creation)", "guard.begin",
                                "guard.settled", "veil.settled"}));
    EXPECT_EQ(measuredReports, std::vector<double>{24});
    EXPECT_EQ(provider->servingIDs(), std::set<uint32_t>{id});
    EXPECT_EQ(provider->liveBounds(DisplayLease()), LiveBounds::offline());
    EXPECT_TRUE(contains(lines.lines(), "transaction fusionnee : demiroir=0 origine=1512," +
                                            std::to_string(int(besideMain.y)) +
                                            " mode cible=oui ok=oui"));
    EXPECT_TRUE(contains(lines.lines(), "creation terminee : display=" + std::to_string(id) +
                                            " serial=abc001 produit=1"));
}

TEST_F(ProviderTest, WithoutMergingTheDisplayIsPlacedOnlyAfterTheMeasurement) {
    switches.mergeTransactions = false;
    switches.extraBuiltinMode = false;
    metrics->visibleFrom = 0.3;
    make();
    EventLog log(desktop);
    auto probe = start(request());
    scheduler->advance(0.2);
    // Online and being measured, still where the desktop put it.
    ASSERT_EQ(ours().size(), 1u);
    const uint32_t id = ours()[0];
    EXPECT_EQ(arranger->bounds(id).origin, (Point{1512, 0}));
    scheduler->advance(1);
    ASSERT_TRUE(probe->done());
    EXPECT_EQ(probe->value().bounds, Rect(besideMain, phonePoints));
    EXPECT_FALSE(probe->value().placementFailed);
    EXPECT_EQ(group(log.take()),
              (Reconfigurations{{{id, added}}, {{id, F::moved | F::desktopShape}}}));
    // Measured once the screen was listed, 300 ms in.
    EXPECT_EQ(measuredReports, std::vector<double>{24});
    EXPECT_GE(metrics->asked, 6);
}

TEST_F(ProviderTest, NothingIsReconfiguredWhenTheDisplayAlreadyStandsAtItsTarget) {
    // Nothing to unmirror, no extra mode, and a display that fits the main display's height
    // exactly appears where it belongs: no transaction, no log line.
    switches.extraBuiltinMode = false;
    make();
    EventLog log(desktop);
    LogCapture lines(DiagLog::display());
    const DisplayPlan plan = CropMath::plan(1000, 1964 - 48, StreamMode::extend, 24, 2);
    ASSERT_EQ(plan.geometry().logicalSize(), (Size{500, 982}));
    const auto provided = served(request(1000, 1964 - 48, 2));
    EXPECT_EQ(provided.bounds, Rect(1512, 0, 500, 982));
    EXPECT_EQ(group(log.take()), (Reconfigurations{{{provided.id, added}}}));
    EXPECT_FALSE(contains(lines.lines(), "transaction fusionnee"));
}

TEST_F(ProviderTest, ADisplayThatNeverComesOnlineIsRemovedAndTheBuildFails) {
    desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 1e6});
    host = std::make_shared<KnobbedHost>(desktop, scheduler);
    arranger = std::make_shared<LiveDisplayArranger>(desktop);
    metrics = std::make_shared<LateMetrics>(desktop, scheduler);
    make();
    EventLog log(desktop);
    auto probe = start(request());
    scheduler->advance(2.9);
    EXPECT_FALSE(probe->done());
    scheduler->advance(0.2);
    ASSERT_TRUE(probe->done());
    EXPECT_EQ(probe->errorAs<VirtualDisplayProviderError>(),
              VirtualDisplayProviderError(VirtualDisplayProviderError::neverOnline));
    // About 150 polls of 20 ms, then the last look.
    EXPECT_GE(host->onlineAsked, 150);
    EXPECT_LE(host->onlineAsked, 153);
    EXPECT_EQ(host->destroyed, host->created);
    EXPECT_FALSE(desktop->display(host->created.at(0)).has_value());
    EXPECT_EQ(group(log.take()), Reconfigurations{});
    // The brackets were closed and the lock given back.
    EXPECT_EQ(journal, (Journal{"veil.begin(creation)", "veil.up(creation)", "guard.begin",
                                "guard.settled", "veil.settled"}));
    EXPECT_EQ(provider->servingIDs(), std::set<uint32_t>{});
}

TEST_F(ProviderTest, ADisplayOnlineAtTheFirstPollIsNotWaitedFor) {
    make();
    auto probe = start(request());
    // One turn of the loop: online at once, measured at once.
    scheduler->advance(0);
    EXPECT_TRUE(probe->done());
    EXPECT_EQ(host->onlineAsked, 1);
}

TEST_F(ProviderTest, AMenuBarMeasuredTallerThanTheGuessMakesTheDisplayOnceMore) {
    struct Case {
        double measured;
        size_t displaysMade;
    };
    // 24.8 is within a point of the guess of 24; 37 is not.
    for (const Case c : {Case{24.8, 1}, Case{37, 2}}) {
        SCOPED_TRACE(c.measured);
        desktop = MemoryDesktop::makeWithBuiltinDisplay(
            {.virtualDisplayOnlineDelay = 0, .menuBarHeight = c.measured});
        host = std::make_shared<KnobbedHost>(desktop, scheduler);
        arranger = std::make_shared<LiveDisplayArranger>(desktop);
        metrics = std::make_shared<LateMetrics>(desktop, scheduler);
        measuredReports.clear();
        make();
        EventLog log(desktop);
        const auto provided = served(request());
        EXPECT_EQ(host->created.size(), c.displaysMade);
        EXPECT_EQ(ours(), std::vector<uint32_t>{provided.id});
        EXPECT_EQ(provided.id, host->created.back());
        const double bar = c.displaysMade == 2 ? c.measured : 24;
        const DisplayPlan plan = CropMath::plan(1170, 2532, StreamMode::extend, bar, 2);
        EXPECT_EQ(provided.cropTop, plan.cropTop());
        EXPECT_EQ(provided.bounds.size, plan.geometry().logicalSize());
        EXPECT_EQ(provided.sourceRect, plan.sourceRect());
        EXPECT_NEAR(measuredReports.at(0), c.measured, 1e-9);
        const auto events = group(log.take());
        if (c.displaysMade == 2) {
            // The first display, then the second settled against the arrangement recorded
            // before the first, then the first goes.
            const uint32_t first = host->created[0];
            const uint32_t second = host->created[1];
            ASSERT_EQ(events.size(), 5u);
            EXPECT_EQ(events[0], (std::vector<Event>{{first, added}}));
            EXPECT_EQ(events[2], (std::vector<Event>{{second, added}}));
            EXPECT_EQ(events[4].at(0), (Event{first, removed}));
            EXPECT_EQ(provided.bounds.origin.x, 1512);
            EXPECT_EQ(host->destroyed, std::vector<uint32_t>{first});
        } else {
            EXPECT_EQ(events.size(), 2u);
        }
        // The measured height plans the next display.
        provider->destroyAllDisplays();
    }
}

TEST_F(ProviderTest, ASecondRequestWaitsForTheFirstAndACancelledOneTouchesNothing) {
    withVeil = false;
    // The first build is still measuring when the others come.
    metrics->visibleFrom = 0.1;
    make();
    const auto a = request();
    const auto b = request(1640, 2360, 2, StreamMode::extend, DeviceKind::ipad);
    const auto c = request();
    auto first = start(a);
    auto second = start(b);
    auto third = start(c);
    // The first build holds the lock; the others wait in order.
    provider->cancelDisplay(c.lease);
    scheduler->advance(5);
    ASSERT_TRUE(first->done() && second->done() && third->done());
    EXPECT_EQ(third->errorAs<DisplayError>(), DisplayError(DisplayError::cancelled));
    EXPECT_EQ(host->created.size(), 2u);
    EXPECT_EQ(first->value().id, host->created[0]);
    EXPECT_EQ(second->value().id, host->created[1]);
    // The iPad's display stands on the left of the main display.
    EXPECT_LT(second->value().bounds.maxX(), 0.5);
    // Two complete brackets, one after the other: the builds never overlapped.
    EXPECT_EQ(journal, (Journal{"guard.begin", "guard.settled", "guard.begin", "guard.settled"}));
    provider->cancelDisplay(a.lease); // served already: nothing
    EXPECT_EQ(provider->liveBounds(a.lease),
              LiveBounds::live(first->value().bounds, Rect(0, 0, 1512, 982)));
}

TEST_F(ProviderTest, ABuildCancelledWhileItsDisplayComesOnlineRemovesTheDisplay) {
    struct Case {
        const char* when;
        double onlineAfter;  // the host reports the display online this late
        double visibleAfter; // the screen list shows it this late
        double cancelAt;
    };
    for (const Case c : {Case{"while waiting online", 0.5, 0, 0.2},
                         Case{"after it came online, while measuring", 0, 0.6, 0.3}}) {
        SCOPED_TRACE(c.when);
        journal.clear();
        host->onlineAfter = c.onlineAfter;
        metrics->visibleFrom = scheduler->now() + c.visibleAfter;
        make();
        EventLog log(desktop);
        const auto r = request();
        auto probe = start(r);
        scheduler->advance(c.cancelAt);
        EXPECT_FALSE(probe->done());
        provider->cancelDisplay(r.lease);
        scheduler->advance(5);
        ASSERT_TRUE(probe->done());
        EXPECT_EQ(probe->errorAs<DisplayError>(), DisplayError(DisplayError::cancelled));
        EXPECT_EQ(ours(), std::vector<uint32_t>{});
        const auto events = group(log.take());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (std::vector<Event>{{host->created.back(), removed}}));
        EXPECT_EQ(journal.back(), "veil.settled");
        EXPECT_EQ(provider->liveBounds(r.lease), LiveBounds::offline());
    }
}

TEST_F(ProviderTest, ARefusedDisplayReachesTheCallerUnchangedAndLeavesNothing) {
    host->refuse = VirtualDisplayError::unavailable;
    make();
    EventLog log(desktop);
    auto probe = start(request());
    scheduler->advance(1);
    ASSERT_TRUE(probe->done());
    EXPECT_EQ(probe->errorAs<VirtualDisplayError>(),
              VirtualDisplayError(VirtualDisplayError::unavailable));
    EXPECT_EQ(group(log.take()), Reconfigurations{});
    EXPECT_EQ(journal.back(), "veil.settled");
    // The lock was given back: the next build goes through.
    host->refuse.reset();
    const auto provided = served(request());
    EXPECT_EQ(host->created, std::vector<uint32_t>{provided.id});
}

TEST_F(ProviderTest, ADisplayWithoutIdentityIsLoggedSo) {
    host->withoutIdentity = true;
    make();
    LogCapture lines(DiagLog::display());
    const auto provided = served(request());
    EXPECT_TRUE(contains(lines.lines(), "creation terminee : display=" +
                                            std::to_string(provided.id) + " identite=?"));
}

} // namespace
} // namespace tandemvue::test
