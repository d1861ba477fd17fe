/*
 * Pins down the arithmetic and timing rules behind the stream's size, orientation, placement and
 * touch input. The size and geometry tests are plain calls with chosen numbers, including NaN,
 * infinity and negative sizes. The debouncer and the touch tracker keep state, so in their tests
 * each call builds on the ones before it. Time is passed to the debouncer as seconds, which lets
 * the tests run without waiting.
 */
#include "protocol/LandscapeSize.hpp"
#include "protocol/OrientationPolicy.hpp"
#include "protocol/PlayerGeometry.hpp"
#include "protocol/ResizeDebouncer.hpp"
#include "protocol/SingleTouchTracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tandemvue;

TEST(LandscapeSizeTest, ClampsToEvenPixelsAndSaneScales) {
    using LandscapeSize::clampPixels;
    using LandscapeSize::clampScale;
    // The range is 200 to 8192, and an odd value inside it goes down to the even one below: 1001
    // gives 1000, while 199 is lifted to the lower limit.
    EXPECT_EQ(clampPixels(199), 200);
    EXPECT_EQ(clampPixels(-5), 200);
    EXPECT_EQ(clampPixels(1001), 1000);
    EXPECT_EQ(clampPixels(1000), 1000);
    EXPECT_EQ(clampPixels(9000), 8192);
    EXPECT_EQ(clampScale(0.5), 1);
    EXPECT_EQ(clampScale(5), 4);
    EXPECT_EQ(clampScale(2.5), 2.5);
    // Infinity falls back to 1 like NaN; it does not become the upper limit 4 as a large finite
    // scale does.
    EXPECT_EQ(clampScale(INFINITY), 1);
    EXPECT_EQ(clampScale(std::nan("")), 1);
}

TEST(LandscapeSizeTest, FullScreenIsAlwaysLandscapeAndWithinLimits) {
    using LandscapeSize::fullScreen;
    // The sides are multiplied by the scale, 844 * 3 = 2532 and 390 * 3 = 1170, and the longer one
    // becomes the width whichever way round they came.
    EXPECT_EQ(fullScreen(390, 844, 3), (StreamSize{2532, 1170, 3}));
    EXPECT_EQ(fullScreen(844, 390, 3), (StreamSize{2532, 1170, 3}));
    EXPECT_EQ(fullScreen(50, 50, 1), (StreamSize{200, 200, 1}));
    // An infinite side ends at the minimum of 200, so the finite 500 is the longer side and
    // becomes the width.
    EXPECT_EQ(fullScreen(INFINITY, 500, 1), (StreamSize{500, 200, 1}));
    // Huge but finite values are limited instead: 1e300 to 8192, -1e300 to 200 and scale 9 to 4.
    EXPECT_EQ(fullScreen(1e300, -1e300, 9), (StreamSize{8192, 200, 4}));
    EXPECT_EQ(fullScreen(std::nan(""), 1024.7, std::nan("")), (StreamSize{1024, 200, 1}));
}

TEST(OrientationPolicyTest, LockAndUnlockTargets) {
    using namespace OrientationPolicy;
    // When the first argument is true the second makes no difference.
    EXPECT_EQ(supported(true, true), OrientationSet::landscape);
    EXPECT_EQ(supported(true, false), OrientationSet::landscape);
    EXPECT_EQ(supported(false, true), OrientationSet::all);
    EXPECT_EQ(supported(false, false), OrientationSet::allButUpsideDown);
    EXPECT_FALSE(allowsPortrait(OrientationSet::landscape));
    EXPECT_TRUE(allowsPortrait(OrientationSet::allButUpsideDown));
    // Of the combinations tried, this is the one that asks for a turn; the others leave the
    // orientation as it is.
    EXPECT_EQ(unlockTarget(false, true), Target::portrait);
    EXPECT_EQ(unlockTarget(false, false), std::nullopt);
    EXPECT_EQ(unlockTarget(true, true), std::nullopt);
    EXPECT_EQ(lockedPhases(), (std::set<std::string>{"live", "reconnecting"}));
}

class ResizeDebouncerTest : public ::testing::Test {
protected:
    // The debouncer starts with this as its current size, so submitting portrait is a real change.
    const StreamSize landscape{2532, 1170, 3};
    const StreamSize portrait{1170, 2532, 3};
    ResizeDebouncer debouncer{landscape, ResizeDebouncer::defaultDelay,
                              ResizeDebouncer::defaultMinInterval};
};

