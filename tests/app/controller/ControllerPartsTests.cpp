// The controller's smaller parts: device position settings, the recording display wrapper and
// the main window opener.
#include "ControllerHarness.hpp"

#include "app/AppNotifications.hpp"
#include "app/InertDoubles.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "support/TaskProbe.hpp"

namespace tandemvue::test {
namespace {

constexpr ScreenSide left = ScreenSide::left;
constexpr ScreenSide right = ScreenSide::right;
constexpr ScreenSide top = ScreenSide::top;

// --- Settings ----------------------------------------------------------------------------------

TEST(TandemvueSettingsTest, ReadsEachSideOrRightForAnythingElse) {
    // An empty optional leaves the key unwritten, while QVariant() is written as a value that
    // holds no string. Both must read as right.
    struct Case {
        const char* name;
        std::optional<QVariant> iphone;
        std::optional<QVariant> ipad;
        ScreenSide iphoneSide;
        ScreenSide ipadSide;
    };
    const std::vector<Case> cases = {
        {"nothing stored", {}, {}, right, right},
        {"ipad on top", {}, QString("top"), right, top},
        {"both stored", QString("left"), QString("bottom"), left, ScreenSide::bottom},
        {"not a side", QString("Left"), QString("middle"), right, right},
        {"not a string", 3, QVariant(), right, right},
    };
    // Each case gets its own store, so a value written for one row cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = UserDefaults::inMemory();
        if (c.iphone) {
            defaults->set("tandemvue.side.iphone", *c.iphone);
        }
        if (c.ipad) {
            defaults->set("tandemvue.side.ipad", *c.ipad);
        }
        TandemvueSettings settings(defaults);
        EXPECT_EQ(settings.side(DeviceKind::iphone), c.iphoneSide);
        EXPECT_EQ(settings.side(DeviceKind::ipad), c.ipadSide);
        // Reading writes nothing: an odd value stays until the user picks a side.
        EXPECT_EQ(defaults->object("tandemvue.side.iphone").has_value(), c.iphone.has_value());
    }
}

// The slot reads the setting while the signal is being sent and still sees right, so the signal
// comes before the change, and it comes once. A listener that needs the new side must read it
// later.
TEST(TandemvueSettingsTest, SettingASideWritesOnlyItsKeyAfterAnnouncingIt) {
    auto defaults = UserDefaults::inMemory();
    TandemvueSettings settings(defaults);
    std::vector<ScreenSide> seenBefore;
    QObject::connect(&settings, &TandemvueSettings::objectWillChange,
                     [&] { seenBefore.push_back(settings.iphoneSide()); });
    settings.setSide(left, DeviceKind::iphone);
    EXPECT_EQ(seenBefore, std::vector{right});
    EXPECT_EQ(settings.iphoneSide(), left);
    EXPECT_EQ(defaults->string("tandemvue.side.iphone"), "left");
    EXPECT_FALSE(defaults->object("tandemvue.side.ipad"));
    // A second object over the same store reads left, which shows that the value was stored and
    // not just kept in the first object.
    EXPECT_EQ(TandemvueSettings(defaults).side(DeviceKind::iphone), left);
}

// Each call makes its own store, which is also not the standard one, so a test that changes a side
// does not alter another test's settings or the user's.
TEST(TandemvueSettingsTest, EphemeralSettingsAreSeparateAndStartFromTheDefaults) {
    auto a = TandemvueSettings::ephemeral();
    auto b = TandemvueSettings::ephemeral();
    a->setSide(top, DeviceKind::ipad);
    EXPECT_EQ(b->side(DeviceKind::ipad), right);
    EXPECT_NE(a->defaults(), b->defaults());
    EXPECT_NE(a->defaults(), UserDefaults::standard());
}

// --- Recording displays ------------------------------------------------------------------------

class RecordingDisplaysTest : public ::testing::Test {
protected:
    // Ends what a test may have left pending in the fake provider.
    void TearDown() override { base->finishAll(); }

    // The final {} gives the request a fresh lease. The lease tests rely on two leases made this
    // way being different.
    DisplayRequest request(int w = 1170, int h = 2532) {
        return DisplayRequest{w, h, 3, StreamMode::extend, DeviceKind::iphone, {}};
    }
    // For calls that finish at once: the base must not be holding and must have no makeError set.
    // Tests of failing or held calls use a TaskProbe directly.
    ProvidedDisplay make(const DisplayRequest& r) {
        TaskProbe<ProvidedDisplay> probe(recording->makeDisplay(r));
        EXPECT_TRUE(probe.done());
        return probe.value();
    }

