// The controller's intake of links, its reaction to session events, the mute list and the user
// actions, with the device half of the protocol over in-memory links on a manual clock.
#include "ControllerHarness.hpp"

namespace tandemvue::test {
namespace {

using Kind = PhoneEvent::Kind;
using Outcome = Session::ApprovalOutcome;

// Keeps the order and the count but drops the payloads, so a comparison with the result also fails
// on an extra, missing or misplaced event.
std::vector<Kind> kinds(const std::vector<PhoneEvent>& events) {
    std::vector<Kind> out;
    for (const auto& event : events) {
        out.push_back(event.kind);
    }
    return out;
}

// The link kind is part of the text only while connecting or streaming. An error's own message
// follows the "Erreur : " prefix unchanged, even when it contains a colon itself.
TEST(AppStatusTest, TextsAreTheStatusLine) {
    const std::vector<std::pair<AppStatus, std::string>> cases = {
        {AppStatus::connecting(LinkKind::usb), "Connexion USB\u2026"},
        {AppStatus::connecting(LinkKind::wifi), "Connexion Wi-Fi\u2026"},
        {AppStatus::streaming(LinkKind::usb), "Connect\u00e9 en USB"},
        {AppStatus::streaming(LinkKind::wifi), "Connect\u00e9 en Wi-Fi"},
        {AppStatus::error("Capture : aucune image recue"), "Erreur : Capture : aucune image recue"},
        {AppStatus::waiting(), "En attente d'un appareil"},
        {AppStatus::awaitingApproval(), "En attente d'autorisation"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(status.text(), text);
    }
    // Equality must look past the state to the link kind and the message. Without that, the status
    // checks in the tests below could not tell USB from Wi-Fi or one error from another.
    EXPECT_NE(AppStatus::connecting(LinkKind::usb), AppStatus::connecting(LinkKind::wifi));
    EXPECT_NE(AppStatus::error("a"), AppStatus::error("b"));
}

class ControllerSessionTest : public ControllerHarness {
protected:
    // A USB device waiting for approval.
    std::unique_ptr<Phone> pendingUsbPhone(int deviceID = 3, const std::string& serial = "abc123") {
        // The link goes to the controller before the hello, so that a session is there to answer
        // it, and drain() then runs the queued work. A muted device is turned away inside
        // handle(), so the returned phone is not necessarily pending: callers that expect an
        // approval must check pendingApproval() before dereferencing it.
        auto phone = std::make_unique<Phone>(PhoneAuth::usb());
        controller->handle(phone->link, LinkTransport::usb(serial, deviceID));
        phone->hello();
        drain();
        return phone;
    }
};

// The harness starts with the code 4821 and the next one is 1357, which is how later tests
// recognise that the code was replaced.
TEST_F(ControllerSessionTest, StartsWaitingWithACodeAndNothingRunning) {
    EXPECT_EQ(controller->status(), AppStatus::waiting());
    EXPECT_EQ(controller->code(), "4821");
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(controller->hasTransports());
    EXPECT_FALSE(controller->pendingApproval());
}

TEST_F(ControllerSessionTest, WiFiDeviceWithTheCodeStreamsAndEndsBackToWaiting) {
    std::vector<AppStatus> seen;
    // Collects the status at each change notice. The list is only checked for not being empty, so
    // this proves that notices are sent, not how many or in which order.
    QObject::connect(controller.get(), &AppController::objectDidChange,
                     [&] { seen.push_back(controller->status()); });
    auto phone = std::make_unique<Phone>(PhoneAuth::code("4821"));
    controller->handle(phone->link, LinkTransport::wifi());
    // The status changes as soon as the link is handed over, before the device has said anything.
    EXPECT_EQ(controller->status(), AppStatus::connecting(LinkKind::wifi));
    phone->hello();
    drain();
    // The accept has to come before the configuration, and nothing else may be sent between or
    // after them.
    EXPECT_EQ(kinds(phone->read()), (std::vector{Kind::accepted, Kind::config}));
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    ASSERT_EQ(encoders->made.size(), 1u);
    EXPECT_EQ(encoder().width, 1170);
    EXPECT_EQ(encoder().height, 2532);
    EXPECT_EQ(encoder().fps, 60);
    // One entry means the rate was set once: 8,000,000 over Wi-Fi, against the 12,000,000 that the
    // USB tests expect. The single key request belongs to the start of the stream.
    EXPECT_EQ(encoder().bitrates, std::vector{8'000'000});
    EXPECT_EQ(encoder().keyRequests, 1);
    EXPECT_EQ(capture().displayID, 7u);
    EXPECT_EQ(capture().region, (CaptureRegion{1170, 2532}));

    // A sealed bye is a deliberate end, so the session and its pipeline go at once. A link that is
    // merely lost while streaming suspends the session instead, as the reattach test shows.
    phone->link->deliver(phone->session.sealBye());
    drain();
    EXPECT_EQ(controller->status(), AppStatus::waiting());
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(controller->hasPipeline());
    // The fakes can still be read after the pipeline is gone, which lets the test see that capture
    // was stopped exactly once and the encoder invalidated rather than just dropped.
    EXPECT_EQ(capture().stops, 1);
    EXPECT_TRUE(encoder().invalidated);
    // The code was used up by that session.
    EXPECT_EQ(controller->code(), "1357");
    EXPECT_FALSE(seen.empty());
}

TEST_F(ControllerSessionTest, SecondDeviceWhileStreamingGetsAPlainByeAndTheFirstGoesOn) {
    auto first = streamingPhone();
    Phone second(PhoneAuth::code("4821"));
    // The refusal happens inside handle(): the second phone sends no hello and nothing is drained
    // before the checks. Its code is therefore not even looked at, and the running session alone
    // is the reason.
    controller->handle(second.link, LinkTransport::wifi());
    EXPECT_EQ(second.link->takeSent(), plainBye);
    EXPECT_TRUE(second.link->closedLocally());
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    EXPECT_EQ(controller->session()->state(), Session::State::streaming);
}

TEST_F(ControllerSessionTest, MutedDevicesAreRefusedByIdOrSerialOverUsbOnly) {
    // The stray space and line break are deliberate. The mute list must hold ABC123, trimmed and
    // in capitals, or the same device reported with another spelling would not be recognised.
    auto phone = pendingUsbPhone(3, " abc123\n");
    ASSERT_TRUE(controller->pendingApproval());
    controller->refusePending(*controller->pendingApproval());
    drain();
    ASSERT_EQ(controller->mutedDevices(), (std::vector{MutedDevice{3, "ABC123", "iPhone de Lea"}}));
    ASSERT_EQ(controller->status(), AppStatus::waiting());

    struct Case {
        const char* name;
        LinkTransport transport;
        bool refused;
    };
    // Over USB either a matching device number or a matching serial is enough. An empty serial
    // matches nothing by itself, so number 9 passes while number 3 is still refused by its number.
    // Wi-Fi carries neither and is let through.
    const std::vector<Case> cases = {
        {"same id", LinkTransport::usb("other", 3), true},
        {"same serial", LinkTransport::usb("abc123", 9), true},
        {"empty serial, other id", LinkTransport::usb("", 9), false},
        {"empty serial, same id", LinkTransport::usb("", 3), true},
        {"Wi-Fi", LinkTransport::wifi(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = std::make_shared<MemoryLink>();
        controller->handle(link, c.transport);
        if (c.refused) {
            EXPECT_EQ(link->takeSent(), plainBye);
            EXPECT_TRUE(link->closedLocally());
            EXPECT_FALSE(controller->session());
            EXPECT_EQ(controller->status(), AppStatus::waiting());
        } else {
            EXPECT_FALSE(link->closedLocally());
            ASSERT_TRUE(controller->session());
            // An admitted link leaves a session behind. It must be ended before the next case, or
            // that link would be refused for the running session and not for the mute.
            controller->session()->end(Session::EndReason::requested);
            drain();
        }
        // Turning a muted device away neither adds an entry nor removes the existing one.
        EXPECT_EQ(controller->mutedDevices().size(), 1u);
    }
}

TEST_F(ControllerSessionTest, MutingAgainKeepsOneEntryAndRestartsTheTimer) {
    auto phone = pendingUsbPhone(3);
    controller->refusePending(*controller->pendingApproval());
    drain();
    // Uses up 400 of the first mute, so that a timer left over from it would run out 200 later and
    // be noticed below.
    advance(400);
    phone = pendingUsbPhone(4, "abc123"); // same serial on a new device number: refused
    EXPECT_EQ(phone->link->takeSent(), plainBye);

    // Lifting the mute by hand is what lets device 3 ask for approval again. Its old timer has to
    // go with the entry.
    controller->retryMuted(controller->mutedDevices().at(0));
    EXPECT_TRUE(controller->mutedDevices().empty());
    phone = pendingUsbPhone(3);
    controller->refusePending(*controller->pendingApproval());
    drain();
    phone = pendingUsbPhone(3);
    controller->refusePending(*controller->pendingApproval());
    drain();
    EXPECT_EQ(controller->mutedDevices().size(), 1u);
    // The clock has stood still since the 400, so the new mute is judged from zero: still there at
    // 599, gone at 600. Had the first timer survived, it would have cleared the entry at 200 and
    // the check at 599 would fail.
    advance(599);
    EXPECT_EQ(controller->mutedDevices().size(), 1u);
    advance(1);
    EXPECT_TRUE(controller->mutedDevices().empty());
}

TEST_F(ControllerSessionTest, ApprovalBringsTheWindowForwardAndTrustsTheAllowedDevice) {
    auto phone = pendingUsbPhone(3, "abc123");
    // While the user decides, the device is told that it is pending and receives no accept or
    // configuration.
    EXPECT_EQ(kinds(phone->read()), std::vector{Kind::pending});
    EXPECT_EQ(controller->status(), AppStatus::awaitingApproval());
    ASSERT_TRUE(controller->pendingApproval());
    EXPECT_EQ(windows->opened, 1);

    controller->approvePending(*controller->pendingApproval());
    drain();
    EXPECT_FALSE(controller->pendingApproval());
    // Approving also records the trust, under the normalised serial ABC123 though the link said
    // abc123. A later connection is compared in that form.
    ASSERT_EQ(controller->trustedDevices().size(), 1u);
    EXPECT_EQ(controller->trustedDevices()[0].serial, "ABC123");
    EXPECT_TRUE(controller->mutedDevices().empty());
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::usb));
    EXPECT_EQ(encoder().bitrates, std::vector{12'000'000});
}

TEST_F(ControllerSessionTest, ApprovalWithTheWindowVisibleOpensNothing) {
    // Must be set before the device arrives, because the window is opened at the moment the
    // approval comes up.
    windows->visible = true;
    auto phone = pendingUsbPhone();
    EXPECT_TRUE(controller->pendingApproval());
    EXPECT_EQ(windows->opened, 0);
}

TEST_F(ControllerSessionTest, UnansweredApprovalMutesTheDeviceAndDetachingLiftsIt) {
    auto phone = pendingUsbPhone(5, "xyz");
    // An approval left alone for 60 ends as a refusal would: the request disappears, the device is
    // muted and the status goes back to waiting.
    advance(60);
    EXPECT_FALSE(controller->pendingApproval());
    EXPECT_EQ(controller->mutedDevices(), (std::vector{MutedDevice{5, "XYZ", "iPhone de Lea"}}));
    EXPECT_EQ(controller->status(), AppStatus::waiting());
    // A detach names just the device number, and that is enough to drop the entry together with
    // its serial XYZ. Plugging the device in again is thus a way to be asked anew before the mute
    // runs out.
    controller->usbDeviceDetached(5);
    EXPECT_TRUE(controller->mutedDevices().empty());
}

TEST_F(ControllerSessionTest, ApprovalCancelledByTheDeviceMutesNothing) {
    auto phone = pendingUsbPhone();
    // Losing the link before the accept ends the session instead of suspending it, since there is
    // no stream to resume. The user refused nothing, so no mute follows.
    phone->link->lose();
    drain();
    EXPECT_FALSE(controller->pendingApproval());
    EXPECT_TRUE(controller->mutedDevices().empty());
    EXPECT_EQ(controller->status(), AppStatus::waiting());
}

TEST_F(ControllerSessionTest, RemovingTheTrustOfTheStreamingDeviceEndsItsSession) {
    // With the trust in place beforehand the hello leads straight to streaming, without an
    // approval. The link reports the serial in small letters, so this also relies on both sides
    // being normalised.
    trust->add("ABC123", "iPhone de Lea", DeviceKind::iphone, Date{});
    auto phone = std::make_unique<Phone>(PhoneAuth::usb());
    controller->handle(phone->link, LinkTransport::usb("abc123", 3));
    phone->hello();
    drain();
    ASSERT_EQ(controller->status(), AppStatus::streaming(LinkKind::usb));

    // A serial that is not on the list must leave both the list and the running session alone.
    controller->removeTrusted("other");
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::usb));
    EXPECT_EQ(controller->trustedDevices().size(), 1u);

