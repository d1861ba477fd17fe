#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/TypedError.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

// The usbmuxd socket protocol as this program speaks it: a 16-byte little-endian header, then a
// property list. Pure value code (no Qt, no I/O), so the fuzz build compiles it on its own.
namespace tandemvue {

struct USBMuxErrorCases {
    enum class Case : uint8_t { refused, malformed, tooLarge, closed, unavailable };
    static constexpr Case refused = Case::refused;
    static constexpr Case malformed = Case::malformed;
    static constexpr Case tooLarge = Case::tooLarge;
    static constexpr Case closed = Case::closed;
    static constexpr Case unavailable = Case::unavailable;
    static const char* name(Case value) noexcept;
};

class USBMuxError : public TypedError<USBMuxErrorCases, int64_t> {
public:
    USBMuxError(Case value, int64_t code = 0) noexcept
        : TypedError(value, value == refused ? code : 0) {}
    static USBMuxError refusedWith(int64_t code) { return USBMuxError(refused, code); }

    // The daemon's result number; 0 unless refused.
    int64_t code() const noexcept { return payload(); }
};

std::ostream& operator<<(std::ostream& os, const USBMuxError& error);

namespace USBMuxPacket {

inline constexpr size_t headerSize = 16;
inline constexpr uint32_t maxLength = 1'048'576;

using Value = std::variant<std::string, int64_t>;
using Dictionary = std::map<std::string, Value>;

class Event {
public:
    enum class Case : uint8_t { attached, detached, result, other };

    static Event attached(int deviceID, std::string serial) {
        return Event(Case::attached, deviceID, std::move(serial), 0);
    }
    static Event detached(int deviceID) { return Event(Case::detached, deviceID, {}, 0); }
    static Event result(int64_t number) { return Event(Case::result, 0, {}, number); }
    static Event other() { return Event(Case::other, 0, {}, 0); }

    Case value() const { return case_; }
    int deviceID() const { return deviceID_; }
    const std::string& serial() const { return serial_; }
    int64_t number() const { return number_; }

    bool operator==(const Event&) const = default;

private:
    Event(Case value, int deviceID, std::string serial, int64_t number)
        : case_(value), deviceID_(deviceID), serial_(std::move(serial)), number_(number) {}
    Case case_;
    int deviceID_;
    std::string serial_;
    int64_t number_;
};

std::ostream& operator<<(std::ostream& os, const Event& event);

struct Packet {
    uint32_t tag = 0;
    Event event = Event::other();
    bool operator==(const Packet&) const = default;
};

// Throws std::runtime_error when the property-list writer fails.
Bytes build(const Dictionary& dictionary, uint32_t tag);
Bytes listenRequest(uint32_t tag);
// `port` goes out in network byte order read as a number: 27183 is sent as 12138.
Bytes connectRequest(int deviceID, uint16_t port, uint32_t tag);

// Throws USBMuxError::malformed.
Event parseBody(ByteView body);

// Cuts a byte stream into packets.
class Parser {
public:
    // Feeds bytes (possibly none) and returns the next complete packet. A bad length throws
    // (malformed, tooLarge) and leaves the buffer as it was; a bad body throws after its packet
    // was consumed. Call again with no bytes until it returns nothing.
    std::optional<Packet> next(ByteView feeding = {});
    const Bytes& remainder() const { return buffer_; }

private:
    Bytes buffer_;
};

// Reads the daemon's answer to a Connect; what follows it already belongs to the tunnel.
class ConnectReplyReader {
public:
    struct Outcome {
        bool connected = false;
        Bytes leftover; // only when connected
        static Outcome needMore() { return {}; }
        static Outcome connectedWith(Bytes bytes) { return {true, std::move(bytes)}; }
        bool operator==(const Outcome&) const = default;
    };

    // Throws USBMuxError refused(code), malformed or tooLarge.
    Outcome feed(ByteView bytes);

private:
    Parser parser_;
};

} // namespace USBMuxPacket
} // namespace tandemvue
