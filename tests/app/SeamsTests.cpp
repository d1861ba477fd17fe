/*
 * Checks the value types and interfaces that stand between the app and its displays, links,
 * devices and clock. The first tests fix what equality and hashing mean for requests, leases,
 * errors and identities. The scheduler tests then drive ManualScheduler by hand: an action is
 * queued with a delay, advance(), runNext() or runAll() moves the clock to its deadline, and
 * coroutines waiting in sleepFor() resume from there. The last test runs MainScheduler on the real
 * event loop, so it has to wait for results instead of moving time.
 */
#include "app/Transport/Link.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Trust/TrustStore.hpp"
#include "support/TaskProbe.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tandemvue {
namespace {

// The default argument builds a new lease at each call, so two plain request() values differ in
// their lease and in nothing else.
DisplayRequest request(DisplayLease lease = {}) {
    return DisplayRequest{1170, 2532, 3, StreamMode::extend, DeviceKind::iphone, lease};
}

TEST(DisplaySeams, RequestsCompareTheirFiveValuesAndNotTheLease) {
    // Holds although the two leases are different, which shows that the lease is left out of the
    // comparison.
    EXPECT_EQ(request(), request());
    auto other = request();
    other.scale = 2;
    EXPECT_NE(request(), other);
    other = request();
    other.mode = StreamMode::mirror;
    EXPECT_NE(request(), other);
    other = request();
    other.device = DeviceKind::ipad;
    EXPECT_NE(request(), other);
}

TEST(DisplaySeams, LeasesAreIdentities) {
    DisplayLease a;
    DisplayLease b;
    const DisplayLease copyOfA = a;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a);
    EXPECT_EQ(a, copyOfA);
    EXPECT_EQ(std::hash<DisplayLease>()(a), std::hash<DisplayLease>()(copyOfA));
    // The copy has the identity of a, so three insertions leave two elements.
    std::unordered_set<DisplayLease> table{a, b, copyOfA};
    EXPECT_EQ(table.size(), 2u);
}

TEST(DisplaySeams, ProvidedDisplaysCompareOptionalsByPresence) {
    const ProvidedDisplay base{
        7, Rect(1512, 0, 390, 868), 111, 3, std::nullopt, std::nullopt, std::nullopt, false};
    EXPECT_EQ(base, base);
    auto withWidth = base;
    // An empty optional and a set one are unequal, whatever value the set one holds.
    withWidth.encodedWidth = 1170;
    EXPECT_NE(base, withWidth);
    auto withSource = base;
    withSource.sourceRect = Rect(0, 0, 390, 844);
    EXPECT_NE(base, withSource);
    auto moved = base;
    moved.bounds.origin.x = 1513;
    EXPECT_NE(base, moved);
    auto unplaced = base;
    unplaced.placementFailed = true;
    EXPECT_NE(base, unplaced);
}

// A provider that supplies only what has no default.
class MinimalProvider : public DisplayProviding {
public:
    // The request is taken by value, so the coroutine frame owns its copy. Nothing is awaited
    // here, and a QCoro task starts at once, so it has finished by the time the caller gets it.
    QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest r) override {
        ProvidedDisplay display;
        display.id = 1;
        display.bounds = Rect(0, 0, r.width, r.height);
        display.scale = r.scale;
        co_return display;
    }
    void destroyDisplay(const DisplayLease&) override {}
};

TEST(DisplaySeams, DefaultsRefuseResizeAndKnowNoLiveBounds) {
    MinimalProvider provider;
    test::TaskProbe made(provider.makeDisplay(request()));
    ASSERT_TRUE(made.done());
    EXPECT_EQ(made.value().id, 1u);
    // MinimalProvider does not override resizeDisplay() or liveBounds(), so the base class
    // answers: the task ends with the unsupported error and the bounds are unknown.
    test::TaskProbe resized(provider.resizeDisplay(request()));
    ASSERT_TRUE(resized.done());
    EXPECT_EQ(resized.errorAs<DisplayError>(), DisplayError(DisplayError::unsupported));
    EXPECT_EQ(provider.liveBounds(DisplayLease()), LiveBounds::unknown());
    EXPECT_NE(LiveBounds::live(Rect(0, 0, 1, 1), Rect()),
              LiveBounds::live(Rect(0, 0, 1, 2), Rect()));
}

TEST(DisplaySeams, DisplayErrorsAreHashable) {
    const std::unordered_set<DisplayError> errors = {
        DisplayError::unsupported, DisplayError::displayLost, DisplayError::cancelled,
        DisplayError::displayLost};
    EXPECT_EQ(errors.size(), 3u);
    EXPECT_TRUE(errors.contains(DisplayError(DisplayError::cancelled)));
    EXPECT_EQ(std::hash<DisplayError>()(DisplayError::displayLost),
              std::hash<DisplayError>()(DisplayError(DisplayError::displayLost)));
}