    // The argument is trimmed and capitalised like the serials of links. If only the list were
    // updated, a device no longer trusted would go on streaming.
    controller->removeTrusted(" abc123 ");
    drain();
    EXPECT_TRUE(controller->trustedDevices().empty());
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->status(), AppStatus::waiting());
}

TEST_F(ControllerSessionTest, WrongCodesBurnTheCodeAndANewOneIsPublished) {
    // Every attempt comes over a fresh link, so the failures have to be counted in the shared
    // guard and not in the session, which is gone after each one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Phone phone(PhoneAuth::code("0000"));
        controller->handle(phone.link, LinkTransport::wifi());
        phone.hello();
        drain();
        EXPECT_FALSE(controller->session()) << attempt;
    }
    // The third failure burns 4821 and 1357 takes its place. The guard must start afresh with it:
    // a count or a burned state carried over would spoil the new code before anyone had tried it.
    EXPECT_EQ(controller->code(), "1357");
    EXPECT_EQ(guard->failures(), 0);
    EXPECT_FALSE(guard->isBurned());

    // The new code works.
    auto phone = streamingPhone();
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
}

TEST_F(ControllerSessionTest, ACodeConsumedBySessionOfAnOlderCodeDoesNotRotateAgain) {
    auto phone = streamingPhone();
    // The session was admitted with 4821, which is now already replaced. Its bye may use up that
    // old code only; if it rotated the current one, the 1357 just shown to the user would stop
    // working.
    controller->newCode(); // the user asks for a new code while the device streams
    EXPECT_EQ(controller->code(), "1357");
    phone->link->deliver(phone->session.sealBye());
    drain();
    EXPECT_EQ(controller->code(), "1357");
}

