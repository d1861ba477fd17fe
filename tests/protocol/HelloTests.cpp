/*
 * Checks the hello a device opens with: its JSON decoding and validation, its encoding, the binary
 * transcript and the cleaning of the device name. Most decoding tests start from a valid JSON
 * hello, change one thing and compare the HandshakeError case that results, with nullopt standing
 * for acceptance. Several cases break two rules at once, because the order of the checks is part
 * of the contract. Decoding keeps the name as received in `wireName`, while the constructor cleans
 * and shortens it, so the two paths are tested apart.
 */
#include "protocol/Base64.hpp"
#include "protocol/Hello.hpp"

#include <nlohmann/json.hpp>

#include "support/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace tandemvue;
using json = nlohmann::json;

namespace {

// The baseline that other tests alter, valid for a link that expects a code. Salt, key and proof
// have the exact sizes required, 16, 32 and 32 bytes, with different fill values so that mixed-up
// fields would be noticed.
json validCodeHello() {
    return {
        {"v", 2},
        {"w", 1170},
        {"h", 2532},
        {"scale", 3.0},
        {"device", "iphone"},
        {"mode", "extend"},
        {"name", "Mon iPhone"},
        {"auth",
         {{"kind", "code"},
          {"salt", base64::encode(Bytes(16, 1))},
          {"epk", base64::encode(Bytes(32, 2))},
          {"proof", base64::encode(Bytes(32, 3))}}},
    };
}

// A USB hello has no proof, and leaving it in would be refused, so it is erased along with the
// change of kind.
json validUsbHello() {
    auto hello = validCodeHello();
    hello["auth"].erase("proof");
    hello["auth"]["kind"] = "usb";
    return hello;
}

Bytes payloadOf(const json& j) {
    return bytesOf(j.dump());
}

// Gives the error case that `body` throws, or nullopt when it finishes normally.
std::optional<HandshakeError::Case> errorOf(const std::function<void()>& body) {
    return test::caseThrown<HandshakeError>(body);
}

std::optional<HandshakeError::Case> helloError(const Bytes& payload, HelloAuthKind expecting) {
    return errorOf([&] { Hello::decode(payload, expecting); });
}

} // namespace

TEST(HelloDecode, ValidHellosDecodeWithTheirNameUntouched) {
    auto j = validCodeHello();
    // 64 bytes is the longest name accepted; the table below refuses 65.
    j["name"] = std::string(64, 'a');
    const auto hello = Hello::decode(payloadOf(j), HelloAuthKind::code);
    EXPECT_EQ(hello.v, 2);
    EXPECT_EQ(hello.w, 1170);
    EXPECT_EQ(hello.h, 2532);
    EXPECT_EQ(hello.scale, 3.0);
    EXPECT_EQ(hello.device, DeviceKind::iphone);
    EXPECT_EQ(hello.mode, StreamMode::extend);
    EXPECT_EQ(hello.wireName, std::string(64, 'a'));
    EXPECT_EQ(hello.auth, HelloAuth::code(Bytes(16, 1), Bytes(32, 2), Bytes(32, 3)));

    const auto usb = Hello::decode(payloadOf(validUsbHello()), HelloAuthKind::usb);
    EXPECT_EQ(usb.auth, HelloAuth::usb(Bytes(16, 1), Bytes(32, 2)));
}

