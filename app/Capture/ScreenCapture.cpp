/*
 * Captures one display: finds it, opens a platform stream on it and passes its frames to the
 * handlers given at construction. The state goes from idle through starting to running, and
 * stopped is final: an object once stopped cannot be started again. start() and findDisplay()
 * suspend while they wait, so stop() or a stream error can come in between; state_ and stream_,
 * both guarded by lock_, settle who has to stop the stream. Samples are delivered on the object's
 * own serial queue. The object must be held by a shared_ptr before start() or stop() is called.
 */
#include "app/Capture/ScreenCapture.hpp"
#include "app/Transport/Link.hpp"

#include "app/Diagnostics.hpp"
#include "app/MirrorCapture.hpp"
#include "app/PerfTrace.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"

#include <coroutine>

namespace tandemvue {

using platform::CaptureStream;
using platform::PlatformError;

const char* ScreenCaptureErrorCases::description(Case value) noexcept {
    switch (value) {
    case displayNotFound:
        return "Ecran virtuel introuvable dans ScreenCaptureKit";
    case alreadyStarted:
        return "La capture a deja ete demarree ou arretee";
    case cancelled:
        return "Demarrage de la capture annule";
    }
    // Reached only by a value outside the enumeration; without a default label, a compiler can
    // still warn about a case left out above.
    return "ScreenCaptureError";
}

const char* ScreenCaptureErrorCases::name(Case value) noexcept {
    switch (value) {
    case displayNotFound:
        return "displayNotFound";
    case alreadyStarted:
        return "alreadyStarted";
    case cancelled:
        return "cancelled";
    }
    return "ScreenCaptureError";
}

std::ostream& operator<<(std::ostream& os, ScreenCaptureError::Case value) {
    return os << ScreenCaptureError::name(value);
}

namespace {

// Waits for a platform completion, which runs on a platform thread, and resumes the coroutine
// on the main queue with its error.
class CompletionAwait {
public:
    using Call = std::function<void(CaptureStream::Completion)>;
    explicit CompletionAwait(Call call) : call_(std::move(call)) {}
    // Always suspends, because the platform call is only made in await_suspend.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        // The awaiter lives in the suspended coroutine's frame, so `this` stays valid until the
        // resume. error_ is written before the post and nothing is touched after it, since the
        // coroutine may by then be running on the main thread.
        call_([this, handle](std::optional<PlatformError> error) {
            error_ = std::move(error);
            MainQueue::post([handle] { handle.resume(); });
        });
    }
    std::optional<PlatformError> await_resume() { return std::move(error_); }

private:
    Call call_;
    std::optional<PlatformError> error_;
};

constexpr double searchSeconds = 3.0;
constexpr double pollSeconds = 0.1;

} // namespace

ScreenCapture::Services ScreenCapture::Services::live() {
    auto platform = platform::Platform::shared();
    return {platform->capture, platform->displays, std::make_shared<MainScheduler>(), systemUptime};
}

ScreenCapture::ScreenCapture(uint32_t displayID, int fps, std::optional<CaptureRegion> region,
                             CaptureErrorHandler onError, AliveHandler onAlive,
                             BufferHandler onBuffer, Services services)
    : displayID_(displayID), fps_(fps), region_(std::move(region)), onBuffer_(std::move(onBuffer)),
      onError_(std::move(onError)), onAlive_(std::move(onAlive)),
      queue_(std::make_shared<platform::SerialQueue>("tandemvue.capture")),
      services_(std::move(services)) {}

ScreenCapture::~ScreenCapture() = default;

ScreenCapture::State ScreenCapture::currentState() {
    std::lock_guard guard(lock_);
    return state_;
}

// Puts a failed start back to idle so that start() may be tried again. Only starting is reset: a
// stopped state set meanwhile by stop() or a stream error must survive.
void ScreenCapture::abortStart() {
    std::lock_guard guard(lock_);
    if (state_ == State::starting) {
        state_ = State::idle;
    }
}

QCoro::Task<> ScreenCapture::start() {
    // Keeps the object alive across the suspensions below, even if its other owners let go.
    auto self = shared_from_this();
    {
        std::lock_guard guard(lock_);
        if (state_ != State::idle) {
            throw ScreenCaptureError(ScreenCaptureError::alreadyStarted);
        }
        state_ = State::starting;
    }
    Found found;
    try {
        found = co_await findDisplay();
    } catch (...) {
        abortStart();
        throw;
    }
    PerfTrace::shared().mark(found.fallback ? "sck.display.found(fallback)" : "sck.display.found");

    // The callbacks hold the capture weakly: it owns the stream once running, and strong
    // references back would keep both alive for good.
    std::weak_ptr<ScreenCapture> weak = weak_from_this();
    auto stream = services_.capture->createStream({found.display.displayID}, configuration(found),
                                                  [weak](const PlatformError& error) {
                                                      if (auto capture = weak.lock()) {
                                                          capture->didStopWithError(error);
                                                      }
                                                  });
    try {
        stream->addOutput(
            platform::StreamOutputType::screen,
            [weak](const platform::SampleBuffer& sample, platform::StreamOutputType type) {
                if (auto capture = weak.lock()) {
                    capture->didOutputSampleBuffer(sample, type);
                }
            },
            queue_);
    } catch (...) {
        abortStart();
        throw;
    }
    if (auto error = co_await CompletionAwait([&](auto done) { stream->startCapture(done); })) {
        abortStart();
        throw *error;
    }
    PerfTrace::shared().mark("sck.stream.started");

    bool kept = false;
    {
        // The check and the hand-over share one lock. Either stop() comes later and finds stream_
        // set, or it came first, had no stream to take, and leaves the stopping to the code below.
        std::lock_guard guard(lock_);
        if (state_ == State::starting) {
            state_ = State::running;
            stream_ = std::move(stream);
            kept = true;
        }
    }
    if (kept) {
        co_return;
    }
    // A stop came in while the stream was starting.
    co_await CompletionAwait([&](auto done) { stream->stopCapture(done); });
    abortStart();
    throw ScreenCaptureError(ScreenCaptureError::cancelled);
}

