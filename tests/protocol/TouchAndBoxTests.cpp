/*
 * Covers the touch event's wire form, its mapping to a point on the desktop, and the box that
 * encrypts bytes under a 32-byte key. Touch events are encoded, decoded and then mapped, and
 * strange coordinates pass through decoding to be dealt with by the mapper. The box tests seal
 * first and then open the result, either intact or with one thing wrong. Failures are compared by
 * case through failureOf().
 */
#include "protocol/SecureBox.hpp"
#include "protocol/TouchEvent.hpp"

#include "support/Thrown.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace tandemvue;

TEST(TouchEvent, WireFormRoundTrips) {
    const TouchEvent event{TouchEvent::Phase::began, 0.5F, 0.25F};
    // One phase byte, then x and y as big-endian 32-bit floats: 3F000000 is 0.5 and 3E800000 is
    // 0.25.
    const Bytes wire = {0x00, 0x3F, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00};
    EXPECT_EQ(event.encoded(), wire);
    EXPECT_EQ(TouchEvent::decoded(wire), event);

    // Coordinates are carried as they are, NaN included.
    const auto nan = TouchEvent::decoded(Bytes{0x02, 0x7F, 0xC0, 0, 0, 0xFF, 0x80, 0, 0});
    ASSERT_TRUE(nan);
    EXPECT_EQ(nan->phase, TouchEvent::Phase::ended);
    EXPECT_TRUE(std::isnan(nan->x));
    EXPECT_EQ(nan->y, -std::numeric_limits<float>::infinity());
}

TEST(TouchEvent, BadPayloadsDecodeToNothing) {
    // A payload must be exactly nine bytes long with a phase from 0 to 2, so both neighbouring
    // lengths, phase 3 and an empty payload are refused.
    for (const Bytes& bad : {Bytes(8), Bytes(10), Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{}}) {
        EXPECT_FALSE(TouchEvent::decoded(bad));
    }
}

TEST(TouchMapper, MapsIntoTheRectangle) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Rect rect(1920, 0, 1180, 820);
    struct Case {
        float x, y;
        Point expected;
    };
    // Coordinate 1 lands on 3099 and not on 1920 + 1180 = 3100, because the far edge is already
    // outside the rectangle. Values beyond 0 to 1, infinities included, stop at the nearer edge,
    // and NaN goes to the origin.
    const Case cases[] = {
        {0, 0, {1920, 0}},        {1, 1, {3099, 819}},   {0.5F, 0.5F, {2510, 410}},
        {1.7F, -0.2F, {3099, 0}}, {nan, nan, {1920, 0}}, {inf, -inf, {3099, 0}},
        {0.25F, 1, {2215, 819}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TouchMapper::point({TouchEvent::Phase::moved, c.x, c.y}, rect), c.expected)
            << c.x << "," << c.y;
    }
    // A rectangle given with negative sizes is taken in its standard form.
    EXPECT_EQ(TouchMapper::point({TouchEvent::Phase::moved, 1, 0}, Rect(3100, 820, -1180, -820)),
              (Point{3099, 0}));
    // Rectangles one unit wide or less always map to their origin.
    for (const double width : {1.0, 0.5, 0.0}) {
        EXPECT_EQ(
            TouchMapper::point({TouchEvent::Phase::began, 0.9F, 0}, Rect(-50, 3, width, 10)).x,
            -50);
    }
}

namespace {

std::optional<SecureBox::Failure::Case> failureOf(const std::function<void()>& body) {
    return test::caseThrown<SecureBox::Failure>(body);
}

} // namespace

TEST(SecureBox, SealsAndOpens) {
    const Bytes key(32, 7);
    const auto empty = SecureBox::seal({}, key);
    // An empty text still gives 28 bytes, the fixed cost of a box, so 27 bytes can never be one.
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_TRUE(SecureBox::open(empty, key).empty());

    const Bytes text = bytesOf("liste des appareils");
    const auto a = SecureBox::seal(text, key);
    const auto b = SecureBox::seal(text, key);
    // Sealing the same text twice gives different boxes, so boxes cannot be compared to find out
    // whether their contents match.
    EXPECT_NE(a, b);
    EXPECT_EQ(SecureBox::open(a, key), text);
    EXPECT_EQ(SecureBox::open(b, key), text);
}

TEST(SecureBox, Failures) {
    using F = SecureBox::Failure;
    const Bytes key(32, 7);
    const auto box = SecureBox::seal(bytesOf("abc"), key);
    auto flipped = box;
    flipped[14] ^= 0x80;
    struct Case {
        const char* what;
        std::function<void()> body;
        F::Case failure;
    };
    // The key length is checked before the box: three bytes with a 31-byte key give badKey, not
    // corrupted. A wrong key of the right length cannot be told from damaged data, so both are
    // reported as corrupted.
    const Case cases[] = {
        {"seal, short key", [&] { SecureBox::seal(box, Bytes(31)); }, F::badKey},
        {"seal, long key", [&] { SecureBox::seal(box, Bytes(33)); }, F::badKey},
        {"open, short key, short box", [&] { SecureBox::open(Bytes(3), Bytes(31)); }, F::badKey},
        {"open, long key", [&] { SecureBox::open(box, Bytes(33)); }, F::badKey},
        {"open, 27 bytes", [&] { SecureBox::open(Bytes(27), key); }, F::corrupted},
        {"open, flipped bit", [&] { SecureBox::open(flipped, key); }, F::corrupted},
        {"open, other key", [&] { SecureBox::open(box, Bytes(32, 8)); }, F::corrupted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.body), c.failure) << c.what;
    }
}