TEST(HelloDecode, RefusesWithTheFirstFailingCheck) {
    using E = HandshakeError;
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::optional<E::Case> error;
        HelloAuthKind expecting = HelloAuthKind::code;
    };
    // Width 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit integer, and counts as
    // malformed rather than as a bad dimension. Unknown keys are tolerated at the top level but
    // not inside `auth`. The name that starts with "é" has 64 characters but 2 + 63 = 65 bytes, so
    // the limit counts bytes.
    const Case cases[] = {
        {"version only, 3",
         [](json& j) {
             // Replaces the whole object: the version is judged before the absent fields,
             // otherwise this would be malformed.
             j = json{{"v", 3}};
         },
         E::unsupportedVersion},
        {"version as string", [](json& j) { j["v"] = "2"; }, E::malformed},
        {"version as fraction", [](json& j) { j["v"] = 2.5; }, E::malformed},
        {"not an object",
         [](json& j) {
             j = json::array({1, 2});
         },
         E::malformed},
        {"missing name", [](json& j) { j.erase("name"); }, E::malformed},
        {"unknown device", [](json& j) { j["device"] = "watch"; }, E::malformed},
        {"unknown mode", [](json& j) { j["mode"] = "Extend"; }, E::malformed},
        {"width as string", [](json& j) { j["w"] = "1170"; }, E::malformed},
        {"width beyond 64 bits", [](json& j) { j["w"] = 18446744073709551615u; }, E::malformed},
        {"extra top-level key", [](json& j) { j["extra"] = true; }, std::nullopt},
        {"extra auth key", [](json& j) { j["auth"]["x"] = 1; }, E::invalidAuth},
        {"extra auth key beats missing kind",
         [](json& j) {
             // Either change fails alone, a missing kind as malformed and an extra key as
             // invalidAuth. Together they show that the extra key is looked for first.
             j["auth"].erase("kind");
             j["auth"]["x"] = 1;
         },
         E::invalidAuth},
        {"auth not an object", [](json& j) { j["auth"] = "code"; }, E::malformed},
        {"kind missing", [](json& j) { j["auth"].erase("kind"); }, E::malformed},
        {"kind other", [](json& j) { j["auth"]["kind"] = "pin"; }, E::invalidAuth},
        {"code without proof", [](json& j) { j["auth"].erase("proof"); }, E::malformed},
        {"usb with proof", [](json& j) { j["auth"]["kind"] = "usb"; }, E::invalidAuth,
         HelloAuthKind::usb},
        {"bad base64 salt", [](json& j) { j["auth"]["salt"] = "AQ=?"; }, E::malformed},
        {"unpadded base64", [](json& j) { j["auth"]["salt"] = "AQ"; }, E::malformed},
        {"dimensions before salt",
         [](json& j) {
             // Both values are one past their limits, 8192 and 16. The error names the dimensions,
             // so those are checked first.
             j["w"] = 8193;
             j["auth"]["salt"] = base64::encode(Bytes(17, 0));
         },
         E::invalidDimensions},
        {"height too small", [](json& j) { j["h"] = 199; }, E::invalidDimensions},
        {"dimension limits pass",
         [](json& j) {
             // Both ends of the range are inclusive: 200 and 8192 pass, while 199 and 8193 are
             // refused in the rows above.
             j["w"] = 200;
             j["h"] = 8192;
         },
         std::nullopt},
        {"scale 0.5", [](json& j) { j["scale"] = 0.5; }, E::invalidScale},
        {"scale 1 passes", [](json& j) { j["scale"] = 1; }, std::nullopt},
        {"scale 4 passes", [](json& j) { j["scale"] = 4.0; }, std::nullopt},
        {"scale 4.0000001", [](json& j) { j["scale"] = 4.0000001; }, E::invalidScale},
        {"name 65 bytes", [](json& j) { j["name"] = std::string(65, 'a'); }, E::invalidName},
        {"name 33 two-byte letters", [](json& j) { j["name"] = "é" + std::string(63, 'a'); },
         E::invalidName},
        {"salt 15", [](json& j) { j["auth"]["salt"] = base64::encode(Bytes(15, 0)); },
         E::invalidSalt},
        {"epk 31", [](json& j) { j["auth"]["epk"] = base64::encode(Bytes(31, 0)); },
         E::invalidPublicKey},
        {"proof 33", [](json& j) { j["auth"]["proof"] = base64::encode(Bytes(33, 0)); },
         E::invalidProof},
        {"code hello on a usb link", [](json&) {}, E::wrongAuthKind, HelloAuthKind::usb},
    };
    for (const auto& c : cases) {
        // A fresh copy per row keeps one row's change out of the next.
        auto j = validCodeHello();
        c.change(j);
        EXPECT_EQ(helloError(payloadOf(j), c.expecting), c.error) << c.what;
    }
}

TEST(HelloDecode, UsbHelloChecksKeyBeforeKind) {
    // This hello has two faults, a 31-byte key and the wrong kind for the link. The key error
    // wins, and with a good key the kind error appears.
    auto j = validUsbHello();
    j["auth"]["epk"] = base64::encode(Bytes(31, 0));
    EXPECT_EQ(helloError(payloadOf(j), HelloAuthKind::code), HandshakeError::invalidPublicKey);
    EXPECT_EQ(helloError(payloadOf(validUsbHello()), HelloAuthKind::code),
              HandshakeError::wrongAuthKind);
}

