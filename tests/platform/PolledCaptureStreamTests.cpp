#include "platform/PolledCaptureStream.hpp"

#include "MemoryTestSupport.hpp"
#include "StreamRecorder.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tandemvue::platform {
namespace {

using testing::await;
using testing::Recorder;
using testing::waitUntil;

// A display whose changes the test makes: each is signalled on an eventfd, as a server's report
// arrives on its connection, or only noted, as a report read while a frame is made would be.
class SignalledProducer final : public FrameProducer {
public:
    struct Shared {
        int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::atomic<bool> changed{true};
        std::atomic<int> looks{0};
        std::atomic<int> frames{0};
        // Noted as the first frame is made: it is already out of date.
        std::atomic<bool> changeDuringFirstFrame{false};
        ~Shared() { ::close(descriptor); }

        void signal() const {
            const uint64_t one = 1;
            ASSERT_EQ(::write(descriptor, &one, sizeof one), ssize_t(sizeof one));
        }
    };

    SignalledProducer(std::shared_ptr<Shared> shared, bool withDescriptor)
        : shared_(std::move(shared)), withDescriptor_(withDescriptor) {}

    std::optional<PlatformError> open() override { return std::nullopt; }
    Check check() override {
        uint64_t count = 0;
        if (::read(shared_->descriptor, &count, sizeof count) == ssize_t(sizeof count)) {
            shared_->changed = true;
        }
        ++shared_->looks;
        return {.mayHaveChanged = shared_->changed};
    }
    std::shared_ptr<const PixelBuffer> produce(PixelBufferPool& buffers) override {
        shared_->changed = false;
        if (shared_->frames++ == 0 && shared_->changeDuringFirstFrame) {
            shared_->changed = true;
        }
        return buffers.take(16, 16);
    }
    int changeDescriptor() const override { return withDescriptor_ ? shared_->descriptor : -1; }
    void close() override {}
    void deliverStop(std::function<void()> delivery) override { delivery(); }

private:
    std::shared_ptr<Shared> shared_;
    bool withDescriptor_;
};

// One interval is 1000 s, and the stream's own looks come every 250 s: any frame after the
// first that comes within the test came from a change that woke the stream.
StreamConfiguration slowStream() {
    return {.width = 16, .height = 16, .minimumFrameInterval = {1000, 1}, .queueDepth = 5};
}

struct Stream {
    std::shared_ptr<SignalledProducer::Shared> shared =
        std::make_shared<SignalledProducer::Shared>();
    Recorder recorder;
    std::unique_ptr<PolledCaptureStream> stream;

