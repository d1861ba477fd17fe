// What the display provider does around and after a build: standby and its reuse, resizing,
// veiled destruction, mirror mode and the quit path, on the memory desktop.
#include "ProviderSupport.hpp"

#include "app/Diagnostics.hpp"
#include "app/MirrorCapture.hpp"
#include "app/VirtualDisplay/StandbyText.hpp"

namespace tandemvue::test {
namespace {

using platform::testing::EventLog;

// Adds a starting point with exactly one display on standby and empty records, so that
// expectations cover only what happens after the session has ended.
class Standby : public ProviderTest {
public:
    // A device's session came and went: its display is kept.
    ProvidedDisplay kept() {
        // Runs a whole session through a newly made provider. Standby has to be allowed at this
        // point, by the switch, the recording permission and the policy, or the check on
        // standbyDisplayID() fails.
        make();
        const auto r = request();
        const auto provided = served(r);
        provider->destroyDisplay(r.lease);
        EXPECT_EQ(provider->standbyDisplayID(), provided.id);
        // Building the display and putting it on standby both leave entries behind; they are
        // dropped here so that tests can compare the complete lists.
        journal.clear();
        standbyChanges.clear();
        return provided;
    }
};

TEST_F(Standby, ADeviceThatComesBackGetsItsKeptDisplayWithNoDisplayChangeAtAll) {
    make();
    const auto r = request();
    const auto first = served(r);
    journal.clear();
    EventLog log(desktop);
    LogCapture lines(DiagLog::display());
    provider->destroyDisplay(r.lease);
    // Kept for 120 seconds, and the end time is published.
    EXPECT_EQ(standbyChanges, (std::vector<std::optional<Date>>{now + std::chrono::seconds(120)}));
    // The display still exists, but its lease has ended, so the lease no longer leads to any
    // bounds.
    EXPECT_EQ(provider->liveBounds(r.lease), LiveBounds::offline());
    EXPECT_TRUE(contains(lines.lines(),
                         "ecran en veille depuis maintenant : display=" + std::to_string(first.id) +
                             " jusqu'a 1800000120.000000 (120 s)"));

    // Half of the 120 seconds has gone by, so the kept display is still available.
    scheduler->advance(60);
    // Each request carries a lease of its own. Reuse therefore depends on the display fitting the
    // request, not on the old lease coming back.
    const auto again = request();
    auto probe = start(again);
    // No time passes: reuse takes one turn of the loop, with no online wait and no menu-bar
    // measurement to sit through.
    scheduler->advance(0);
    ASSERT_TRUE(probe->done());
    EXPECT_EQ(probe->value(), first);
    EXPECT_EQ(group(log.take()), Reconfigurations{});
    // Neither veil nor guard is involved, since nothing on the desktop changes.
    EXPECT_EQ(journal, Journal{});
    EXPECT_EQ(standbyChanges.back(), std::nullopt);
    EXPECT_EQ(provider->standbyDisplayID(), std::nullopt);
    EXPECT_EQ(host->created.size(), 1u);
    // The expiry timer of the reused display never fires.
    scheduler->advance(200);
    // The clock now stands at 60 + 200 = 260 seconds, well past the original end at 120, and the
    // display is still in use.
    EXPECT_EQ(ours(), std::vector<uint32_t>{first.id});
    EXPECT_TRUE(contains(lines.lines(), "ecran en veille reutilise (aucune reconfiguration)"));
}

// Each case keeps a display, changes one circumstance, then asks for a display again. The provider
// must notice the mismatch, log the reason and replace the kept display.
TEST_F(Standby, AKeptDisplayThatNoLongerFitsIsDestroyedBeforeANewOneIsMade) {
    struct Case {
        // Matched literally against the log line. A changed position setting is reported with the
        // same reason as a changed size.
        const char* reason;
        // Runs after the display was put on standby and before the next request, with the id of
        // the kept display.
        std::function<void(Standby&, uint32_t kept)> change;
        DisplayRequest (*next)(Standby&);
    };
    // The plus sign turns the lambda into a plain function pointer, the type of Case::next; such a
    // lambda cannot capture anything.
    const auto same = +[](Standby& t) { return t.request(); };
    const std::vector<Case> cases{
        {"autorisation", [](Standby& t, uint32_t) { t.recordingAllowed = false; }, same},
        {"taille differente", [](Standby&, uint32_t) {},
         +[](Standby& t) { return t.request(1179, 2556, 3); }},
        // The device's position setting changed between the sessions.
        {"taille differente",
         [](Standby& t, uint32_t) { t.sides[DeviceKind::iphone] = ScreenSide::top; }, same},
        // The guess moved too, and the size: the menu bar is named.
        {"barre de menus differente", [](Standby& t, uint32_t) { t.guess = 30; },
         +[](Standby& t) { return t.request(1179, 2556, 3); }},
        {"hors ligne", [](Standby& t, uint32_t id) { t.host->offline.insert(id); }, same},
        {"disposition modifiee",
         [](Standby& t, uint32_t id) {
             // Moves the kept display to the top of the main display's right edge, away from the
             // vertically centred place it was given. Its size stays the same, so only the
             // arrangement differs.
             ASSERT_TRUE(t.arranger->setOrigin({1512, 0}, id));
         },
         same},
        {"bornes differentes",
         [](Standby& t, uint32_t id) {
             // Here the display's mode is changed instead of its origin, which is reported as
             // different bounds and not as a changed arrangement.
             auto config = t.desktop->beginConfiguration();
             ASSERT_TRUE(config->configureMode(id, t.desktop->allModes(id).at(0)));
             ASSERT_TRUE(config->complete());
         },
         same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Makes the provider afresh and clears the records, so the journal indices below count
        // from the start of the new build.
        const auto old = kept();
        c.change(*this, old.id);
        EventLog log(desktop);
        LogCapture lines(DiagLog::display());
        const auto fresh = served(c.next(*this));
        EXPECT_NE(fresh.id, old.id);
        EXPECT_TRUE(
            contains(lines.lines(), std::string("ecran en veille detruit (") + c.reason + ")"));
        EXPECT_FALSE(desktop->display(old.id).has_value());
        // The kept display goes inside the brackets of the new build, before the new one comes.
        const auto events = group(log.take());
        ASSERT_FALSE(events.empty());
        // The removal must be the very first change on the desktop, ahead of the new display's
        // arrival.
        EXPECT_EQ(events[0].at(0), (Event{old.id, removed}));
        // Entries 0 and 1 are the creation veil's begin and up, so the guard opens only once the
        // veil is in place.
        EXPECT_EQ(journal.at(2), "guard.begin");
        // A single empty value: the standby ended, and the new display is in a session rather than
        // on standby.
        EXPECT_EQ(standbyChanges, (std::vector<std::optional<Date>>{std::nullopt}));
        // Back to a clean desktop for the next case.
        provider->destroyAllDisplays();
        // The host's offline set and the permission, side and guess outlive a case; left changed,
        // they would make the next one fail for the wrong reason.
        host->offline.clear();
        recordingAllowed = true;
        sides[DeviceKind::iphone] = ScreenSide::right;
        guess = 24;
    }
}

// Standby needs the switch, the recording permission and a policy together. Each case withdraws
// one of them and expects the display to be destroyed through the veil.
TEST_F(Standby, AnEndingSessionsDisplayIsDestroyedWhenStandbyIsNotAllowed) {
    struct Case {
        const char* why;
        bool keepSwitch;
        bool recording;
        bool config;
    };
    for (const Case c :
         {Case{"switch off", false, true, true}, Case{"recording withdrawn", true, false, true},
          Case{"no standby policy", true, true, false}}) {
        SCOPED_TRACE(c.why);
        switches.keepVirtualDisplay = c.keepSwitch;
        recordingAllowed = c.recording;
        withStandby = c.config;
        make();
        const auto r = request();
        const auto provided = served(r);
        journal.clear();
        // Set only after the display is served, because the build raises a veil too and would
        // otherwise be held up by it.
        veil->hold = true;
        provider->destroyDisplay(r.lease);
        // Behind the veil: the display stays until the real displays are frozen.
        EXPECT_EQ(journal, Journal{"veil.begin(fin de session)"});
        EXPECT_TRUE(desktop->display(provided.id).has_value());
        EventLog log(desktop);
        // Reports the veil as up, and the destruction follows at once, without the scheduler being
        // advanced.
        veil->letGo();
        EXPECT_EQ(group(log.take()), (Reconfigurations{{{provided.id, removed}}}));
        EXPECT_EQ(journal, (Journal{"veil.begin(fin de session)", "veil.up(fin de session)",
                                    "guard.begin", "guard.settled", "veil.settled"}));
        // The display was not on standby at any moment, so no end time may have been published,
        // not even an empty one.
        EXPECT_EQ(standbyChanges, std::vector<std::optional<Date>>{});
        EXPECT_EQ(provider->standbyDisplayID(), std::nullopt);
    }
}

// The end of the 120 seconds is approached in two steps, 119 and 1, to show that the display lasts
// until the last second and no longer.
TEST_F(Standby, ExpiryDestroysTheKeptDisplayBehindTheVeilOrAtOnceWithoutRecording) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        const auto old = kept();
        scheduler->advance(119);
        EXPECT_EQ(provider->standbyDisplayID(), old.id);
        // Changed one second before the end: the permission is read when the timer fires, not when
        // the display was put on standby.
        recordingAllowed = allowed;
        LogCapture lines(DiagLog::display());
        scheduler->advance(1);
        EXPECT_FALSE(desktop->display(old.id).has_value());
        EXPECT_EQ(standbyChanges, (std::vector<std::optional<Date>>{std::nullopt}));
        if (allowed) {
            EXPECT_TRUE(contains(lines.lines(), "ecran en veille detruit (expiration)"));
            EXPECT_EQ(journal.at(0), "veil.begin(veille: expiration)");
        } else {
            EXPECT_TRUE(contains(lines.lines(), "ecran en veille detruit (autorisation)"));
            // Without the recording permission no veil is raised, and the destruction runs
            // directly between the guard's brackets.
            EXPECT_EQ(journal, (Journal{"guard.begin", "guard.settled"}));
        }
        recordingAllowed = true;
    }
}

// There is room for one kept display. When a second session ends, the older display is destroyed
// first and the newer one takes its place.
TEST_F(Standby, ASecondEndingSessionReplacesTheOlderKeptDisplay) {
    make();
    // Two sizes and two device kinds, so both displays are in use at the same time and end up on
    // different sides of the main one.
    const auto a = request();
    const auto b = request(1640, 2360, 2, StreamMode::extend, DeviceKind::ipad);
    const auto older = served(a);
    const auto newer = served(b);
    provider->destroyDisplay(a.lease);
    EXPECT_EQ(provider->standbyDisplayID(), older.id);
    journal.clear();
    standbyChanges.clear();
    LogCapture lines(DiagLog::display());
    provider->destroyDisplay(b.lease);
    EXPECT_TRUE(contains(lines.lines(), "ecran en veille detruit (autre veille)"));
    EXPECT_FALSE(desktop->display(older.id).has_value());
    EXPECT_EQ(provider->standbyDisplayID(), newer.id);
    // The older display goes without a veil, with the guard's brackets alone.
    EXPECT_EQ(journal, (Journal{"guard.begin", "guard.settled"}));
    ASSERT_EQ(standbyChanges.size(), 2u);
    // The order matters to whoever listens: first the old standby is withdrawn, then the new end
    // time is announced.
    EXPECT_EQ(standbyChanges[0], std::nullopt);
    EXPECT_TRUE(standbyChanges[1].has_value());
    // A new build of another size discards the kept display.
    served(request(1179, 2556, 3));
    // This time the kept display is discarded by a build that it does not fit, not by another
    // session ending.
    EXPECT_FALSE(desktop->display(newer.id).has_value());
}

// A release asked for by the button may wait for the veil, while one before system sleep may not.
// The second must also carry out what the first has left pending.
TEST_F(Standby, ReleasingByTheButtonGoesThroughTheVeilAndForSleepForcesPendingOnes) {
    const auto old = kept();
    // Keeps the veil from reporting that it is up, which leaves the destruction pending.
    veil->hold = true;
    provider->releaseStandby("bouton", false);
    EXPECT_EQ(journal, Journal{"veil.begin(veille: bouton)"});
    EXPECT_TRUE(desktop->display(old.id).has_value());

    // The pending destruction is forced by an immediate release (for system sleep).
    LogCapture lines(DiagLog::display());
    EventLog log(desktop);
    provider->releaseStandby("veille systeme ou utilisateur", true);
    EXPECT_FALSE(desktop->display(old.id).has_value());
    EXPECT_EQ(group(log.take()), (Reconfigurations{{{old.id, removed}}}));
    EXPECT_TRUE(contains(lines.lines(), "destructions en attente executees de force : 1"));
    // The pending destruction is done under the guard, then the veil that was begun for it is
    // ended although it never came up.
    EXPECT_EQ(journal, (Journal{"veil.begin(veille: bouton)", "guard.begin", "guard.settled",
                                "veil.end(destruction forcee)"}));
    // The veiled task still runs later: it finds nothing left and only settles the veil.
    veil->letGo();
    // Gives the task that was waiting for the veil its turn, without moving the clock.
    scheduler->advance(0);
    EXPECT_EQ(journal.back(), "veil.settled");
    // A second guard.begin would mean that the late task had tried to destroy the display again.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "guard.begin"), 1);
}

// With standby switched off, the ended session's display waits for a veil that is withheld. The
// next build must not run alongside it, so it carries out the destruction first.
TEST_F(Standby, APendingDestructionIsDoneAtTheStartOfTheNextBuild) {
    switches.keepVirtualDisplay = false;
    make();
    const auto r = request();
    const auto old = served(r);
    // Applies to the veil of the destruction only; it is lifted again before the next build
    // starts.
    veil->hold = true;
    provider->destroyDisplay(r.lease);
    EventLog log(desktop);
    veil->hold = false; // the build's own raise goes through
    const auto fresh = served(request());
    const auto events = group(log.take());
    ASSERT_FALSE(events.empty());
    // The removal stands alone in the first group of events, so it is not merged with the arrival
    // of the new display.
    EXPECT_EQ(events[0], (std::vector<Event>{{old.id, removed}}));
    EXPECT_NE(fresh.id, old.id);
    EXPECT_EQ(ours(), std::vector<uint32_t>{fresh.id});
    // The first veil reports late, after its display has gone. The task it wakes must cope with
    // finding nothing left to destroy.
    veil->letGo();
    scheduler->advance(0);
}

// Re-checking acts on a withdrawn permission and on nothing else; while recording is allowed, the
// kept display and its remaining time are left alone.
TEST_F(Standby, RecheckingReleasesTheKeptDisplayOnlyWithoutRecording) {
    const auto old = kept();
    provider->recheckStandbyAuthorization();
    EXPECT_EQ(provider->standbyDisplayID(), old.id);
    recordingAllowed = false;
    provider->recheckStandbyAuthorization();
    EXPECT_EQ(provider->standbyDisplayID(), std::nullopt);
    EXPECT_FALSE(desktop->display(old.id).has_value());
    // With nothing kept, releasing and re-checking do nothing.
    journal.clear();
    // Three calls that find nothing to act on: no standby to re-check, none to release, and a
    // lease the provider has not served. None may open a guard or a veil.
    provider->recheckStandbyAuthorization();
    provider->releaseStandby("bouton", false);
    provider->destroyDisplay(DisplayLease());
    EXPECT_EQ(journal, Journal{});
}

// For a while both displays exist under one lease. The old one may go only after the new one has
// been made, so that a failure still leaves the session with a display.
TEST_F(ProviderTest, AResizeKeepsTheOldDisplayUntilTheNewOneIsReady) {
    make();
    const auto r = request();
    const auto old = served(r);
    EventLog log(desktop);
    // Width and height are swapped, as when the device is turned. The lease is the one already
    // served, which ties the new display to the running session.
    auto resized = DisplayRequest{2532, 1170, 3, StreamMode::extend, DeviceKind::iphone, r.lease};
    TaskProbe<ProvidedDisplay> probe(provider->resizeDisplay(resized));
    scheduler->advance(5);
    ASSERT_TRUE(probe.done());
    const auto fresh = probe.value();
    EXPECT_NE(fresh.id, old.id);
    EXPECT_EQ(ours(), std::vector<uint32_t>{fresh.id});
    // Landscape now, beside the main display once the old one is gone.
    const DisplayPlan plan = CropMath::plan(2532, 1170, StreamMode::extend, 24, 2);
    EXPECT_EQ(fresh.bounds.size, plan.geometry().logicalSize());
    EXPECT_EQ(fresh.bounds.origin.x, 1512);
    const auto events = group(log.take());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], (std::vector<Event>{{fresh.id, added}}));
    // The new display was placed clear of the old one, then moved in once that one went.
    const auto removal = std::find_if(events.begin(), events.end(), [&](const auto& change) {
        // Other changes may share a group with the removal, so only the first event of each group
        // is compared.
        return !change.empty() && change[0] == Event{old.id, removed};
    });
    ASSERT_NE(removal, events.end());
    // At least one more group has to follow the removal: the move that brings the new display to
    // its final place.
    EXPECT_NE(removal + 1, events.end());
    // The lease now leads to the new display, without a new session having been opened.
    EXPECT_EQ(provider->liveBounds(r.lease), LiveBounds::live(fresh.bounds, Rect(0, 0, 1512, 982)));
}

