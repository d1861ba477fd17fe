#pragma once

// A computer-side Session talking to the real device half (PhoneSession) over an in-memory
// link, on a manual clock.

#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/PairingGuard.hpp"
#include "app/Transport/Session.hpp"
#include "protocol/FrameCodec.hpp"
#include "protocol/PhoneSession.hpp"
#include "support/SessionFakes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tandemvue {

// Seals what the device half itself never would (repeated rids, odd types), with its channel.
struct PhoneSessionTestAccess {
    static Bytes seal(PhoneSession& phone, MessageType type, Bytes plaintext) {
        return phone.sealFramed(type, std::move(plaintext));
    }
    // So that answers to resize requests sealed above are expected.
    static void setNextRid(PhoneSession& phone, uint32_t rid) { phone.nextRid_ = rid; }
};

namespace test {

using State = Session::State;
using End = Session::EndReason;
using Kind = PhoneEvent::Kind;

inline const std::string pairingCode = "4821";

inline Bytes frameOf(MessageType type, Bytes payload = {}) {
    return FrameCodec::encode(Message(type, std::move(payload)));
}

// Everything a session reported to its owner.
struct Reports {
    std::vector<Session::State> states;
    std::vector<Session::EndReason> ends;
    int codeBurned = 0;
    int codeConsumed = 0;
    int streamingStarted = 0;
    std::vector<DeviceIdentity> approvalsNeeded;
    std::vector<std::pair<Session::ApprovalOutcome, DeviceIdentity>> approvalsEnded;
    std::vector<Config> resized;
};

// The device at the far end of one link.
struct Device {
    explicit Device(PhoneAuth auth, StreamMode mode = StreamMode::extend, int width = 1170,
                    int height = 2532, double scale = 3)
        : phone(std::move(auth), width, height, scale, DeviceKind::iphone, mode, "iPhone de Lea") {}

    static Device withCode(const std::string& code = pairingCode) {
        return Device(PhoneAuth::code(code));
    }
    static Device overUsb() { return Device(PhoneAuth::usb()); }

    void sendHello() { link->deliver(phone.makeHello()); }
    void send(const Bytes& bytes) { link->deliver(bytes); }
    // What the computer sent since the last read, through the device half.
    std::vector<PhoneEvent> read() {
        const Bytes bytes = link->takeSent();
        if (bytes.empty()) {
            return {};
        }
        return phone.receive(bytes);
    }
    // A new connection for the same device, as after a lost link.
    void reconnect() { link = std::make_shared<MemoryLink>(); }

    std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
    PhoneSession phone;
};

inline std::vector<PhoneEvent::Kind> kinds(const std::vector<PhoneEvent>& events) {
    std::vector<PhoneEvent::Kind> out;
    for (const auto& e : events) {
        out.push_back(e.kind);
    }
    return out;
}

class SessionHarness : public ::testing::Test {
protected:
    struct Opened {
        std::shared_ptr<Session> session;
        std::shared_ptr<Reports> reports;
        Session* operator->() const { return session.get(); }
    };

    void TearDown() override {
        // No held build or resize may outlive the test.
        displays->finishAll();
    }

    Opened open(Device& device, LinkTransport transport = LinkTransport::wifi()) {
        Opened opened{
            Session::make(device.link, std::move(transport), pairingCode,
                          {displays, injecting, scheduler, guard, trust, screenRecordingAllowed}),
            std::make_shared<Reports>()};
        auto r = opened.reports;
        auto& s = *opened.session;
        s.onStateChange = [r](Session::State state) { r->states.push_back(state); };
        s.onEnd = [r](Session::EndReason reason) { r->ends.push_back(reason); };
        s.onCodeBurned = [r] { ++r->codeBurned; };
        s.onCodeConsumed = [r] { ++r->codeConsumed; };
        s.onStreamingStarted = [r] { ++r->streamingStarted; };
        s.onApprovalNeeded = [r](const DeviceIdentity& id) { r->approvalsNeeded.push_back(id); };
        s.onApprovalEnded = [r](Session::ApprovalOutcome outcome, const DeviceIdentity& id) {
            r->approvalsEnded.emplace_back(outcome, id);
        };
        s.onDisplayResized = [r](const Config& config) { r->resized.push_back(config); };
        return opened;
    }

    // Lets tasks the session started run (they start on a later turn of the main loop).
    void pump() { scheduler->advance(0); }

    // The device's hello was taken and the display asked for.
    Opened accepted(Device& device) {
        auto opened = open(device);
        device.sendHello();
        pump();
        return opened;
    }

    // A Wi-Fi device with the right code, streaming.
    Opened streaming(Device& device) {
        auto opened = accepted(device);
        const auto events = device.read();
        EXPECT_EQ(kinds(events), (std::vector{Kind::accepted, Kind::config}));
        EXPECT_EQ(opened->state(), Session::State::streaming);
        return opened;
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
    // What sessions inject through; the recording injector unless a test puts another.
    std::shared_ptr<InputInjecting> injecting = injector;
    std::shared_ptr<PairingGuard> guard = std::make_shared<PairingGuard>(3);
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(std::nullopt);
    // Asked by the session at the accept, as the owner passes the platform's permission.
    std::function<bool()> screenRecordingAllowed = [] { return true; };
};

} // namespace test
} // namespace tandemvue
