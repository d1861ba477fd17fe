#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/Config.hpp"
#include "protocol/Handshake.hpp"
#include "protocol/Message.hpp"
#include "protocol/ProtocolLimits.hpp"
#include "protocol/SecureChannel.hpp"
#include "protocol/SessionKeys.hpp"
#include "protocol/TouchEvent.hpp"
#include "protocol/TypedError.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandemvue {

enum class PhoneState : uint8_t {
    idle,
    helloSent,
    pendingApproval,
    awaitingConfig,
    streaming,
    refused,
    failed,
    ended,
};

const char* toString(PhoneState state);
inline std::ostream& operator<<(std::ostream& os, PhoneState state) {
    return os << toString(state);
}
// helloSent to streaming.
bool isActive(PhoneState state);

// How the device authenticates. The typed code never shows in a description.
class PhoneAuth {
public:
    static PhoneAuth code(std::string code) { return PhoneAuth(std::move(code)); }
    static PhoneAuth usb() { return PhoneAuth(std::nullopt); }

    bool isUsb() const { return !code_; }
    // Present for code authentication only.
    const std::optional<std::string>& codeValue() const { return code_; }

    std::string description() const {
        return code_ ? "PhoneAuth.code(<redacted>)" : "PhoneAuth.usb";
    }
    bool operator==(const PhoneAuth&) const = default;

private:
    explicit PhoneAuth(std::optional<std::string> code) : code_(std::move(code)) {}
    std::optional<std::string> code_;
};

inline std::ostream& operator<<(std::ostream& os, const PhoneAuth& auth) {
    return os << auth.description();
}

// What one received chunk produced. Only the fields of the event's kind are set.
struct PhoneEvent {
    enum class Kind : uint8_t { config, frame, bye, pending, accepted };

    Kind kind;
    std::optional<Config> config; // config
    Bytes frame;                  // frame: one Annex B access unit
    bool sealed = false;          // bye: false for a plain refusal before the channel existed

    static PhoneEvent ofConfig(const Config& c) { return {Kind::config, c, {}, false}; }
    static PhoneEvent ofFrame(Bytes data) {
        return {Kind::frame, std::nullopt, std::move(data), false};
    }
    static PhoneEvent ofBye(bool sealed) { return {Kind::bye, std::nullopt, {}, sealed}; }
    static PhoneEvent ofPending() { return {Kind::pending, std::nullopt, {}, false}; }
    static PhoneEvent ofAccepted() { return {Kind::accepted, std::nullopt, {}, false}; }

    bool operator==(const PhoneEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PhoneEvent& event);

struct PhoneSessionErrorCases {
    enum class Case : uint8_t {
        unknownType,
        tooLarge,
        invalidCode,
        invalidSize,
        invalidScale,
        notHelloSent,
        notStreaming,
        unexpectedMessage,
        decryptFailed,
        invalidConfig,
        keyAgreementFailed,
        sealFailed,
    };
    static constexpr Case invalidCode = Case::invalidCode;
    static constexpr Case invalidSize = Case::invalidSize;
    static constexpr Case invalidScale = Case::invalidScale;
    static constexpr Case notHelloSent = Case::notHelloSent;
    static constexpr Case notStreaming = Case::notStreaming;
    static constexpr Case unexpectedMessage = Case::unexpectedMessage;
    static constexpr Case decryptFailed = Case::decryptFailed;
    static constexpr Case invalidConfig = Case::invalidConfig;
    static constexpr Case keyAgreementFailed = Case::keyAgreementFailed;
    static constexpr Case sealFailed = Case::sealFailed;
    static const char* name(Case kind) noexcept;
};

class PhoneSessionError : public TypedError<PhoneSessionErrorCases, int64_t> {
public:
    // The two cases with a payload.
    static PhoneSessionError unknownType(uint8_t type) { return {Case::unknownType, type}; }
    static PhoneSessionError tooLarge(int64_t length) { return {Case::tooLarge, length}; }

    PhoneSessionError(Case kind) noexcept : TypedError(kind) {}
    Case kind() const noexcept { return TypedError::value(); }
    // The type byte for unknownType, the announced length for tooLarge, else 0.
    int64_t value() const noexcept { return payload(); }

private:
    PhoneSessionError(Case kind, int64_t value) : TypedError(kind, value) {}
};

std::ostream& operator<<(std::ostream& os, const PhoneSessionError& error);

// The device's half of one connection: a state machine without I/O. The owner feeds it every
// received chunk and sends every byte string it returns. Single owner, not thread-safe.
class PhoneSession {
public:
    static constexpr int64_t maxPreConfigPayload = ProtocolLimits::maxJSONBytes;

    PhoneSession(PhoneAuth auth, int width, int height, double scale, DeviceKind device,
                 StreamMode mode, std::string_view name);

    // Starts a new handshake from any state; returns the framed plain hello.
    Bytes makeHello();
    std::vector<PhoneEvent> receive(ByteView bytes);
    Bytes sealTouch(const TouchEvent& event);
    Bytes sealResize(int width, int height, double scale);
    Bytes sealBye();

    PhoneState state() const { return state_; }
    std::optional<ByeReason> lastByeReason() const { return lastByeReason_; }
    std::string description() const;

private:
    struct Pending {
        PrivateKey privateKey;
        Bytes salt;
        Bytes helloDigest;
        std::optional<Bytes> codeKey;
    };

    // The header at the front of what is not read yet, before streaming.
    void checkHeader(ByteView rest);
    std::optional<PhoneEvent> handleBeforeStreaming(const Message& message);
    std::optional<PhoneEvent> handleStreaming(const Message& message);
    PhoneEvent accept(const Message& message);
    PhoneEvent sealedBye(const Message& message);
    Message open(const Message& message);
    Config openConfig(const Message& message);
    Bytes sealFramed(MessageType type, Bytes plaintext);
    void finish(PhoneState state);
    [[noreturn]] void fail(const PhoneSessionError& error);

    friend struct PhoneSessionTestAccess;

    PhoneState state_ = PhoneState::idle;
    std::optional<ByeReason> lastByeReason_;
    PhoneAuth auth_;
    int width_;
    int height_;
    double scale_;
    DeviceKind device_;
    StreamMode mode_;
    std::string name_;
    std::optional<SecureChannel> channel_;
    Bytes buffer_;
    std::optional<Pending> pending_;
    uint32_t nextRid_ = 0;
    uint32_t answeredRid_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, const PhoneSession& session) {
    return os << session.description();
}

} // namespace tandemvue
