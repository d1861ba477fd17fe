/*
 * Drives a USBConnector through dials that stay suspended until the test ends them and a scheduler
 * that moves only when told to. deviceAttached starts a dial, which parks its coroutine in a
 * PendingDial; succeed or fail resumes it. The connector then hands the link to onLink, closes it,
 * or arms a timer on the ManualScheduler. The tests read the outcome from dials, handed,
 * sessionCloses and the pending delays. Resuming runs the connector's reaction in the same call,
 * so results can be checked at once without an event loop.
 */
#include "app/Diagnostics.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/USBConnector.hpp"
#include "app/Transport/USBMuxPacket.hpp"

#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <coroutine>

namespace tandemvue {
namespace {

class FakeLink : public StoredCallbacksLink {
public:
    void send(ByteView bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
    // Counts only and does not call onClose_, so a close notice that reaches the session after
    // this call was raised by the connector, not by the fake.
    void close() override { ++closes; }

    // The device or the daemon ended the tunnel.
    void lose() {
        // Calls a copy, so the callable stays alive even if the handler replaces or clears
        // onClose_ while it runs.
        if (auto handler = onClose_) {
            handler();
        }
    }

    Bytes sent;
    int closes = 0;
    using StoredCallbacksLink::onBackpressure_;
    using StoredCallbacksLink::onData_;
};

// Dials that stay in flight until the test ends them.
struct PendingDial {
    int deviceID = 0;
    // Filled by Gate::await_suspend. A QCoro task starts running when it is called, so the handle
    // is already set when gated returns its task.
    std::coroutine_handle<> waiting;
    std::shared_ptr<Link> link; // none: the dial fails
    // Keeps failPending from resuming a dial twice; resuming a coroutine that has finished is
    // undefined behaviour.
    bool resolved = false;
    void resolve() {
        // Set before resuming, because the coroutine and whoever awaits it run inside resume.
        resolved = true;
        waiting.resume();
    }
};

struct Gate {
    std::shared_ptr<PendingDial> dial;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { dial->waiting = handle; }
    void await_resume() const noexcept {}
};

// Takes the dial by value so that the coroutine frame shares its ownership. The link is read only
// after the resume, which lets the test choose the outcome as late as it likes.
QCoro::Task<std::shared_ptr<Link>> gated(std::shared_ptr<PendingDial> dial) {
    Gate gate{dial};
    co_await gate;
    if (!dial->link) {
        throw USBMuxError(USBMuxError::closed);
    }
    co_return dial->link;
}

class USBConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        connector = USBConnector::make(
            scheduler, [this] { return canDial; },
            [this](int deviceID) {
                auto dial = std::make_shared<PendingDial>();
                dial->deviceID = deviceID;
                dials.push_back(dial);
                return gated(dial);
            });
        connector->onLink = [this](std::shared_ptr<Link> link, int id, const std::string& serial) {
            handed.push_back({link, id, serial});
            link->setOnClose([this] { ++sessionCloses; });
        };
    }

    // Dials still in flight fail, so that no coroutine is left suspended.
    void TearDown() override { failPending(); }
    void failPending() {
        // Goes by index and reads the size anew on each pass, so it would stay valid if ending one
        // dial appended another to the vector.
        for (size_t i = 0; i < dials.size(); ++i) {
            if (!dials[i]->resolved) {
                fail(i);
            }
        }
    }

    // Leaves the dial's link null, which makes gated throw USBMuxError::closed.
    void fail(size_t index) { dials.at(index)->resolve(); }
    std::shared_ptr<FakeLink> succeed(size_t index) {
        auto link = std::make_shared<FakeLink>();
        // Must come before resolve, since gated looks at the link as soon as it is resumed.
        dials.at(index)->link = link;
        dials.at(index)->resolve();
        return link;
    }

    struct Handed {
        std::shared_ptr<Link> link;
        int deviceID;
        std::string serial;
    };

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    bool canDial = true;
    std::shared_ptr<USBConnector> connector;
    std::vector<std::shared_ptr<PendingDial>> dials;
    std::vector<Handed> handed;
    int sessionCloses = 0;
};

TEST_F(USBConnectorTest, FailingDialsBackOffThenRepeatEveryFiveSeconds) {
    // The failure is logged at debug level, so the level is lowered for the capture and set to
    // info once the line is checked.
    DiagLog::session().set_level(spdlog::level::debug);
    test::LogCapture capture(DiagLog::session());
    connector->deviceAttached(3, "SER");
    connector->deviceAttached(3, "OTHER"); // ignored, serial included
    ASSERT_EQ(dials.size(), 1u);
    std::vector<double> waits;
    // The attachment made dial 0. Each pass fails dial i, finds exactly one timer, and runs it to
    // start dial i + 1, hence i + 2 dials: two after the first pass, eight after the last.
    for (size_t i = 0; i < 7; ++i) {
        fail(i);
        ASSERT_EQ(scheduler->pendingCount(), 1u);
        waits.push_back(*scheduler->nextDelay());
        scheduler->runNext();
        ASSERT_EQ(dials.size(), i + 2);
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 4, 5, 5, 5}));
    EXPECT_EQ(capture.lines().front(),
              "debug connexion USB : appareil 3 injoignable : USBMuxError.closed");
    DiagLog::session().set_level(spdlog::level::info);
    succeed(7);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].deviceID, 3);
    // The first attachment's serial survived the repeated one.
    EXPECT_EQ(handed[0].serial, "SER");
}

