// The window layout guard in the display provider's brackets, on the memory desktop: windows the
// desktop pulls around when our virtual display goes away are put back.
#include "ProviderSupport.hpp"

#include "app/VirtualDisplay/LiveWindowAccess.hpp"
#include "app/VirtualDisplay/WindowLayoutGuard.hpp"

namespace tandemvue::test {
namespace {

class GuardWithProvider : public ProviderTest {
protected:
    void SetUp() override {
        withVeil = false;
        realGuard->setOnReport([this](const GuardReport& r) { reports.push_back(r); });
        // The provider takes the real guard in place of the recording one.
        provider = std::make_shared<VirtualDisplayProvider>(
            host, arranger, metrics, [](DeviceKind) { return ScreenSide::right; }, 3.0, 1.0,
            realGuard, switches, nullptr, std::nullopt, [] { return 24.0; }, [](double) {},
            scheduler, [this] { return scheduler->now(); });
    }

    std::shared_ptr<WindowLayoutGuard> realGuard = std::make_shared<WindowLayoutGuard>(
        std::make_shared<LiveWindowAccess>(
            LiveWindowAccess::Services{desktop, desktop, desktop, desktop}),
        scheduler, 0.5, 1.5, 0.3, [](double) {});
    std::vector<GuardReport> reports;
};

TEST_F(GuardWithProvider, TheQuitPathPutsBackAWindowPulledOffOurDisplay) {
    const auto display = served(request());
    ASSERT_EQ(ours(), (std::vector<uint32_t>{display.id}));
    scheduler->runAll(); // the creation's transition ends
    ASSERT_FALSE(realGuard->hasSnapshot());

    // Mostly on the main display, partly on ours.
    const Rect across(display.bounds.minX() - 400, 300, 500, 400);
    const auto window = desktop->addWindow({10, "Plan", across});
    provider->destroyAllDisplays();
    EXPECT_TRUE(ours().empty());
    EXPECT_EQ(desktop->window(window)->bounds, across) << "pulled in, then put back by the flush";
    EXPECT_FALSE(realGuard->hasSnapshot());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().plannedMoves, 0) << "the flush's second pass found it in place";
    EXPECT_EQ(reports[reports.size() - 2].appliedMoves, 1);
}

TEST_F(GuardWithProvider, ACreationTakesOneSnapshotAndEndsItsTransitionInTheSlowPasses) {
    desktop->addWindow({10, "Courrier", Rect(40, 60, 500, 400)});
    served(request());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (GuardReport{true, 1, 0, 0, 0, 0, 0, 0}));
    scheduler->runAll();
    EXPECT_FALSE(realGuard->hasSnapshot());
    EXPECT_EQ(reports.back().pass, 2);
}

} // namespace
} // namespace tandemvue::test
