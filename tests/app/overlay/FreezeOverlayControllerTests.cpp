/*
 * Drives the freeze overlay controller without a real screen or clock: time moves only when a test
 * advances the scheduler, pictures come from a table, and the presenter writes down what it is
 * told. A test raises the veil with begin, which collects the pictures and then shows the panels;
 * settled, displaysChanged, end and the advancing clock then carry it to its removal. The fixture
 * shares these helpers with the controller, so a test can alter displays or pictures under a
 * living veil and read the effect in the recorded calls. The last tests call the display filter
 * and the frame arithmetic directly.
 */
#include "app/Diagnostics.hpp"
#include "app/Overlay/FreezeOverlayController.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/VirtualDisplay/VendorNumber.hpp"
#include "support/LogCapture.hpp"
#include "support/TaskProbe.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <map>
#include <string>
#include <vector>

namespace tandemvue {
namespace {

// Four bytes a pixel with no row padding: 302 by 196 gives rows of 1208 bytes and 236768 bytes in
// all.
platform::Image picture(int width, int height) {
    return {width, height, width * 4, Bytes(size_t(width) * size_t(height) * 4, 0x7f)};
}

// Screenshots from a table; while the gate is shut, each request waits for the test to open
// it.
class GatedSnapshotter final : public ScreenSnapshotting {
public:
    std::map<uint32_t, platform::Image> images; // displays without one give none
    bool gated = false;
    std::vector<uint32_t> asked;

    // The request is recorded before the gate, so a test sees it while it still waits. The table
    // is read after the gate, so pictures changed in the meantime count.
    QCoro::Task<std::optional<platform::Image>> snapshot(uint32_t id) override {
        asked.push_back(id);
        if (gated) {
            co_await Gate{this};
        }
        auto it = images.find(id);
        co_return it == images.end() ? std::nullopt : std::optional(it->second);
    }

    // The gate is cleared and the list emptied before anything resumes: a resumed coroutine may
    // ask for its next picture at once, which must neither wait again nor grow the list being
    // walked.
    void open() {
        gated = false;
        for (auto handle : std::exchange(waiting_, {})) {
            handle.resume();
        }
    }

private:
    // Suspends unconditionally, since snapshot has already looked at the flag; the handle is
    // parked with the owner until open resumes it.
    struct Gate {
        GatedSnapshotter* owner;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { owner->waiting_.push_back(h); }
        void await_resume() const noexcept {}
    };
    std::vector<std::coroutine_handle<>> waiting_;
};

// The list of calls keeps their order across the whole test, while the items and frames hold only
// what the latest show or reposition passed.
class RecordingPresenter final : public OverlayPresenting {
public:
    std::vector<std::string> calls;
    std::vector<OverlayItem> shown;
    std::map<uint32_t, Rect> frames;

    void show(const std::vector<OverlayItem>& items) override {
        std::string ids;
        // Joins the ids with commas in the order given, so displays 1 and 2 are recorded as "show
        // 1,2".
        for (const auto& item : items) {
            ids += (ids.empty() ? "" : ",") + std::to_string(item.id);
        }
        calls.push_back("show " + ids);
        shown = items;
    }
    void hide(bool animated) override { calls.push_back(animated ? "fade" : "hide"); }
    void reposition(const std::map<uint32_t, Rect>& f) override {
        calls.push_back("reposition");
        frames = f;
    }
};

const Rect mainBounds(0, 0, 1512, 982);
const Rect secondBounds(1512, 0, 1920, 1080);

class FreezeOverlayTest : public ::testing::Test {
protected:
    // Our own display, 5, stands between the two real ones and has no picture, so an expected
    // order of 1, 2 proves that it was skipped and not merely last.
    void SetUp() override {
        snapshotter->images = {{1, picture(302, 196)}, {2, picture(192, 108)}};
        infos = {{1, 0x610, {}, mainBounds},
                 {5, tandemvueVendorNumber, {}, Rect(-589, 0, 589, 1302)},
                 {2, 0x10ac, {}, secondBounds}};
    }

