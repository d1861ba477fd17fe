// The launch clean-up's decisions: other running instances, and the verdict on a saved state of
// the main display.
#include "ControllerHarness.hpp"
#include "app/App.hpp"
#include "app/Diagnostics.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/MainDisplayRecovery.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tandemvue {
namespace {

using namespace std::chrono_literals;

TEST(OtherInstancesTest, OnlyRunningInstancesOfTheSameApplicationOtherThanThisOneCount) {
    platform::MemoryRunningApplications applications("app.tandemvue.mac");
    // The list already holds this process, so an empty result shows that it is left out. The
    // clean-up may run just when no other instance is found.
    EXPECT_TRUE(otherInstancePIDs(applications).empty()) << "only this process";
    EXPECT_TRUE(LaunchCleanup::shouldRun(otherInstancePIDs(applications)));

    applications.launch("app.other", 4100);
    EXPECT_TRUE(otherInstancePIDs(applications).empty());
    // Same identifier but another process: this is what counts, and it holds the clean-up back.
    // The application launched before it had another identifier and changed nothing.
    applications.launch("app.tandemvue.mac", 4200);
    EXPECT_EQ(otherInstancePIDs(applications), std::vector<int32_t>{4200});
    EXPECT_FALSE(LaunchCleanup::shouldRun(otherInstancePIDs(applications)));
    applications.terminate(4200);
    EXPECT_TRUE(otherInstancePIDs(applications).empty());
}

TEST(OtherInstancesTest, TheProcessListFindsThisProgramsOwnProcess) {
    platform::ProcessRunningApplications applications("app.tandemvue.mac");
    const auto found = applications.withIdentifier("app.tandemvue.mac");
    // Looks for its own process among the results instead of comparing the whole list, because the
    // real machine may be running this program more than once.
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const auto& application) {
        return application.pid == ::getpid() && !application.isTerminated;
    }));
    EXPECT_TRUE(applications.withIdentifier("app.other").empty());
}

// The UUID is the one saved() uses, so a verdict made with this context depends on the time, the
// main display's id and whether one of our displays is online.
RecoveryContext contextAt(Date now, uint32_t mainID, bool online) {
    RecoveryContext made;
    made.now = now;
    made.mainID = mainID;
    made.mainUUID = std::string("UUID-1");
    made.tandemvueDisplayOnline = online;
    return made;
}

// Describes display 1 at the origin with mode 7. Together with contextAt(now, 1, false) and a
// recent date it is fit to be restored, so each test needs to spoil just the part it is about.
MainDisplayState saved(Date at) {
    return MainDisplayState{1, {0, 0}, {1512, 982}, {3024, 1964}, 7, "UUID-1", at};
}

TEST(MainDisplayRecoveryTest, VerdictChecksUuidIdAgeAndOurDisplaysInThatOrder) {
    const Date now = Date{} + 1'000'000'000s;
    struct Case {
        const char* name;
        MainDisplayState state;
        RecoveryContext context;
        RecoveryVerdict expected;
    };
    // The age is kept at 10 s, well within the limit, so that the UUID alone decides.
    auto withUUID = [&](std::optional<std::string> uuid) {
        auto s = saved(now - 10s);
        s.displayUUID = std::move(uuid);
        return s;
    };
    auto context = [&](uint32_t mainID, bool online) {
        RecoveryContext made;
        made.now = now;
        made.mainID = mainID;
        made.mainUUID = std::string("UUID-1");
        made.tandemvueDisplayOnline = online;
        return made;
    };
    const RecoveryContext ok = context(1, false);
    // The age limit is exclusive: 86399 s passes and 86400 s, a full day, does not. A date even 1
    // s ahead is refused for the same reason as an old one. A state without a UUID counts as a
    // different display. In "UUID before id" both are wrong, and the reason given shows which is
    // checked first.
    const std::vector<Case> cases = {
        {"fit", saved(now - 10s), ok, RecoveryVerdict::doRestore()},
        {"86399 s old", saved(now - 86399s), ok, RecoveryVerdict::doRestore()},
        {"86400 s old", saved(now - 86400s), ok,
         RecoveryVerdict::skip("etat trop ancien ou date incoherente")},
        {"future", saved(now + 1s), ok,
         RecoveryVerdict::skip("etat trop ancien ou date incoherente")},
        {"no saved UUID", withUUID(std::nullopt), ok,
         RecoveryVerdict::skip("UUID d'ecran different ou inconnu")},
        {"UUID before id", withUUID("UUID-2"), context(2, false),
         RecoveryVerdict::skip("UUID d'ecran different ou inconnu")},
        {"other main display", saved(now - 10s), context(2, false),
         RecoveryVerdict::skip("l'ecran sauvegarde n'est pas l'ecran principal actuel")},
        {"our display online", saved(now - 10s), context(1, true),
         RecoveryVerdict::skip("un ecran virtuel Tandemvue est en ligne")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MainDisplayRecovery::verdict(c.state, c.context), c.expected);
    }
}