TEST_F(ResizeDebouncerTest, WaitsForQuietThenKeepsTheMinimumInterval) {
    debouncer.submit(portrait, 10.0);
    EXPECT_TRUE(debouncer.hasPending());
    // Submitted at 10.0 and due at 10.3 once the delay has passed, so 0.2 remains at 10.1.
    EXPECT_NEAR(*debouncer.dueIn(10.1), 0.2, 1e-9);
    EXPECT_EQ(debouncer.take(10.1), std::nullopt);
    EXPECT_EQ(debouncer.take(10.3), portrait);
    EXPECT_EQ(debouncer.outstanding(), portrait);
    EXPECT_FALSE(debouncer.hasPending());
    // The taken size is now outstanding and no longer pending, so nothing falls due however late
    // it gets.
    EXPECT_EQ(debouncer.dueIn(20), std::nullopt);
    EXPECT_EQ(debouncer.take(20), std::nullopt);

    debouncer.answered(portrait);
    EXPECT_EQ(debouncer.current(), portrait);
    EXPECT_EQ(debouncer.outstanding(), std::nullopt);
    EXPECT_EQ(debouncer.dueIn(10.31), std::nullopt);

    debouncer.submit(landscape, 10.35);
    // The quiet delay alone would end at 10.65, but the last request left at 10.3 and the minimum
    // interval of 0.5 holds the next one until 10.8, which is 0.45 from now.
    EXPECT_NEAR(*debouncer.dueIn(10.35), 0.45, 1e-9); // 10.8, not 10.65
    EXPECT_EQ(debouncer.take(10.7), std::nullopt);
    EXPECT_EQ(debouncer.take(10.8), landscape);
}

TEST_F(ResizeDebouncerTest, RepeatedSubmitKeepsItsTimeButTakesTheNewScale) {
    debouncer.submit(portrait, 10.0);
    // Width and height match the waiting size, so the clock is not restarted: it is still due at
    // 10.3 and not at 10.5, with scale 2 in place of 3.
    debouncer.submit(StreamSize{1170, 2532, 2}, 10.2);
    EXPECT_EQ(debouncer.take(10.3), (StreamSize{1170, 2532, 2}));
    // The answer keeps the scale that was asked for.
    debouncer.answered(StreamSize{1170, 2532, 1});
    EXPECT_EQ(debouncer.current(), (StreamSize{1170, 2532, 2}));
}

TEST_F(ResizeDebouncerTest, GivesUpOnASizeRefusedFourTimes) {
    debouncer.submit(portrait, 0);
    const StreamSize other{1000, 1000, 3};
    double now = 0;
    int taken = 0;
    // Rounds are a second apart, longer than both the delay and the interval, so timing never
    // holds a request back. Each answer names a size other than portrait, which leaves portrait
    // wanted and lets it be asked for again until the limit is reached.
    for (int round = 0; round < 6; ++round) {
        now += 1;
        if (debouncer.take(now)) {
            ++taken;
            debouncer.answered(round % 2 ? other : landscape);
        }
    }
    EXPECT_EQ(taken, ResizeDebouncer::maxRequestsPerSize);
    EXPECT_EQ(debouncer.dueIn(now + 1), std::nullopt);
    // A size given up on stays pending without a due time, so hasPending() alone does not mean
    // that a request will follow.
    EXPECT_TRUE(debouncer.hasPending());

    // Another size is still asked for.
    debouncer.submit(StreamSize{2000, 1000, 3}, now);
    EXPECT_TRUE(debouncer.take(now + 1).has_value());
}

TEST_F(ResizeDebouncerTest, AnswerWithoutRequestAndReturnToCurrentSize) {
    // Nothing was asked for, so the answer is ignored and the current size stays.
    debouncer.answered(portrait);
    EXPECT_EQ(debouncer.current(), landscape);
    debouncer.submit(portrait, 0);
    // Going back to the current size withdraws the waiting one, as there is nothing left to ask
    // for.
    debouncer.submit(landscape, 0.1);
    EXPECT_FALSE(debouncer.hasPending());
    EXPECT_EQ(debouncer.dueIn(5), std::nullopt);
}