TEST_F(ControllerSessionTest, AReattachOverUsbSwitchesTheBitRateAndForcesAKeyFrame) {
    // Trust lets the USB link in without an approval, which would otherwise hold up the reattach.
    trust->add("ABC123", "iPhone de Lea", DeviceKind::iphone, Date{});
    auto phone = streamingPhone();
    // Kept by reference to follow this very encoder across the change of link.
    auto& running = encoder();
    phone->link->lose();
    drain();
    // Suspended, not ended: the pipeline stays up so that the device can come back to the same
    // stream.
    EXPECT_EQ(controller->session()->state(), Session::State::suspended);
    EXPECT_EQ(controller->status(), AppStatus::connecting(LinkKind::wifi));
    EXPECT_TRUE(controller->hasPipeline());

    Phone overUsb(PhoneAuth::usb());
    controller->handle(overUsb.link, LinkTransport::usb("abc123", 3));
    // The status names the new link before its hello, while the session is still being resumed.
    EXPECT_EQ(controller->status(), AppStatus::connecting(LinkKind::usb));
    overUsb.hello();
    drain();
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::usb));
    // No second encoder is made. The running one gets the USB rate after its Wi-Fi rate, and a
    // second key request, because a device that missed frames cannot decode from the middle of a
    // stream.
    EXPECT_EQ(encoders->made.size(), 1u);
    EXPECT_EQ(running.bitrates, (std::vector{8'000'000, 12'000'000}));
    EXPECT_EQ(running.keyRequests, 2);
}

