/*
 * Drives sessions from their first bytes to streaming or to an end, over Wi-Fi with a pairing code
 * and over USB with stored trust or the user's answer. A simulated phone builds the hellos and
 * decodes what comes back, while the fixture's guard, trust store, displays and scheduler are
 * shared by the sessions of a test. A hello is answered as soon as it is delivered, but a new
 * display is asked for from the main loop, so tests call pump() before they expect a config.
 * Refusals before the accept are compared as raw bytes, and messages after it are read through the
 * phone.
 */
#include "SessionHarness.hpp"

#include "app/Diagnostics.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "protocol/Hello.hpp"
#include "protocol/Pairing.hpp"
#include "protocol/SessionKeys.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

namespace tandemvue::test {
namespace {

using Outcome = Session::ApprovalOutcome;

// Unsealed and without a body. Each refusal before the accept that answers at all sends these same
// bytes, so the peer cannot tell a wrong code from a burned one or a replay.
const Bytes plainBye = frameOf(MessageType::bye);

// A framed code hello with the given salt and key and a correct proof for `code`.
Bytes codeHello(const Bytes& salt, const Bytes& epk, const std::string& code = pairingCode) {
    // The proof is computed over the hello's transcript, so a draft with 32 zero bytes in its
    // place comes first. The final hello must repeat all the other fields unchanged, or the proof
    // no longer fits.
    const Hello draft(protocolVersion, 1170, 2532, 3, DeviceKind::iphone, StreamMode::extend,
                      "iPhone", HelloAuth::code(salt, epk, Bytes(32, 0)));
    const Bytes proof = Pairing::proof(Pairing::key(code, salt), draft.transcript());
    const Hello hello(protocolVersion, 1170, 2532, 3, DeviceKind::iphone, StreamMode::extend,
                      "iPhone", HelloAuth::code(salt, epk, proof));
    return frameOf(MessageType::hello, hello.encoded());
}

class Handshake : public SessionHarness {};

TEST_F(Handshake, RightCodeOverWifiAcceptsOpensTheChannelAndStreamsAfterTheDisplay) {
    auto device = Device::withCode();
    auto s = open(device);
    const Bytes hello = device.phone.makeHello();
    // In chunks, the first shorter than a header.
    device.send(Bytes(hello.begin(), hello.begin() + 3));
    // A header is five bytes, one for the type and four for the length. Three bytes must be kept
    // until the rest arrives, neither refused nor lost.
    EXPECT_EQ(s->state(), State::awaitingHello);
    device.send(Bytes(hello.begin() + 3, hello.end()));
    EXPECT_EQ(s->state(), State::connecting);
    EXPECT_EQ(kinds(device.read()), std::vector{Kind::accepted});
    EXPECT_TRUE(displays->made.empty()) << "the display is asked for from the main loop";

    // Runs the queued display request. The config can follow only once there is a display to
    // describe.
    pump();
    ASSERT_EQ(displays->made.size(), 1u);
    EXPECT_EQ(displays->made[0],
              (DisplayRequest{1170, 2532, 3, StreamMode::extend, DeviceKind::iphone, {}}));
    const auto events = device.read();
    ASSERT_EQ(kinds(events), std::vector{Kind::config});
    EXPECT_EQ(*events[0].config, (Config{1170, 2532, 60, StreamMode::extend, 0, 3, 0}));
    EXPECT_EQ(s.reports->states, (std::vector{State::connecting, State::streaming}));
    EXPECT_EQ(s.reports->streamingStarted, 1);
    EXPECT_EQ(device.phone.state(), PhoneState::streaming);

    const Bytes unit = {0, 0, 0, 1, 0x40, 1, 2, 3};
    s->sendFrame(unit);
    // The same unit goes out twice to show that the channel still works after its first frame.
    s->sendFrame(unit);
    const auto frames = device.read();
    ASSERT_EQ(kinds(frames), (std::vector{Kind::frame, Kind::frame}));
    EXPECT_EQ(frames[1].frame, unit);

    s->byeAndEnd(End::requested);
    EXPECT_EQ(kinds(device.read()), std::vector{Kind::bye});
    EXPECT_EQ(device.phone.state(), PhoneState::ended);
    EXPECT_EQ(s.reports->ends, std::vector{End::requested});
    EXPECT_EQ(s.reports->codeConsumed, 1);
    // The display had been made, so it is destroyed under the lease of its request; cancelled
    // stays empty.
    EXPECT_EQ(displays->destroyed, std::vector{displays->made[0].lease});
    EXPECT_TRUE(displays->cancelled.empty());
    EXPECT_TRUE(device.link->closedLocally());
    EXPECT_EQ(guard->failures(), 0);
}

TEST_F(Handshake, WrongCodesAreCountedAndTheThirdBurnsTheCode) {
    // Each attempt has its own device and session, so the count can only add up in the shared
    // guard. The third failure reaches the limit, and only that session reports the burn.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto device = Device::withCode("1111");
        auto s = open(device);
        device.sendHello();
        EXPECT_EQ(device.link->takeSent(), plainBye) << attempt;
        EXPECT_EQ(s.reports->ends, std::vector{End::authFailed}) << attempt;
        EXPECT_EQ(s.reports->codeBurned, attempt == 3 ? 1 : 0) << attempt;
        EXPECT_EQ(s.reports->codeConsumed, 0);
    }
    EXPECT_TRUE(guard->isBurned());

