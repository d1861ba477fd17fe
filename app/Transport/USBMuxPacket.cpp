/*
 * Converts between usbmuxd packets and typed values. A packet is a header of four little-endian
 * 32-bit numbers (total length, version, message type, tag) followed by a property list. Requests
 * go through build, which writes the list as XML. Received bytes collect in Parser until a packet
 * is complete, and parseBody then turns its body into an Event. ConnectReplyReader uses the same
 * parser to wait for the single result of a Connect and keeps the bytes that follow it.
 */
#include "app/Transport/USBMuxPacket.hpp"

#include <plist/plist.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tandemvue {

const char* USBMuxErrorCases::name(Case value) noexcept {
    switch (value) {
    case refused:
        return "USBMuxError.refused";
    case malformed:
        return "USBMuxError.malformed";
    case tooLarge:
        return "USBMuxError.tooLarge";
    case closed:
        return "USBMuxError.closed";
    case unavailable:
        return "USBMuxError.unavailable";
    }
    // Reached only by a value outside the enumeration.
    return "USBMuxError";
}

std::ostream& operator<<(std::ostream& os, const USBMuxError& error) {
    os << USBMuxError::name(error.value());
    if (error.value() == USBMuxError::refused) {
        os << "(" << error.code() << ")";
    }
    return os;
}

