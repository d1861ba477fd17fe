/*
 * Drives a session through streaming, resizing, link loss, reattaching and ending, and checks what
 * reaches the display provider, the injector, the device and the owner. Bytes sealed by the device
 * half go over the memory link into the session, and its answers come back through the same device
 * half, which has to be able to open them. Time moves only when a test advances the manual
 * scheduler, so a step posted to the main loop can be caught before it has run, and the fake
 * displays can hold a build or a resize half done. Tests that loop over a table share one fixture
 * between cases, so they set or clear the fakes' state for each case and end the session they
 * opened.
 */
#include "SessionHarness.hpp"

#include "app/Diagnostics.hpp"
#include "app/Input/InputInjector.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "protocol/ResizeRequest.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tandemvue::test {
namespace {

using Phase = TouchEvent::Phase;

// Adds the two exchanges these tests repeat. Both go through the device half's own channel, so the
// order of calls is also the order in which messages are sealed and opened.
class Streaming : public SessionHarness {
protected:
    // Goes out as soon as it is sealed. A test that alters, joins or splits touches has to seal
    // them itself and send the bytes.
    void touch(Device& device, float x, float y, Phase phase = Phase::began) {
        device.send(device.phone.sealTouch({phase, x, y}));
    }
    // Reading drains the link, so each call returns only the configs sent since the last read, and
    // events of other kinds read along with them are lost. Where those matter, a test reads the
    // events directly.
    std::vector<Config> configs(Device& device) {
        std::vector<Config> out;
        for (const auto& e : device.read()) {
            if (e.kind == Kind::config) {
                out.push_back(*e.config);
            }
        }
        return out;
    }
};

// The crop, scale and encoded size come from the provider, and the device's own 1170 x 2532 stands
// in where the provider gives no encoded size. The scale is brought into 1 to 4: 0.5 becomes 1, 6
// becomes 4, and a NaN becomes 1. Mirroring sends a crop of 0 even when the provider reports 74.
// The last field is the rid, 0 because no resize asked for this config.
TEST_F(Streaming, TheFirstConfigDescribesTheDisplayTheProviderSettled) {
    struct Case {
        const char* name;
        StreamMode mode;
        ProvidedDisplay provided;
        Config expected;
    };
    const Rect bounds(1512, 0, 585, 1303);
    const std::vector<Case> cases = {
        {"extend with a crop",
         StreamMode::extend,
         {7, bounds, 74, 2, {}, {}, {}, false},
         {1170, 2532, 60, StreamMode::extend, 74, 2, 0}},
        {"encoded size",
         StreamMode::extend,
         {7, bounds, 0, 3, 1000, 2000, {}, false},
         {1000, 2000, 60, StreamMode::extend, 0, 3, 0}},
        {"mirror drops the crop",
         StreamMode::mirror,
         {1, bounds, 74, 2, {}, {}, {}, false},
         {1170, 2532, 60, StreamMode::mirror, 0, 2, 0}},
        {"scale below 1",
         StreamMode::extend,
         {7, bounds, 0, 0.5, {}, {}, {}, false},
         {1170, 2532, 60, StreamMode::extend, 0, 1, 0}},
        {"scale above 4",
         StreamMode::extend,
         {7, bounds, 0, 6, {}, {}, {}, false},
         {1170, 2532, 60, StreamMode::extend, 0, 4, 0}},
        {"scale not a number",
         StreamMode::extend,
         {7, bounds, 0, std::nan(""), {}, {}, {}, false},
         {1170, 2532, 60, StreamMode::extend, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        // Has to be set before the session is accepted, since the pump in that helper is what asks
        // for the display.
        displays->provided = c.provided;
        Device device(PhoneAuth::code(pairingCode), c.mode);
        auto s = accepted(device);
        const auto events = device.read();
        // An assertion that stops the test, because the next line indexes the second event.
        ASSERT_EQ(kinds(events), (std::vector{Kind::accepted, Kind::config})) << c.name;
        EXPECT_EQ(*events[1].config, c.expected) << c.name;
        EXPECT_EQ(displays->made.back().mode, c.mode) << c.name;
        s->byeAndEnd(End::requested);
    }
}

// The perf log gets one line at the start and one when the config goes out. The reconfiguration
// log gets a summary at that same point and another at the end of the session, written even when
// the count is 0.
TEST_F(Streaming, TheStartIsTracedAndTheReconfigurationsSummedUp) {
    // Both captures have to exist before the session opens, or its first lines would be missed.
    LogCapture perf(DiagLog::category("Perf"));
    LogCapture reconfig(DiagLog::reconfig());
    Device device(PhoneAuth::code(pairingCode), StreamMode::mirror);
    auto s = streaming(device);
    s->byeAndEnd(End::requested);
    const auto perfLines = perf.lines();
    ASSERT_EQ(perfLines.size(), 2u);
    EXPECT_EQ(perfLines[0], "info mirror: start");
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix check. What follows the plus sign changes from run to run and is left open.
    EXPECT_EQ(perfLines[1].rfind("info mirror: config.sent +", 0), 0u) << perfLines[1];
    // Ends in a space, and the suffixes below begin with one, so the expected lines hold two
    // spaces in a row.
    const std::string zero = "info reconfigurations d'ecran : 0 evenement(s) ";
    EXPECT_EQ(reconfig.lines(), (std::vector<std::string>{
                                    zero + " (jusqu'a l'envoi de la config)",
                                    zero + " (fin de session)",
                                }));
}

// --- Touches ----------------------------------------------------------------------------------

TEST_F(Streaming, TouchesReachTheInjectorInTheVisiblePartOfTheDisplay) {
    // The crop is in pixels and the rectangles in points: 74 pixels at scale 2 hide 37 points at
    // the top, leaving 1000 - 37 = 963. With live bounds starting at y = 100, the visible part
    // starts at 137. Mirroring has no crop, so the stored rectangle is used whole.
    const Rect stored(0, 0, 500, 1000);
    const Rect moved(2000, 100, 500, 1000);
    struct Case {
        const char* name;
        StreamMode mode;
        LiveBounds live;
        std::optional<Rect> expected; // nothing: dropped
    };
    const std::vector<Case> cases = {
        {"extend, no live value", StreamMode::extend, LiveBounds::unknown(), Rect(0, 37, 500, 963)},
        {"extend, live", StreamMode::extend, LiveBounds::live(moved, Rect(0, 0, 1512, 982)),
         Rect(2000, 137, 500, 963)},
        {"mirror, no live value", StreamMode::mirror, LiveBounds::unknown(), stored},
        {"offline", StreamMode::extend, LiveBounds::offline(), std::nullopt},
    };
    for (const auto& c : cases) {
        displays->provided = {7, stored, 74, 2, {}, {}, {}, false};
        displays->live = c.live;
        // The injector outlives each case, so what the previous session injected or released must
        // not count here.
        injector->injected.clear();
        injector->releases = 0;
        Device device(PhoneAuth::code(pairingCode), c.mode);
        auto s = streaming(device);
        touch(device, 0.5f, 0.5f);
        if (c.expected) {
            ASSERT_EQ(injector->injected.size(), 1u) << c.name;
            EXPECT_EQ(injector->injected[0].rect, *c.expected) << c.name;
            EXPECT_EQ(injector->injected[0].event, (TouchEvent{Phase::began, 0.5f, 0.5f}));
            EXPECT_EQ(injector->releases, 0) << c.name;
        } else {
            EXPECT_TRUE(injector->injected.empty()) << c.name;
            // For an offline display the touch is dropped and the injector is told to release, so
            // a press begun earlier would not stay down. The session itself goes on streaming.
            EXPECT_EQ(injector->releases, 1) << c.name;
        }
        // Live bounds are asked for by lease, and it has to be the lease of this case's display,
        // not that of an earlier one.
        EXPECT_EQ(displays->liveAsked.back(), displays->made.back().lease);
        EXPECT_EQ(s->state(), State::streaming) << c.name;
        s->byeAndEnd(End::requested);
    }
}

// The new bounds come from the owner and replace those the provider gave at the start. The
// negative x is a display to the left of the desktop's origin and has to be kept as it is.
TEST_F(Streaming, MovedDisplayBoundsAreUsedForLaterTouches) {
    Device device = Device::withCode();
    auto s = streaming(device);
    s->displayBoundsChanged(Rect(-390, 0, 390, 844));
    touch(device, 0, 0);
    ASSERT_EQ(injector->injected.size(), 1u);
    EXPECT_EQ(injector->injected[0].rect, Rect(-390, 0, 390, 844));
}

TEST_F(Streaming, TouchesDriveTheRealInjectorOnTheDesktopAndHostileOnesStayInside) {
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    // Sessions receive the injector when they are made, so the replacement has to be in place
    // before the device is accepted.
    injecting = std::make_shared<InputInjector>(desktop, desktop);
    displays->provided = {7, Rect(1512, 0, 390, 868), 72, 3, {}, {}, {}, false};
    Device device = Device::withCode();
    auto s = streaming(device);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    touch(device, 0.5f, 0.5f, Phase::began);
    // Neither NaN nor infinity may reach the desktop or stop the gesture: the drag and the release
    // still have to be posted, at finite places inside the visible part.
    touch(device, nan, inf, Phase::moved);
    touch(device, -inf, 2, Phase::ended);
    EXPECT_EQ(s->state(), State::streaming);

    // 72 pixels of crop at scale 3 hide 24 points, so y starts at 24 and the height is 868 - 24 =
    // 844. The centre touch then lands at 1512 + 195 = 1707 and 24 + 422 = 446.
    const Rect visible(1512, 24, 390, 844);
    const auto posted = desktop->postedEvents();
    std::vector<platform::MouseEventType> types;
    for (const auto& e : posted) {
        types.push_back(e.type);
        EXPECT_TRUE(std::isfinite(e.location.x) && std::isfinite(e.location.y));
        EXPECT_GE(e.location.x, visible.minX());
        EXPECT_LE(e.location.x, visible.maxX());
        EXPECT_GE(e.location.y, visible.minY());
        EXPECT_LE(e.location.y, visible.maxY());
    }
    using T = platform::MouseEventType;
    // Three touches make four events, because the beginning of a touch first moves the pointer
    // there and then presses.
    EXPECT_EQ(types,
              (std::vector{T::mouseMoved, T::leftMouseDown, T::leftMouseDragged, T::leftMouseUp}));
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted[0].location, Point(1512 + 195, 24 + 422));

    // A press held when the link drops is let go.
    touch(device, 0.5f, 0.5f, Phase::began);
    // No ended touch can arrive any more, so the session has to release the button itself, or the
    // desktop would be left dragging.
    device.link->lose();
    EXPECT_EQ(desktop->postedEvents().back().type, T::leftMouseUp);
    EXPECT_FALSE(desktop->isLeftButtonDown());
}

// --- Resizing ---------------------------------------------------------------------------------

TEST_F(Streaming, AResizeIsAnsweredWithANewConfigCarryingItsRid) {
    Device device = Device::withCode();
    auto s = streaming(device);
    device.send(device.phone.sealResize(1290, 2796, 3));
    EXPECT_TRUE(displays->resized.empty()) << "started from the main loop";
    pump();
    ASSERT_EQ(displays->resized.size(), 1u);
    EXPECT_EQ(displays->resized[0],
              (DisplayRequest{1290, 2796, 3, StreamMode::extend, DeviceKind::iphone, {}}));
    EXPECT_EQ(displays->resized[0].lease, displays->made[0].lease);
    // The size and scale are those the device asked for, and the rid is 1 because this is its
    // first request. The rid is what lets the device match a config to its request.
    const Config expected{1290, 2796, 60, StreamMode::extend, 0, 3, 1};
    EXPECT_EQ(configs(device), std::vector{expected});
    EXPECT_EQ(s.reports->resized, std::vector{expected});

    // Later touches use the resized display.
    touch(device, 1, 1);
    ASSERT_EQ(injector->injected.size(), 1u);
    // 1290 / 3 = 430 and 2796 / 3 = 932 points, at the origin the display already had.
    EXPECT_EQ(injector->injected[0].rect, Rect(1512, 0, 430, 932));
}

// A provider that cannot resize is no reason to end: the device still gets an answer with its rid,
// carrying the old size, and the owner is told of no change. A display lost during the resize
// leaves nothing to stream, so the session says bye, ends and gives the lease back.
TEST_F(Streaming, AFailedResizeAnswersWithTheUnchangedSizeAndALostDisplayEnds) {
    {
        displays->resizeSupported = false;
        Device device = Device::withCode();
        auto s = streaming(device);
        device.send(device.phone.sealResize(1290, 2796, 3));
        pump();
        EXPECT_EQ(configs(device),
                  std::vector{(Config{1170, 2532, 60, StreamMode::extend, 0, 3, 1})});
        EXPECT_TRUE(s.reports->resized.empty());
        EXPECT_EQ(s->state(), State::streaming);
        s->byeAndEnd(End::requested);
    }
    displays->resizeSupported = true;
    displays->resizeError = DisplayError(DisplayError::displayLost);
    Device device = Device::withCode();
    auto s = streaming(device);
    device.send(device.phone.sealResize(1290, 2796, 3));
    pump();
    EXPECT_EQ(kinds(device.read()), std::vector{Kind::bye});
    EXPECT_EQ(s.reports->ends, std::vector{End::displayFailed});
    EXPECT_EQ(displays->destroyed.back(), displays->made.back().lease);
}

// Each rid has to be greater than the last, though gaps are allowed: 1 then 5 passes, a second 2
// ends the session, and 0 is refused because it marks the config that opens a stream. With one
// resize under way and eight waiting, nine requests pass and the tenth ends the session.
TEST_F(Streaming, ResizeRidsMustGrowAndAtMostEightWait) {
    struct Case {
        const char* name;
        std::vector<uint32_t> rids;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"1, 2, 2", {1, 2, 2}, true},
        {"1, 5", {1, 5}, false},
        {"0", {0}, true},
        {"ten in a burst", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
        {"nine in a burst", {1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
    };
    for (const auto& c : cases) {
        displays->hold = true;
        Device device = Device::withCode();
        // Display builds must not be held while the session gets to streaming. Holding starts
        // again just after, so that the first resize stays unfinished and the others pile up
        // behind it.
        displays->hold = false;
        auto s = streaming(device);
        displays->hold = true;
        Bytes burst;
        for (uint32_t rid : c.rids) {
            const Bytes json = ResizeRequest{1290, 2796, 3, rid}.encoded();
            // Sealed through the test access because the device half numbers its own requests and
            // would not produce a repeated rid or a 0.
            const Bytes sealed =
                PhoneSessionTestAccess::seal(device.phone, MessageType::resize, json);
            burst.insert(burst.end(), sealed.begin(), sealed.end());
        }
        // Sent as one chunk, so the whole burst is judged before the main loop has a turn to start
        // any resize.
        device.send(burst);
        pump();
        if (c.ends) {
            EXPECT_EQ(s.reports->ends, std::vector{End::protocolError}) << c.name;
            EXPECT_EQ(kinds(device.read()), std::vector{Kind::bye}) << c.name;
        } else {
            EXPECT_EQ(s->state(), State::streaming) << c.name;
            EXPECT_EQ(displays->heldCount(), 1u) << c.name << ": one at a time";
            displays->hold = false;
            // Each turn finishes the held resize, and the pump lets the next waiting one start.
            // Releasing alone would not run those posted steps.
            while (displays->heldCount() > 0) {
                displays->release();
                pump();
            }
            EXPECT_EQ(displays->resized.size(), c.rids.size()) << c.name;
            // The device half did not issue these rids itself, so it has to be told the highest
            // one before it reads the answers, or it would refuse the configs.
            PhoneSessionTestAccess::setNextRid(device.phone, c.rids.back());
            std::vector<uint32_t> answered;
            for (const auto& e : device.read()) {
                answered.push_back(e.config->rid);
            }
            EXPECT_EQ(answered, c.rids) << c.name;
            s->byeAndEnd(End::requested);
        }
        // Clears what this case left in the shared displays: an ended session may still have a
        // resize held, and the count of resized displays has to start from none.
        displays->finishAll();
        displays->makeError.reset();
        displays->resizeError.reset();
        displays->resized.clear();
    }
}

// The answer belongs to the link the request came on. After a reattach the display has still
// changed size, so the owner hears of it, but the device on the new link gets nothing it did not
// ask for.
TEST_F(Streaming, AResizeThatFinishesAfterTheLinkChangedAnswersNoOne) {
    Device device = Device::withCode();
    auto s = streaming(device);
    displays->hold = true;
    device.send(device.phone.sealResize(1290, 2796, 3));
    pump();
    ASSERT_EQ(displays->heldCount(), 1u);
    device.link->lose();
    device.reconnect();
    ASSERT_TRUE(s->reattach(device.link, LinkTransport::wifi()));
    device.sendHello();
    // The one config that opens the new stream. Reading it here also empties the link, so the
    // check after the release sees only what the late resize sent.
    ASSERT_EQ(configs(device).size(), 1u);

    displays->release();
    // The device half would refuse a config for a rid it never asked on this link.
    EXPECT_TRUE(configs(device).empty());
    EXPECT_EQ(s->state(), State::streaming);
    ASSERT_EQ(s.reports->resized.size(), 1u) << "the owner still learns the new size";
    EXPECT_EQ(s.reports->resized[0].w, 1290);
    // A frame that opens correctly shows that the late resize left the new link's channel in step.
    s->sendFrame(Bytes{0, 0, 1});
    EXPECT_EQ(kinds(device.read()), std::vector{Kind::frame});
}

// The message opens correctly but its content does not decode. As the channel still works, the
// device is told with a bye, unlike after bytes that cannot be decrypted.
TEST_F(Streaming, AnUndecodableResizeEndsWithASealedBye) {
    Device device = Device::withCode();
    auto s = streaming(device);
    device.send(PhoneSessionTestAccess::seal(device.phone, MessageType::resize, bytesOf("{}")));
    EXPECT_EQ(s.reports->ends, std::vector{End::protocolError});
    EXPECT_EQ(kinds(device.read()), std::vector{Kind::bye});
}

// --- Link loss, grace and reattach ------------------------------------------------------------

TEST_F(Streaming, ALostLinkSuspendsForTheGraceAndAReattachedDeviceStreamsOnTheSameDisplay) {
    Device device = Device::withCode();
    auto s = streaming(device);
    device.link->lose();
    EXPECT_EQ(s->state(), State::suspended);
    EXPECT_EQ(injector->releases, 1);
    EXPECT_TRUE(displays->destroyed.empty());
    s->sendFrame(Bytes{1, 2, 3}); // dropped while suspended

    // One second short of the ten-second grace, so the session can still be taken up again.
    scheduler->advance(9);
    device.reconnect();
    EXPECT_TRUE(s->reattach(device.link, LinkTransport::wifi()));
    EXPECT_EQ(s->state(), State::awaitingHello);
    device.sendHello();
    EXPECT_EQ(s->state(), State::streaming) << "the kept display is used at once";
    const auto events = device.read();
    ASSERT_EQ(kinds(events), (std::vector{Kind::accepted, Kind::config}));
    EXPECT_EQ(events[1].config->rid, 0u);
    EXPECT_EQ(events[1].config->w, 1170);
    // Counted for each stream that begins, so the reattach adds one, while the display made for
    // the first stream is still the only one.
    EXPECT_EQ(s.reports->streamingStarted, 2);
    pump();
    EXPECT_EQ(displays->made.size(), 1u);

    scheduler->advance(30);
    EXPECT_EQ(s->state(), State::streaming) << "the accepted reattach cancelled the grace";
    s->sendFrame(Bytes{0, 0, 1});
    EXPECT_EQ(kinds(device.read()), std::vector{Kind::frame});
    s->byeAndEnd(End::requested);
    EXPECT_EQ(s.reports->codeConsumed, 1) << "once, at the end";
}

// The ten seconds count from the loss, whatever happens in between: 4 + 5.9 = 9.9 seconds must not
// end the session, and the last 0.1 must. A new link alone does not stop the clock; only an
// accepted hello does.
TEST_F(Streaming, TheGraceRunsFromTheLossAndEndsAnUnfinishedOrRefusedReattach) {
    struct Case {
        const char* name;
        std::function<void(Device&)> act;
    };
    const std::vector<Case> cases = {
        {"no new link", [](Device&) {}},
        {"no hello on the new link", [](Device&) {}},
        {"refused hello", [](Device& d) { d.send(frameOf(MessageType::config)); }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Device device = Device::withCode();
        auto s = streaming(device);
        device.link->lose();
        scheduler->advance(4);
        // The first case leaves the session suspended with no link; the other two offer one at 4
        // seconds.
        if (i > 0) {
            device.reconnect();
            ASSERT_TRUE(s->reattach(device.link, LinkTransport::wifi()));
            c.act(device);
        }
        if (i == 2) {
            EXPECT_EQ(s->state(), State::suspended) << "refused, but the display is kept";
            // The refused link is closed, but the session goes back to waiting, so another link
            // could still be offered within the grace.
            EXPECT_TRUE(device.link->closedLocally());
        }
        scheduler->advance(5.9);
        EXPECT_TRUE(s.reports->ends.empty()) << c.name;
        scheduler->advance(0.1);
        EXPECT_EQ(s.reports->ends, std::vector{End::graceExpired}) << c.name;
        EXPECT_EQ(displays->destroyed.back(), displays->made.back().lease) << c.name;
        EXPECT_EQ(s.reports->codeConsumed, 1) << c.name;
    }
}

// The refused link is closed by the session, so the caller has nothing to clean up, and the
// running stream is left alone.
TEST_F(Streaming, ReattachingASessionThatIsNotSuspendedClosesTheOfferedLink) {
    Device device = Device::withCode();
    auto s = streaming(device);
    auto offered = std::make_shared<MemoryLink>();
    EXPECT_FALSE(s->reattach(offered, LinkTransport::wifi()));
    EXPECT_TRUE(offered->closedLocally());
    EXPECT_EQ(s->state(), State::streaming);
}

// --- The display being made ------------------------------------------------------------------

TEST_F(Streaming, ALinkLostWhileTheDisplayIsMadeSuspendsOnlyWhenItArrives) {
    displays->hold = true;
    Device device = Device::withCode();
    auto s = accepted(device);
    device.link->lose();
    // The build is still held, so there is no display yet to keep for a returning device. Only its
    // arrival turns the loss into a suspension.
    EXPECT_EQ(s->state(), State::connecting);
    displays->release();
    EXPECT_EQ(s->state(), State::suspended);
    EXPECT_EQ(s.reports->streamingStarted, 0);
    scheduler->advance(10);
    EXPECT_EQ(s.reports->ends, std::vector{End::graceExpired});
    EXPECT_EQ(displays->destroyed.size(), 1u);
}

TEST_F(Streaming, ASessionEndedWhileItsDisplayIsMadeCancelsItAndDestroysALateOne) {
    displays->hold = true;
    Device device = Device::withCode();
    auto s = accepted(device);
    s->byeAndEnd(End::requested);
    // Nothing exists to destroy yet, so the lease is only cancelled. If the build finishes all the
    // same, the display is destroyed on arrival, without a second end being reported.
    EXPECT_EQ(displays->cancelled, std::vector{displays->made[0].lease});
    EXPECT_TRUE(displays->destroyed.empty());
    displays->release();
    EXPECT_EQ(displays->destroyed, std::vector{displays->made[0].lease});
    EXPECT_EQ(s.reports->states.back(), State::ended);
    EXPECT_EQ(s.reports->ends.size(), 1u);
}

TEST_F(Streaming, AStepPostedBeforeTheEndDoesNothingOnceTheSessionEnded) {
    {
        // Ended after the hello, before the display request had its turn.
        Device device = Device::withCode();
        auto s = open(device);
        device.sendHello();
        // No pump has run since the hello, so the request for the display is still only posted. It
        // has to find the session ended and do nothing.
        s->byeAndEnd(End::requested);
        pump();
        EXPECT_TRUE(displays->made.empty());
        EXPECT_EQ(displays->cancelled.size(), 1u);
        EXPECT_TRUE(displays->destroyed.empty());
    }
    // A resize and a bye in one chunk: the display is given back and never resized.
    Device device = Device::withCode();
    auto s = streaming(device);
    Bytes chunk = device.phone.sealResize(1290, 2796, 3);
    const Bytes bye = PhoneSessionTestAccess::seal(device.phone, MessageType::bye, {});
    chunk.insert(chunk.end(), bye.begin(), bye.end());
    // The resize is read first and its start posted; the bye behind it then ends the session
    // before that step has its turn.
    device.send(chunk);
    EXPECT_EQ(s.reports->ends, std::vector{End::peerBye});
    pump();
    EXPECT_TRUE(displays->resized.empty());
    EXPECT_EQ(displays->destroyed.size(), 1u);
}

TEST_F(Streaming, AFailedDisplayEndsWithASealedByeAndItsCauseInTheDebugLog) {
    displays->makeError = DisplayError(DisplayError::unsupported);
    // The cause is logged at debug level, which is let through only while the session is being
    // accepted. The level belongs to the shared logger, so it is put back for later tests.
    DiagLog::session().set_level(spdlog::level::debug);
    LogCapture capture(DiagLog::session());
    Device device = Device::withCode();
    auto s = accepted(device);
    DiagLog::session().set_level(spdlog::level::info);
    // The failure comes after the accept, so the device already has a channel on which to open the
    // bye.
    EXPECT_EQ(kinds(device.read()), (std::vector{Kind::accepted, Kind::bye}));
    EXPECT_EQ(s.reports->ends, std::vector{End::displayFailed});
    EXPECT_EQ(displays->cancelled.size(), 1u);
    const auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "debug ecran indisponible : DisplayError.unsupported"),
              lines.end());
}

TEST_F(Streaming, BytesThatArriveWhileConnectingWaitForTheStreamUpToALimit) {
    displays->hold = true;
    {
        Device device = Device::withCode();
        auto s = open(device);
        device.sendHello();
        EXPECT_EQ(kinds(device.read()), std::vector{Kind::accepted});
        // The device may speak as soon as it has the accept.
        device.send(PhoneSessionTestAccess::seal(device.phone, MessageType::touch,
                                                 TouchEvent{Phase::began, 0, 0}.encoded()));
        pump();
        EXPECT_TRUE(injector->injected.empty());
        displays->release();
        EXPECT_EQ(s->state(), State::streaming);
        EXPECT_EQ(injector->injected.size(), 1u) << "handled once streaming began";
        s->byeAndEnd(End::requested);
    }
    {
        // Whatever follows the hello in its chunk also waits, and is judged when streaming.
        Device device = Device::withCode();
        auto s = open(device);
        Bytes chunk = device.phone.makeHello();
        const Bytes plainTouch = frameOf(MessageType::touch, Bytes(9, 0));
        chunk.insert(chunk.end(), plainTouch.begin(), plainTouch.end());
        device.send(chunk);
        EXPECT_EQ(s->state(), State::connecting);
        pump();
        displays->release();
        // A touch that was never sealed cannot be opened, but this shows only once the display
        // arrives and the held bytes are read.
        EXPECT_EQ(s.reports->ends, std::vector{End::decryptFailed});
    }
    {
        // Bytes behind the hello in its own chunk count against the same limit.
        Device device = Device::withCode();
        auto s = open(device);
        Bytes chunk = device.phone.makeHello();
        // Growing the chunk appends zero bytes. The hello itself does not count, so this is one
        // byte over the limit.
        chunk.resize(chunk.size() + Session::maxConnectingBuffer + 1);
        // Earlier blocks have made displays too, so the count is compared with this one instead of
        // with zero.
        const size_t made = displays->made.size();
        device.send(chunk);
        EXPECT_EQ(s.reports->ends, std::vector{End::protocolError});
        EXPECT_EQ(kinds(device.read()), std::vector{Kind::accepted}) << "no bye";
        pump();
        // The accept had gone out and the display request may have been posted, but once the
        // session has ended the provider is asked for nothing.
        EXPECT_EQ(displays->made.size(), made);
    }
    {
        Device device = Device::withCode();
        auto s = open(device);
        Bytes chunk = device.phone.makeHello();
        chunk.resize(chunk.size() + Session::maxConnectingBuffer);
        device.send(chunk);
        EXPECT_EQ(s->state(), State::connecting) << "exactly the limit is held";
        s->byeAndEnd(End::requested);
    }
    Device device = Device::withCode();
    auto s = open(device);
    device.sendHello();
    device.send(Bytes(Session::maxConnectingBuffer, 0));
    EXPECT_EQ(s->state(), State::connecting) << "exactly the limit is held";
    // Takes the accept off the link, so the check at the end sees only what the extra byte caused.
    device.link->takeSent();
    device.send(Bytes{0});
    EXPECT_EQ(s.reports->ends, std::vector{End::protocolError});
    EXPECT_TRUE(device.link->takeSent().empty()) << "no bye";
}

// --- Backpressure, as the owner handles it ----------------------------------------------------

TEST_F(Streaming, UnderBackpressureTheOwnerDropsFramesAndAsksAKeyFrameWhenItClears) {
    Device device = Device::withCode();
    auto s = streaming(device);
    // The owner's part: frames are not handed over while the link is full.
    bool full = false;
    int keyFramesAsked = 0;
    device.link->setOnBackpressure([&](bool on) {
        full = on;
        if (!on) {
            ++keyFramesAsked;
        }
    });
    auto forward = [&](uint8_t n) {
        if (!full) {
            s->sendFrame(Bytes{0, 0, 1, n});
        }
    };
    forward(1);
    device.link->backpressure(true);
    forward(2);
    forward(3);
    device.link->backpressure(false);
    forward(4);
    std::vector<Bytes> received;
    for (const auto& e : device.read()) {
        received.push_back(e.frame);
    }
    EXPECT_EQ(received, (std::vector<Bytes>{{0, 0, 1, 1}, {0, 0, 1, 4}}));
    EXPECT_EQ(keyFramesAsked, 1);
    EXPECT_EQ(s->state(), State::streaming);
}

// --- Hostile input after authentication -------------------------------------------------------

TEST_F(Streaming, AHostileDeviceEndsItsSessionWithTheReasonAndReachesNothing) {
    struct Case {
        const char* name;
        std::function<Bytes(Device&)> bytes;
        End reason;
        // Stays 0 except for the replay, where the first copy is a valid touch and is injected
        // before the second is refused.
        size_t injected = 0;
    };
    const std::vector<Case> cases = {
        {"plain touch", [](Device&) { return frameOf(MessageType::touch, Bytes(9, 0)); },
         End::decryptFailed},
        {"replayed touch",
         [](Device& d) {
             Bytes sealed = d.phone.sealTouch({Phase::began, 0.5f, 0.5f});
             Bytes twice = sealed;
             twice.insert(twice.end(), sealed.begin(), sealed.end());
             return twice;
         },
         End::decryptFailed, 1},
        {"forged touch",
         [](Device& d) {
             Bytes sealed = d.phone.sealTouch({Phase::began, 0.5f, 0.5f});
             // Flipping a single bit is enough for the message to be refused.
             sealed.back() ^= 1;
             return sealed;
         },
         End::decryptFailed},
        {"touch sealed as another type",
         [](Device& d) {
             Bytes sealed = d.phone.sealTouch({Phase::began, 0.5f, 0.5f});
             // The first byte is the message type. Changing it makes the opening fail, so a
             // message sealed as one type cannot be passed off as another.
             sealed[0] = uint8_t(MessageType::resize);
             return sealed;
         },
         End::decryptFailed},
        {"unknown type",
         [](Device&) {
             return Bytes{0xee, 0, 0, 0, 0};
         },
         End::protocolError},
        {"oversized frame",
         [](Device&) {
             // Only the start of a frame, with no body: the session ends on the length announced
             // and does not wait for the rest.
             return Bytes{4, 0x0f, 0x42, 0x40, 0x01};
         },
         End::protocolError},
        {"sealed bye", [](Device& d) { return d.phone.sealBye(); }, End::peerBye},
    };
    for (const auto& c : cases) {
        Device device = Device::withCode();
        auto s = streaming(device);
        injector->injected.clear();
        device.send(c.bytes(device));
        EXPECT_EQ(s.reports->ends, std::vector{c.reason}) << c.name;
        EXPECT_EQ(injector->injected.size(), c.injected) << c.name;
        EXPECT_TRUE(device.link->takeSent().empty()) << c.name << ": no bye";
        EXPECT_TRUE(device.link->closedLocally()) << c.name;
        EXPECT_EQ(displays->destroyed.back(), displays->made.back().lease) << c.name;
    }
}

TEST_F(Streaming, HellosAndOtherSealedTypesAreIgnoredWhileStreaming) {
    Device device = Device::withCode();
    auto s = streaming(device);
    // Sent unsealed, as a hello is. It is skipped by its type, whereas an unsealed touch would end
    // the session.
    Bytes chunk = frameOf(MessageType::hello, bytesOf("{}"));
    for (auto type : {MessageType::heartbeat, MessageType::config, MessageType::frame,
                      MessageType::accept, MessageType::pending}) {
        const Bytes sealed = PhoneSessionTestAccess::seal(device.phone, type, Bytes{1, 2});
        chunk.insert(chunk.end(), sealed.begin(), sealed.end());
    }
    const Bytes touch = device.phone.sealTouch({Phase::began, 0.25f, 0.25f});
    chunk.insert(chunk.end(), touch.begin(), touch.end());
    device.send(chunk);
    EXPECT_EQ(s->state(), State::streaming);
    EXPECT_EQ(injector->injected.size(), 1u) << "frames after the ignored ones are handled";
    // A touch that does not decode is dropped quietly.
    device.send(PhoneSessionTestAccess::seal(device.phone, MessageType::touch, Bytes(8, 0)));
    EXPECT_EQ(s->state(), State::streaming);
    EXPECT_EQ(injector->injected.size(), 1u);
}

TEST_F(Streaming, FramesAreTakenWhateverTheChunksLookLike) {
    Device device = Device::withCode();
    auto s = streaming(device);
    // A megabyte of ignored frames, then a touch whose last bytes come later.
    Bytes chunk;
    const Bytes ignored = frameOf(MessageType::hello);
    while (chunk.size() < (1u << 20)) {
        chunk.insert(chunk.end(), ignored.begin(), ignored.end());
    }
    // Both are sealed before either is sent, in the order they will arrive, since the channel
    // would not accept them swapped.
    const Bytes first = device.phone.sealTouch({Phase::began, 0, 0});
    const Bytes second = device.phone.sealTouch({Phase::ended, 1, 1});
    chunk.insert(chunk.end(), first.begin(), first.end());
    chunk.insert(chunk.end(), second.begin(), second.begin() + 3);
    device.send(chunk);
    ASSERT_EQ(injector->injected.size(), 1u);
    // All but the last byte of the second touch has now arrived, and nothing may be injected until
    // the frame is complete.
    device.send(Bytes(second.begin() + 3, second.end() - 1));
    EXPECT_EQ(injector->injected.size(), 1u);
    device.send(Bytes(second.end() - 1, second.end()));
    ASSERT_EQ(injector->injected.size(), 2u);
    EXPECT_EQ(injector->injected[1].event.phase, Phase::ended);
    // Byte by byte works too.
    for (uint8_t byte : device.phone.sealTouch({Phase::moved, 0.5f, 0.5f})) {
        device.send(Bytes{byte});
    }
    EXPECT_EQ(injector->injected.size(), 3u);
    EXPECT_EQ(s->state(), State::streaming);
}

// --- Ends ---------------------------------------------------------------------------------------

TEST_F(Streaming, RefusedScreenRecordingWhileStreamingSendsSealedByeOne) {
    Device device = Device::withCode();
    auto s = streaming(device);
    s->refuseScreenRecording();
    EXPECT_EQ(kinds(device.read()), std::vector{Kind::bye});
    EXPECT_EQ(device.phone.lastByeReason(), ByeReason::screenRecordingDenied);
    EXPECT_EQ(s.reports->ends, std::vector{End::screenRecordingDenied});
    s->refuseScreenRecording();
    s->byeAndEnd(End::requested);
    EXPECT_EQ(s.reports->ends.size(), 1u) << "an ended session does nothing";
    EXPECT_EQ(s.reports->codeConsumed, 1);

    // Before the accept the refusal is a plain bye.
    Device early = Device::withCode();
    auto e = open(early);
    e->refuseScreenRecording();
    EXPECT_EQ(early.link->takeSent(), frameOf(MessageType::bye));
    EXPECT_EQ(e.reports->codeConsumed, 0);
}

// Ending has to survive the owner releasing its last reference in the middle of the callback.
TEST_F(Streaming, TheOwnerMayDropTheSessionFromItsEndCallback) {
    Device device = Device::withCode();
    auto s = streaming(device);
    std::weak_ptr<Session> weak = s.session;
    // Moving the pointer out leaves this as the owner's only reference, and the callback shares it
    // so that it can drop it. From here the opened handle is empty and must not be used.
    auto held = std::make_shared<std::shared_ptr<Session>>(std::move(s.session));
    (*held)->onEnd = [held](Session::EndReason) { held->reset(); };
    device.send(device.phone.sealBye());
    // Also shows that neither the link nor the scheduler keeps an ended session alive.
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace tandemvue::test
