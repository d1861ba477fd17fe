#pragma once

#include "platform/PixelBufferPool.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tandemvue::platform {

// What one desktop backend does for a capture stream: it tells whether its display can still
// be captured and whether it may show something new, and draws or reads the frames. Every call
// but deliverStop runs on the stream's producer queue, one at a time.
class FrameProducer {
public:
    struct Check {
        bool alive = true; // false: the desktop is gone, the stream ends without a word
        std::optional<PlatformError> refusal = {};
        bool mayHaveChanged = false;
    };

    virtual ~FrameProducer() = default;
    // Takes what the stream needs at its start; an error refuses the start.
    virtual std::optional<PlatformError> open() = 0;
    virtual Check check() = 0;
    // The next frame, or none when the display shows what the last frame showed or could not
    // be read (see lookFailed).
    virtual std::shared_ptr<const PixelBuffer> produce(PixelBufferPool& buffers) = 0;
    // Whether the last produce() could not read the display: nothing is known of what it shows,
    // so that look gives no sample, not even an idle one.
    virtual bool lookFailed() const { return false; }
    // How many buffers of the pool the producer itself holds (and the client no longer does).
    virtual int buffersKept() const { return 0; }
    // A descriptor that becomes readable when the display may have changed, valid from open()
    // to close(), or -1; check() takes what made it readable. Without one, changes are found
    // at the stream's next look.
    virtual int changeDescriptor() const { return -1; }
    // Lets go of what open() took; also called when nothing was opened.
    virtual void close() = 0;
    // Runs the delivery of a stop on the desktop's event thread.
    virtual void deliverStop(std::function<void()> delivery) = 0;
};

// A capture stream that looks at its display several times per frame interval, and at once
// when its producer's descriptor says something changed. It hands a frame out as soon as what
// the display shows has changed, at most one per interval on average and up to one interval
// early: content at the stream's own rate whose frames come a little irregularly never waits
// for a slot, as it would at a fixed cadence beating against the content's own. Without change,
// an idle sample goes out once per interval; a display that cannot be read gives none. At most the
// configuration's queue depth of buffers is out at a time, and no frame is made while the last one
// is still waiting for or in its handler: a slow client gets the display as it is when it is ready,
// not a queue of older pictures.
class PolledCaptureStream final : public CaptureStream {
public:
    PolledCaptureStream(StreamConfiguration configuration, std::unique_ptr<FrameProducer> producer,
                        ScreenCapture::StopHandler onStop, const std::string& label);
    ~PolledCaptureStream() override;

    void addOutput(StreamOutputType type, SampleHandler handler,
                   std::shared_ptr<SerialQueue> queue) override;
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;

private:
    enum class State { idle, running, stopped };
    using Clock = std::chrono::steady_clock;

    struct Core {
        StreamConfiguration configuration;
        std::unique_ptr<FrameProducer> producer;
        ScreenCapture::StopHandler onStop;
        std::mutex mutex; // guards state, handler, output
        State state = State::idle;
        SampleHandler handler;
        std::shared_ptr<SerialQueue> output;
        Clock::time_point started = Clock::now();
        std::shared_ptr<PixelBufferPool> buffers = std::make_shared<PixelBufferPool>();
        std::atomic<bool> frameInHand{false};   // a frame is queued for or in the handler
        std::atomic<bool> changeWaiting{false}; // a change found the client busy
        // When the next frame may go out, and when the last sample did; producer queue only.
        std::optional<Clock::time_point> allowedAt;
        std::optional<Clock::time_point> lastSample;
        // Held while a handler runs, so that destruction waits for it.
        std::recursive_mutex handlers;
        bool destroyed = false;
    };

    // One look at the display; `chained` looks schedule the next one. False once the stream
    // no longer runs.
    static bool tick(const std::shared_ptr<Core>& core, SerialQueue* producer, bool chained);
    static void hand(const std::shared_ptr<Core>& core, SerialQueue* producer, SampleBuffer sample);
    // Looks at the display each time the producer's descriptor becomes readable.
    void watch(int descriptor);
    void stopWatching();

    std::shared_ptr<Core> core_;
    std::unique_ptr<SerialQueue> queue_;
    std::thread watcher_;
    int stopWatcher_ = -1; // eventfd: the watcher ends
    std::mutex watchMutex_;
    std::condition_variable looked_;
    bool lookQueued_ = false; // guarded by watchMutex_, as what follows
    bool watcherEnding_ = false;
};

} // namespace tandemvue::platform
