/*
 * Builds, serializes and checks the message that opens the handshake. On the sending side the name
 * is sanitized, then encoded() turns the fields into JSON and transcript() turns them into
 * length-prefixed bytes for the pairing proof. On the receiving side decode() bounds the size,
 * parses, reads the fields and then checks their ranges. It keeps the name as received, so that
 * both ends compute the same transcript. Name cleaning works on Unicode scalars and cuts at
 * grapheme boundaries.
 */
#include "protocol/Hello.hpp"

#include "protocol/Base64.hpp"
#include "protocol/JsonWire.hpp"
#include "protocol/Message.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <bit>
#include <memory>
#include <vector>

namespace tandemvue {
namespace {

using namespace jsonwire;

// Ill-formed UTF-8 becomes U+FFFD instead of failing, so a name made of stray bytes still gives
// valid text. A scalar takes at least one byte, so the reserved size is an upper bound.
std::vector<UChar32> scalarsOf(std::string_view text) {
    std::vector<UChar32> scalars;
    scalars.reserve(text.size());
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(data, i, length, c);
        scalars.push_back(c);
    }
    return scalars;
}

// The unchecked append relies on valid scalars, which scalarsOf provides. A replaced byte grows
// from one to three bytes, so size limits must be tested on this output and not on the input.
std::string utf8Of(const std::vector<UChar32>& scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const UChar32 c : scalars) {
        char buffer[U8_MAX_LENGTH];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// ASCII is excluded because Unicode gives digits, '#' and '*' the emoji property too; without the
// bound a joiner after "1" could survive.
bool isEmojiScalar(UChar32 c) {
    return c >= 0x80 && u_hasBinaryProperty(c, UCHAR_EMOJI);
}

bool isDroppedScalar(UChar32 c) {
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029) {
        return true;
    }
    // Tab and newline are control characters, so they are removed and not turned into a space:
    // "a\tb" becomes "ab".
    switch (u_charType(c)) {
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
        return true;
    default:
        return false;
    }
}

bool isWhitespaceOrNewline(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) {
        return true;
    }
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Drops invisible and control scalars, keeps joiners only inside emoji sequences, then trims.
std::vector<UChar32> clean(const std::vector<UChar32>& input) {
    std::vector<UChar32> kept;
    kept.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        const UChar32 c = input[i];
        // U+200D is itself a format character, so it has to be handled before isDroppedScalar
        // would remove it.
        if (c == 0x200D) {
            // Looks at what was kept, not at the previous input. With emoji, joiner, joiner,
            // emoji, the first joiner goes because no emoji follows it, and the second stays.
            // U+FE0F counts because it may end an emoji before the joiner.
            const bool afterEmoji =
                !kept.empty() && (isEmojiScalar(kept.back()) || kept.back() == 0xFE0F);
            const bool beforeEmoji = i + 1 < input.size() && isEmojiScalar(input[i + 1]);
            if (afterEmoji && beforeEmoji) {
                kept.push_back(c);
            }
            continue;
        }
        if (!isDroppedScalar(c)) {
            kept.push_back(c);
        }
    }
    // Trimming comes after the filter, so spaces that stood behind an invisible scalar are reached
    // as well.
    size_t begin = 0;
    size_t end = kept.size();
    while (begin < end && isWhitespaceOrNewline(kept[begin])) {
        ++begin;
    }
    while (end > begin && isWhitespaceOrNewline(kept[end - 1])) {
        --end;
    }
    return {kept.begin() + static_cast<std::ptrdiff_t>(begin),
            kept.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Length in bytes of the longest prefix made of whole grapheme clusters that fits in `limit`.
size_t graphemePrefix(const std::string& text, size_t limit) {
    // Returns 0 when ICU fails or when the first cluster alone exceeds the limit; the caller then
    // ends up with an empty name.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
        &utext_close);
    // Declared after the text so that it is closed first, while the text it walks is still open.
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
    if (U_FAILURE(status)) {
        return 0;
    }
    ubrk_setUText(breaks.get(), ut.get(), &status);
    if (U_FAILURE(status)) {
        return 0;
    }
    size_t best = 0;
    // Over UTF-8 text the boundaries are byte offsets. With boundaries 0, 60 and 67 and a limit of
    // 64, the result is 60, so a cluster is dropped whole instead of being split.
    for (int32_t b = ubrk_first(breaks.get()); b != UBRK_DONE; b = ubrk_next(breaks.get())) {
        if (static_cast<size_t>(b) > limit) {
            break;
        }
        best = static_cast<size_t>(b);
    }
    return best;
}

// The four-byte length keeps neighbouring items apart: "ab" then "c" gives other bytes than "a"
// then "bc".
void appendItem(Bytes& out, ByteView item) {
    appendBigEndian(out, item.size(), 4);
    out.insert(out.end(), item.begin(), item.end());
}

void appendItem(Bytes& out, std::string_view item) {
    appendItem(out, ByteView(reinterpret_cast<const uint8_t*>(item.data()), item.size()));
}

// Integers go through the same framing: 2 becomes the length 8 followed by seven zero bytes and
// 0x02.
void appendItem(Bytes& out, uint64_t value) {
    Bytes eight;
    appendBigEndian(eight, value, 8);
    appendItem(out, eight);
}

// Absent, non-string and undecodable values give the same malformed error. The decoded length is
// left to Hello::decode.
Bytes readBase64(const nlohmann::json& object, const char* key) {
    auto decoded = base64::decode(readString(object, key));
    if (!decoded) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return std::move(*decoded);
}

HelloAuth readAuth(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw HandshakeError(HandshakeError::malformed);
    }
    // Unknown keys are refused here, whereas Hello::decode ignores extra keys at the top level.
    for (const auto& [key, value] : object.items()) {
        if (key != "kind" && key != "salt" && key != "proof" && key != "epk") {
            throw HandshakeError(HandshakeError::invalidAuth);
        }
    }
    const auto& kind = readString(object, "kind");
    if (kind == "code") {
        auto salt = readBase64(object, "salt");
        auto epk = readBase64(object, "epk");
        auto proof = readBase64(object, "proof");
        return HelloAuth::code(std::move(salt), std::move(epk), std::move(proof));
    }
    if (kind == "usb") {
        // A proof in a usb block is an error, not ignored, so such a block can't pass for one
        // whose proof was checked.
        if (object.contains("proof")) {
            throw HandshakeError(HandshakeError::invalidAuth);
        }
        auto salt = readBase64(object, "salt");
        auto epk = readBase64(object, "epk");
        return HelloAuth::usb(std::move(salt), std::move(epk));
    }
    throw HandshakeError(HandshakeError::invalidAuth);
}

} // namespace