TEST(LinkTransportTest, KindAndEquality) {
    EXPECT_EQ(LinkTransport::usb("abc", 3).linkKind(), LinkKind::usb);
    EXPECT_EQ(LinkTransport::wifi().linkKind(), LinkKind::wifi);
    EXPECT_EQ(LinkTransport::usb("abc", 3), LinkTransport::usb("abc", 3));
    EXPECT_NE(LinkTransport::usb("abc", 3), LinkTransport::usb("abc", 4));
    // An empty serial and a zero number do not make a USB link equal to Wi-Fi; the kind counts
    // too.
    EXPECT_NE(LinkTransport::usb("", 0), LinkTransport::wifi());
}

TEST(DeviceIdentityTest, PromptsDifferByTheirID) {
    DeviceIdentity a{"00008101-000A1234", 4, "Mon iPhone", DeviceKind::iphone, QUuid::createUuid()};
    auto b = a;
    EXPECT_EQ(a, b);
    // A new random ID is the sole change, so the same device asking a second time is a different
    // prompt.
    b.promptID = QUuid::createUuid();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.kindLabel(), "iPhone");
    b.kind = DeviceKind::ipad;
    EXPECT_EQ(b.kindLabel(), "iPad");
    // The serial has 17 characters, so it is cut to its first four and last four with an ellipsis
    // between.
    EXPECT_EQ(a.shortSerial(), "0000\u20261234");
}

TEST(ShortenedSerial, CountsUserPerceivedCharacters) {
    const struct {
        std::string serial;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"0123456789AB", "0123456789AB"},
        {"0123456789ABC", "0123\u20269ABC"},
        // Twelve characters, each several bytes: still short enough.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        // e + combining acute is one character; flags are one character each.
        {"e\u0301BCD56789WXY\U0001F1EB\U0001F1F7", "e\u0301BCD\u2026WXY\U0001F1EB\U0001F1F7"},
    };
    // Up to 12 characters the serial is returned unchanged; from 13 on, the first four and last
    // four remain. The last case has 13: the accented e, B, C, D, five digits, W, X, Y and the
    // flag. Counting bytes or code points could split the accent or the flag.
    for (const auto& c : cases) {
        EXPECT_EQ(shortenedSerial(c.serial), c.expected) << c.serial;
    }
}

TEST(ManualSchedulerTest, RunsDueActionsInDeadlineOrderWithTiesInScheduleOrder) {
    ManualScheduler scheduler;
    std::vector<std::string> ran;
    std::vector<double> times;
    auto log = [&](std::string name) {
        // The name is copied because the parameter is gone once log() returns; the vectors and the
        // scheduler outlive the actions and stay references.
        return [&, name] {
            ran.push_back(name);
            times.push_back(scheduler.now());
        };
    };
    scheduler.after(2, log("two"));
    scheduler.after(0.5, log("half"));
    scheduler.after(2, log("two-again"));
    scheduler.after(3, log("three"));
    EXPECT_EQ(scheduler.pendingCount(), 4u);
    EXPECT_EQ(scheduler.nextDelay(), 0.5);

    scheduler.advance(0.4);
    EXPECT_TRUE(ran.empty());
    // The clock stops at each deadline on the way to 2, so the first action sees 0.5 and not the
    // end of the advance.
    scheduler.advance(1.6);
    EXPECT_EQ(ran, (std::vector<std::string>{"half", "two", "two-again"}));
    EXPECT_EQ(times, (std::vector<double>{0.5, 2, 2}));
    EXPECT_EQ(scheduler.now(), 2);
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    // The delay is reported as it was requested, 3, and not as the 1 that remains.
    EXPECT_EQ(scheduler.pendingDelays(), std::vector<double>{3});
}

