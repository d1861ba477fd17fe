// The desktop's settings as its settings daemon publishes them: bytes from another client, read
// without trusting a single length.
#include "platform/x11/XSettings.hpp"
#include "support/DesktopSettings.hpp"

#include <gtest/gtest.h>

namespace tandemvue::platform::testing {
namespace {

using test::DesktopSettings;

constexpr const char* factor = "Gdk/WindowScalingFactor";

// A daemon's usual neighbours of the factor: a string, a colour, another integer.
DesktopSettings& withNeighbours(DesktopSettings& s) {
    return s.string("Net/ThemeName", "Adwaita")
        .colour("Gtk/CursorThemeColor", 0x1234, 0x5678, 0x9abc, 0xffff)
        .integer("Xft/DPI", 98304);
}

Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> with) {
    std::copy(with.begin(), with.end(), b.begin() + std::ptrdiff_t(at));
    return b;
}

TEST(DesktopSettings, TheFactorIsReadInEitherByteOrderAmongOtherEntriesAndAnyFaultIsNoSetting) {
    DesktopSettings little, big(true), mixedLittle, mixedBig(true), others;
    little.integer(factor, 1);
    big.integer(factor, 2);
    withNeighbours(mixedLittle).integer(factor, 2).string("Gtk/FontName", "Cantarell 11");
    withNeighbours(mixedBig).integer(factor, 2).colour("Net/Colour", 1, 2, 3, 4);
    withNeighbours(others);
    DesktopSettings beforeUnknown;
    beforeUnknown.integer(factor, 2).string("Net/IconThemeName", "hicolor");
    DesktopSettings asText;
    asText.string(factor, "2");
    DesktopSettings oneEntry;
    oneEntry.integer(factor, 2);
    // The header is 12 bytes; an entry starts with its type, a pad byte and its name's length.
    const Bytes unknownType = patched(beforeUnknown.bytes(), 12 + 4 + 24 + 4 + 4, {3});
    const Bytes nameTooLong = patched(oneEntry.bytes(), 14, {0xff, 0xff});
    const Bytes stringTooLong = patched(asText.bytes(), 12 + 4 + 24 + 4, {0xff, 0xff, 0xff, 0xff});
    const Bytes countTooHigh = patched(mixedLittle.bytes(), 8, {0xff, 0xff, 0xff, 0x7f});
    const Bytes badOrder = patched(oneEntry.bytes(), 0, {2});

    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<int32_t> factor;
    };
    const Case cases[] = {
        {"factor 1, least significant byte first", little.bytes(), 1},
        {"factor 2, most significant byte first", big.bytes(), 2},
        {"among a string, a colour and integers", mixedLittle.bytes(), 2},
        {"among them, most significant byte first", mixedBig.bytes(), 2},
        {"other entries only", others.bytes(), std::nullopt},
        {"the factor as a string", asText.bytes(), std::nullopt},
        {"no entries", DesktopSettings().bytes(), std::nullopt},
        {"an unknown type after the factor", unknownType, std::nullopt},
        {"a name length past the end", nameTooLong, std::nullopt},
        {"a string length past the end", stringTooLong, std::nullopt},
        {"more entries counted than there are", countTooHigh, std::nullopt},
        {"a byte order that is neither", badOrder, std::nullopt},
        {"an empty buffer", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(x11::settingsInteger(c.bytes, factor), c.factor);
    }
    EXPECT_EQ(x11::settingsInteger(mixedBig.bytes(), "Xft/DPI"), 98304);

    // Cut anywhere before its end, the data are no setting, although the factor may be whole.
    const Bytes whole = mixedLittle.bytes();
    for (size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE("cut at " + std::to_string(size));
        EXPECT_EQ(x11::settingsInteger(ByteView(whole).first(size), factor), std::nullopt);
    }
}

} // namespace
} // namespace tandemvue::platform::testing
