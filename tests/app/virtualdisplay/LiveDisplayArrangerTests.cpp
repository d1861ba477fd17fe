/*
 * Runs the live arranger, DisplayPlacement and UnmirrorHelper against a desktop held in memory.
 * The fixture sets up a main display and one virtual display, and an EventLog records the change
 * events from the moment it is made. Most tests prepare the desktop, start a log, make one call,
 * then compare both the events and the resulting state. As the events are compared as a whole, a
 * second transaction or a needless change fails the test even when the displays end up in the
 * right place.
 */
#include "app/VirtualDisplay/DisplayPlacement.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/UnmirrorHelper.hpp"
#include "platform/MemoryTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tandemvue::platform {
using testing::operator<<;
} // namespace tandemvue::platform

namespace tandemvue {
namespace {

using platform::MemoryDesktop;
using platform::testing::EventLog;
using Event = MemoryDesktop::Event;
namespace F = platform::DisplayChange;

constexpr uint32_t builtin = 1;
// Width and height in points, then in pixels, then the rate.
const DisplayModeSpec builtinMode{1512, 982, 3024, 1964, 60};
const Size phonePoints{589, 1302};

// The change events of one reconfiguration: a begin event per display, then one event per display.
std::vector<Event> oneReconfiguration(const std::vector<Event>& changes) {
    std::vector<Event> events;
    // All begin events come before the first change. One changed display therefore gives three
    // events in total, and two give five.
    for (const auto& e : changes) {
        events.push_back({e.display, F::begin});
    }
    events.insert(events.end(), changes.begin(), changes.end());
    events.push_back({0, 0}); // the screen parameters changed
    return events;
}

// The built-in display as main, and one of our virtual displays of 589 x 1302 points that also
// offers the built-in display's mode, listed first (so it is the current one).
struct Arranger : ::testing::Test {
    // With no delay the virtual display is online once its settings are applied, so the tests can
    // use it without waiting.
    std::shared_ptr<MemoryDesktop> desktop =
        MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    LiveDisplayArranger arranger{desktop};
    // The order of these members matters, as they are initialised from top to bottom:
    // makeVirtual() needs the desktop, and the ID is read from the finished handle.
    std::unique_ptr<platform::VirtualDisplayHandle> handle = makeVirtual();
    uint32_t virtualID = handle->displayID();

