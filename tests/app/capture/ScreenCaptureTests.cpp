/*
 * Tests the screen capture against an in-memory desktop: the search for the display, the stream it
 * configures, the samples it passes on, and how stopping and errors end it. A test typically
 * builds a capture with make(), wraps start() in a probe and calls drive(), which turns the Qt
 * main loop and a manual clock until the task ends. The search waits in manual time, so
 * clock->now() tells how long it slept. Frames, errors and signs of life return through callbacks
 * into fixture fields guarded by one mutex. A recording layer in between logs queries, streams and
 * stops.
 */
#include "app/Capture/ScreenCapture.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "platform/MemoryTestSupport.hpp"
#include "support/TaskProbe.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tandemvue {
namespace {

using platform::CaptureStream;
using platform::DisplayID;
using platform::MemoryDesktop;
using platform::PlatformError;
using platform::SampleAttachments;
using platform::SampleBuffer;
using platform::StreamConfiguration;
using platform::StreamOutputType;

// The memory desktop's capture, recording what it is asked; it can hold back the completion of
// a stream's start until the test lets it through.
class RecordingCapture final : public platform::ScreenCapture {
public:
    explicit RecordingCapture(std::shared_ptr<MemoryDesktop> desktop)
        : desktop_(std::move(desktop)) {}

    // What one createStream call asked for, kept so that a test can check the choice of display
    // and the configuration after the stream has been set up.
    struct Created {
        DisplayID display;
        StreamConfiguration configuration;
    };

    platform::ShareableContent shareableContent(bool exclude, bool onScreen) override {
        std::lock_guard guard(mutex_);
        // Counted before the desktop answers, so a query that ends in an exception is counted too.
        ++queries_;
        return desktop_->shareableContent(exclude, onScreen);
    }
    std::unique_ptr<CaptureStream> createStream(const platform::ContentFilter& filter,
                                                const StreamConfiguration& configuration,
                                                StopHandler onStop) override {
        std::lock_guard guard(mutex_);
        created_.push_back({filter.display, configuration});
        // The stop handler goes straight to the desktop's stream. A stop that comes from the
        // system therefore bypasses Stream::stopCapture and leaves stops_ unchanged, which lets a
        // test tell the two kinds of stop apart.
        return std::make_unique<Stream>(*this,
                                        desktop_->createStream(filter, configuration, onStop));
    }
    platform::Image captureImage(const platform::ContentFilter& filter,
                                 const StreamConfiguration& configuration) override {
        return desktop_->captureImage(filter, configuration);
    }

    int queries() {
        std::lock_guard guard(mutex_);
        return queries_;
    }
    std::vector<Created> created() {
        std::lock_guard guard(mutex_);
        return created_;
    }
    int stops() {
        std::lock_guard guard(mutex_);
        return stops_;
    }
    // Must be called before the capture reaches startCapture, because the flag is read there. It
    // stays set, and there is one slot for a held start, so a second held start would replace the
    // first.
    void holdStarts() {
        std::lock_guard guard(mutex_);
        hold_ = true;
    }
    bool startHeld() {
        std::lock_guard guard(mutex_);
        return held_ != nullptr;
    }
    // Lets the held start go on to the desktop's stream.
    void releaseStart() {
        // The held start is moved out under the lock but called after the lock is dropped: what it
        // sets off may call back into this object, for example stopCapture, which takes the same
        // non-recursive mutex. Call this once startHeld() is true, since calling an empty
        // std::function throws.
        std::function<void()> held;
        {
            std::lock_guard guard(mutex_);
            held = std::exchange(held_, nullptr);
        }
        held();
    }

private:
    // Wraps the desktop's stream and forwards each call to it, counting stops and holding starts
    // in the owner. It keeps a plain reference to the owner, so the RecordingCapture has to
    // outlive its streams.
    class Stream final : public CaptureStream {
    public:
        Stream(RecordingCapture& owner, std::unique_ptr<CaptureStream> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        void addOutput(StreamOutputType type, SampleHandler handler,
                       std::shared_ptr<platform::SerialQueue> queue) override {
            inner_->addOutput(type, std::move(handler), std::move(queue));
        }
        void startCapture(Completion completion) override {
            std::lock_guard guard(owner_.mutex_);
            if (owner_.hold_) {
                // The closure keeps a raw pointer to this stream, so the stream has to stay alive
                // until releaseStart() has run it.
                owner_.held_ = [this, completion] { inner_->startCapture(completion); };
                return;
            }
            inner_->startCapture(std::move(completion));
        }
        void stopCapture(Completion completion) override {
            {
                // The lock covers the count alone and is released before the inner stop, so its
                // completion may use the recorder again. The count is of stops asked for, not of
                // stops completed.
                std::lock_guard guard(owner_.mutex_);
                ++owner_.stops_;
            }
            inner_->stopCapture(std::move(completion));
        }

    private:
        RecordingCapture& owner_;
        std::unique_ptr<CaptureStream> inner_;
    };