TEST(HelloDecode, SizeIsCheckedBeforeParsing) {
    // 4097 bytes of "x" aren't JSON either, so getting tooLarge instead of malformed shows that
    // the size is checked before the parser runs.
    EXPECT_EQ(helloError(Bytes(4097, 'x'), HelloAuthKind::code), HandshakeError::tooLarge);
    // Padded with spaces to exactly 4096 bytes: still parsed and accepted.
    auto text = validCodeHello().dump();
    text.append(4096 - text.size(), ' ');
    EXPECT_EQ(helloError(bytesOf(text), HelloAuthKind::code), std::nullopt);
    EXPECT_EQ(helloError(bytesOf("not json"), HelloAuthKind::code), HandshakeError::malformed);
    // The byte 0xFF can't occur in UTF-8, so the text is refused as malformed, not repaired as
    // sanitizeName would do.
    EXPECT_EQ(helloError(bytesOf("{\"v\":2,\"name\":\"\xff\"}"), HelloAuthKind::code),
              HandshakeError::malformed);
}

TEST(HelloEncode, RoundTripsAndKeepsTheTranscript) {
    // The scale is the next double above 2, so it survives only if the JSON carries enough digits.
    // The name contains a joiner between two emoji, which cleaning must keep.
    const Hello hello(2, 1180, 820, 2.0000000000000004, DeviceKind::ipad, StreamMode::mirror,
                      "Tablette de Zoé 👨‍💻",
                      HelloAuth::code(Bytes(16, 5), Bytes(32, 6), Bytes(32, 7)));
    const auto decoded = Hello::decode(hello.encoded(), HelloAuthKind::code);
    EXPECT_EQ(decoded, hello);
    EXPECT_EQ(decoded.transcript(), hello.transcript());

    const Hello usb(2, 1180, 820, 2, DeviceKind::ipad, StreamMode::extend, "",
                    HelloAuth::usb(Bytes(16, 5), Bytes(32, 6)));
    // Parses the encoded text directly, because the proof key must be absent altogether: an `auth`
    // with an extra key is refused on decoding.
    const auto usbJson = json::parse(usb.encoded());
    EXPECT_FALSE(usbJson["auth"].contains("proof"));
    EXPECT_EQ(Hello::decode(usb.encoded(), HelloAuthKind::usb), usb);
}

TEST(HelloEncode, RefusesANonFiniteScale) {
    // JSON has no NaN, and nlohmann would write null in its place, so encoding has to refuse the
    // value itself.
    const Hello hello(2, 1180, 820, std::nan(""), DeviceKind::ipad, StreamMode::extend, "x",
                      HelloAuth::usb(Bytes(16, 5), Bytes(32, 6)));
    EXPECT_EQ(errorOf([&] { hello.encoded(); }), HandshakeError::malformed);
}

TEST(HelloAuth, DescriptionsHideKeyMaterial) {
    // The descriptions must not contain salt, key or proof bytes, since such text easily ends up
    // in logs.
    EXPECT_EQ(HelloAuth::code(Bytes(16, 1), Bytes(32, 2), Bytes(32, 3)).description(),
              "HelloAuth.code(<redacted>)");
    EXPECT_EQ(HelloAuth::usb(Bytes(16, 1), Bytes(32, 2)).description(),
              "HelloAuth.usb(<redacted>)");
}

