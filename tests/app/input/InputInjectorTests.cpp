#include "app/Diagnostics.hpp"
#include "app/Input/InputInjector.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tandemvue {
namespace {

using platform::MouseEventType;
using Phase = TouchEvent::Phase;

constexpr auto moved = MouseEventType::mouseMoved;
constexpr auto down = MouseEventType::leftMouseDown;
constexpr auto up = MouseEventType::leftMouseUp;
constexpr auto dragged = MouseEventType::leftMouseDragged;

TEST(MouseEventPlan, EachPhaseAndPressStateGivesItsSteps) {
    struct Case {
        Phase phase;
        bool pressed;
        std::vector<MouseStep> steps;
    };
    const std::vector<Case> cases = {
        {Phase::began, false, {{moved, 0, 0}, {down, 2, 1.0}}},
        {Phase::began, true, {{moved, 0, 0}}},
        {Phase::moved, true, {{dragged, 2, 1.0}}},
        {Phase::moved, false, {{moved, 0, 0}}},
        {Phase::ended, true, {{up, 2, 0}}},
        {Phase::ended, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MouseEventPlan::steps(c.phase, c.pressed, 2), c.steps)
            << int(c.phase) << " pressed " << c.pressed;
    }
}

TEST(ClickCounter, QuickPressesInOnePlaceCountUpToThreeThenStartAgain) {
    struct Press {
        Point at;
        double time;
        int64_t count;
    };
    const std::vector<std::pair<const char*, std::vector<Press>>> runs = {
        {"taps in place",
         {{{10, 10}, 0, 1},
          {{10, 10}, 0.2, 2},
          {{10, 10}, 0.4, 3},
          {{10, 10}, 0.6, 1},
          {{10, 10}, 0.8, 2}}},
        {"4.0 points away counts", {{{10, 10}, 0, 1}, {{14, 10}, 0.1, 2}}},
        {"4.1 points away does not", {{{10, 10}, 0, 1}, {{14.1, 10}, 0.1, 1}}},
        {"exactly the interval counts", {{{0, 0}, 1.0, 1}, {{0, 0}, 1.5, 2}}},
        {"later than the interval does not", {{{0, 0}, 1.0, 1}, {{0, 0}, 1.51, 1}}},
    };
    for (const auto& [name, presses] : runs) {
        ClickCounter counter;
        counter.interval = 0.5;
        for (const auto& p : presses) {
            EXPECT_EQ(counter.registerPress(p.at, p.time), p.count) << name << " t=" << p.time;
        }
    }
}

TEST(TouchRegion, OnlyExtendModeWithACropAndASaneScaleLosesTheTopStrip) {
    const Rect display(1512, 0, 932, 430);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Rect display;
        int crop;
        double scale;
        StreamMode mode;
        Rect expected;
    };
    const std::vector<Case> cases = {
        {display, 74, 2, StreamMode::extend, Rect(1512, 37, 932, 393)},
        {Rect(0, 0, 500, 1000), 74, 2, StreamMode::extend, Rect(0, 37, 500, 963)},
        {display, 74, 2, StreamMode::mirror, display},
        {display, 0, 2, StreamMode::extend, display},
        {display, 74, 0, StreamMode::extend, display},
        {display, 74, -2, StreamMode::extend, display},
        {display, 74, nan, StreamMode::extend, display},
        {display, 74, inf, StreamMode::extend, display},
        // The strip never eats the whole display.
        {Rect(0, 0, 100, 1), 74, 2, StreamMode::extend, Rect(0, 0, 100, 1)},
        {Rect(0, 0, 100, 20), 300, 2, StreamMode::extend, Rect(0, 19, 100, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TouchRegion::visibleBounds(c.display, c.crop, c.scale, c.mode), c.expected)
            << c.display << " crop " << c.crop << " scale " << c.scale;
    }
}

// The injector on the in-memory desktop, whose posted events the tests read back.
class InputInjectorTest : public ::testing::Test {
protected:
    void SetUp() override { desktop->setUptime(100); }

    void touch(Phase phase, float x, float y) { injector.inject({phase, x, y}, rect); }

    struct Posted {
        MouseEventType type;
        Point at;
        int64_t clickState;
        double pressure;
        bool operator==(const Posted&) const = default;
    };
    std::vector<Posted> posted() const {
        std::vector<Posted> out;
        for (const auto& e : desktop->postedEvents()) {
            out.push_back({e.type, e.location, e.clickState, e.pressure});
        }
        return out;
    }