TEST_F(ControllerSessionTest, ScreenRecordingRefusedAtTheAcceptIsAnErrorAndReleasesStandby) {
    // The permission is looked at when the device is accepted, so the link and the hello go
    // through as usual first. The standby display is then given up instead of being held for a
    // stream that cannot start.
    recordingAllowed = false;
    Phone phone(PhoneAuth::code("4821"));
    controller->handle(phone.link, LinkTransport::wifi());
    phone.hello();
    drain();
    EXPECT_EQ(controller->status(), AppStatus::error("Enregistrement de l'\u00e9cran requis"));
    EXPECT_EQ(displays->releases,
              (std::vector<std::pair<std::string, bool>>{{"autorisation", true}}));
}

TEST_F(ControllerSessionTest, AFailedDisplayIsAnErrorThatSaysWhyWhenTheDesktopKnows) {
    for (const auto& [why, status] :
         {std::pair{std::string(), std::string("\u00c9cran virtuel indisponible")},
          std::pair{
              std::string("aucun connecteur d'ecran libre"),
              std::string("\u00c9cran virtuel indisponible : aucun connecteur d'ecran libre")}}) {
        // A known reason is added after " : ", while an empty one leaves the bare message without
        // a dangling colon.
        displayUnavailableReason = why;
        displays->makeError = DisplayError(DisplayError::unsupported);
        // Read anew on each pass, so that it does not matter whether the previous session used its
        // code up.
        Phone phone(PhoneAuth::code(controller->code()));
        controller->handle(phone.link, LinkTransport::wifi());
        phone.hello();
        drain();
        EXPECT_EQ(controller->status(), AppStatus::error(status));
    }
}