    std::unique_ptr<platform::VirtualDisplayHandle> makeVirtual() {
        // The pixel size has to hold both modes at two pixels per point: 2 * 1512 = 3024 is the
        // larger width and 2 * 1302 = 2604 the larger height.
        auto h = desktop->create({"Tandemvue", 3024, 2604, {349, 300.6}, 0x5456, 7, 0x1234});
        EXPECT_TRUE(h->applySettings({true, {{1512, 982, 60}, {589, 1302, 60}}}));
        return h;
    }
    // Makes a transaction of its own. Tests that log events call it before creating the log, so
    // that the preparation is not counted.
    void mirror(uint32_t display, uint32_t source) {
        auto config = desktop->beginConfiguration();
        ASSERT_TRUE(config->configureMirror(display, source));
        ASSERT_TRUE(config->complete());
    }
    MemoryDesktop::DisplayState state(uint32_t id) { return desktop->display(id).value(); }
};

TEST_F(Arranger, ReadsTheDisplaysAsTheyAre) {
    EXPECT_EQ(arranger.mainDisplayID(), builtin);
    EXPECT_EQ(arranger.mainDisplayBounds(), Rect(0, 0, 1512, 982));
    EXPECT_EQ(arranger.mainDisplayPixelSize(), (Size{3024, 1964}));
    EXPECT_EQ(arranger.mainDisplayModeSpec(), builtinMode);
    EXPECT_EQ(arranger.currentModeSpec(virtualID), (DisplayModeSpec{1512, 982, 3024, 1964, 60}));
    // The desktop has put the virtual display directly to the right of the main one, so it starts
    // at x = 1512.
    EXPECT_EQ(arranger.bounds(virtualID), Rect(1512, 0, 1512, 982));
    EXPECT_TRUE(arranger.isOnline(virtualID));
    EXPECT_EQ(arranger.describeModes(builtin),
              "courant=1512x982pt/3024x1964px liste=[1512x982pt/3024x1964px,"
              "1352x878pt/2704x1756px,1800x1169pt/3600x2338px,1147x745pt/2294x1490px]");
    EXPECT_EQ(arranger.describeModes(virtualID),
              "courant=1512x982pt/3024x1964px liste=[1512x982pt/3024x1964px,"
              "589x1302pt/1178x2604px]");
    EXPECT_EQ(LiveDisplayArranger::uuidString(*desktop, builtin), desktop->uuidString(builtin));

    // A display the system does not know.
    EXPECT_EQ(arranger.currentModeSpec(99), std::nullopt);
    // An unknown display gives placeholders and empty values instead of an error.
    EXPECT_EQ(arranger.describeModes(99), "courant=? liste=[]");
    EXPECT_FALSE(arranger.isOnline(99));
    EXPECT_EQ(LiveDisplayArranger::uuidString(*desktop, 99), std::nullopt);
}

// The desktop reports a rate of 0 here, and the arranger replaces it with 60 when it reads the
// mode.
TEST_F(Arranger, AModeWithoutARateReadsAsSixtyHertz) {
    const uint32_t tv = desktop->plugDisplay({.modes = {{0, 1280, 720, 1280, 720, 0}}});
    EXPECT_EQ(arranger.currentModeSpec(tv), (DisplayModeSpec{1280, 720, 1280, 720, 60}));
}

TEST_F(Arranger, OtherDisplayBoundsLeaveOutTheExcludedAndTheMirroringDisplays) {
    const uint32_t left = desktop->plugDisplay(
        {.modes = {{0, 1920, 1080, 1920, 1080, 60}}, .origin = Point{-1920, 0}});
    const uint32_t mirroring = desktop->plugDisplay({.modes = {{0, 1280, 720, 1280, 720, 60}}});
    mirror(mirroring, builtin);
    // The mirroring display is missing although it is not excluded: it shows another display's
    // area and takes up no place of its own.
    EXPECT_EQ(arranger.otherDisplayBounds({virtualID, builtin}),
              (std::vector<Rect>{Rect(-1920, 0, 1920, 1080)}));
    EXPECT_EQ(arranger.otherDisplayBounds({builtin}),
              (std::vector<Rect>{Rect(1512, 0, 1512, 982), Rect(-1920, 0, 1920, 1080)}));
    // Four displays are online; the mirroring one is left out even when nothing is excluded.
    EXPECT_EQ(arranger.otherDisplayBounds({}).size(), 3u);
    (void)left;
}

// The three changes must share one transaction. Done one after the other, they would give several
// reconfigurations, each with its own begin and end events.
TEST_F(Arranger, SettleUnmirrorsSelectsTheModeAndMovesInOneReconfiguration) {
    mirror(virtualID, builtin);
    EventLog log(desktop);
    ASSERT_TRUE(arranger.settle(virtualID, {1512, -160}, {virtualID}, phonePoints));
    // A single event for the display carries all the flags together.
    EXPECT_EQ(log.take(), oneReconfiguration({{virtualID, F::moved | F::setMode | F::unmirror |
                                                              F::desktopShape}}));
    EXPECT_EQ(state(virtualID).mirrorOf, platform::nullDisplay);
    EXPECT_EQ(arranger.bounds(virtualID), Rect(1512, -160, 589, 1302));
    EXPECT_EQ(arranger.currentModeSpec(virtualID), (DisplayModeSpec{589, 1302, 1178, 2604, 60}));
}

// With nothing to unmirror and no size given, the current mode stays, and the event has neither
// the mode nor the unmirror flag.
TEST_F(Arranger, SettleOnlyMovesWhenNothingElseIsAsked) {
    EventLog log(desktop);
    ASSERT_TRUE(arranger.settle(virtualID, {1512, 10}, {}, std::nullopt));
    EXPECT_EQ(log.take(), oneReconfiguration({{virtualID, F::moved | F::desktopShape}}));
    EXPECT_EQ(arranger.bounds(virtualID), Rect(1512, 10, 1512, 982));
}

TEST_F(Arranger, SettleSkipsAModeTheDisplayDoesNotOfferAndStillMoves) {
    EventLog log(desktop);
    // The display offers no mode of 1000 x 1000 points. That is not a failure: the mode is passed
    // over and the move still goes through.
    ASSERT_TRUE(arranger.settle(virtualID, {1512, 10}, {}, Size{1000, 1000}));
    EXPECT_EQ(log.take(), oneReconfiguration({{virtualID, F::moved | F::desktopShape}}));
    EXPECT_EQ(arranger.currentModeSpec(virtualID), builtinMode);
}

TEST_F(Arranger, ASettleThatFailsChangesNothing) {
    // Plugged in and removed again to get an ID that was once valid but is no longer online.
    const uint32_t gone = desktop->plugDisplay({});
    desktop->unplugDisplay(gone);
    mirror(virtualID, builtin);
    struct Case {
        const char* name;
        std::vector<uint32_t> unmirror;
        Point origin;
        bool failBegin, failComplete;
    };
    // When a later unmirror fails, the change for virtualID has already been entered in the open
    // transaction, so giving up must drop that one too.
    const Case cases[] = {
        // The first display to take out went away since the census.
        {"first unmirror fails", {gone, virtualID}, {1512, -160}, false, false},
        {"a later unmirror fails", {virtualID, gone}, {1512, -160}, false, false},
        {"cannot begin", {virtualID}, {1512, -160}, true, false},
        {"cannot complete", {virtualID}, {1512, -160}, false, true},
        {"origin not a number",
         {virtualID},
         {std::numeric_limits<double>::quiet_NaN(), 0},
         false,
         false},
    };
    // The cases run on the same desktop without a reset between them. This works only because each
    // failure has to leave the display as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every round, also to false, because the desktop keeps the setting from the case
        // before.
        desktop->failBeginConfiguration(c.failBegin);
        desktop->failCompleteConfiguration(c.failComplete);
        EventLog log(desktop);
        EXPECT_FALSE(arranger.settle(virtualID, c.origin, c.unmirror, phonePoints));
        EXPECT_EQ(log.take(), std::vector<Event>{});
        EXPECT_EQ(state(virtualID).mirrorOf, builtin);
        EXPECT_EQ(arranger.currentModeSpec(virtualID), builtinMode);
        // As a mirror of the main display, the virtual one has that display's origin.
        EXPECT_EQ(arranger.bounds(virtualID).origin, (Point{0, 0}));
    }
}

TEST_F(Arranger, SetOriginMovesOneDisplayInOneTransaction) {
    EventLog log(desktop);
    ASSERT_TRUE(arranger.setOrigin({1512.9, -40.7}, virtualID));
    EXPECT_EQ(log.take(), oneReconfiguration({{virtualID, F::moved | F::desktopShape}}));
    // The fractions are dropped: 1512.9 gives 1512, and -40.7 gives -40 rather than -41.
    EXPECT_EQ(arranger.bounds(virtualID).origin, (Point{1512, -40})); // toward zero

    desktop->failCompleteConfiguration(true);
    EXPECT_FALSE(arranger.setOrigin({0, 982}, virtualID));
    desktop->failCompleteConfiguration(false);
    desktop->failBeginConfiguration(true);
    EXPECT_FALSE(arranger.setOrigin({0, 982}, virtualID));
    desktop->failBeginConfiguration(false);
    // Both failure settings are off again by now, so it is the unknown display that makes this
    // call fail.
    EXPECT_FALSE(arranger.setOrigin({0, 982}, 99));
    // The earlier take() emptied the log, so this covers the three failed calls together.
    EXPECT_EQ(log.take(), std::vector<Event>{});
    EXPECT_EQ(arranger.bounds(virtualID).origin, (Point{1512, -40}));
}

// Displays on all four sides of the main display, each in the way of a display placed there.
TEST_F(Arranger, PlacesADisplayOnEachSidePastTheDisplayInTheWay) {
    // Takes the fixture's virtual display away, which would otherwise stand at x = 1512, where the
    // right-hand display goes.
    handle.reset();
    desktop->plugDisplay({.modes = {{0, 1920, 1080, 1920, 1080, 60}}, .origin = Point{-1920, 0}});
    desktop->plugDisplay({.modes = {{0, 1920, 1080, 1920, 1080, 60}}, .origin = Point{1512, 0}});
    desktop->plugDisplay({.modes = {{0, 1280, 1080, 1280, 1080, 60}}, .origin = Point{0, -1080}});
    desktop->plugDisplay({.modes = {{0, 1280, 720, 1280, 720, 60}}, .origin = Point{0, 982}});
    auto phone = desktop->create({"Tandemvue", 1178, 2604, {136, 300.7}, 0x5456, 7, 0x99});
    ASSERT_TRUE(phone->applySettings({true, {{589, 1302, 60}}}));
    const uint32_t id = phone->displayID();
    // Past the display on the right: 1512 + 1920 = 3432.
    ASSERT_EQ(arranger.bounds(id).origin, (Point{3432, 0})); // where the desktop put it

    struct Case {
        ScreenSide side;
        Point origin;
    };
    // Beside the main display, y is (982 - 1302) / 2 = -160. On the right, x is 1512 + 1920 =
    // 3432, and on the left -1920 - 589 = -2509. Above and below, x is (1512 - 589) / 2 = 461.5,
    // rounded to 462; y is -1080 - 1302 = -2382 above and 982 + 720 = 1702 below.
    const Case cases[] = {
        {ScreenSide::right, {3432, -160}},
        {ScreenSide::left, {-2509, -160}},
        {ScreenSide::top, {462, -2382}},
        {ScreenSide::bottom, {462, 1702}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.side));
        // A new log for each side. The display starts from where the previous side left it, so
        // every placement is a real move.
        EventLog log(desktop);
        const auto placed = DisplayPlacement::place(id, phonePoints, c.side, arranger);
        EXPECT_EQ(placed, (PlacementResult{true, Rect(c.origin, phonePoints)}));
        EXPECT_EQ(log.take(), oneReconfiguration({{id, F::moved | F::desktopShape}}));
        // The main display must stay at the origin, since the positions on all sides are worked
        // out from it.
        EXPECT_EQ(arranger.mainDisplayBounds(), Rect(0, 0, 1512, 982));
    }
}