    std::shared_ptr<platform::MemoryDesktop> desktop =
        platform::MemoryDesktop::makeWithBuiltinDisplay({.doubleClickInterval = 0.5});
    InputInjector injector{desktop, desktop};
    const Rect rect{1000, 0, 400, 200};
};

TEST_F(InputInjectorTest, APressDragAndReleaseBecomeMoveDownDragsAndUpAtTheLastPoint) {
    touch(Phase::began, 0.5, 0.5);
    touch(Phase::moved, 0.25, 0.5);
    touch(Phase::moved, 0.25, 0.75);
    touch(Phase::ended, 0.25, 0.75);
    const std::vector<Posted> expected = {
        {moved, {1200, 100}, 0, 0},     {down, {1200, 100}, 1, 1.0}, {dragged, {1100, 100}, 1, 1.0},
        {dragged, {1100, 150}, 1, 1.0}, {up, {1100, 150}, 1, 0},
    };
    EXPECT_EQ(posted(), expected);
    EXPECT_FALSE(desktop->isLeftButtonDown());
}

TEST_F(InputInjectorTest, QuickTapsCountAsDoubleAndTripleClicksOnTheUptimeClock) {
    std::vector<int64_t> downs;
    for (int tap = 0; tap < 4; ++tap) {
        desktop->setUptime(100 + tap * 0.3);
        touch(Phase::began, 0.5, 0.5);
        touch(Phase::ended, 0.5, 0.5);
    }
    desktop->setUptime(200);
    touch(Phase::began, 0.5, 0.5);
    for (const auto& e : posted()) {
        if (e.type == down) {
            downs.push_back(e.clickState);
        }
        if (e.type == up) {
            EXPECT_EQ(e.clickState, downs.back()) << "the up carries its press's count";
        }
    }
    EXPECT_EQ(downs, (std::vector<int64_t>{1, 2, 3, 1, 1}));
}

TEST_F(InputInjectorTest, ASecondBeganDuringAPressOnlyMovesAndTheUpFollowsTheEndingTouch) {
    touch(Phase::began, 0, 0);
    touch(Phase::began, 0.5, 0.5);
    touch(Phase::ended, 1, 1);
    touch(Phase::ended, 1, 1); // no press any more: nothing
    const std::vector<Posted> expected = {
        {moved, {1000, 0}, 0, 0},
        {down, {1000, 0}, 1, 1.0},
        {moved, {1200, 100}, 0, 0},
        {up, TouchMapper::point({Phase::ended, 1, 1}, rect), 1, 0},
    };
    EXPECT_EQ(posted(), expected);
}

TEST_F(InputInjectorTest, ReleaseEndsAPressAtTheLastDraggedPointOnce) {
    injector.release(); // nothing held
    touch(Phase::began, 0.5, 0.5);
    touch(Phase::moved, 0.75, 0.5);
    injector.release();
    injector.release();
    auto events = posted();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], (Posted{up, {1300, 100}, 1, 0}));
    EXPECT_FALSE(desktop->isLeftButtonDown());
    touch(Phase::ended, 0.75, 0.5);
    EXPECT_EQ(posted().size(), 4u) << "the press was already released";
}

TEST_F(InputInjectorTest, WithoutAccessibilityTouchesAreDroppedAndTheLossIsLoggedOncePerLoss) {
    test::LogCapture log(DiagLog::input());
    const std::string line =
        "error toucher ignore : Accessibilite non accordee (AXIsProcessTrusted = non)";
    touch(Phase::began, 0.5, 0.5);
    desktop->setAccessibilityTrusted(false);
    touch(Phase::moved, 0.625, 0.5);
    touch(Phase::moved, 0.875, 0.5);
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    EXPECT_EQ(posted().size(), 2u);

    desktop->setAccessibilityTrusted(true);
    touch(Phase::ended, 0.875, 0.5);
    auto events = posted();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].type, up) << "the press survived the loss";

    desktop->setAccessibilityTrusted(false);
    touch(Phase::began, 0.5, 0.5);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line})) << "logged again per loss";

    // Released while untrusted: the press is only forgotten.
    desktop->setAccessibilityTrusted(true);
    touch(Phase::began, 0.5, 0.5);
    desktop->setAccessibilityTrusted(false);
    injector.release();
    desktop->setAccessibilityTrusted(true);
    touch(Phase::ended, 0.5, 0.5);
    EXPECT_EQ(posted().back().type, down) << "no up for a press that was released";
}

TEST_F(InputInjectorTest, HostileCoordinatesStillLandInsideTheRectangle) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, float>> points = {
        {nan, nan}, {inf, -inf}, {-inf, 0.5}, {1e30f, -1e30f}, {2, -1}};
    for (const auto& [x, y] : points) {
        touch(Phase::began, x, y);
        touch(Phase::moved, y, x);
        touch(Phase::ended, x, x);
    }
    const auto events = posted();
    EXPECT_EQ(events.size(), points.size() * 4);
    for (const auto& e : events) {
        EXPECT_TRUE(std::isfinite(e.at.x) && std::isfinite(e.at.y)) << e.at;
        EXPECT_GE(e.at.x, rect.minX());
        EXPECT_LE(e.at.x, rect.maxX());
        EXPECT_GE(e.at.y, rect.minY());
        EXPECT_LE(e.at.y, rect.maxY());
    }
}

} // namespace
} // namespace tandemvue