    std::shared_ptr<MemoryDesktop> desktop_;
    std::mutex mutex_;
    int queries_ = 0;
    int stops_ = 0;
    std::vector<Created> created_;
    bool hold_ = false;
    // Empty while no start is waiting; startHeld() tests exactly that.
    std::function<void()> held_;
};

// The first size is in points and the second in pixels: mode(400, 300) has 400 x 300 pixels, while
// a scale of 2 would give 800 x 600 for the same points.
platform::DisplayMode mode(int width, int height, int scale = 1) {
    return {0, width, height, width * scale, height * scale, 60};
}

constexpr uint32_t red = 0xffe02020;
constexpr uint32_t background = 0xff202830;

// A desktop with a 400 x 300 main display; the search runs on a manual clock.
struct CaptureTest : ::testing::Test {
    // Declared first because the display and the recorder below are initialised from it, and
    // members are initialised in the order of their declaration.
    std::shared_ptr<MemoryDesktop> desktop = MemoryDesktop::make();
    DisplayID mainID = desktop->plugDisplay({.modes = {mode(400, 300)}});
    std::shared_ptr<RecordingCapture> service = std::make_shared<RecordingCapture>(desktop);
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();

    // Guards the three fields below, which the capture's callbacks fill and which may be written
    // from a thread other than the test's.
    std::mutex mutex;
    int alive = 0;
    std::vector<PixelBufferRef> buffers;
    std::vector<std::exception_ptr> errors;

    // Builds a capture for 60 frames per second whose callbacks write into the fixture. It takes
    // the service and clock that the fixture holds at the time of the call, and the time function
    // copies the clock pointer, so a test may replace both fields for its next capture without
    // disturbing this one.
    std::shared_ptr<ScreenCapture> make(DisplayID id, std::optional<CaptureRegion> region = {}) {
        return std::make_shared<ScreenCapture>(
            id, 60, region,
            [this](std::exception_ptr e) {
                std::lock_guard guard(mutex);
                errors.push_back(e);
            },
            [this] {
                std::lock_guard guard(mutex);
                ++alive;
            },
            [this](PixelBufferRef buffer, platform::MediaTime) {
                std::lock_guard guard(mutex);
                buffers.push_back(std::move(buffer));
            },
            ScreenCapture::Services{service, desktop, clock, [c = clock] { return c->now(); }});
    }

    // Runs the main loop and the search's clock until `done`; the clock moves only while
    // the capture sleeps on it.
    bool drive(const std::function<bool()>& done) {
        // The limit of ten seconds is in real time and independent of the manual clock, so a task
        // that hangs makes the test fail instead of blocking it. The condition is evaluated once
        // more at the end, so a timeout returns false.
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 10000) {
            if (clock->pendingCount() > 0) {
                clock->runNext();
            } else {
                QCoreApplication::processEvents(
                    QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
            }
        }
        return done();
    }
    // True means that the task ended, also when it ended with an error; callers check failed() or
    // the error separately.
    template <typename T> bool finish(test::TaskProbe<T>& probe) {
        return drive([&] { return probe.done(); });
    }