TEST(MainDisplayRecoveryTest, RestoreIsNeededOnlyForAnotherOriginOrSize) {
    const auto state = saved(Date{});
    auto current = state;
    // Another mode number or UUID is no reason to touch the display while its place and sizes are
    // right. Without a current state there is nothing to compare, so no restore is asked for
    // either.
    current.modeID = 99;
    current.displayUUID = "UUID-9";
    EXPECT_FALSE(MainDisplayState::needsRestore(state, current));
    EXPECT_FALSE(MainDisplayState::needsRestore(state, std::nullopt));
    current.pixelSize = {1512, 982};
    EXPECT_TRUE(MainDisplayState::needsRestore(state, current));
    // Starting again from the saved state makes each difference stand alone; otherwise the pixel
    // size changed above would hide a comparison that ignores the origin.
    current = state;
    current.origin = {0, 1};
    EXPECT_TRUE(MainDisplayState::needsRestore(state, current));
    current = state;
    current.pointSize = {1000, 800};
    EXPECT_TRUE(MainDisplayState::needsRestore(state, current));
}

TEST(MainDisplayRecoveryTest, PickModePrefersTheSavedModeIdAmongTheMatchingSizes) {
    const auto state = saved(Date{});
    // Carries the saved mode number 7 with other sizes, to show that the number does not win over
    // the sizes.
    const DisplayModeInfo other{7, {1280, 800}, {2560, 1600}};
    const DisplayModeInfo a{3, {1512, 982}, {3024, 1964}};
    const DisplayModeInfo b{7, {1512, 982}, {3024, 1964}};
    const DisplayModeInfo c{8, {1512, 982}, {3024, 1964}};
    // The result is an index into the list. Both a and b have the right sizes and b has number 7,
    // so 2 is picked. With c instead no match has that number and the first match, 1, is taken.
    // When no sizes match there is no result, not a nearest guess.
    EXPECT_EQ(MainDisplayState::pickMode({other, a, b}, state), 2u);
    EXPECT_EQ(MainDisplayState::pickMode({other, a, c}, state), 1u);
    EXPECT_EQ(MainDisplayState::pickMode({other}, state), std::nullopt);
}