namespace USBMuxPacket {
namespace {

// Freeing a node frees its children too, so only roots are owned this way. Nodes from
// plist_dict_get_item belong to their dictionary and must not be freed.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

void putLE32(Bytes& out, uint32_t value) {
    // Shifting makes the result independent of the host's byte order: 300 is written as 44, 1, 0,
    // 0.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

uint32_t readLE32(const Bytes& bytes, size_t offset) {
    // The caller must make sure four bytes exist at offset. Each byte is widened before the shift,
    // as a value of 128 or more moved up by 24 would not fit a signed int.
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
           uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

// Not through the copying accessor, which aborts the process on a string holding a NUL byte.
// The reader keeps nothing useful after such a byte: the string ends there.
std::optional<std::string> stringOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    // A value of another type counts as missing.
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The length bounds the search for a NUL: five bytes holding "ab", a NUL and "cd" give "ab".
    return std::string(value, strnlen(value, size_t(length)));
}

// The reader keeps integers unsigned; a negative number arrives as its two's complement.
std::optional<int64_t> integerOf(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) {
        return std::nullopt;
    }
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // The cast restores the sign: -1 arrives as the largest 64-bit value and becomes -1 again.
    return static_cast<int64_t>(value);
}

std::optional<int> deviceNumberOf(plist_t dict) {
    auto value = integerOf(dict, "DeviceID");
    // Checked before narrowing, since 4294967297 would otherwise turn into device 1.
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

} // namespace

std::ostream& operator<<(std::ostream& os, const Event& event) {
    switch (event.value()) {
    case Event::Case::attached:
        return os << "attached(" << event.deviceID() << ", \"" << event.serial() << "\")";
    case Event::Case::detached:
        return os << "detached(" << event.deviceID() << ")";
    case Event::Case::result:
        return os << "result(" << event.number() << ")";
    case Event::Case::other:
        break;
    }
    return os << "other";
}

Bytes build(const Dictionary& dictionary, uint32_t tag) {
    Plist dict(plist_new_dict());
    for (const auto& [key, value] : dictionary) {
        plist_t node = nullptr;
        if (const auto* text = std::get_if<std::string>(&value)) {
            node = plist_new_string(text->c_str());
        } else {
            node = plist_new_uint(static_cast<uint64_t>(std::get<int64_t>(value)));
        }
        // The dictionary takes over the node, so it is freed with dict, also when an exception
        // leaves this function.
        plist_dict_set_item(dict.get(), key.c_str(), node);
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict.get(), &xml, &length);
    if (xml == nullptr) {
        throw std::runtime_error("property list could not be written");
    }
    const std::unique_ptr<char, void (*)(char*)> owned(xml, plist_to_xml_free);
    // Written as a subtraction because headerSize + length could wrap round in 32 bits and pass
    // the test.
    if (length > maxLength - headerSize) {
        throw std::runtime_error("property list too large");
    }
    Bytes packet;
    packet.reserve(headerSize + length);
    // The length field counts the header as well as the list, which is how Parser::next reads it.
    putLE32(packet, static_cast<uint32_t>(headerSize + length));
    putLE32(packet, 1); // version
    putLE32(packet, 8); // property-list message
    putLE32(packet, tag);
    packet.insert(packet.end(), xml, xml + length);
    return packet;
}

Bytes listenRequest(uint32_t tag) {
    return build({{"MessageType", "Listen"},
                  {"ClientVersionString", "Tandemvue"},
                  {"ProgName", "Tandemvue"}},
                 tag);
}

Bytes connectRequest(int deviceID, uint16_t port, uint32_t tag) {
    // The daemon expects the port in network byte order inside the number: 27183 is 0x6A2F and is
    // sent as 0x2F6A, or 12138.
    const auto swapped = static_cast<uint16_t>((port >> 8) | (port << 8));
    return build({{"MessageType", "Connect"},
                  {"ClientVersionString", "Tandemvue"},
                  {"ProgName", "Tandemvue"},
                  {"DeviceID", int64_t(deviceID)},
                  {"PortNumber", int64_t(swapped)}},
                 tag);
}

Event parseBody(ByteView body) {
    plist_t parsed = nullptr;
    if (!body.empty()) {
        plist_from_memory(reinterpret_cast<const char*>(body.data()),
                          static_cast<uint32_t>(body.size()), &parsed);
    }
    // Owned before the checks, so the tree is freed when they throw. An empty body leaves it null
    // and ends as malformed.
    const Plist root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        throw USBMuxError(USBMuxError::malformed);
    }
    const auto type = stringOf(root.get(), "MessageType");
    // A message without a type, or with one not listed below, is passed over as other; a known
    // type lacking a number it needs is an error.
    if (!type) {
        return Event::other();
    }
    if (*type == "Result") {
        const auto number = integerOf(root.get(), "Number");
        if (!number) {
            throw USBMuxError(USBMuxError::malformed);
        }
        return Event::result(*number);
    }
    if (*type == "Attached") {
        const auto deviceID = deviceNumberOf(root.get());
        plist_t properties = plist_dict_get_item(root.get(), "Properties");
        // A device attached over the network is reported as other. A missing ConnectionType also
        // differs from "USB" and has the same result.
        if (!deviceID || properties == nullptr || plist_get_node_type(properties) != PLIST_DICT ||
            stringOf(properties, "ConnectionType") != "USB") {
            return Event::other();
        }
        return Event::attached(*deviceID, stringOf(properties, "SerialNumber").value_or(""));
    }
    if (*type == "Detached") {
        const auto deviceID = deviceNumberOf(root.get());
        if (!deviceID) {
            // Passing over an unreadable detach would leave a removed device counted as attached.
            // The error makes the listening client drop the connection and announce that its
            // attaches are void.
            throw USBMuxError(USBMuxError::malformed);
        }
        return Event::detached(*deviceID);
    }
    return Event::other();
}

std::optional<Packet> Parser::next(ByteView feeding) {
    // Called without bytes, this only looks for a further packet in what is already buffered.
    buffer_.insert(buffer_.end(), feeding.begin(), feeding.end());
    if (buffer_.size() < headerSize) {
        return std::nullopt;
    }
    const uint32_t length = readLE32(buffer_, 0);
    // The length includes the header, so a smaller one would put the body's end before its start.
    if (length < headerSize) {
        throw USBMuxError(USBMuxError::malformed);
    }
    // Refused from the header alone, before the buffer grows towards a length that large.
    if (length > maxLength) {
        throw USBMuxError(USBMuxError::tooLarge);
    }
    if (buffer_.size() < length) {
        return std::nullopt;
    }
    const uint32_t tag = readLE32(buffer_, 12);
    const Bytes body(buffer_.begin() + headerSize, buffer_.begin() + length);
    // Removed before the body is parsed, so a body that throws does not stay at the front. With
    // 500 bytes buffered and a length of 300, the next packet starts with the remaining 200.
    buffer_.erase(buffer_.begin(), buffer_.begin() + length);
    return Packet{tag, parseBody(body)};
}

ConnectReplyReader::Outcome ConnectReplyReader::feed(ByteView bytes) {
    const auto packet = parser_.next(bytes);
    if (!packet) {
        return Outcome::needMore();
    }
    // This connection asked for nothing but a Connect, so another kind of event breaks the
    // exchange.
    if (packet->event.value() != Event::Case::result) {
        throw USBMuxError(USBMuxError::malformed);
    }
    if (packet->event.number() != 0) {
        throw USBMuxError::refusedWith(packet->event.number());
    }
    // What the parser still holds came after the reply and is the tunnel's first data, so it is
    // handed on unparsed.
    return Outcome::connectedWith(parser_.remainder());
}

} // namespace USBMuxPacket
} // namespace tandemvue