    // The display list is read through the fixture at each call, so a test that assigns infos
    // later changes what the controller sees. Both callbacks hold a bare pointer to the fixture
    // and must not run after it is gone.
    std::shared_ptr<FreezeOverlayController> make(bool enabled = true) {
        return std::make_shared<FreezeOverlayController>(
            enabled, snapshotter, presenter, scheduler,
            [this] { return OverlayTargets::real(infos); }, [this] { return scheduler->now(); });
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<GatedSnapshotter> snapshotter = std::make_shared<GatedSnapshotter>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::vector<OverlayInfo> infos;
    test::LogCapture log{DiagLog::display()};
};

TEST_F(FreezeOverlayTest, ADisabledVeilDoesNothing) {
    auto veil = make(false);
    test::TaskProbe raise(veil->begin("creation"));
    EXPECT_TRUE(raise.done());
    EXPECT_FALSE(veil->isActive());
    EXPECT_TRUE(snapshotter->asked.empty());
    EXPECT_TRUE(presenter->calls.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FreezeOverlayTest, RaisesOnePanelPerRealDisplayWithItsPicture) {
    auto veil = make();
    snapshotter->gated = true;
    test::TaskProbe raise(veil->begin("creation"));
    EXPECT_FALSE(raise.done()) << "waits for the screenshots";
    // Time passes while the requests are held, which is where the 250 ms of capture in the log
    // line come from.
    scheduler->advance(0.25);
    snapshotter->open();
    ASSERT_TRUE(raise.done());
    EXPECT_EQ(snapshotter->asked, (std::vector<uint32_t>{1, 2})) << "never our own display";
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"show 1,2"}));
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[0].frame, mainBounds);
    EXPECT_EQ(presenter->shown[0].image.width, 302);
    EXPECT_EQ(presenter->shown[1].frame, secondBounds);
    EXPECT_TRUE(veil->isActive());
    EXPECT_EQ(veil->lastFrames(), (std::map<uint32_t, Rect>{{1, mainBounds}, {2, secondBounds}}));
    EXPECT_EQ(scheduler->pendingDelays(), (std::vector<double>{3.0}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info voile : leve (creation), 2 ecran(s), capture 250 ms"}));

    // A second raise while the veil is up is ignored.
    test::TaskProbe again(veil->begin("creation"));
    EXPECT_TRUE(again.done());
    EXPECT_EQ(snapshotter->asked.size(), 2u);
}

TEST_F(FreezeOverlayTest, DisplaysWithoutAPictureStayUncoveredAndNoPictureMeansNoVeil) {
    snapshotter->images.erase(2);
    auto veil = make();
    test::TaskProbe raise(veil->begin("creation"));
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"show 1"}));
    // Both veils share one scheduler, so the first must end and take its cap along before the
    // count of pending timers can be zero below.
    veil->end("arret");

    snapshotter->images.clear();
    presenter->calls.clear();
    auto blind = make();
    test::TaskProbe none(blind->begin("creation"));
    ASSERT_TRUE(none.done());
    EXPECT_FALSE(blind->isActive());
    EXPECT_TRUE(presenter->calls.empty());
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    EXPECT_EQ(log.lines().back(),
              "info voile : aucune capture possible (creation), comportement inchange");
}

TEST_F(FreezeOverlayTest, AnEndDuringTheScreenshotsLeavesTheRaiseWithoutEffect) {
    auto veil = make();
    snapshotter->gated = true;
    test::TaskProbe raise(veil->begin("creation"));
    scheduler->advance(1.0);
    // The presenter is told to hide although nothing was shown yet; the raise that resumes
    // afterwards must add no call and leave no cap timer behind.
    veil->end("plafond");
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"hide"}));
    snapshotter->open();
    ASSERT_TRUE(raise.done());
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"hide"})) << "nothing shown";
    EXPECT_FALSE(veil->isActive());
    EXPECT_EQ(scheduler->pendingCount(), 0u);

    // A new raise is not disturbed by the abandoned one.
    test::TaskProbe next(veil->begin("creation"));
    EXPECT_TRUE(veil->isActive());
    EXPECT_EQ(presenter->calls.back(), "show 1,2");
}

TEST_F(FreezeOverlayTest, SettlingWithoutDisplayEventsFadesAQuarterSecondLater) {
    auto veil = make();
    test::TaskProbe raise(veil->begin("creation"));
    scheduler->advance(0.5);
    veil->settled();
    scheduler->advance(0.2);
    EXPECT_TRUE(veil->isActive());
    // The quiet time of 0.25 s runs from settled at 0.5 s, so the veil goes at 0.75 s, between the
    // checks at 0.7 and 0.8.
    scheduler->advance(0.1);
    EXPECT_FALSE(veil->isActive());
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"show 1,2", "reposition", "fade"}));
    EXPECT_EQ(log.lines().back(), "info voile : retire (stable) apres 750 ms");
    EXPECT_EQ(scheduler->pendingCount(), 0u) << "the cap went with the veil";
}

TEST_F(FreezeOverlayTest, DisplayEventsKeepTheVeilUpUntilTheCapWhichDropsItWithoutAFade) {
    auto veil = make();
    test::TaskProbe raise(veil->begin("creation"));
    veil->settled();
    // Each display event comes 0.2 s after the last, before the quarter second of quiet is over,
    // so the fade never gets its turn. Twenty steps would make 4 s, beyond the 3 s cap, and the
    // loop stops once the veil is down.
    for (int i = 0; i < 20 && veil->isActive(); ++i) {
        scheduler->advance(0.2);
        veil->displaysChanged();
    }
    EXPECT_FALSE(veil->isActive());
    EXPECT_EQ(presenter->calls.back(), "hide");
    EXPECT_EQ(log.lines().back(), "info voile : retire (plafond) apres 3000 ms");
}