    // Until the code is rotated even the right code is refused, before the hello is read.
    auto device = Device::withCode();
    auto s = open(device);
    // Had this body been read, the end would be badHello. Getting codeBurned shows that the burned
    // state is checked before any parsing.
    device.link->deliver(frameOf(MessageType::hello, bytesOf("not json")));
    EXPECT_EQ(s.reports->ends, std::vector{End::codeBurned});
    EXPECT_EQ(device.link->takeSent(), plainBye);
    // A try against a burned code is not counted, so the number stays at the limit.
    EXPECT_EQ(guard->failures(), 3);
    EXPECT_EQ(s.reports->codeBurned, 0) << "only the burning session reports it";
    EXPECT_TRUE(displays->made.empty());
}

TEST_F(Handshake, ASessionFromBeforeARotationRefusesEvenTheOldCode) {
    auto device = Device::withCode();
    auto s = open(device);
    // The session is already open and belongs to the epoch before this. The guard moves on, the
    // session does not, and a correct proof no longer helps.
    guard->rotate();
    device.sendHello();
    EXPECT_EQ(s.reports->ends, std::vector{End::codeBurned});
    EXPECT_EQ(s->pairingEpoch(), 0);
}

TEST_F(Handshake, ASuccessResetsTheFailureCount) {
    // Two failures are one short of the limit of three. With the two after the success they would
    // make four, so the code survives only if the success clears the count.
    for (const char* code : {"1111", "2222"}) {
        auto device = Device::withCode(code);
        open(device);
        device.sendHello();
    }
    auto good = Device::withCode();
    streaming(good);
    for (const char* code : {"1111", "2222"}) {
        auto device = Device::withCode(code);
        open(device);
        device.sendHello();
    }
    EXPECT_FALSE(guard->isBurned());
}

TEST_F(Handshake, AReplayedHelloIsRefusedAlsoWithANewKey) {
    auto device = Device::withCode();
    auto first = open(device);
    // Made without being sent, so that the test holds the exact bytes and can deliver them again.
    const Bytes hello = device.phone.makeHello();
    device.send(hello);
    ASSERT_EQ(first->state(), State::connecting);
    // Skips the five header bytes, as decode takes the body alone.
    const Hello sent = Hello::decode(ByteView(hello).subspan(5));

    struct Case {
        const char* name;
        Bytes hello;
    };
    // Salt and key are remembered apart, and seeing either again is enough for a refusal. The two
    // rebuilt hellos carry correct proofs for the right code, so nothing but the replay check can
    // turn them away.
    const std::vector<Case> cases = {
        {"same bytes", hello},
        {"same salt, new key", codeHello(sent.salt(), SessionKeys::makeKeyPair().publicKey)},
        {"new salt, same key", codeHello(Pairing::makeSalt(), sent.auth.epk())},
    };
    for (const auto& c : cases) {
        Device attacker = Device::withCode();
        auto s = open(attacker);
        attacker.send(c.hello);
        EXPECT_EQ(s.reports->ends, std::vector{End::replayedHello}) << c.name;
        EXPECT_EQ(attacker.link->takeSent(), plainBye) << c.name;
    }
    // Replays are not counted as wrong codes, so repeating an old hello cannot burn the code.
    EXPECT_EQ(guard->failures(), 0);
    // The first session is accepted but the main loop has not turned yet. Its request comes with
    // the pump() below, and a request from one of the replays would raise the count to two.
    EXPECT_EQ(displays->made.size(), 0u);
    pump();
    EXPECT_EQ(displays->made.size(), 1u) << "only the first session asks for a display";
}

TEST_F(Handshake, AFullSaltMemoryBurnsTheCodeBeforeTheProofIsLookedAt) {
    // The index is spread over two bytes to make 1024 different salts: 300 gives 44 and 1. The
    // keys use the low byte alone and repeat after 256 rounds, so it is the number of salts that
    // fills the memory.
    for (int i = 0; i < 1024; ++i) {
        Bytes salt(16, 0);
        salt[0] = uint8_t(i);
        salt[1] = uint8_t(i >> 8);
        guard->recordSuccess(salt, Bytes(32, uint8_t(i)));
    }
    // A wrong code on purpose: if the proof were checked, the end would be authFailed and the
    // failure count 1.
    auto device = Device::withCode("9999");
    auto s = open(device);
    device.sendHello();
    EXPECT_EQ(s.reports->ends, std::vector{End::codeBurned});
    EXPECT_EQ(s.reports->codeBurned, 1);
    EXPECT_EQ(guard->failures(), 0) << "the wrong proof was never checked";
}

TEST_F(Handshake, NoHelloWithinFiveSecondsEndsWithoutABye) {
    auto device = Device::withCode();
    auto s = open(device);
    // One step stops just short of the limit and the next reaches it, which pins the timeout to
    // five seconds.
    scheduler->advance(4.9);
    EXPECT_EQ(s->state(), State::awaitingHello);
    scheduler->advance(0.1);
    EXPECT_EQ(s.reports->ends, std::vector{End::helloTimeout});
    EXPECT_TRUE(device.link->takeSent().empty());
    EXPECT_TRUE(device.link->closedLocally());
    // The session must leave no timer behind on the shared scheduler.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(Handshake, TheLinkClosingBeforeTheAcceptEndsTheSession) {
    auto device = Device::withCode();
    auto s = open(device);
    device.link->lose();
    EXPECT_EQ(s.reports->ends, std::vector{End::linkClosed});
    EXPECT_EQ(s.reports->states, std::vector{State::ended});
    // Goes past the five-second hello limit. A timer that was still armed would report a second
    // end.
    scheduler->advance(10);
    EXPECT_EQ(s.reports->ends.size(), 1u);
}

TEST_F(Handshake, WithoutScreenRecordingTheAcceptIsFollowedBySealedByeOneAndNoDisplay) {
    auto desktop = platform::MemoryDesktop::make({.screenCaptureAllowed = false});
    // The fixture's callback outlives the local variable, so it holds its own shared reference to
    // the desktop.
    screenRecordingAllowed = [desktop] { return desktop->preflightScreenCapture(); };
    // Has to exist before the session opens, because the first captured line is checked as well as
    // the last.
    LogCapture log(DiagLog::session());
    auto device = Device::withCode();
    auto s = open(device);
    device.sendHello();
    EXPECT_EQ(kinds(device.read()), (std::vector{Kind::accepted, Kind::bye}));
    // The accept has opened the channel, so this bye can carry a reason, which the plain one sent
    // to refused peers does not.
    EXPECT_EQ(device.phone.lastByeReason(), ByeReason::screenRecordingDenied);
    EXPECT_EQ(s.reports->ends, std::vector{End::screenRecordingDenied});
    EXPECT_EQ(s.reports->codeConsumed, 1) << "the code was used";
    pump();
    EXPECT_TRUE(displays->made.empty());
    EXPECT_TRUE(displays->cancelled.empty());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "error enregistrement ecran : non autorise -> session refusee sans "
                             "toucher aux ecrans");
    // The end line names the state the session was in. It is still awaitingHello, because the
    // refusal comes before the move to connecting.
    EXPECT_EQ(lines.back(),
              "info fin de session : raison=screenRecordingDenied etat=awaitingHello");
}