std::string HelloAuth::description() const {
    return kind_ == HelloAuthKind::code ? "HelloAuth.code(<redacted>)"
                                        : "HelloAuth.usb(<redacted>)";
}

// The name may shrink here, so wireName can differ from the argument; a caller that needs the
// received bytes must use the WireName overload.
Hello::Hello(int64_t v_, int64_t w_, int64_t h_, double scale_, DeviceKind device_,
             StreamMode mode_, std::string_view name, HelloAuth auth_)
    : v(v_), w(w_), h(h_), scale(scale_), device(device_), mode(mode_),
      wireName(sanitizeName(name, true)), auth(std::move(auth_)) {}

Hello::Hello(int64_t v_, int64_t w_, int64_t h_, double scale_, DeviceKind device_,
             StreamMode mode_, WireName wireName_, HelloAuth auth_)
    : v(v_), w(w_), h(h_), scale(scale_), device(device_), mode(mode_),
      wireName(std::move(wireName_.value)), auth(std::move(auth_)) {}

// A name that cleans to nothing, such as three spaces, shows as defaultName.
std::string Hello::displayName() const {
    auto cleaned = name();
    return cleaned.empty() ? std::string(defaultName) : cleaned;
}

std::string Hello::sanitizeName(std::string_view name, bool truncate) {
    auto result = utf8Of(clean(scalarsOf(name)));
    if (!truncate || result.size() <= maxNameBytes) {
        return result;
    }
    result.resize(graphemePrefix(result, maxNameBytes));
    // The cut can leave a space at the end, so the text is cleaned once more. This pass can only
    // shorten it, which keeps the byte limit.
    return utf8Of(clean(scalarsOf(result)));
}