    size_t bufferCount() {
        std::lock_guard guard(mutex);
        return buffers.size();
    }
    PixelBufferRef lastBuffer() {
        std::lock_guard guard(mutex);
        return buffers.empty() ? nullptr : buffers.back();
    }
    // False both when the stop does not end in time and when it ends with an error.
    bool stop(ScreenCapture& capture) {
        test::TaskProbe stopping(capture.stop());
        return finish(stopping) && !stopping.failed();
    }
};

// A task without a ScreenCaptureError gives nullopt, which equals none of the cases, so comparing
// the result with an expected case also fails for an error of another type.
std::optional<ScreenCaptureError::Case> captureError(const test::TaskProbe<void>& probe) {
    auto error = probe.errorAs<ScreenCaptureError>();
    return error ? std::optional(error->value()) : std::nullopt;
}

TEST_F(CaptureTest, StreamsTheDisplaysPixelsAndStopsOnce) {
    desktop->addWindow({.pid = 7, .bounds = {100, 100, 100, 100}, .color = red});
    auto capture = make(mainID);
    test::TaskProbe starting(capture->start());
    ASSERT_TRUE(finish(starting));
    ASSERT_FALSE(starting.failed());
    EXPECT_EQ(clock->now(), 0) << "found at the first poll";

    ASSERT_EQ(service->created().size(), 1u);
    const auto config = service->created()[0].configuration;
    EXPECT_EQ(service->created()[0].display, mainID);
    EXPECT_EQ(config.width, 400); // the display's own pixels without a region
    EXPECT_EQ(config.height, 300);
    EXPECT_FALSE(config.sourceRect);
    EXPECT_FALSE(config.destinationRect);
    // One sixtieth of a second, from the rate of 60 that make() passes.
    EXPECT_EQ(config.minimumFrameInterval, (platform::MediaTime{1, 60}));
    EXPECT_EQ(config.pixelFormat, platform::pixelFormat420v);
    EXPECT_TRUE(config.showsCursor);
    EXPECT_EQ(config.queueDepth, 5);

    ASSERT_TRUE(platform::testing::waitUntil([&] { return bufferCount() > 0; }));
    auto frame = lastBuffer();
    EXPECT_EQ(frame->format, platform::pixelFormat420v);
    // The window covers 100 to 200 on both axes, so (150, 150) lies inside it and (50, 250) on the
    // bare desktop. The comparison is approximate because the trip through 420v does not preserve
    // RGB values exactly.
    EXPECT_TRUE(platform::testing::near(platform::testing::rgbAt(*frame, 150, 150), red));
    EXPECT_TRUE(platform::testing::near(platform::testing::rgbAt(*frame, 50, 250), background));

    // A second start leaves the running capture alone.
    test::TaskProbe again(capture->start());
    // Nothing drives the loop between the call and this check: the refusal comes before the start
    // waits for anything.
    ASSERT_TRUE(again.done());
    EXPECT_EQ(captureError(again), ScreenCaptureError::alreadyStarted);
    // The window now spans 200 to 300 horizontally. The point (250, 150) was background until this
    // move, so red there can only come from a frame delivered after the refused second start.
    desktop->setWindowBounds(desktop->windows().front().number, {200, 100, 100, 100});
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        return platform::testing::near(platform::testing::rgbAt(*lastBuffer(), 250, 150), red);
    }));

    ASSERT_TRUE(stop(*capture));
    EXPECT_EQ(service->stops(), 1);
    const size_t delivered = bufferCount();
    desktop->setWindowBounds(desktop->windows().front().number, {0, 100, 100, 100});
    // The moved window gives a live stream something to deliver, and 50 ms is about three frame
    // intervals at 60 per second, so an unchanged count means that the stream has really ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(stop(*capture));
    EXPECT_EQ(service->stops(), 1) << "the stream is stopped once";
    EXPECT_EQ(bufferCount(), delivered) << "nothing after the stop completed";
}

