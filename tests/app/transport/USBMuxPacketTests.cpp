/*
 * Checks the usbmux packet code on bytes alone, without sockets. Requests are built and read back;
 * Parser is fed chunks cut at awkward places and must keep what it has not used; parseBody turns a
 * property list into an Event; ConnectReplyReader takes one reply and gives back the bytes behind
 * it. Well-formed packets come from USBMuxStandIn, while broken ones are put together by the
 * helpers here. Bad input is expected to throw a USBMuxError, and incomplete input to ask for
 * more.
 */
#include "app/Transport/USBMuxPacket.hpp"
#include "support/USBMuxStandIn.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <string>

namespace tandemvue {
namespace {

using test::USBMuxStandIn;
using USBMuxPacket::ConnectReplyReader;
using USBMuxPacket::Event;
using USBMuxPacket::Parser;

// The length is written as given, whether or not a body follows, which lets a test announce any
// size. Each word goes low byte first: 1'048'577 becomes 01 00 10 00 in hexadecimal.
Bytes header(uint32_t length, uint32_t tag = 0) {
    Bytes out;
    for (uint32_t value : {length, 1u, 8u, tag}) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    return out;
}

Bytes bodyOf(const std::string& xml) {
    // Copies by the string's size, so NUL bytes inside it are kept and no terminator is added.
    return Bytes(xml.begin(), xml.end());
}

// The inner text is inserted without escaping, so it must already be valid XML where a valid list
// is wanted.
std::string plistXML(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + inner +
           "</plist>";
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint32_t le32At(const Bytes& bytes, size_t at) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 128 or more
    // would overflow when shifted by 24. The four bytes from at onwards must exist.
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

TEST(USBMuxPacketBuild, ConnectRequestCarriesSwappedPortAndHeader) {
    const Bytes packet = USBMuxPacket::connectRequest(7, 27183, 2);
    // Stops the test here if there is no body, since the reads below need the full header and at
    // least one byte after it.
    ASSERT_GT(packet.size(), 16u);
    // The length field counts the header as well as the body.
    EXPECT_EQ(le32At(packet, 0), packet.size());
    EXPECT_EQ(le32At(packet, 4), 1u);
    EXPECT_EQ(le32At(packet, 8), 8u);
    EXPECT_EQ(le32At(packet, 12), 2u);

    // Stays null if the body does not parse, which the check after the call relies on.
    plist_t dict = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(packet.data() + 16), uint32_t(packet.size() - 16),
                   &dict);
    ASSERT_NE(dict, nullptr);
    const auto text = [&](const char* key) {
        // The library allocates the string it returns, so it is freed here after copying. A
        // missing key leaves the pointer null and gives an empty text.
        char* value = nullptr;
        plist_get_string_val(plist_dict_get_item(dict, key), &value);
        std::string result = value ? value : "";
        free(value);
        return result;
    };
    const auto number = [&](const char* key) {
        // A missing key or one of another type leaves 0, which no check below expects.
        uint64_t value = 0;
        plist_get_uint_val(plist_dict_get_item(dict, key), &value);
        return value;
    };
    EXPECT_EQ(text("MessageType"), "Connect");
    EXPECT_EQ(text("ClientVersionString"), "Tandemvue");
    EXPECT_EQ(text("ProgName"), "Tandemvue");
    EXPECT_EQ(number("DeviceID"), 7u);
    // 27183 with its two bytes swapped: 6A2F becomes 2F6A in hexadecimal.
    EXPECT_EQ(number("PortNumber"), 12138u);
    // Frees the items along with the dictionary; the lookups above only borrowed them.
    plist_free(dict);

    const Bytes listen = USBMuxPacket::listenRequest(1);
    EXPECT_EQ(le32At(listen, 12), 1u);
    // The body is a valid property list whose message type is none of those the client receives,
    // so it parses without an error.
    EXPECT_EQ(USBMuxPacket::parseBody(ByteView(listen).subspan(16)), Event::other());
}

TEST(USBMuxPacketParser, WaitsForHeaderAndBody) {
    Parser parser;
    const Bytes empty = header(16);
    // One byte short of a header, so not even the length is judged yet.
    EXPECT_EQ(parser.next(ByteView(empty).first(15)), std::nullopt);
    // Sixteen bytes declaring 16: a packet with an empty body, which is no property list.
    try {
        parser.next(ByteView(empty).subspan(15));
        FAIL() << "an empty body parsed";
    } catch (const USBMuxError& error) {
        EXPECT_EQ(error, USBMuxError(USBMuxError::malformed));
    }
    // The bad packet was taken out before its body was parsed, so the same parser can be used
    // again below.
    EXPECT_TRUE(parser.remainder().empty());

    // A packet split over three chunks comes out on the third.
    const Bytes detached = USBMuxStandIn::packet({{"MessageType", "Detached"}}, {{"DeviceID", 9}});
    const ByteView all(detached);
    EXPECT_EQ(parser.next(all.first(10)), std::nullopt);
    // These 20 bytes complete the header and bring 14 bytes of body, which is still not the whole
    // packet.
    EXPECT_EQ(parser.next(all.subspan(10, 20)), std::nullopt);
    const auto packet = parser.next(all.subspan(30));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->event, Event::detached(9));
}

TEST(USBMuxPacketParser, LengthLimits) {
    {
        Parser parser;
        // 1'048'576 is the largest length allowed. Only the header is given, so the parser waits
        // for the body.
        EXPECT_EQ(parser.next(header(1'048'576)), std::nullopt); // accepted, waits
    }
    const struct {
        uint32_t length;
        USBMuxError expected;
    } cases[] = {
        {1'048'577, USBMuxError(USBMuxError::tooLarge)},
        {0xFFFFFFFF, USBMuxError(USBMuxError::tooLarge)},
        {15, USBMuxError(USBMuxError::malformed)},
        {0, USBMuxError(USBMuxError::malformed)},
    };
    for (const auto& c : cases) {
        Parser parser;
        try {
            // The header alone is enough to refuse a length, so no body is ever collected for it.
            parser.next(header(c.length));
            ADD_FAILURE() << c.length << " accepted";
        } catch (const USBMuxError& error) {
            EXPECT_EQ(error, c.expected) << c.length;
        }
        // Left as it was: the caller gives the connection up.
        EXPECT_EQ(parser.remainder().size(), 16u);
    }
}

TEST(USBMuxPacketParser, TwoPacketsInOneChunk) {
    Parser parser;
    const Bytes chunk =
        concat(USBMuxStandIn::result(0, 5),
               USBMuxStandIn::packet({{"MessageType", "Detached"}}, {{"DeviceID", 3}}, 6));
    const auto first = parser.next(chunk);
    ASSERT_TRUE(first);
    // The tag comes back with the event, which shows which request a result answers.
    EXPECT_EQ(*first, (USBMuxPacket::Packet{5, Event::result(0)}));
    // Without new bytes the parser goes on with what it kept. A caller has to repeat this until
    // nothing comes, or a packet would wait for the next chunk.
    const auto second = parser.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (USBMuxPacket::Packet{6, Event::detached(3)}));
    EXPECT_EQ(parser.next(), std::nullopt);
}

