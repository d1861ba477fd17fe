#pragma once

#include "app/Pipeline.hpp"
#include "platform/DisplayServices.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/SerialQueue.hpp"
#include "protocol/TypedError.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

namespace tandemvue {

class Scheduler;

struct ScreenCaptureErrorCases {
    enum class Case : uint8_t { displayNotFound, alreadyStarted, cancelled };
    static constexpr Case displayNotFound = Case::displayNotFound;
    static constexpr Case alreadyStarted = Case::alreadyStarted;
    static constexpr Case cancelled = Case::cancelled;
    static const char* name(Case value) noexcept;
    // The localized description.
    static const char* description(Case value) noexcept;
};
using ScreenCaptureError = TypedError<ScreenCaptureErrorCases>;

std::ostream& operator<<(std::ostream& os, ScreenCaptureError::Case value);

// Streams one display through the platform's capture service. Build it with std::make_shared:
// the stream reaches it through weak references. Used for one start only.
class ScreenCapture final : public CapturePipeline,
                            public std::enable_shared_from_this<ScreenCapture> {
public:
    // What the capture runs on; the clock (seconds) and the scheduler time the display search.
    struct Services {
        std::shared_ptr<platform::ScreenCapture> capture;
        std::shared_ptr<platform::DisplayServices> displays;
        std::shared_ptr<Scheduler> scheduler;
        std::function<double()> now;

        // The process-wide platform, the main scheduler and the monotonic clock.
        static Services live();
    };

    ScreenCapture(uint32_t displayID, int fps, std::optional<CaptureRegion> region,
                  CaptureErrorHandler onError, AliveHandler onAlive, BufferHandler onBuffer,
                  Services services = Services::live());
    ~ScreenCapture() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;

    // Called by the platform: a sample on the capture queue, the system stopping the stream.
    void didOutputSampleBuffer(const platform::SampleBuffer& sample,
                               platform::StreamOutputType type);
    void didStopWithError(const platform::PlatformError& error);

    // True only for a first attachment whose frame status is complete.
    static bool
    isCompleteFrame(const std::optional<std::vector<platform::SampleAttachments>>& attachments);

private:
    enum class State { idle, starting, running, stopped };
    struct Found {
        platform::ShareableDisplay display;
        bool fallback = false;
    };

    QCoro::Task<Found> findDisplay();
    platform::StreamConfiguration configuration(const Found& found);
    void abortStart();
    State currentState();

    uint32_t displayID_;
    int fps_;
    std::optional<CaptureRegion> region_;
    BufferHandler onBuffer_;
    CaptureErrorHandler onError_;
    AliveHandler onAlive_;
    std::mutex lock_; // guards state_ and stream_
    State state_ = State::idle;
    std::unique_ptr<platform::CaptureStream> stream_;
    std::shared_ptr<platform::SerialQueue> queue_;
    Services services_;
};

} // namespace tandemvue