TEST_F(USBConnectorTest, WhileTheOwnerIsBusyItAsksEverySecondWithoutUsingTries) {
    canDial = false;
    connector->deviceAttached(1, "");
    for (int i = 0; i < 3; ++i) {
        // Each question answered with no arms one further timer of a second and starts no dial.
        EXPECT_EQ(scheduler->pendingDelays(), std::vector<double>{1});
        scheduler->runNext();
    }
    EXPECT_TRUE(dials.empty());
    canDial = true;
    scheduler->runNext();
    ASSERT_EQ(dials.size(), 1u);
    fail(0);
    // Had the three refused questions counted as tries, this failure would be the fourth and the
    // wait would be 4.
    EXPECT_EQ(scheduler->pendingDelays(), std::vector<double>{1}); // try 1 failed
}

TEST_F(USBConnectorTest, ALinkThatArrivesWhileBusyIsClosedAndRetriedLater) {
    connector->deviceAttached(1, "S");
    // The dial is already in flight, so the connector has to ask again when the link arrives.
    canDial = false;
    auto link = succeed(0);
    EXPECT_EQ(link->closes, 1);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(scheduler->pendingDelays(), std::vector<double>{5});
}

TEST_F(USBConnectorTest, DetachingDuringADialRejectsItsResult) {
    connector->deviceAttached(1, "S");
    connector->deviceAttached(2, "T");
    connector->deviceDetached(1);
    connector->deviceDetached(2);
    // Covers both endings after a detach: the late link is closed, the late failure arms no timer.
    auto link = succeed(0);
    fail(1);
    EXPECT_EQ(link->closes, 1);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(USBConnectorTest, AnOldCycleNeverActsOnANewAttachment) {
    connector->deviceAttached(1, "OLD");
    connector->deviceDetached(1);
    connector->deviceAttached(1, "NEW");
    // Both attachments use number 1 and both dials are in flight, so the device number alone
    // cannot tell the cycles apart.
    ASSERT_EQ(dials.size(), 2u);
    auto old = succeed(0);
    EXPECT_EQ(old->closes, 1);
    EXPECT_TRUE(handed.empty());
    succeed(1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].serial, "NEW");
}

TEST_F(USBConnectorTest, HowALiveLinkEndsDecidesWhoHearsAndWhetherItRedials) {
    const struct {
        const char* name;
        int how; // 0 the session closes it, 1 the device goes away, 2 the tunnel is lost
        int sessionCloses;
        // The delays left pending afterwards; an empty list means no redial.
        std::vector<double> next;
    } cases[] = {
        {"closed by the session", 0, 0, {5}},
        {"device detached", 1, 1, {}},
        {"tunnel lost", 2, 1, {5}},
    };
    for (const auto& c : cases) {
        // Ends the redial left by the previous case before its record is dropped. The new
        // scheduler must exist before SetUp, which builds the connector on it.
        failPending();
        dials.clear();
        handed.clear();
        sessionCloses = 0;
        scheduler = std::make_shared<ManualScheduler>();
        SetUp();
        connector->deviceAttached(4, "S");
        auto inner = succeed(0);
        ASSERT_EQ(handed.size(), 1u) << c.name;
        EXPECT_TRUE(connector->isLive(4));
        if (c.how == 0) {
            handed[0].link->close();
        } else if (c.how == 1) {
            connector->deviceDetached(4);
        } else {
            inner->lose();
        }
        EXPECT_EQ(sessionCloses, c.sessionCloses) << c.name;
        EXPECT_FALSE(connector->isLive(4)) << c.name;
        EXPECT_EQ(scheduler->pendingDelays(), c.next) << c.name;
        // A lost tunnel is already gone, so only the other two endings close the inner link.
        EXPECT_EQ(inner->closes, c.how == 2 ? 0 : 1) << c.name;
        handed[0].link->close(); // no second notice
        EXPECT_EQ(sessionCloses, c.sessionCloses) << c.name;
        if (!c.next.empty()) {
            scheduler->runNext();
            EXPECT_EQ(dials.size(), 2u) << c.name;
        }
    }
}

TEST_F(USBConnectorTest, AMutedDeviceIsRedialledEveryFiveSeconds) {
    // Replaces the SetUp handler and closes the link inside the handover itself, so the connector
    // must accept an end before onLink returns. Here sessionCloses counts handovers.
    connector->onLink = [this](std::shared_ptr<Link> link, int, const std::string&) {
        ++sessionCloses;
        link->close();
    };
    connector->deviceAttached(2, "");
    for (size_t i = 0; i < 3; ++i) {
        succeed(i);
        EXPECT_EQ(scheduler->pendingDelays(), std::vector<double>{5});
        scheduler->runNext();
    }
    EXPECT_EQ(sessionCloses, 3);
    // A fourth dial is still in flight here; TearDown ends it.
    connector->reset();
    EXPECT_FALSE(connector->isAttached(2));
}

TEST_F(USBConnectorTest, ObservedLinkPassesBytesAndBackpressure) {
    connector->deviceAttached(4, "S");
    auto inner = succeed(0);
    // The handed link is not the fake itself but must offer backpressure too. The reference stays
    // valid because handed keeps the link.
    auto& link = *std::dynamic_pointer_cast<BackpressureLink>(handed.at(0).link);
    Bytes got;
    link.setOnData([&](ByteView bytes) { got.assign(bytes.begin(), bytes.end()); });
    bool pressed = false;
    link.setOnBackpressure([&](bool on) { pressed = on; });
    // Fires the callbacks the connector's link put on the inner one, as incoming traffic would.
    inner->onData_(Bytes{1, 2});
    inner->onBackpressure_(true);
    link.send(Bytes{3});
    EXPECT_EQ(got, (Bytes{1, 2}));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(inner->sent, Bytes{3});
}

} // namespace
} // namespace tandemvue