TEST(USBMuxPacketBody, Events) {
    const std::string usbProps = "<key>ConnectionType</key><string>USB</string>";
    // The cases separate two outcomes. An attachment that cannot be used, or an unknown type, is
    // passed over as other; a detach or a result without its number is an error, as is a root that
    // is not a dictionary.
    const struct {
        const char* name;
        std::string inner;
        std::optional<Event> expected; // nullopt: malformed
    } cases[] = {
        {"attached",
         "<dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>4</"
         "integer><key>Properties</key><dict>" +
             usbProps + "<key>SerialNumber</key><string>00008101-ABC</string></dict></dict>",
         Event::attached(4, "00008101-ABC")},
        {"attached without serial",
         "<dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>4</"
         "integer><key>Properties</key><dict>" +
             usbProps + "</dict></dict>",
         Event::attached(4, "")},
        {"attached over the network",
         "<dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>4</"
         "integer><key>Properties</key><dict><key>ConnectionType</key><string>Network</string></"
         "dict></dict>",
         Event::other()},
        {"attached without properties",
         "<dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>4</"
         "integer></dict>",
         Event::other()},
        {"attached with a string device number",
         "<dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><string>4</"
         "string><key>Properties</key><dict>" +
             usbProps + "</dict></dict>",
         Event::other()},
        {"detached",
         "<dict><key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>12</"
         "integer></dict>",
         Event::detached(12)},
        {"detached without device", "<dict><key>MessageType</key><string>Detached</string></dict>",
         std::nullopt},
        {"result",
         "<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>3</"
         "integer></dict>",
         Event::result(3)},
        {"result without number",
         "<dict><key>MessageType</key><string>Result</string><key>Number</key><string>0</string></"
         "dict>",
         std::nullopt},
        {"unknown type", "<dict><key>MessageType</key><string>Paired</string></dict>",
         Event::other()},
        {"no type", "<dict><key>Number</key><integer>0</integer></dict>", Event::other()},
        {"type not a string", "<dict><key>MessageType</key><integer>1</integer></dict>",
         Event::other()},
        {"root is an array", "<array><string>Result</string></array>", std::nullopt},
        {"not a plist", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty inner text marks the case that is no property list at all, so plain text
        // replaces the wrapped XML.
        const Bytes body = c.inner.empty() ? bodyOf("garbage <<<") : bodyOf(plistXML(c.inner));
        if (c.expected) {
            EXPECT_EQ(USBMuxPacket::parseBody(body), *c.expected) << c.name;
        } else {
            // Any USBMuxError passes here; its code is not compared.
            EXPECT_THROW(USBMuxPacket::parseBody(body), USBMuxError) << c.name;
        }
    }
}

// The property-list library aborts when asked to copy a string holding a NUL byte.
TEST(USBMuxPacketBody, StringsWithNulBytesDoNotAbort) {
    // Joined from pieces, because a single literal would end at its first NUL when made into a
    // string. The result has five characters.
    const std::string serial = std::string("AB") + '\0' + "CD";
    const Bytes body = bodyOf(plistXML(
        "<dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>4</"
        "integer><key>Properties</key><dict><key>ConnectionType</key><string>USB</"
        "string><key>SerialNumber</key><string>" +
        serial + "</string></dict></dict>"));
    // The serial is cut at the NUL byte, and the attachment still counts.
    EXPECT_EQ(USBMuxPacket::parseBody(body), Event::attached(4, "AB"));
    const Bytes type = bodyOf(plistXML(std::string("<dict><key>MessageType</key><string>Res") +
                                       '\0' + "ult</string></dict>"));
    // The type is not taken for Result, which without a number would throw.
    EXPECT_EQ(USBMuxPacket::parseBody(type), Event::other());
}

TEST(USBMuxPacketConnectReply, OutcomesAndLeftover) {
    {
        ConnectReplyReader reader;
        const Bytes reply = USBMuxStandIn::result(0, 2);
        const Bytes stream{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // Twenty bytes hold the header and only 4 bytes of the body.
        EXPECT_EQ(reader.feed(ByteView(reply).first(20)), ConnectReplyReader::Outcome::needMore());
        // The end of the reply and the first tunnel bytes arrive in one piece, as they can on a
        // real stream.
        const Bytes rest = concat(Bytes(reply.begin() + 20, reply.end()), stream);
        // The ten bytes come back unchanged and in order, so the caller can pass them to the link.
        EXPECT_EQ(reader.feed(rest), ConnectReplyReader::Outcome::connectedWith(stream));
    }
    const struct {
        const char* name;
        Bytes reply;
        USBMuxError expected;
    } failures[] = {
        {"refused", USBMuxStandIn::result(3), USBMuxError::refusedWith(3)},
        {"an event instead",
         USBMuxStandIn::packet({{"MessageType", "Detached"}}, {{"DeviceID", 1}}),
         USBMuxError(USBMuxError::malformed)},
        {"other message", USBMuxStandIn::packet({{"MessageType", "Whatever"}}, {}),
         USBMuxError(USBMuxError::malformed)},
        {"huge length", header(50'000'000), USBMuxError(USBMuxError::tooLarge)},
    };
    for (const auto& c : failures) {
        ConnectReplyReader reader;
        try {
            // Each reply is given whole and must throw at once; for the huge length the header
            // alone is enough.
            reader.feed(c.reply);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const USBMuxError& error) {
            EXPECT_EQ(error, c.expected) << c.name;
        }
    }
}

} // namespace
} // namespace tandemvue