// Placing compares the wanted position with the current one first. The second call must report
// success although a transaction could not even begin.
TEST_F(Arranger, PlacingADisplayAlreadyInPlaceMakesNoTransaction) {
    ASSERT_TRUE(
        DisplayPlacement::place(virtualID, {1512, 982}, ScreenSide::top, arranger).succeeded);
    EventLog log(desktop);
    desktop->failBeginConfiguration(true); // any transaction would now fail
    const auto again = DisplayPlacement::place(virtualID, {1512, 982}, ScreenSide::top, arranger);
    EXPECT_EQ(again, (PlacementResult{true, Rect(0, -982, 1512, 982)}));
    EXPECT_EQ(log.take(), std::vector<Event>{});
}

TEST_F(Arranger, AFailedPlacementReportsWhereTheDisplayReallyIs) {
    desktop->failCompleteConfiguration(true);
    EventLog log(desktop);
    const auto placed = DisplayPlacement::place(virtualID, {1512, 982}, ScreenSide::left, arranger);
    // The place wanted on the left would start at x = -1512. The result holds the bounds read
    // after the failure, so a caller learns the true position and not the intended one.
    EXPECT_EQ(placed, (PlacementResult{false, Rect(1512, 0, 1512, 982)}));
    EXPECT_EQ(log.take(), std::vector<Event>{});
}