TEST(ManualSchedulerTest, CancelBeforeTheDeadlineStopsTheActionAndAfterItChangesNothing) {
    ManualScheduler scheduler;
    int early = 0;
    int late = 0;
    auto earlyToken = scheduler.after(1, [&] { ++early; });
    auto lateToken = scheduler.after(2, [&] { ++late; });
    lateToken->cancel();
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    // This passes both deadlines, 1 and 2, so the cancels that follow come after the early action
    // ran and repeat the cancel of the late one.
    scheduler.advance(5);
    earlyToken->cancel();
    earlyToken->cancel();
    lateToken->cancel();
    scheduler.advance(5);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(ManualSchedulerTest, ActionsMayReArmAndCancelWhileRunning) {
    ManualScheduler scheduler;
    std::vector<double> ticks;
    std::shared_ptr<Cancellable> self;
    std::shared_ptr<Cancellable> victim;
    // A std::function is needed so that the action can name itself when it re-arms. It reads self
    // and victim by reference, and both are assigned before the first advance.
    std::function<void()> tick = [&] {
        ticks.push_back(scheduler.now());
        self->cancel(); // cancelling the running action's own token is harmless
        if (ticks.size() < 3) {
            self = scheduler.after(1, tick);
        }
        if (victim) {
            victim->cancel();
        }
    };
    self = scheduler.after(1, tick);
    bool victimRan = false;
    victim = scheduler.after(2.5, [&] { victimRan = true; });
    // Ticks fall at 1, 2 and 3, and the third does not re-arm. The tick at 1 already cancels the
    // victim, which was due at 2.5. The clock ends at 10, so the chained part below starts from
    // there.
    scheduler.advance(10);
    EXPECT_EQ(ticks, (std::vector<double>{1, 2, 3}));
    EXPECT_FALSE(victimRan);

    // A zero delay scheduled from an action runs in the same advance, at the same instant.
    std::vector<double> chained;
    scheduler.after(1, [&] {
        chained.push_back(scheduler.now());
        scheduler.after(0, [&] { chained.push_back(scheduler.now()); });
    });
    scheduler.advance(1);
    EXPECT_EQ(chained, (std::vector<double>{11, 11}));
}

TEST(ManualSchedulerTest, RunNextAndRunAllJumpTheClock) {
    ManualScheduler scheduler;
    int count = 0;
    scheduler.after(7, [&] { ++count; });
    scheduler.after(30, [&] { ++count; });
    EXPECT_TRUE(scheduler.runNext());
    EXPECT_EQ(scheduler.now(), 7);
    EXPECT_EQ(count, 1);
    // The remaining action was due at 30 from the start, so the clock goes to 30 and not to 37.
    EXPECT_EQ(scheduler.runAll(), 1u);
    EXPECT_EQ(scheduler.now(), 30);
    EXPECT_FALSE(scheduler.runNext());

    std::function<void()> rearm = [&] { scheduler.after(1, rearm); };
    scheduler.after(1, rearm);
    // This action schedules itself again at each run and the queue never empties; the argument
    // ends the loop after 50 runs.
    EXPECT_EQ(scheduler.runAll(50), 50u);
}

// The scheduler is held by reference across both waits, so it must outlive the task.
QCoro::Task<std::vector<double>> sleeper(ManualScheduler& scheduler) {
    std::vector<double> woke;
    co_await sleepFor(scheduler, 1.5);
    woke.push_back(scheduler.now());
    co_await sleepFor(scheduler, 2);
    woke.push_back(scheduler.now());
    co_return woke;
}

QCoro::Task<> failingAfter(ManualScheduler& scheduler) {
    co_await sleepFor(scheduler, 1);
    throw DisplayError(DisplayError::cancelled);
}

TEST(ManualSchedulerTest, ProbedTaskEndsWhenTheClockReachesIt) {
    ManualScheduler scheduler;
    // The coroutine runs up to its sleep and stops there. When the clock reaches 1 it throws, and
    // the probe keeps the error for errorAs().
    test::TaskProbe probe(failingAfter(scheduler));
    EXPECT_FALSE(probe.done());
    scheduler.advance(1);
    ASSERT_TRUE(probe.done());
    EXPECT_EQ(probe.errorAs<DisplayError>(), DisplayError(DisplayError::cancelled));
}

TEST(ManualSchedulerTest, SleepIsDrivenByTheClock) {
    ManualScheduler scheduler;
    std::optional<std::vector<double>> result;
    auto task = sleeper(scheduler);
    task.then([&](std::vector<double> woke) { result = woke; });
    scheduler.advance(1);
    EXPECT_FALSE(result);
    // The clock goes from 1 to 3.4. The first sleep ends at 1.5 on the way and the second counts
    // from that moment, so it is due at 3.5, still 0.1 ahead.
    scheduler.advance(2.4);
    EXPECT_FALSE(result);
    scheduler.advance(0.1);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<double>{1.5, 3.5}));
}

using test::spinUntil;

TEST(MainSchedulerTest, RunsOnTheMainLoopUnlessCancelled) {
    MainScheduler scheduler;
    std::vector<std::string> ran;
    auto cancelled = scheduler.after(0.01, [&] { ran.push_back("cancelled"); });
    scheduler.after(0.02, [&] { ran.push_back("later"); });
    scheduler.after(0, [&] { ran.push_back("now"); });
    cancelled->cancel();
    EXPECT_TRUE(ran.empty()); // nothing runs before the loop turns
    // The cancelled action was due before the "later" one, so had it survived it would normally be
    // in the list by the time two entries are there.
    ASSERT_TRUE(spinUntil([&] { return ran.size() >= 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "later"}));

    bool again = false;
    auto token = scheduler.after(0, [&] { again = true; });
    ASSERT_TRUE(spinUntil([&] { return again; }));
    token->cancel(); // after the run: nothing to undo
    EXPECT_TRUE(again);
}

} // namespace
} // namespace tandemvue
