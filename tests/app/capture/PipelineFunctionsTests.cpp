/*
 * Checks the pure helpers of the capture path: fitting content into a frame, choosing an encoded
 * size, and recognising a refused screen recording. Most run from tables of input and expected
 * result, with a trace naming the failing row. None needs a display or a running capture, so the
 * edge cases (zero, negative, NaN, infinite) can be given directly.
 */
#include "app/Capture/ScreenCapture.hpp"
#include "app/MirrorCapture.hpp"
#include "app/Pipeline.hpp"
#include "platform/PlatformError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tandemvue {
namespace {

TEST(AspectFit, CentresTheContentInWholePixels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Size content;
        Size in;
        Rect want;
    };
    const Case cases[] = {
        {{1920, 1080}, {1000, 1000}, {0, 219, 1000, 563}},
        {{1080, 1920}, {1000, 1000}, {219, 0, 563, 1000}},
        {{2532, 1170}, {2532, 1170}, {0, 0, 2532, 1170}},
        {{100, 100}, {301, 200}, {51, 0, 200, 200}}, // (301 - 200) / 2 rounds half up
        {{0, 100}, {640, 480}, {0, 0, 640, 480}},
        {{100, -5}, {640, 480}, {0, 0, 640, 480}},
        {{100, 100}, {0, 480}, {0, 0, 0, 480}},
        {{nan, 100}, {640, 480}, {0, 0, 640, 480}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.content << " in " << c.in);
        // For 1920 by 1080 in a 1000 square the height 562.5 becomes 563 and the gap above it 219.
        // A content side that is zero, negative or NaN gives no ratio, so the result is the whole
        // target.
        EXPECT_EQ(AspectFit::rect(c.content, c.in), c.want);
    }
}

TEST(MirrorCaptureSize, ScalesDownToThePhoneAndKeepsEvenSidesInRange) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Size native;
        int phoneWidth;
        int phoneHeight;
        std::pair<int, int> want;
    };
    const Case cases[] = {
        {{3024, 1964}, 2556, 1179, {2556, 1660}},
        {{1920, 1080}, 2796, 1290, {1920, 1080}}, // never enlarged
        {{0, 0}, 1179, 2556, {1178, 2556}},
        {{inf, 1080}, 1, 7, {2, 6}},
        {{1920, 1080}, 0, 0, {2, 2}},
        {{1920, 1080}, -4, -9, {2, 2}},
        {{1001, 3}, 1001, 3, {1002, 4}},         // halves away from zero
        {{2000, 0.5}, 1000, 1, {1000, 2}},       // raised to 2
        {{20000, 10000}, 9000, 1, {8192, 4500}}, // capped
        {{3, 1}, 1, 1, {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.native << " phone " << c.phoneWidth << "x" << c.phoneHeight);
        // In the first row the scale is 2556 / 3024, about 0.845, which takes 1964 to 1660. An
        // unusable native size falls back to the phone's, rounded down to even: 1179 gives 1178.
        // The cap works on one side alone, so 9000 by 4500 becomes 8192 by 4500 and the ratio
        // changes.
        EXPECT_EQ(MirrorCaptureSize::encoded(c.native, c.phoneWidth, c.phoneHeight), c.want);
    }
    // Sweeps many sizes for the rule and not for exact values: both sides even and within 2 to
    // 8192. Native widths above 8192 with phone 9001 reach the cap.
    for (int native = 1; native < 9000; native += 37) {
        for (int phone : {-1, 0, 1, 3, 1179, 2557, 9001}) {
            auto [w, h] = MirrorCaptureSize::encoded({double(native), native / 3.0}, phone, 5);
            for (int side : {w, h}) {
                EXPECT_EQ(side % 2, 0) << native << " " << phone;
                EXPECT_GE(side, 2);
                EXPECT_LE(side, 8192);
            }
        }
    }
}

TEST(ScreenRecordingError, RecognisesTheRefusalByCodeOrText) {
    const std::string domain = platform::captureErrorDomain;
    struct Case {
        std::string domain;
        int code;
        std::string message;
        bool denied;
    };
    const Case cases[] = {
        {domain, -3801, "anything", true},
        {domain, -3802, "the user declined tccs for display capture", true},
        {"other", 7, "The user DECLINED TCC for this", true},
        {"other", -3801, "an ordinary failure", false},
        {domain, -3802, "declined", false},
        {"", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain + " " + std::to_string(c.code) + " " + c.message);
        // The code -3801 counts only with the capture domain. The text counts under any domain, in
        // any letter case, but needs "declined tcc" and not just "declined".
        EXPECT_EQ(ScreenRecordingError::isDenied(c.domain, c.code, c.message), c.denied);
        const platform::PlatformError error(c.domain, c.code, c.message);
        EXPECT_EQ(ScreenRecordingError::isDenied(error), c.denied);
        // The three overloads must agree, so a caller may pass the parts, the error or a caught
        // exception pointer.
        EXPECT_EQ(ScreenRecordingError::isDenied(std::make_exception_ptr(error)), c.denied);
    }
    // Errors of our own carry no domain: only their text counts.
    EXPECT_FALSE(ScreenRecordingError::isDenied(
        std::make_exception_ptr(ScreenCaptureError(ScreenCaptureError::displayNotFound))));
    EXPECT_TRUE(ScreenRecordingError::isDenied(std::runtime_error("declined TCC")));
    // A null pointer and a thrown value that is not a std::exception have no text to search, and
    // both give false instead of throwing.
    EXPECT_FALSE(ScreenRecordingError::isDenied(std::exception_ptr()));
    EXPECT_FALSE(ScreenRecordingError::isDenied(std::make_exception_ptr(42)));
}

TEST(ScreenCaptureError, DescribesEachCaseInFrench) {
    // The messages are plain ASCII without accents, and the comparison is exact. The temporary
    // error lives until the comparison is done, so the pointer from what() is still valid.
    EXPECT_STREQ(ScreenCaptureError(ScreenCaptureError::displayNotFound).what(),
                 "Ecran virtuel introuvable dans ScreenCaptureKit");
    EXPECT_STREQ(ScreenCaptureError(ScreenCaptureError::alreadyStarted).what(),
                 "La capture a deja ete demarree ou arretee");
    EXPECT_STREQ(ScreenCaptureError(ScreenCaptureError::cancelled).what(),
                 "Demarrage de la capture annule");
}

} // namespace
} // namespace tandemvue