// A foreign display leaves its set too when its source is ours. Here virtualID mirrors the main
// display and theirs mirrors virtualID, so both are taken out, while alsoTheirs mirrors the main
// display directly and stays.
TEST_F(Arranger, UnmirroringTakesOurDisplaysOutOfTheirSetsInOneTransaction) {
    const uint32_t theirs = desktop->plugDisplay({.vendor = 0x10ac});
    const uint32_t alsoTheirs = desktop->plugDisplay({.vendor = 0x10ac});
    mirror(virtualID, builtin);
    mirror(theirs, virtualID);
    mirror(alsoTheirs, builtin); // no display of ours in this set

    EXPECT_EQ(UnmirrorHelper::onlineDisplays(*desktop),
              (std::vector<DisplayInfo>{{builtin, 0x4d45, std::nullopt},
                                        {virtualID, 0x5456, builtin},
                                        {theirs, 0x10ac, virtualID},
                                        {alsoTheirs, 0x10ac, builtin}}));

    // Sparing our display leaves its set alone, without a transaction.
    EventLog log(desktop);
    // Sparing virtualID also spares theirs, which mirrors it. With nothing left to do, the count
    // is 0.
    EXPECT_EQ(UnmirrorHelper::unmirrorTandemvueDisplays(*desktop, {virtualID}), 0);
    EXPECT_EQ(log.take(), std::vector<Event>{});

    desktop->failCompleteConfiguration(true);
    // The result counts displays really taken out, so a transaction that cannot complete gives 0
    // and not the 2 that were planned.
    EXPECT_EQ(UnmirrorHelper::unmirrorTandemvueDisplays(*desktop, {}), 0);
    desktop->failCompleteConfiguration(false);
    EXPECT_EQ(log.take(), std::vector<Event>{});

    EXPECT_EQ(UnmirrorHelper::unmirrorTandemvueDisplays(*desktop, {}), 2);
    auto events = log.take();
    // Two begin events, two changes and the closing event: both displays went in the same
    // transaction. Two transactions would give six.
    ASSERT_EQ(events.size(), 5u);
    // Counted and not compared in sequence, so the test does not depend on which of the two
    // displays comes first.
    EXPECT_EQ(std::count(events.begin(), events.end(), Event{virtualID, F::begin}), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), Event{theirs, F::begin}), 1);
    EXPECT_EQ(events.back(), (Event{0, 0}));
    EXPECT_EQ(state(virtualID).mirrorOf, platform::nullDisplay);
    EXPECT_EQ(state(theirs).mirrorOf, platform::nullDisplay);
    EXPECT_EQ(state(alsoTheirs).mirrorOf, builtin);
}

} // namespace
} // namespace tandemvue