// Looks for the display every 0.1 s for up to 3 s: begun at uptime 100.0, it gives up on the first
// unsuccessful look at or after 103.0. The deadline is tested after the lookup, so at least one
// look is made.
QCoro::Task<ScreenCapture::Found> ScreenCapture::findDisplay() {
    const double deadline = services_.now() + searchSeconds;
    const bool force = region_ && region_->forceFallback;
    const auto fallbackID = region_ ? region_->fallbackDisplayID : std::nullopt;
    for (;;) {
        // Checked on every round, so a stop() ends the search at the next poll instead of at the
        // deadline.
        if (currentState() != State::starting) {
            throw ScreenCaptureError(ScreenCaptureError::cancelled);
        }
        const auto content = services_.capture->shareableContent(false, true);
        auto listed = [&](std::optional<uint32_t> id) -> std::optional<platform::ShareableDisplay> {
            for (const auto& display : content.displays) {
                if (id && display.displayID == *id) {
                    return display;
                }
            }
            return std::nullopt;
        };
        // When forced, the wanted display is never looked for, and the fallback is taken as soon
        // as it is listed. Otherwise the fallback is used only once the deadline has passed. A
        // missing fallback identifier matches nothing and ends in displayNotFound.
        if (force) {
            if (auto display = listed(fallbackID)) {
                co_return Found{*display, true};
            }
        } else if (auto display = listed(displayID_)) {
            co_return Found{*display, false};
        }
        if (services_.now() >= deadline) {
            if (auto display = listed(fallbackID)) {
                co_return Found{*display, true};
            }
            throw ScreenCaptureError(ScreenCaptureError::displayNotFound);
        }
        co_await sleepFor(*services_.scheduler, pollSeconds);
    }
}

// Without a region the output has the display's own pixel size. With one, the output has the
// region's size: the wanted display is cropped by sourceRect, while a fallback, for which that
// crop was not meant, is placed whole through destinationRect.
platform::StreamConfiguration ScreenCapture::configuration(const Found& found) {
    platform::StreamConfiguration config;
    if (!region_) {
        config.width = int(services_.displays->pixelsWide(displayID_));
        config.height = int(services_.displays->pixelsHigh(displayID_));
    } else {
        config.width = region_->width;
        config.height = region_->height;
        if (found.fallback) {
            config.destinationRect =
                AspectFit::rect({double(found.display.width), double(found.display.height)},
                                {double(region_->width), double(region_->height)});
        } else {
            config.sourceRect = region_->sourceRect;
        }
    }
    // The stream's rate is fixed whatever fps_ asks.
    config.minimumFrameInterval = {1, 60};
    config.pixelFormat = platform::pixelFormat420v;
    config.showsCursor = true;
    config.queueDepth = 5;
    return config;
}

// Can be called in any state and more than once: the first call takes the stream, later ones find
// none. During a start it returns without waiting, and start() then throws cancelled. An error
// from stopping the stream is dropped.
QCoro::Task<> ScreenCapture::stop() {
    auto self = shared_from_this();
    std::unique_ptr<CaptureStream> stream;
    {
        std::lock_guard guard(lock_);
        state_ = State::stopped;
        stream = std::move(stream_);
    }
    if (stream) {
        co_await CompletionAwait([&](auto done) { stream->stopCapture(done); });
    }
}

// Only the first attachment counts; missing attachments, an empty list or an absent status all
// mean the frame is not complete.
bool ScreenCapture::isCompleteFrame(
    const std::optional<std::vector<platform::SampleAttachments>>& attachments) {
    return attachments && !attachments->empty() && attachments->front().status &&
           *attachments->front().status == platform::FrameStatus::complete;
}

void ScreenCapture::didOutputSampleBuffer(const platform::SampleBuffer& sample,
                                          platform::StreamOutputType type) {
    if (type != platform::StreamOutputType::screen) {
        return;
    }
    // Called for every screen sample, even one without a complete image, so it shows that the
    // stream delivers while onBuffer_ may have nothing to receive.
    if (onAlive_) {
        onAlive_();
    }
    if (isCompleteFrame(sample.attachments) && sample.imageBuffer && onBuffer_) {
        onBuffer_(sample.imageBuffer, sample.presentationTime);
    }
}

void ScreenCapture::didStopWithError(const PlatformError& error) {
    // Declared outside the locked block so that the stream is destroyed, and the error handler
    // called, with lock_ released; a handler that calls back into this object would otherwise
    // deadlock.
    std::unique_ptr<CaptureStream> dropped;
    {
        std::lock_guard guard(lock_);
        state_ = State::stopped;
        dropped = std::move(stream_);
    }
    dropped.reset();
    if (onError_) {
        onError_(std::make_exception_ptr(error));
    }
}

} // namespace tandemvue