    explicit Stream(bool withDescriptor) {
        stream = std::make_unique<PolledCaptureStream>(
            slowStream(), std::make_unique<SignalledProducer>(shared, withDescriptor), nullptr,
            "tandemvue.test.stream");
        stream->addOutput(StreamOutputType::screen, recorder.handler(),
                          std::make_shared<SerialQueue>("tandemvue.test.output"));
    }
    int completeFrames() {
        std::lock_guard lock(recorder.mutex);
        return int(std::count_if(recorder.samples.begin(), recorder.samples.end(),
                                 [](const SampleBuffer& s) { return s.imageBuffer != nullptr; }));
    }
};

TEST(PolledCaptureStream, AChangeOnTheDescriptorIsCapturedAtOnceWithinTheRateLimit) {
    Stream s(true);
    ASSERT_FALSE(await([&](auto done) { s.stream->startCapture(done); }));
    ASSERT_TRUE(waitUntil([&] { return s.completeFrames() == 1; })) << "the first look";

    // Up to one interval early: a change right after the first frame goes out at once.
    s.shared->signal();
    EXPECT_TRUE(waitUntil([&] { return s.completeFrames() == 2; }))
        << "a change waits for the stream's next look";

    // Then no more than one per interval: the next change is looked at, and waits.
    const int looks = s.shared->looks;
    s.shared->signal();
    ASSERT_TRUE(waitUntil([&] { return s.shared->looks > looks && s.shared->changed; }));
    EXPECT_EQ(s.shared->frames, 2);
    EXPECT_EQ(s.completeFrames(), 2);

    ASSERT_FALSE(await([&](auto done) { s.stream->stopCapture(done); }));
    const int afterStop = s.shared->looks;
    s.shared->signal();
    s.stream.reset(); // waits for nothing: the watcher has ended with the stop
    EXPECT_EQ(s.shared->looks, afterStop) << "a look after the stop";
    EXPECT_EQ(s.completeFrames(), 2);
}

TEST(PolledCaptureStream, WhatWasDrawnWhileAFrameWasMadeGoesOutAsSoonAsTheLimitAllows) {
    // With or without a descriptor: the report was read while the frame was made, so nothing
    // will wake the stream; it looks again itself when the next frame may go.
    for (const bool withDescriptor : {true, false}) {
        SCOPED_TRACE(withDescriptor ? "with a descriptor" : "without one");
        Stream s(withDescriptor);
        s.shared->changeDuringFirstFrame = true;
        ASSERT_FALSE(await([&](auto done) { s.stream->startCapture(done); }));
        EXPECT_TRUE(waitUntil([&] { return s.completeFrames() == 2; }));
        EXPECT_FALSE(s.shared->changed);
        ASSERT_FALSE(await([&](auto done) { s.stream->stopCapture(done); }));
    }
}

// A display that shows nothing new gives an idle sample each interval; one that cannot be
// read (a grab the server refuses) gives nothing at all, so that no one takes it for still.
TEST(PolledCaptureStream, ALookThatCannotReadTheDisplayGivesNoSample) {
    class Unreadable final : public FrameProducer {
    public:
        Unreadable(bool fails, std::shared_ptr<std::atomic<int>> looks)
            : fails_(fails), looks_(std::move(looks)) {}
        std::optional<PlatformError> open() override { return std::nullopt; }
        Check check() override { return {.mayHaveChanged = true}; }
        std::shared_ptr<const PixelBuffer> produce(PixelBufferPool&) override {
            ++*looks_;
            return nullptr;
        }
        bool lookFailed() const override { return fails_; }
        void close() override {}
        void deliverStop(std::function<void()> delivery) override { delivery(); }

    private:
        bool fails_;
        std::shared_ptr<std::atomic<int>> looks_;
    };
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "unreadable" : "unchanged");
        auto looks = std::make_shared<std::atomic<int>>(0);
        Recorder recorder;
        PolledCaptureStream stream(
            {.width = 16, .height = 16, .minimumFrameInterval = {1, 60}, .queueDepth = 5},
            std::make_unique<Unreadable>(fails, looks), nullptr, "tandemvue.test.stream");
        stream.addOutput(StreamOutputType::screen, recorder.handler(),
                         std::make_shared<SerialQueue>("tandemvue.test.output"));
        ASSERT_FALSE(await([&](auto done) { stream.startCapture(done); }));
        // Several intervals' worth of looks.
        ASSERT_TRUE(waitUntil([&] { return *looks >= 40 && (fails || recorder.count() >= 3); }));
        ASSERT_FALSE(await([&](auto done) { stream.stopCapture(done); }));
        if (fails) {
            EXPECT_EQ(recorder.count(), 0u);
        } else {
            EXPECT_TRUE(recorder.lastIsIdle());
        }
    }
}

TEST(PolledCaptureStream, DestroyingAWatchedStreamThatWasNeverStoppedEndsItsWatcher) {
    Stream s(true);
    ASSERT_FALSE(await([&](auto done) { s.stream->startCapture(done); }));
    ASSERT_TRUE(waitUntil([&] { return s.completeFrames() == 1; }));
    for (int i = 0; i < 20; ++i) {
        s.shared->signal();
    }
    s.stream.reset();
    const int looks = s.shared->looks;
    s.shared->signal();
    EXPECT_EQ(s.shared->looks, looks) << "a look after the stream was destroyed";
}

} // namespace
} // namespace tandemvue::platform