TEST(PlayerGeometryTest, AspectFitCentresTheContent) {
    using PlayerGeometry::aspectFitRect;
    EXPECT_EQ(aspectFitRect({2532, 1170}, Rect(0, 0, 844, 390)), Rect(0, 0, 844, 390));
    // The smaller of 400 / 1000 and 400 / 500 is 0.4, which gives 400 x 200. The 200 units left
    // over in height are split evenly, so y is 20 + 100 = 120.
    EXPECT_EQ(aspectFitRect({1000, 500}, Rect(10, 20, 400, 400)), Rect(10, 120, 400, 200));
    // The negative sizes describe the area from 0 to 400 on both axes. The content becomes 200 x
    // 400 and is centred at x = 100.
    EXPECT_EQ(aspectFitRect({500, 1000}, Rect(400, 400, -400, -400)), Rect(100, 0, 200, 400));
    // A zero or non-finite number in either argument gives the empty default rectangle, so no NaN
    // reaches the layout.
    EXPECT_EQ(aspectFitRect({0, 500}, Rect(0, 0, 400, 400)), Rect());
    EXPECT_EQ(aspectFitRect({500, 500}, Rect(0, 0, 0, 400)), Rect());
    EXPECT_EQ(aspectFitRect({std::nan(""), 500}, Rect(0, 0, 400, 400)), Rect());
    EXPECT_EQ(aspectFitRect({500, 500}, Rect(INFINITY, 0, 400, 400)), Rect());
}

TEST(PlayerGeometryTest, NormalizedPointToleratesTheEdgeOnly) {
    using PlayerGeometry::Normalized;
    using PlayerGeometry::normalizedPoint;
    const Rect r(100, 50, 400, 200);
    // (300 - 100) / 400 = 0.5 and (100 - 50) / 200 = 0.25.
    EXPECT_EQ(normalizedPoint({300, 100}, r), (Normalized{0.5f, 0.25f}));
    EXPECT_EQ(normalizedPoint({99, 100}, r), (Normalized{0, 0.25f}));
    // Two units outside still count and are clamped to the edge; at 97, three units out, the point
    // is refused.
    EXPECT_EQ(normalizedPoint({98, 100}, r), (Normalized{0, 0.25f}));
    EXPECT_EQ(normalizedPoint({97, 100}, r), std::nullopt);
    EXPECT_EQ(normalizedPoint({500, 250}, r), (Normalized{1, 1}));
    // The far edges lie at 500 and 250, and the same two units of tolerance apply there.
    EXPECT_EQ(normalizedPoint({502, 252}, r), (Normalized{1, 1}));
    EXPECT_EQ(normalizedPoint({300, 253}, r), std::nullopt);
    EXPECT_EQ(normalizedPoint({std::nan(""), 100}, r), std::nullopt);
    EXPECT_EQ(normalizedPoint({100, 50}, Rect(100, 50, 0, 200)), std::nullopt);
}

TEST(SingleTouchTrackerTest, FollowsTheFirstFingerOnly) {
    using Input = SingleTouchTracker::Input;
    using Phase = TouchEvent::Phase;
    SingleTouchTracker tracker;
    // A move without a preceding began starts nothing.
    EXPECT_EQ(tracker.handle(1, Input::moved), std::nullopt);
    EXPECT_EQ(tracker.handle(1, Input::began), Phase::began);
    EXPECT_EQ(tracker.handle(2, Input::began), std::nullopt);
    EXPECT_EQ(tracker.handle(2, Input::moved), std::nullopt);
    EXPECT_EQ(tracker.handle(1, Input::moved), Phase::moved);
    // The second finger was never followed, so lifting it does not end the first one's touch.
    EXPECT_EQ(tracker.handle(2, Input::ended), std::nullopt);
    EXPECT_EQ(tracker.tracked(), 1);
    // A cancelled touch is reported as ended, so whoever receives it does not keep a finger
    // pressed. The tracker is then free for another one.
    EXPECT_EQ(tracker.handle(1, Input::cancelled), Phase::ended);
    EXPECT_EQ(tracker.tracked(), std::nullopt);
    EXPECT_EQ(tracker.handle(1, Input::ended), std::nullopt);
    EXPECT_EQ(tracker.handle(2, Input::began), Phase::began);
}