// Feeds samples straight into the capture without starting it, so the callbacks run within the
// call and no stream adds samples of its own. Three separate results are checked for each row:
// whether the attachments mean a complete frame, whether the sample counts as a sign of life, and
// whether its buffer is passed on.
TEST_F(CaptureTest, OnlyCompleteFramesWithPixelsReachTheEncoderButEverySampleIsAlive) {
    auto capture = make(mainID);
    auto pixels = std::make_shared<const platform::PixelBuffer>();
    using Attachments = std::optional<std::vector<SampleAttachments>>;
    struct Case {
        const char* name;
        Attachments attachments;
        bool withPixels;
        StreamOutputType type;
        // What isCompleteFrame() says of the attachments alone. It ignores the pixels and the
        // output type, which is why the rows without pixels and with audio expect true here and
        // still expect no buffer.
        bool complete;
        bool alive;
        bool buffer;
    };
    const auto status = [](int64_t s) { return Attachments(std::vector{SampleAttachments{s}}); };
    const auto screen = StreamOutputType::screen;
    const Case cases[] = {
        {"complete", status(platform::FrameStatus::complete), true, screen, true, true, true},
        {"complete, no pixels", status(platform::FrameStatus::complete), false, screen, true, true,
         false},
        {"idle", status(platform::FrameStatus::idle), true, screen, false, true, false},
        {"blank", status(platform::FrameStatus::blank), true, screen, false, true, false},
        {"suspended", status(platform::FrameStatus::suspended), true, screen, false, true, false},
        {"started", status(platform::FrameStatus::started), true, screen, false, true, false},
        {"stopped", status(platform::FrameStatus::stopped), true, screen, false, true, false},
        {"no attachments", std::nullopt, true, screen, false, true, false},
        {"empty attachments", Attachments(std::vector<SampleAttachments>{}), true, screen, false,
         true, false},
        {"no status", Attachments(std::vector{SampleAttachments{}}), true, screen, false, true,
         false},
        {"audio", status(platform::FrameStatus::complete), true, StreamOutputType::audio, true,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so the counts below are those of a single sample.
        alive = 0;
        buffers.clear();
        SampleBuffer sample{c.attachments, c.withPixels ? pixels : nullptr, {5, 60}};
        EXPECT_EQ(ScreenCapture::isCompleteFrame(c.attachments), c.complete);
        capture->didOutputSampleBuffer(sample, c.type);
        EXPECT_EQ(alive, c.alive ? 1 : 0);
        EXPECT_EQ(buffers.size(), c.buffer ? 1u : 0u);
    }
}

TEST_F(CaptureTest, StopBeforeStartMakesTheStartFail) {
    auto capture = make(mainID);
    ASSERT_TRUE(stop(*capture));
    test::TaskProbe starting(capture->start());
    ASSERT_TRUE(finish(starting));
    EXPECT_EQ(captureError(starting), ScreenCaptureError::alreadyStarted);
    // The stop is remembered by a capture that never ran: its start is refused before any search,
    // so the desktop is not even queried.
    EXPECT_EQ(service->queries(), 0);
}

TEST_F(CaptureTest, StopWhileSearchingCancelsAtTheNextPoll) {
    // No display has the number 99, so the search keeps polling and sleeping on the manual clock.
    auto capture = make(99);
    test::TaskProbe starting(capture->start());
    ASSERT_TRUE(drive([&] { return clock->now() >= 0.25; }));
    const int polls = service->queries();
    ASSERT_TRUE(stop(*capture));
    // The search may still be asleep when the stop returns. Driving on lets the clock wake it, and
    // it then has to end as cancelled without another query.
    ASSERT_TRUE(finish(starting));
    EXPECT_EQ(captureError(starting), ScreenCaptureError::cancelled);
    EXPECT_EQ(service->queries(), polls) << "no poll after the stop";
    EXPECT_TRUE(service->created().empty());
    test::TaskProbe again(capture->start());
    EXPECT_EQ(captureError(again), ScreenCaptureError::alreadyStarted) << "it stays stopped";
}

// Covers the gap in which the stream exists but its start has not completed. The stop returns
// without a stream to act on, so the start itself must notice the stop when it resumes, stop the
// stream and report the cancellation.
TEST_F(CaptureTest, StopWhileTheStreamStartsStopsThatStream) {
    service->holdStarts();
    auto capture = make(mainID);
    test::TaskProbe starting(capture->start());
    ASSERT_TRUE(drive([&] { return service->startHeld(); }));
    ASSERT_TRUE(stop(*capture));
    EXPECT_EQ(service->stops(), 0) << "the capture did not have the stream yet";
    service->releaseStart();
    ASSERT_TRUE(finish(starting));
    EXPECT_EQ(captureError(starting), ScreenCaptureError::cancelled);
    EXPECT_EQ(service->stops(), 1);
    // The stream may have delivered frames before it was stopped, none after.
    const size_t delivered = bufferCount();
    desktop->addWindow({.pid = 7, .bounds = {0, 0, 50, 50}, .color = red});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(bufferCount(), delivered);
}

TEST_F(CaptureTest, ADisplayThatComesLateIsFoundOnALaterPoll) {
    auto capture = make(42, CaptureRegion{200, 150});
    test::TaskProbe starting(capture->start());
    // Halfway to the deadline of 3 seconds: the search has missed the display on several polls but
    // must not have given up.
    ASSERT_TRUE(drive([&] { return clock->now() >= 1.5; }));
    EXPECT_FALSE(starting.done());
    desktop->plugDisplay({.id = 42, .modes = {mode(800, 600)}});
    ASSERT_TRUE(finish(starting));
    ASSERT_FALSE(starting.failed());
    EXPECT_LT(clock->now(), 3);
    ASSERT_EQ(service->created().size(), 1u);
    EXPECT_EQ(service->created()[0].display, 42u);
    // The region's size wins over the display's own 800 x 600, both in the configuration and in
    // the delivered buffer.
    EXPECT_EQ(service->created()[0].configuration.width, 200);
    ASSERT_TRUE(platform::testing::waitUntil([&] { return bufferCount() > 0; }));
    EXPECT_EQ(lastBuffer()->width, 200);
    ASSERT_TRUE(stop(*capture));
}

// Runs through the choice between the wanted display and the fallback. A wanted display that is
// present is taken at once unless the fallback is forced. A missing one is waited for until 3
// seconds have passed, and then the fallback is used if there is one. Forcing rules the wanted
// display out altogether, so without a usable fallback the search fails although that display is
// there.
TEST_F(CaptureTest, TheSearchDeadlineFallsBackOrGivesUp) {
    const DisplayID fallbackID = desktop->plugDisplay({.modes = {mode(1920, 1080)}});
    // The main display without its top 24 rows: 300 - 24 leaves the 276 that the region asks for.
    const Rect crop(0, 24, 400, 276);
    struct Case {
        const char* name;
        DisplayID wanted;
        CaptureRegion region;
        std::optional<DisplayID> used; // absent: displayNotFound
        // True when the decision falls on the first poll. The search has then never slept, so the
        // clock still reads 0.
        bool atOnce;
    };
    const Case cases[] = {
        {"wanted present, crop", mainID, {400, 276, crop}, mainID, true},
        {"wanted missing, no fallback", 99, {400, 276, crop}, std::nullopt, false},
        {"wanted missing, fallback", 99, {1000, 1000, crop, fallbackID}, fallbackID, false},
        {"forced fallback", mainID, {1000, 1000, crop, fallbackID, true}, fallbackID, true},
        {"forced, no fallback id",
         mainID,
         {1000, 1000, crop, std::nullopt, true},
         std::nullopt,
         false},
        {"forced, fallback missing", mainID, {1000, 1000, crop, 98, true}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder and clock for each row, so that created() starts empty and the deadline
        // counts from 0. The desktop with its two displays is shared by the rows.
        service = std::make_shared<RecordingCapture>(desktop);
        clock = std::make_shared<ManualScheduler>();
        auto capture = make(c.wanted, c.region);
        test::TaskProbe starting(capture->start());
        ASSERT_TRUE(finish(starting));
        EXPECT_EQ(clock->now() == 0, c.atOnce);
        if (!c.atOnce) {
            EXPECT_GE(clock->now(), 3.0) << "decided by the first poll after the deadline";
            // The poll that decides need not fall on the deadline itself, so a little time beyond
            // 3 seconds is allowed.
            EXPECT_LT(clock->now(), 3.2);
        }
        if (!c.used) {
            EXPECT_EQ(captureError(starting), ScreenCaptureError::displayNotFound);
            EXPECT_TRUE(service->created().empty()) << "the wanted display is never used";
            // Unlike a stopped capture, which answers alreadyStarted, this one searches again
            // through another full deadline and fails for the same reason.
            test::TaskProbe again(capture->start());
            ASSERT_TRUE(finish(again));
            EXPECT_EQ(captureError(again), ScreenCaptureError::displayNotFound)
                << "a failed search leaves the capture idle";
            continue;
        }
        ASSERT_FALSE(starting.failed());
        ASSERT_EQ(service->created().size(), 1u);
        const auto made = service->created()[0];
        EXPECT_EQ(made.display, *c.used);
        EXPECT_EQ(made.configuration.width, c.region.width);
        EXPECT_EQ(made.configuration.height, c.region.height);
        if (*c.used == fallbackID) {
            EXPECT_FALSE(made.configuration.sourceRect);
            // The 1920 x 1080 fallback is fitted into 1000 x 1000 with its proportions kept: the
            // scale 1000 / 1920 gives a height of 562.5, rounded to 563, and (1000 - 562.5) / 2 =
            // 218.75 above it, rounded to 219. The crop belongs to the wanted display and is not
            // applied here.
            EXPECT_EQ(made.configuration.destinationRect, Rect(0, 219, 1000, 563));
        } else {
            EXPECT_EQ(made.configuration.sourceRect, crop);
            EXPECT_FALSE(made.configuration.destinationRect);
        }
        ASSERT_TRUE(stop(*capture));
    }
}

TEST_F(CaptureTest, ARefusedSearchLeavesTheCaptureIdleForAnotherStart) {
    desktop->setScreenCaptureAllowed(false);
    auto capture = make(mainID);
    test::TaskProbe refused(capture->start());
    ASSERT_TRUE(finish(refused));
    ASSERT_TRUE(refused.failed());
    // The refusal is recognised as a denied permission and is still the platform's own error type,
    // so the capture passes it on unconverted.
    EXPECT_TRUE(ScreenRecordingError::isDenied(refused.error()));
    EXPECT_TRUE(refused.errorAs<PlatformError>());

    desktop->setScreenCaptureAllowed(true);
    test::TaskProbe starting(capture->start());
    ASSERT_TRUE(finish(starting));
    EXPECT_FALSE(starting.failed());
    ASSERT_TRUE(stop(*capture));
}

TEST_F(CaptureTest, TheSystemStoppingTheStreamReportsItsErrorAndEndsTheCapture) {
    auto capture = make(mainID);
    test::TaskProbe starting(capture->start());
    ASSERT_TRUE(finish(starting));
    ASSERT_FALSE(starting.failed());
    desktop->setScreenCaptureAllowed(false);
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        std::lock_guard guard(mutex);
        return !errors.empty();
    }));
    EXPECT_TRUE(ScreenRecordingError::isDenied(errors.front()));
    // Permission is given back first, so the refusal of the next start can only come from the
    // state of the capture.
    desktop->setScreenCaptureAllowed(true);
    test::TaskProbe again(capture->start());
    EXPECT_EQ(captureError(again), ScreenCaptureError::alreadyStarted);
    ASSERT_TRUE(stop(*capture));
    EXPECT_EQ(service->stops(), 0) << "a stream the system stopped is not stopped again";
}

} // namespace
} // namespace tandemvue