TEST_F(FreezeOverlayTest, PanelsFollowTheirDisplaysAndKeepTheirLastFrameOtherwise) {
    auto veil = make();
    veil->displaysChanged();
    EXPECT_TRUE(presenter->calls.empty()) << "no veil up";
    test::TaskProbe raise(veil->begin("creation"));
    presenter->calls.clear();

    // The second display now mirrors the main one; a new display appears; the main display
    // moves; our own display moves too.
    infos = {{1, 0x610, {}, Rect(0, 0, 1352.7, 878.2)},
             {2, 0x10ac, 1, Rect(0, 0, 1352, 878)},
             {3, 0x20, {}, Rect(1352, 0, 800, 600)},
             {5, tandemvueVendorNumber, {}, Rect(-589, -10, 589, 1302)}};
    // Display 2 is now a mirror and keeps its old frame, and display 3 gets no panel because it
    // was not there at the raise. The log line cuts fractions off: 1352.7 becomes 1352.
    veil->displaysChanged();
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"reposition"}));
    EXPECT_EQ(presenter->frames,
              (std::map<uint32_t, Rect>{{1, Rect(0, 0, 1352.7, 878.2)}, {2, secondBounds}}));
    EXPECT_EQ(log.lines().back(),
              "info voile : cadres appliques 1=0,0 1352x878 2=1512,0 1920x1080");
    EXPECT_EQ(scheduler->pendingDelays(), (std::vector<double>{3.0})) << "not settled yet";

    // A display that is gone, or has no size, keeps its panel where it was.
    infos = {{2, 0x10ac, {}, Rect(1512, 0, 0, 1080)}};
    // Display 1 is missing and keeps the frame applied by the previous change, not the one it was
    // raised with; display 2 has zero width and keeps its own.
    veil->displaysChanged();
    EXPECT_EQ(presenter->frames,
              (std::map<uint32_t, Rect>{{1, Rect(0, 0, 1352.7, 878.2)}, {2, secondBounds}}));
}

TEST_F(FreezeOverlayTest, AnEndWithoutAVeilOnlyAdvancesTheGeneration) {
    auto veil = make();
    const int before = veil->generation();
    veil->end("arret");
    EXPECT_EQ(veil->generation(), before + 1);
    EXPECT_TRUE(presenter->calls.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FreezeOverlayTest, TimersOfAVeilThatIsGoneDoNothing) {
    auto veil = make();
    { test::TaskProbe raise(veil->begin("creation")); }
    veil->settled();
    // Drops the test's reference while the cap and the settling timer are both pending. The two
    // still run below, so their callbacks must cope with a controller that no longer exists.
    veil.reset();
    presenter->calls.clear();
    EXPECT_EQ(scheduler->runAll(), 2u);
    EXPECT_TRUE(presenter->calls.empty());
}

TEST(OverlayTargets, LeaveOutOurDisplaysAndMarkMirrors) {
    const std::vector<OverlayInfo> infos = {{1, 0x610, {}, Rect(0, 0, 1512, 982)},
                                            {5, 0x5456, {}, Rect(1512, 0, 589, 1302)},
                                            {3, 0x10ac, 1, Rect(0, 0, 1512, 982)}};
    // A mirror stays in the list, flagged true, and only our own display is dropped.
    EXPECT_EQ(OverlayTargets::real(infos),
              (std::vector<OverlayDisplay>{{1, Rect(0, 0, 1512, 982), false},
                                           {3, Rect(0, 0, 1512, 982), true}}));
}

TEST(OverlayFrame, TargetTakesUsableCurrentBoundsElseTheLastGoodOnes) {
    const Rect last(1, 2, 3, 4);
    const Rect now(10, 20, 30, 40);
    struct Case {
        std::optional<Rect> current;
        bool mirror;
        Rect expected;
    };
    // Only the first case has bounds that are present, unmirrored and of positive size; each other
    // case breaks one of these conditions and falls back to the last frame.
    for (const auto& c : std::vector<Case>{{now, false, now},
                                           {std::nullopt, false, last},
                                           {now, true, last},
                                           {Rect(10, 20, 0, 40), false, last},
                                           {Rect(10, 20, 30, 0), false, last},
                                           {Rect(10, 20, -30, 40), false, last}}) {
        EXPECT_EQ(OverlayFrame::target(c.current, c.mirror, last), c.expected);
    }
}

TEST(OverlayFrame, CocoaFrameFlipsAroundThePrimaryHeight) {
    // The new y is the primary height less the old y and the rectangle's height: 1000 - 50 - 600 =
    // 350. A display taller than the primary goes negative, as 982 - 0 - 1302 = -320; x and the
    // size stay as they were.
    EXPECT_EQ(OverlayFrame::cocoaFrame(Rect(100, 50, 800, 600), 1000), Rect(100, 350, 800, 600));
    EXPECT_EQ(OverlayFrame::cocoaFrame(Rect(-589, 0, 589, 1302), 982), Rect(-589, -320, 589, 1302));
}

} // namespace
} // namespace tandemvue