// --- USB --------------------------------------------------------------------------------------

class UsbHandshake : public SessionHarness {
protected:
    // A serial with a leading space, a small letter and a trailing newline. Trust is looked up by
    // the trimmed, upper-case form, while usbSerial() and the prompt's identity keep the text as
    // it came.
    const LinkTransport usb = LinkTransport::usb(" 00008110-001a\n", 3);
};

TEST_F(UsbHandshake, ATrustedDeviceIsAcceptedWithoutAPendingMessage) {
    trust->add("00008110-001A", "iPhone", DeviceKind::iphone, {});
    auto device = Device::overUsb();
    auto s = open(device, usb);
    device.sendHello();
    pump();
    EXPECT_EQ(kinds(device.read()), (std::vector{Kind::accepted, Kind::config}));
    EXPECT_EQ(s->state(), State::streaming);
    EXPECT_TRUE(s.reports->approvalsNeeded.empty());
    EXPECT_EQ(s->usbSerial(), " 00008110-001a\n");
    s->byeAndEnd(End::requested);
    // Nothing on this path uses the pairing code, so ending the session must not consume it.
    EXPECT_EQ(s.reports->codeConsumed, 0);
}

TEST_F(UsbHandshake, AnUntrustedDeviceWaitsForTheUserWhoseAnswerDecides) {
    struct Case {
        const char* name;
        std::function<void(Opened&, Device&)> act;
        Outcome outcome;
        std::optional<End> end;
    };
    // Each row ends the wait in another way. Answers pass back the identity from the report, since
    // an answer counts only for the prompt it names. In the last row one byte is less than a
    // header, yet it ends the session, because the device may send nothing while the user decides.
    const std::vector<Case> cases = {
        {"allowed",
         [](Opened& s, Device&) { s->resolveApproval(true, s.reports->approvalsNeeded[0]); },
         Outcome::allowed, std::nullopt},
        {"refused",
         [](Opened& s, Device&) { s->resolveApproval(false, s.reports->approvalsNeeded[0]); },
         Outcome::refused, End::approvalRefused},
        {"timed out", [this](Opened&, Device&) { scheduler->advance(60); }, Outcome::timedOut,
         End::approvalTimeout},
        {"device spoke", [](Opened&, Device& d) { d.send({1}); }, Outcome::cancelled,
         End::protocolError},
    };
    for (const auto& c : cases) {
        // The allowed case stores the device as trusted. With a store shared between cases, the
        // next ones would be accepted without a prompt.
        trust = std::make_shared<TrustStore>(std::nullopt);
        auto device = Device::overUsb();
        auto s = open(device, usb);
        device.sendHello();
        EXPECT_EQ(kinds(device.read()), std::vector{Kind::pending}) << c.name;
        ASSERT_EQ(s->state(), State::awaitingApproval) << c.name;
        ASSERT_EQ(s.reports->approvalsNeeded.size(), 1u);
        const DeviceIdentity identity = s.reports->approvalsNeeded[0];
        EXPECT_EQ(identity.serial, " 00008110-001a\n");
        EXPECT_EQ(identity.deviceID, 3);
        EXPECT_EQ(identity.displayName, "iPhone de Lea");
        EXPECT_FALSE(identity.promptID.isNull());
        // The hello timer no longer runs; the approval timer does.
        scheduler->advance(59.9);
        // 59.9 is far beyond the five seconds for a hello and just under the 60 for an approval,
        // so it tells the two timers apart.
        ASSERT_EQ(s->state(), State::awaitingApproval) << c.name;

        c.act(s, device);
        pump();
        ASSERT_EQ(s.reports->approvalsEnded.size(), 1u) << c.name;
        EXPECT_EQ(s.reports->approvalsEnded[0].first, c.outcome) << c.name;
        // The whole identity must match, its promptID included, so that the end can be tied to the
        // prompt that was shown.
        EXPECT_EQ(s.reports->approvalsEnded[0].second, identity) << c.name;
        if (c.end) {
            EXPECT_EQ(s.reports->ends, std::vector{*c.end}) << c.name;
            EXPECT_EQ(device.link->takeSent(), plainBye) << c.name;
            // No, silence and a broken wait all leave the store unchanged, so the device is asked
            // about again next time.
            EXPECT_FALSE(trust->isTrusted("00008110-001A")) << c.name;
        } else {
            EXPECT_EQ(kinds(device.read()), (std::vector{Kind::accepted, Kind::config}));
            EXPECT_EQ(s->state(), State::streaming);
            ASSERT_EQ(trust->all().size(), 1u);
            // Stored in the normalised form, although the identity that was approved held the raw
            // serial.
            EXPECT_EQ(trust->all()[0].serial, "00008110-001A");
            EXPECT_EQ(trust->all()[0].displayName, "iPhone de Lea");
        }
        // Twice the approval limit, so a timer that outlived the decision would fire here and add
        // a second outcome.
        scheduler->advance(120);
        EXPECT_EQ(s.reports->approvalsEnded.size(), 1u) << "a stale timer does nothing";
        s->byeAndEnd(End::requested);
    }
}