Bytes Hello::encoded() const {
    // The ordered type writes keys in insertion order, so equal fields give the same bytes.
    nlohmann::ordered_json authJson;
    authJson["kind"] = rawValue(auth.kind());
    authJson["salt"] = base64::encode(auth.salt());
    authJson["epk"] = base64::encode(auth.epk());
    // The key is left out for usb, since readAuth refuses a usb block that has one.
    if (auth.proof()) {
        authJson["proof"] = base64::encode(*auth.proof());
    }
    nlohmann::ordered_json json;
    json["v"] = v;
    json["w"] = w;
    json["h"] = h;
    json["scale"] = writableDouble(scale);
    json["device"] = rawValue(device);
    json["mode"] = rawValue(mode);
    json["name"] = wireName;
    json["auth"] = std::move(authJson);
    return encodeJSON(json);
}

// Leaves out the proof, which is computed over these bytes. The order and widths of the items are
// part of the protocol: both peers must produce identical output or verification fails.
Bytes Hello::transcript() const {
    Bytes out;
    out.reserve(136 + wireName.size());
    appendItem(out, static_cast<uint64_t>(v));
    appendItem(out, static_cast<uint64_t>(w));
    appendItem(out, static_cast<uint64_t>(h));
    // The bit pattern is used, so no decimal formatting can differ between peers.
    appendItem(out, std::bit_cast<uint64_t>(scale));
    appendItem(out, rawValue(device));
    appendItem(out, rawValue(mode));
    appendItem(out, wireName);
    appendItem(out, rawValue(auth.kind()));
    appendItem(out, auth.salt());
    appendItem(out, auth.epk());
    return out;
}

Hello Hello::decode(ByteView payload) {
    checkSize(payload);
    const auto json = parse(payload);
    // Tested before the other fields are read, so a hello of another version reports
    // unsupportedVersion even if its remaining fields have changed shape.
    if (readInt64(json, "v") != int64_t{protocolVersion}) {
        throw HandshakeError(HandshakeError::unsupportedVersion);
    }
    const auto version = readInt64(json, "v");
    const auto w = readInt64(json, "w");
    const auto h = readInt64(json, "h");
    const auto scale = readDouble(json, "scale");
    const auto device = readEnum<DeviceKind>(json, "device", deviceKind);
    const auto mode = readEnum<StreamMode>(json, "mode", streamMode);
    auto wireName = readString(json, "name");
    auto auth = readAuth(member(json, "auth"));

    // Ranges are checked once the whole message has been read, so a missing field reports
    // malformed ahead of a bad dimension.
    checkDims(w, h);
    checkScale(scale);
    // An overlong name is refused and not shortened, because shortening would change the
    // transcript.
    if (wireName.size() > maxNameBytes) {
        throw HandshakeError(HandshakeError::invalidName);
    }
    if (auth.salt().size() != 16) {
        throw HandshakeError(HandshakeError::invalidSalt);
    }
    if (auth.epk().size() != 32) {
        throw HandshakeError(HandshakeError::invalidPublicKey);
    }
    // The kind test comes first because a usb block has no proof to dereference.
    if (auth.kind() == HelloAuthKind::code && auth.proof()->size() != 32) {
        throw HandshakeError(HandshakeError::invalidProof);
    }
    return Hello(version, w, h, scale, device, mode, WireName{std::move(wireName)},
                 std::move(auth));
}

// The kind is compared last, so wrongAuthKind means that the hello was otherwise valid.
Hello Hello::decode(ByteView payload, HelloAuthKind expecting) {
    auto hello = decode(payload);
    if (hello.auth.kind() != expecting) {
        throw HandshakeError(HandshakeError::wrongAuthKind);
    }
    return hello;
}

} // namespace tandemvue