    std::shared_ptr<FakeDisplays> base = std::make_shared<FakeDisplays>();
    std::shared_ptr<RecordingDisplays> recording = std::make_shared<RecordingDisplays>(base);
};

// The first make has no encoded size, so the requested 1170 by 2532 is recorded. The second asks
// for 640 by 360 but the provider reports 1000 by 500, and the reported size wins.
TEST_F(RecordingDisplaysTest, RecordsTheEncodedSizeOrElseTheRequestedOne) {
    auto first = request();
    make(first);
    EXPECT_EQ(recording->id(), 7u);
    EXPECT_EQ(recording->size(), (RecordingDisplays::Size{1170, 2532}));
    EXPECT_EQ(recording->request(), first);
    EXPECT_EQ(recording->provided(), base->provided);

    base->provided.encodedWidth = 1000;
    base->provided.encodedHeight = 500;
    make(request(640, 360));
    EXPECT_EQ(recording->size(), (RecordingDisplays::Size{1000, 500}));
}

// The record changes after the base has succeeded, so the failed 10 by 10 request leaves the first
// one in place.
TEST_F(RecordingDisplaysTest, AFailedMakeKeepsTheRecordAndPassesTheErrorOn) {
    auto first = request();
    make(first);
    base->makeError = DisplayError(DisplayError::displayLost);
    TaskProbe<ProvidedDisplay> probe(recording->makeDisplay(request(10, 10)));
    EXPECT_EQ(probe.errorAs<DisplayError>(), DisplayError(DisplayError::displayLost));
    EXPECT_EQ(recording->request(), first);
}

// A destroy with another lease reaches the base but leaves the record, so a late call for an older
// display cannot clear the current one. A cancel is forwarded too and does not clear the record,
// even with the recorded lease. The base ends with two destroys: other, then first.lease.
TEST_F(RecordingDisplaysTest, OnlyTheRecordedLeaseClearsTheRecordButEveryDestroyIsForwarded) {
    auto first = request();
    make(first);
    const DisplayLease other;
    recording->destroyDisplay(other);
    recording->cancelDisplay(first.lease);
    EXPECT_TRUE(recording->id());
    EXPECT_EQ(base->destroyed, std::vector{other});
    EXPECT_EQ(base->cancelled, std::vector{first.lease});

    recording->destroyDisplay(first.lease);
    EXPECT_FALSE(recording->id());
    EXPECT_FALSE(recording->size());
    EXPECT_FALSE(recording->provided());
    EXPECT_FALSE(recording->request());
    EXPECT_EQ(base->destroyed.size(), 2u);
}

TEST_F(RecordingDisplaysTest, AFailedResizeCallsBeginThenFailureAndRethrows) {
    make(request());
    std::vector<std::string> calls;
    recording->onResizeBegin = [&] { calls.push_back("begin"); };
    recording->onResizeFailure = [&] { calls.push_back("failure"); };
    // Holding the base splits the call in two: begin must have been reported while the resize is
    // still pending, and failure after the release. The size stays 1170 by 2532 because a failed
    // resize records nothing.
    base->hold = true;
    base->resizeError = DisplayError(DisplayError::displayLost);
    TaskProbe<ProvidedDisplay> probe(recording->resizeDisplay(request(1284, 2778)));
    EXPECT_EQ(calls, std::vector<std::string>{"begin"}) << "before anything is awaited";
    base->hold = false;
    base->release();
    EXPECT_EQ(calls, (std::vector<std::string>{"begin", "failure"}));
    EXPECT_EQ(probe.errorAs<DisplayError>(), DisplayError(DisplayError::displayLost));
    EXPECT_EQ(recording->size(), (RecordingDisplays::Size{1170, 2532}));
}

// The record takes its size from the new request and its bounds from the display that the base
// returned.
TEST_F(RecordingDisplaysTest, ASuccessfulResizeRecordsTheNewDisplay) {
    make(request());
    auto bigger = request(1284, 2778);
    TaskProbe<ProvidedDisplay> probe(recording->resizeDisplay(bigger));
    ASSERT_TRUE(probe.done());
    EXPECT_EQ(recording->size(), (RecordingDisplays::Size{1284, 2778}));
    EXPECT_EQ(recording->provided()->bounds, probe.value().bounds);
}

// Bounds that arrive before there is a display are dropped and do not create a record. Destroying
// all displays clears the record without needing a lease.
TEST_F(RecordingDisplaysTest, UpdatedBoundsApplyOnlyToARecordedDisplay) {
    recording->updateBounds(Rect(1, 2, 3, 4));
    EXPECT_FALSE(recording->provided());
    make(request());
    recording->updateBounds(Rect(1, 2, 3, 4));
    EXPECT_EQ(recording->provided()->bounds, Rect(1, 2, 3, 4));
    recording->destroyAllDisplays();
    EXPECT_FALSE(recording->provided());
}

// Both tasks end with an error instead of staying pending, so code that awaits them goes on to its
// failure path.
TEST(InertDoublesTest, InertDisplaysNeverMakeADisplay) {
    InertDisplays displays;
    TaskProbe<ProvidedDisplay> probe(displays.makeDisplay({}));
    EXPECT_TRUE(probe.failed());
    TaskProbe<ProvidedDisplay> resize(displays.resizeDisplay({}));
    EXPECT_EQ(resize.errorAs<DisplayError>(), DisplayError(DisplayError::unsupported));
    EXPECT_EQ(displays.liveBounds({}), LiveBounds::unknown());
}

// --- Main window opener ------------------------------------------------------------------------

TEST(WindowOpenerTest, VisibilityNeedsVisibleUncoveredAndOnTheActiveSpace) {
    struct Case {
        bool visible, occluded, active, expected;
    };
    // Each row after the first changes one input of the visible case, so each condition alone is
    // enough to hide the window. The second value is true for a covered window, the opposite sense
    // of occlusionVisible in AppWindow.
    for (const auto& c : std::vector<Case>{{true, false, true, true},
                                           {false, false, true, false},
                                           {true, true, true, false},
                                           {true, false, false, false}}) {
        EXPECT_EQ(MainWindowProbe::isEffectivelyVisible(c.visible, c.occluded, c.active),
                  c.expected);
    }
}

TEST(WindowOpenerTest, WithoutAMainWindowOpeningAsksForOneAndActivates) {
    auto desktop = platform::MemoryDesktop::make();
    // Has the main window's identifier and is fully visible, so isPanel alone is what rules it
    // out.
    desktop->addApplicationWindow(
        {.identifier = "main", .isPanel = true, .isVisible = true, .occlusionVisible = true});
    LiveWindowOpener opener(desktop);
    EXPECT_FALSE(opener.isMainWindowVisible()) << "a panel is never the main window";
    int reopens = 0;
    auto connection = QObject::connect(&AppNotifications::shared(),
                                       &AppNotifications::reopenMainWindow, [&] { ++reopens; });
    opener.openMainWindowAndActivate();
    // The notifier is shared by the whole process and the slot refers to the local counter, so the
    // connection must end before this test returns.
    QObject::disconnect(connection);
    EXPECT_EQ(reopens, 1);
    EXPECT_EQ(desktop->activations(), 1);
    // The application is activated, but the panel is not made key in place of the missing window.
    EXPECT_FALSE(desktop->keyWindow());
}

TEST(WindowOpenerTest, AHiddenMainWindowIsBroughtBackAndMadeKey) {
    struct Case {
        const char* name;
        platform::AppWindow window;
    };
    // "main" and "tandemvue-main-1" are both accepted as the main window. In the last two rows a
    // single condition keeps it from counting as visible.
    const std::vector<Case> cases = {
        {"miniaturised", {.identifier = "tandemvue-main-1", .isMiniaturized = true}},
        {"covered", {.identifier = "main", .isVisible = true, .occlusionVisible = false}},
        {"other space",
         {.identifier = "main",
          .isVisible = true,
          .occlusionVisible = true,
          .onActiveSpace = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = platform::MemoryDesktop::make();
        const uint64_t handle = desktop->addApplicationWindow(c.window);
        LiveWindowOpener opener(desktop);
        EXPECT_FALSE(opener.isMainWindowVisible());
        opener.openMainWindowAndActivate();
        // The opener is asked again after opening, so whatever hid the window must really have
        // been undone, not just the window made key.
        EXPECT_TRUE(opener.isMainWindowVisible());
        EXPECT_EQ(desktop->keyWindow(), handle);
        EXPECT_FALSE(desktop->applicationWindow(handle)->isMiniaturized);
    }
}

TEST(WindowOpenerTest, TheInertOpenerOpensNothing) {
    NoWindowOpener opener;
    // Reports a visible window although there is none, so a caller that opens the window when it
    // is hidden has no reason to act.
    EXPECT_TRUE(opener.isMainWindowVisible());
    int reopens = 0;
    auto connection = QObject::connect(&AppNotifications::shared(),
                                       &AppNotifications::reopenMainWindow, [&] { ++reopens; });
    opener.openMainWindowAndActivate();
    QObject::disconnect(connection);
    // Unlike LiveWindowOpener without a main window, it does not even send the request to reopen
    // one.
    EXPECT_EQ(reopens, 0);
}

} // namespace
} // namespace tandemvue::test