TEST_F(UsbHandshake, AnAnswerToAnotherPromptOrOutsideTheWaitDoesNothing) {
    auto device = Device::overUsb();
    auto s = open(device, usb);
    DeviceIdentity early{" 00008110-001a\n", 3, "iPhone de Lea", DeviceKind::iphone,
                         QUuid::createUuid()};
    s->resolveApproval(true, early); // not waiting yet
    device.sendHello();
    ASSERT_EQ(s->state(), State::awaitingApproval);
    auto older = s.reports->approvalsNeeded[0];
    older.promptID = QUuid::createUuid();
    // This copy differs from the open prompt in its promptID alone, so the id by itself decides
    // whether an answer counts. Otherwise a late click on an old prompt could approve a new
    // request.
    s->resolveApproval(true, older);
    s->resolveApproval(false, early);
    EXPECT_EQ(s->state(), State::awaitingApproval);
    EXPECT_TRUE(s.reports->approvalsEnded.empty());
    EXPECT_TRUE(trust->all().empty());

    // Each prompt is new: a second device gets another identifier.
    auto second = Device::overUsb();
    // The first session is still waiting, so two prompts are open at once for the same serial and
    // only their ids tell them apart.
    auto other = open(second, usb);
    second.sendHello();
    ASSERT_EQ(other.reports->approvalsNeeded.size(), 1u);
    EXPECT_NE(other.reports->approvalsNeeded[0].promptID, s.reports->approvalsNeeded[0].promptID);
}