// What the caller is told depends on whether there is still something to fall back on. With the
// old display alive, the host's own error is passed on; with it gone, that error is replaced by
// displayLost. A cancellation is reported as such.
TEST_F(ProviderTest, AFailedResizeReportsItsErrorWhileTheOldDisplayLivesElseALostDisplay) {
    struct Case {
        const char* what;
        bool oldGone;
        bool cancel;
        // Exactly one of the two expectations is set in each case. The other being empty checks
        // that the error is not of that type as well.
        std::optional<VirtualDisplayError> expectedHost;
        std::optional<DisplayError> expectedDisplay;
    };
    const std::vector<Case> cases{
        {"old display still online", false, false,
         VirtualDisplayError(VirtualDisplayError::unavailable), std::nullopt},
        {"old display gone", true, false, std::nullopt, DisplayError(DisplayError::displayLost)},
        {"cancelled by the session", false, true, std::nullopt,
         DisplayError(DisplayError::cancelled)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        const auto r = request();
        const auto old = served(r);
        // A standby display is never touched by a resize.
        const auto other = request(1640, 2360, 2, StreamMode::extend, DeviceKind::ipad);
        const auto keptID = served(other).id;
        provider->destroyDisplay(other.lease);
        ASSERT_EQ(provider->standbyDisplayID(), keptID);

        // Set after both displays were served, so the refusal hits only the display that the
        // resize asks for.
        host->refuse = c.cancel ? std::nullopt : std::optional(VirtualDisplayError::unavailable);
        // A cancelled resize must still be running when the cancellation comes. The screen is
        // listed after 0.5 seconds and the cancellation follows at 0.1, in the middle of the
        // measurement.
        metrics->visibleFrom = c.cancel ? scheduler->now() + 0.5 : 0;
        if (c.oldGone) {
            // Changes only what the host answers about the display. The memory desktop still holds
            // it, which is why the checks further down find it in every case.
            host->offline.insert(old.id);
        }
        EventLog log(desktop);
        auto resized =
            DisplayRequest{1179, 2556, 3, StreamMode::extend, DeviceKind::iphone, r.lease};
        TaskProbe<ProvidedDisplay> probe(provider->resizeDisplay(resized));
        if (c.cancel) {
            scheduler->advance(0.1);
            // The lease names the old display as well as the resize; only the resize may be
            // stopped by this.
            provider->cancelDisplay(r.lease);
        }
        scheduler->advance(5);
        ASSERT_TRUE(probe.done());
        EXPECT_EQ(probe.errorAs<VirtualDisplayError>(), c.expectedHost);
        EXPECT_EQ(probe.errorAs<DisplayError>(), c.expectedDisplay);
        // The old display and the kept one are still there, untouched.
        EXPECT_TRUE(desktop->display(old.id).has_value());
        EXPECT_EQ(provider->standbyDisplayID(), keptID);
        const auto events = group(log.take());
        // The log can be empty when the display was refused, or hold the coming and going of the
        // new display after a cancellation. Either way, no event may concern the two older
        // displays.
        for (const auto& reconfiguration : events) {
            for (const auto& e : reconfiguration) {
                EXPECT_NE(e.display, old.id);
                EXPECT_NE(e.display, keptID);
            }
        }
        host->refuse.reset();
        host->offline.clear();
        provider->destroyAllDisplays();
    }
}

// Mirroring makes no display of its own: it hands over the main one and computes a size for the
// encoded picture.
TEST_F(ProviderTest, MirrorModeHandsOverTheMainDisplayAtAScaledSize) {
    // 3024 pixels for 1512 points gives the scale of 2 expected in the result, and the pixel size
    // is what the encoded size is computed from.
    ASSERT_EQ(desktop->pixelsWide(builtin), 3024u);
    make();
    // A display on standby goes first.
    const auto k = request();
    const auto keptID = served(k).id;
    provider->destroyDisplay(k.lease);
    journal.clear();

    EventLog log(desktop);
    LogCapture lines(DiagLog::display());
    const auto r = request(1180, 2556, 3, StreamMode::mirror);
    auto probe = start(r);
    // Checked before the scheduler is advanced at all, so the answer has to come from the call
    // itself.
    ASSERT_TRUE(probe->done()); // no lock, no wait
    const auto [w, h] = MirrorCaptureSize::encoded({3024, 1964}, 1180, 2556);
    // No crop at the top and no source rect: the whole main display is captured, menu bar
    // included.
    EXPECT_EQ(probe->value(),
              (ProvidedDisplay{builtin, Rect(0, 0, 1512, 982), 0, 2, w, h, std::nullopt, false}));
    EXPECT_EQ(h % 2, 0);
    EXPECT_LE(std::max(w, h), 2556);
    EXPECT_TRUE(contains(lines.lines(), "ecran en veille detruit (miroir)"));
    // The removal of the kept display is the only change; the main display gets neither a new mode
    // nor a new place.
    EXPECT_EQ(group(log.take()), (Reconfigurations{{{keptID, removed}}}));
    EXPECT_EQ(provider->liveBounds(r.lease),
              LiveBounds::live(Rect(0, 0, 1512, 982), Rect(0, 0, 1512, 982)));

    // Ending it only forgets the lease; the main display stays as it is.
    provider->destroyDisplay(r.lease);
    EXPECT_EQ(provider->liveBounds(r.lease), LiveBounds::offline());
    EXPECT_EQ(group(log.take()), Reconfigurations{});
    // Both entries come from destroying the kept display. Neither starting nor ending the mirror
    // session adds any.
    EXPECT_EQ(journal, (Journal{"guard.begin", "guard.settled"}));
}

// Sets up the provider's three kinds of display at once, one on standby, one in a session and one
// still being built, and then quits.
TEST_F(ProviderTest, QuittingRemovesEveryDisplayAndPutsTheWindowsBackBeforeReturning) {
    make();
    const auto standbyLease = request();
    const auto servedLease = request(1640, 2360, 2, StreamMode::extend, DeviceKind::ipad);
    const auto keptID = served(standbyLease).id;
    const auto servedID = served(servedLease).id;
    provider->destroyDisplay(standbyLease.lease);
    // A resize of the served lease in progress, still measuring its menu bar.
    metrics->visibleFrom = scheduler->now() + 0.5;
    TaskProbe<ProvidedDisplay> resize(provider->resizeDisplay(
        DisplayRequest{2360, 1640, 2, StreamMode::extend, DeviceKind::ipad, servedLease.lease}));
    auto* probe = &resize;
    scheduler->advance(0.1);
    ASSERT_FALSE(probe->done());
    // The last display created is the one that the resize is measuring; its id is noted now
    // because the probe will end with an error and no value.
    const uint32_t buildingID = host->created.back();
    journal.clear();

    EventLog log(desktop);
    LogCapture lines(DiagLog::display());
    provider->destroyAllDisplays();
    EXPECT_TRUE(contains(lines.lines(), "ecran en veille detruit (quit)"));
    // The scheduler is not advanced between the quit call and these checks, so everything they
    // expect was done before the call returned.
    EXPECT_FALSE(desktop->display(keptID).has_value());
    EXPECT_FALSE(desktop->display(servedID).has_value());
    EXPECT_EQ(standbyChanges.back(), std::nullopt);
    // The flush comes last, after the displays have gone and the guard has settled, and is not
    // left to a later turn of the loop.
    EXPECT_EQ(journal, (Journal{"guard.begin", "veil.end(arret)", "guard.settled", "guard.flush"}));
    EXPECT_EQ(provider->liveBounds(servedLease.lease), LiveBounds::offline());

    // The running build fails at its next check and takes its display with it.
    scheduler->advance(2);
    ASSERT_TRUE(probe->done());
    // The resize did not fail by itself: quitting counts as a cancellation for a build in
    // progress.
    EXPECT_EQ(probe->errorAs<DisplayError>(), DisplayError(DisplayError::cancelled));
    EXPECT_EQ(ours(), std::vector<uint32_t>{});
    EXPECT_FALSE(desktop->display(buildingID).has_value());
}

TEST(StandbyText, CountsWholeSecondsUpAndNeverBelowZero) {
    struct Case {
        double remaining;
        const char* line;
    };
    // Fractions are rounded up, so 7.2 seconds read as 8 and 119.01 as 120, while a whole 120
    // stays as it is. A time already past, such as -3, is shown as 0.
    for (const Case c : {Case{119.01, "Écran virtuel conservé encore 120 s"},
                         Case{7.2, "Écran virtuel conservé encore 8 s"},
                         Case{120, "Écran virtuel conservé encore 120 s"},
                         Case{0, "Écran virtuel conservé encore 0 s"},
                         Case{-3, "Écran virtuel conservé encore 0 s"}}) {
        EXPECT_EQ(StandbyText::line(c.remaining), c.line) << c.remaining;
    }
}

} // namespace
} // namespace tandemvue::test