TEST(MainDisplayRecoveryTest, TheStateRoundTripsAndAnythingElseDecodesAsNone) {
    // A whole number of seconds, since the stored form keeps no fractions and the comparison is
    // exact.
    auto state = saved(Date{} + 1'000'000'000s);
    EXPECT_EQ(MainDisplayState::decode(state.encode()), state);
    state.displayUUID.reset();
    EXPECT_EQ(MainDisplayState::decode(state.encode()), state);
    // The stored date counts from the start of 2001 in UTC, which is 978307200 s after the 1970
    // epoch, so a stored 0 must decode to that moment. The text also has no UUID, which is
    // allowed.
    EXPECT_EQ(
        MainDisplayState::decode(
            R"({"id":1,"origin":[0,0],"pointSize":[1,2],"pixelSize":[2,4],"modeID":3,"savedAt":0})")
            ->savedAt,
        Date{} + 978307200s);
    // Each text breaks one thing: nothing at all, the wrong outer type, missing fields, a negative
    // id, an origin with one coordinate, a date that is text. All must give no state, since a
    // half-filled one could move the user's display.
    for (
        const char* bad :
        {"", "[]", "{}", R"({"id":1})",
         R"({"id":-1,"origin":[0,0],"pointSize":[1,2],"pixelSize":[2,4],"modeID":3,"savedAt":0})",
         R"({"id":1,"origin":[0],"pointSize":[1,2],"pixelSize":[2,4],"modeID":3,"savedAt":0})",
         R"({"id":1,"origin":[0,0],"pointSize":[1,2],"pixelSize":[2,4],"modeID":3,"savedAt":"x"})"}) {
        EXPECT_FALSE(MainDisplayState::decode(bad)) << bad;
    }
}

TEST(MainDisplayRecoveryTest, RunJudgesOnceRestoresWhenFitAndAlwaysClears) {
    const Date now = Date{} + 1'000'000'000s;
    auto defaults = UserDefaults::inMemory();
    UserDefaultsMainDisplayStore store(defaults);
    test::FakeArranger arranger;

    // With an empty store there is nothing to judge, which is told apart from a restore that was
    // tried by the missing outcome.
    EXPECT_EQ(MainDisplayRecovery::run(store, arranger, contextAt(now, 1, false)), std::nullopt);

    defaults->set(UserDefaultsMainDisplayStore::defaultKey,
                  QByteArray::fromStdString(saved(now - 10s).encode()));
    EXPECT_EQ(MainDisplayRecovery::run(store, arranger, contextAt(now, 1, false)),
              RestoreOutcome::restored);
    EXPECT_EQ(arranger.restored, std::vector{saved(now - 10s)});
    // The state is removed once it has been used, so that the next launch does not judge it again.
    EXPECT_FALSE(defaults->object(UserDefaultsMainDisplayStore::defaultKey));

    defaults->set(UserDefaultsMainDisplayStore::defaultKey,
                  QByteArray::fromStdString(saved(now - 10s).encode()));
    // Our own display being online makes the verdict a skip. The arranger's list still holds just
    // the entry from the run before, and the state is cleared all the same.
    EXPECT_EQ(MainDisplayRecovery::run(store, arranger, contextAt(now, 1, true)), std::nullopt);
    EXPECT_EQ(arranger.restored, std::vector{saved(now - 10s)});
    EXPECT_FALSE(defaults->object(UserDefaultsMainDisplayStore::defaultKey));

    // Text that cannot be decoded is cleared too, or it would stay in the defaults and fail at
    // each launch.
    defaults->set(UserDefaultsMainDisplayStore::defaultKey, QByteArray("not json"));
    EXPECT_EQ(MainDisplayRecovery::run(store, arranger, contextAt(now, 1, false)), std::nullopt);
    EXPECT_FALSE(defaults->object(UserDefaultsMainDisplayStore::defaultKey));
}

TEST(LaunchCleanupTest, TheSavedMainDisplayIsPutBackThroughTheArranger) {
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    const uint32_t main = desktop->mainDisplayID();
    // Whole seconds, as the stored form keeps them.
    MainDisplayState state =
        saved(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 10s);
    // The id and UUID must be those of the desktop's real main display, because the clean-up
    // builds its context from that desktop and would otherwise skip the state.
    state.id = main;
    state.displayUUID = desktop->uuidString(main);
    ASSERT_TRUE(state.displayUUID);
    auto defaults = UserDefaults::inMemory();
    defaults->set(UserDefaultsMainDisplayStore::defaultKey,
                  QByteArray::fromStdString(state.encode()));
    UserDefaultsMainDisplayStore store(defaults);
    test::FakeArranger arranger;
    // No time is passed in: the clean-up judges the age by the system clock, which is why the
    // state is dated 10 s before the present and not at a fixed date.
    runLaunchCleanup(*desktop, store, arranger);
    EXPECT_EQ(arranger.restored, std::vector{state});
    EXPECT_FALSE(defaults->object(UserDefaultsMainDisplayStore::defaultKey));
}

// The saved state put back on the displays themselves: the mode always, the origin only for the
// main display, and every way it cannot be done reported as the launch log says.
TEST(LaunchCleanupTest, TheLiveArrangerPutsTheSavedModeBackAndTellsWhyNot) {
    using platform::MemoryDesktop;
    // The step of the display configuration that the desktop is told to fail. Both failures must
    // end in the same outcome and leave the displays as they were.
    enum class Refuse { nothing, begin, completion };
    struct Saved {
        bool onSecond; // the second display, not the main one
        Point origin;
        Size points;
        Size pixels;
    };
    struct After {
        RestoreOutcome outcome;
        const char* logged; // the error line, or none
        Size points;        // of the saved display
        Point second;       // the second display's origin
    };
    struct Case {
        const char* name;
        Saved saved;
        Refuse refuse;
        After after;
    };
    const Size builtin{1512, 982}, builtinPixels{3024, 1964};
    // This pair is a mode that the built-in display offers. Crossed with builtinPixels it matches
    // none, which gives the case without a mode.
    const Size smaller{1352, 878}, smallerPixels{2704, 1756};
    const Size wide{1920, 1080}, hd{1280, 720};
    // The second display sits directly right of the built-in one, 1512 points wide.
    const Point beside{1512, 0};
    const char* failed = "error restauration ecran principal echouee (1 mode(s) essaye(s))";
    const char* noMode =
        "error restauration ecran principal : aucun mode correspondant (points + pixels)";
    // For the main display saved at (100, 50), the second one goes from (1512, 0) to (1512 - 100,
    // 0 - 50), that is (1412, -50). For the second display the saved origin (0, 900) is ignored
    // and just its mode changes. A missing mode is impossible, while a mode that was found but
    // could not be applied is failed, and the log line counts the attempts.
    const std::vector<Case> cases = {
        {"as saved",
         {false, {0, 0}, builtin, builtinPixels},
         Refuse::nothing,
         {RestoreOutcome::notNeeded, nullptr, builtin, beside}},
        {"another mode",
         {false, {0, 0}, smaller, smallerPixels},
         Refuse::nothing,
         {RestoreOutcome::restored, nullptr, smaller, beside}},
        // The main display stays the origin of the desktop: the others move by as much.
        {"the main display elsewhere",
         {false, {100, 50}, builtin, builtinPixels},
         Refuse::nothing,
         {RestoreOutcome::restored, nullptr, builtin, {1412, -50}}},
        {"no mode of those points and pixels",
         {false, {0, 0}, smaller, builtinPixels},
         Refuse::nothing,
         {RestoreOutcome::impossible, noMode, builtin, beside}},
        {"the transaction does not begin",
         {false, {0, 0}, smaller, smallerPixels},
         Refuse::begin,
         {RestoreOutcome::failed, failed, builtin, beside}},
        {"the transaction does not complete",
         {false, {0, 0}, smaller, smallerPixels},
         Refuse::completion,
         {RestoreOutcome::failed, failed, builtin, beside}},
        {"a display not the main one keeps its place",
         {true, {0, 900}, hd, hd},
         Refuse::nothing,
         {RestoreOutcome::restored, nullptr, hd, beside}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case, so that neither a changed mode nor a failure switch reaches
        // the next one.
        auto desktop = MemoryDesktop::makeWithBuiltinDisplay();
        const uint32_t main = desktop->mainDisplayID();
        MemoryDesktop::DisplaySpec spec;
        spec.modes = {{0, 1920, 1080, 1920, 1080, 60}, {0, 1280, 720, 1280, 720, 60}};
        const uint32_t second = desktop->plugDisplay(spec);
        // The expected origins are worked out from this starting place, so the case stops here if
        // the desktop puts the display elsewhere.
        ASSERT_EQ(desktop->bounds(second), Rect(beside, wide));
        const uint32_t id = c.saved.onSecond ? second : main;
        // Switched on after the second display is in place, so that they bear on the restore and
        // not on the set-up. Both are off for Refuse::nothing.
        desktop->failBeginConfiguration(c.refuse == Refuse::begin);
        desktop->failCompleteConfiguration(c.refuse == Refuse::completion);
        LiveDisplayArranger arranger(desktop);
        test::LogCapture log(DiagLog::display());

        const MainDisplayState state{id,
                                     c.saved.origin,
                                     c.saved.points,
                                     c.saved.pixels,
                                     2,
                                     desktop->uuidString(id),
                                     std::chrono::system_clock::now()};
        EXPECT_EQ(arranger.restoreMain(state), c.after.outcome);
        EXPECT_EQ(desktop->bounds(id).size, c.after.points);
        EXPECT_EQ(desktop->bounds(second).origin, c.after.second);
        const auto lines = log.lines();
        if (c.after.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{c.after.logged});
        } else {
            // The message is built only when the check fails, so front() is not called on an empty
            // list.
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

TEST(LaunchCleanupTest, AnOfflineDisplayIsNotRestored) {
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    LiveDisplayArranger arranger(desktop);
    test::LogCapture log(DiagLog::display());
    // The desktop has no display 99. The outcome is failed, as for a refused transaction, so the
    // log line is what tells the two apart.
    const MainDisplayState state{
        99, {0, 0}, {1512, 982}, {3024, 1964}, 1, std::nullopt, std::chrono::system_clock::now()};
    EXPECT_EQ(arranger.restoreMain(state), RestoreOutcome::failed);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "error restauration ecran principal impossible : ecran hors ligne"});
}

} // namespace
} // namespace tandemvue