TEST_F(UsbHandshake, TheLinkLostDuringTheWaitCancelsTheApproval) {
    auto device = Device::overUsb();
    auto s = open(device, usb);
    device.sendHello();
    // The loss has to end both the session and the prompt, and stop the approval timer, or the
    // user would be left with a question nobody waits for.
    device.link->lose();
    EXPECT_EQ(s.reports->ends, std::vector{End::linkClosed});
    ASSERT_EQ(s.reports->approvalsEnded.size(), 1u);
    EXPECT_EQ(s.reports->approvalsEnded[0].first, Outcome::cancelled);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(UsbHandshake, EmptySerialsAndReplayedUsbHellosAreRefused) {
    {
        auto device = Device::overUsb();
        // Trims to an empty serial, which names no device that could be trusted, so the session is
        // refused without waiting for an answer.
        auto s = open(device, LinkTransport::usb(" \t\n", 3));
        device.sendHello();
        EXPECT_EQ(s.reports->ends, std::vector{End::approvalRefused});
        EXPECT_EQ(device.link->takeSent(), plainBye);
    }
    auto device = Device::overUsb();
    auto first = open(device, usb);
    const Bytes hello = device.phone.makeHello();
    device.send(hello);
    // The salt and key must be remembered on arrival of the hello and not on approval, or a
    // refused hello could be sent again to raise another prompt.
    first->resolveApproval(false, first.reports->approvalsNeeded[0]);
    // Refused, yet its salt and key stay remembered.
    auto again = Device::overUsb();
    auto s = open(again, usb);
    again.send(hello);
    EXPECT_EQ(s.reports->ends, std::vector{End::replayedHello});
    EXPECT_EQ(again.link->takeSent(), plainBye);
    // A Wi-Fi code hello never looks into the USB memory.
    EXPECT_FALSE(guard->hasSeenSalt(Hello::decode(ByteView(hello).subspan(5)).salt()));
}

TEST_F(UsbHandshake, AReattachWaitingForApprovalOutlastsTheGraceAndKeepsTheDisplay) {
    auto device = Device::overUsb();
    auto s = open(device, usb);
    device.sendHello();
    s->resolveApproval(true, s.reports->approvalsNeeded.at(0));
    pump();
    device.read();
    ASSERT_EQ(s->state(), State::streaming);
    // The approval above had stored the device. Without this removal the reattached link would be
    // accepted at once and there would be no wait to test.
    trust->remove("00008110-001A");

    device.link->lose();
    scheduler->advance(5);
    device.reconnect();
    // The same session takes the new link, so its reports go on counting: the next prompt is
    // number 1 and streaming starts a second time.
    ASSERT_TRUE(s->reattach(device.link, usb));
    device.sendHello();
    ASSERT_EQ(s->state(), State::awaitingApproval);
    // With the five seconds above, 35 have passed since the link was lost. A grace timer still
    // running would end the session and give up the display.
    scheduler->advance(30);
    EXPECT_EQ(s->state(), State::awaitingApproval) << "the wait cancelled the grace";
    s->resolveApproval(true, s.reports->approvalsNeeded.at(1));
    // The display was kept, so the config follows the accept without another pump(). The pending
    // message comes first because nothing was read since the reattach.
    const auto events = device.read();
    ASSERT_EQ(kinds(events), (std::vector{Kind::pending, Kind::accepted, Kind::config}));
    EXPECT_EQ(events[2].config->rid, 0u);
    EXPECT_EQ(s->state(), State::streaming);
    EXPECT_EQ(displays->made.size(), 1u);
    EXPECT_EQ(s.reports->streamingStarted, 2);
}

// --- Hostile input before authentication ------------------------------------------------------

TEST_F(Handshake, HostileBytesBeforeTheAcceptEndTheSessionAndReachNothing) {
    // Comes from a real USB phone, so it is well formed and wrong only for the Wi-Fi link it is
    // later sent over.
    Bytes usbHello;
    {
        auto usbDevice = Device::overUsb();
        usbHello = usbDevice.phone.makeHello();
    }
    // The length is big-endian: 0x1001 is 4097, one more than 4096. No body follows, so the
    // announced length alone has to be enough for a refusal.
    Bytes tooLong = {1, 0, 0, 0x10, 0x01}; // announces 4097 bytes
    Bytes huge = {1, 0xff, 0xff, 0xff, 0xff};
    Bytes wrongVersion = codeHello(Pairing::makeSalt(), SessionKeys::makeKeyPair().publicKey);
    {
        // Edits the JSON behind the five header bytes and frames it again. The proof was made for
        // the old version, so ending with badHello and no counted failure shows that the version
        // is checked before the proof.
        auto text = std::string(wrongVersion.begin() + 5, wrongVersion.end());
        const auto at = text.find("\"v\":2");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 5, "\"v\":9");
        wrongVersion = frameOf(MessageType::hello, bytesOf(text));
    }
    struct Case {
        const char* name;
        Bytes bytes;
        End reason;
        Bytes answer;
    };
    // Broken framing, or a message that is not a hello, closes the link with no answer. A
    // well-framed hello that cannot be used gets the plain bye.
    const std::vector<Case> cases = {
        {"garbage", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}, End::protocolError, {}},
        {"unknown type", {0xee, 0, 0, 0, 0}, End::protocolError, {}},
        {"announced 4097 bytes", tooLong, End::protocolError, {}},
        {"announced 4 GiB", huge, End::protocolError, {}},
        {"config first", frameOf(MessageType::config, bytesOf("{}")), End::protocolError, {}},
        {"touch first", frameOf(MessageType::touch, Bytes(9, 0)), End::protocolError, {}},
        {"bye first", frameOf(MessageType::bye), End::protocolError, {}},
        {"hello not json", frameOf(MessageType::hello, bytesOf("{\"v\":")), End::badHello,
         plainBye},
        {"empty hello", frameOf(MessageType::hello), End::badHello, plainBye},
        {"usb hello over wifi", usbHello, End::badHello, plainBye},
        {"unsupported version", wrongVersion, End::badHello, plainBye},
        {"bad key", codeHello(Pairing::makeSalt(), Bytes(32, 0)), End::badHello, plainBye},
    };
    for (const auto& c : cases) {
        auto device = Device::withCode();
        auto s = open(device);
        device.send(c.bytes);
        EXPECT_EQ(s.reports->ends, std::vector{c.reason}) << c.name;
        EXPECT_EQ(device.link->takeSent(), c.answer) << c.name;
        EXPECT_TRUE(device.link->closedLocally()) << c.name;
        // Without this the link could still call into a session that has ended.
        EXPECT_FALSE(device.link->hasHandlers()) << c.name;
        // Gives the main loop a turn in each case, so a display request queued by mistake would
        // show up in the checks after the loop.
        pump();
    }
    EXPECT_TRUE(displays->made.empty());
    EXPECT_TRUE(injector->injected.empty());
    EXPECT_EQ(guard->failures(), 0);
}

TEST_F(Handshake, AnOversizedHelloIsCutOffBeforeTheRestArrives) {
    auto device = Device::withCode();
    auto s = open(device);
    // Ends inside the length field, so the session cannot judge the size yet and has to wait.
    device.send({1, 0, 0});
    EXPECT_EQ(s->state(), State::awaitingHello);
    // Completes the length as 4097 and brings one byte of the body. The session must end now,
    // without waiting for the other 4096.
    device.send({0x10, 0x01, '{'});
    EXPECT_EQ(s.reports->ends, std::vector{End::protocolError});
    EXPECT_TRUE(device.link->takeSent().empty());
}

} // namespace
} // namespace tandemvue::test