TEST_F(ControllerSessionTest, ShutdownSendsAByeEndsTheSessionAndDestroysEveryDisplay) {
    auto phone = streamingPhone();
    // The bye must leave before the link goes, so that the device learns of a deliberate end and
    // not of a loss. Destroying every display is a separate call, on top of what the session gives
    // back.
    controller->shutdown();
    drain();
    EXPECT_EQ(kinds(phone->read()), std::vector{Kind::bye});
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(controller->hasPipeline());
    EXPECT_EQ(displays->destroyedAll, 1);
    EXPECT_EQ(controller->status(), AppStatus::waiting());
}

TEST_F(ControllerSessionTest, StandbyAndSleepReachTheProvider) {
    // The releases are recorded in call order with their reason and flag: the button passes false,
    // sleep passes true. The recheck is counted apart and releases nothing.
    controller->releaseStandbyNow();
    controller->systemWillSleep();
    controller->recheckStandby();
    EXPECT_EQ(displays->releases, (std::vector<std::pair<std::string, bool>>{
                                      {"bouton", false}, {"veille systeme ou utilisateur", true}}));
    EXPECT_EQ(displays->rechecks, 1);
    const Date until = Date{} + std::chrono::seconds(120);
    controller->setStandbyUntil(until);
    EXPECT_EQ(controller->standbyUntil(), until);
    controller->setStandbyUntil(std::nullopt);
    EXPECT_FALSE(controller->standbyUntil());
}

TEST_F(ControllerSessionTest, SettingsChangesAreAnnouncedAsTheControllersOwn) {
    int before = 0;
    int after = 0;
    // The controller repeats the settings' notices as its own, so a view needs to watch just one
    // object. One change must give one notice of each kind; two would mean that it is forwarded
    // twice.
    QObject::connect(controller.get(), &AppController::objectWillChange, [&] { ++before; });
    QObject::connect(controller.get(), &AppController::objectDidChange, [&] { ++after; });
    settings->setSide(settings->side(DeviceKind::iphone), DeviceKind::ipad);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
}

} // namespace
} // namespace tandemvue::test