TEST(HelloTranscript, LayoutIsLengthPrefixedBigEndian) {
    const Hello hello(2, 1170, 2532, 2.0, DeviceKind::iphone, StreamMode::extend, "Zoé",
                      HelloAuth::code(Bytes(16, 0xAA), Bytes(32, 0xBB), Bytes(32, 0xCC)));
    const auto t = hello.transcript();
    const size_t n = std::string("Zoé").size();
    // Every field has a 4-byte length in front. Version, width, height and scale take 12 bytes
    // each, which makes 48; device and mode take 10 each, the name 4 + n, the kind "code" 8, the
    // salt 20 and the key 36. That adds up to 136 + n, where n counts the bytes of the name and
    // not its letters.
    ASSERT_EQ(t.size(), 136 + n);
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 12), (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 2}));
    // Skips version, width and height, 3 x 12 = 36 bytes. The scale is stored as the bits of a
    // double, and 2.0 is 0x4000000000000000.
    EXPECT_EQ(Bytes(t.begin() + 36, t.begin() + 48),
              (Bytes{0, 0, 0, 8, 0x40, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(t.begin() + 48, t.begin() + 58),
              (Bytes{0, 0, 0, 6, 'i', 'p', 'h', 'o', 'n', 'e'}));
    // The proof never enters the transcript.
    auto other = hello;
    other.auth = HelloAuth::code(Bytes(16, 0xAA), Bytes(32, 0xBB), Bytes(32, 0x00));
    EXPECT_EQ(other.transcript(), t);
    // The last field is the 32-byte key, so its length prefix starts 36 bytes before the end.
    EXPECT_EQ(Bytes(t.end() - 36, t.end() - 32), (Bytes{0, 0, 0, 32}));
}

TEST(HelloName, CleaningTable) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    // A joiner (U+200D) survives only between emoji, where a variation selector may stand before
    // it. After a letter, before a digit or at the end it is dropped. Spaces are trimmed at the
    // ends only, so the double space inside a name stays.
    const Case cases[] = {
        {"controls, marks and outer spaces", " Ma\u200Ett\x07 ", "Matt"},
        {"joiner after a letter", "a\u200D\U0001F4BB", "a\U0001F4BB"},
        {"joiner between emoji", "\U0001F468\u200D\U0001F4BB", "\U0001F468\u200D\U0001F4BB"},
        {"joiner at the end", "\U0001F468\u200D", "\U0001F468"},
        {"joiner after variation selector", "\u2764\uFE0F\u200D\U0001F525",
         "\u2764\uFE0F\u200D\U0001F525"},
        {"joiner before a digit", "\U0001F468\u200D1", "\U0001F4681"},
        {"bidi overrides", "\u202Eevil\u2066x\u2069", "evilx"},
        {"line and paragraph separators", "a\u2028b\u2029c", "abc"},
        {"private use and newline", "\uE000a\nb", "ab"},
        {"inner spaces stay", "Mon  iPad", "Mon  iPad"},
        {"only controls", "\x01\x02\x7F", ""},
        {"invalid UTF-8 becomes a replacement character", "a\xFF", "a\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hello::sanitizeName(c.input, false), c.expected) << c.what;
    }
}

TEST(HelloName, TruncationCutsWholeCharactersThenCleansAgain) {
    const std::string letters(63, 'a');
    // 63 letters and a 4-byte emoji make 67 bytes. Cutting at byte 64 would split the emoji, so
    // all of it goes and 63 bytes remain.
    EXPECT_EQ(Hello::sanitizeName(letters + "\U0001F600", true), letters);
    // The cut to 64 bytes leaves a space at the end, which the second cleaning removes. Without
    // that pass the result would be 64 bytes with a trailing space.
    EXPECT_EQ(Hello::sanitizeName(letters + " b", true), letters);
    // A family emoji is one character: it goes whole, joiners included.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(Hello::sanitizeName(std::string(50, 'a') + family, true), std::string(50, 'a'));
    EXPECT_EQ(Hello::sanitizeName(std::string(64, 'a'), true), std::string(64, 'a'));
    EXPECT_EQ(Hello::sanitizeName(std::string(200, 'a'), true), std::string(64, 'a'));
    // Without truncation the length is left alone.
    EXPECT_EQ(Hello::sanitizeName(std::string(65, 'a'), false).size(), 65u);
}

TEST(HelloName, DisplayNameFallsBackToDefault) {
    auto j = validCodeHello();
    j["name"] = "\x01\x02";
    const auto hello = Hello::decode(payloadOf(j), HelloAuthKind::code);
    // Decoding keeps the raw control characters. name() cleans them away when asked, and
    // displayName() puts the default in place of an empty result.
    EXPECT_EQ(hello.wireName, "\x01\x02");
    EXPECT_EQ(hello.name(), "");
    EXPECT_EQ(hello.displayName(), "Appareil");
    j["name"] = " Zoé\u200E ";
    EXPECT_EQ(Hello::decode(payloadOf(j), HelloAuthKind::code).displayName(), "Zoé");
}

TEST(HelloName, InitialiserCleansAndTruncates) {
    // Cleaning comes before shortening: if the two spaces and the 3-byte override counted towards
    // the 64 bytes, fewer than 64 letters would be left.
    const Hello hello(2, 1170, 2532, 3, DeviceKind::iphone, StreamMode::extend,
                      "  \u202E" + std::string(70, 'z'), HelloAuth::usb(Bytes(16), Bytes(32)));
    EXPECT_EQ(hello.wireName, std::string(64, 'z'));
}
