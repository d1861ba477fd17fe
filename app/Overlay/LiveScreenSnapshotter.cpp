/*
 * Takes a display's screenshot off the main thread and hands it to the waiting coroutine.
 * snapshot() checks the permission, then awaits OnWorker, which runs take() on the serial queue
 * and posts the resumption to the main queue. Requests on one snapshotter therefore share a single
 * queue.
 */
#include "app/Overlay/LiveScreenSnapshotter.hpp"

#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"
#include "platform/PlatformError.hpp"

#include <coroutine>

namespace tandemvue {

namespace {

using Result = std::optional<platform::Image>;

// Runs the work on the worker and resumes the awaiting task on the main queue with its result.
class OnWorker {
public:
    OnWorker(std::shared_ptr<platform::SerialQueue> worker, std::function<Result()> work)
        : worker_(std::move(worker)), work_(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        // The awaiter lives in the suspended coroutine's frame, so this stays valid until the
        // resume. Posting the resume must be the last step: the coroutine may then run on and
        // destroy the awaiter.
        worker_->post([this, handle] {
            result_ = work_();
            MainQueue::post([handle] { handle.resume(); });
        });
    }
    Result await_resume() { return std::move(result_); }

private:
    std::shared_ptr<platform::SerialQueue> worker_;
    std::function<Result()> work_;
    Result result_;
};

Result take(const LiveScreenSnapshotter::Services& s, uint32_t displayID) {
    // A failed capture becomes nullopt here, as an exception thrown on the worker would not reach
    // the awaiting task.
    try {
        auto content = s.capture->shareableContent(false, true);
        // The display may have gone since the caller chose it, so it is looked up in the current
        // content first.
        bool listed = false;
        for (const auto& d : content.displays) {
            listed = listed || d.displayID == displayID;
        }
        if (!listed) {
            return std::nullopt;
        }
        platform::StreamConfiguration configuration;
        configuration.width = int(s.displays->pixelsWide(displayID));
        configuration.height = int(s.displays->pixelsHigh(displayID));
        configuration.showsCursor = false;
        return s.capture->captureImage(platform::ContentFilter{displayID}, configuration);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

LiveScreenSnapshotter::Services LiveScreenSnapshotter::Services::live() {
    auto p = platform::Platform::shared();
    return {p->permissions, p->capture, p->displays};
}

LiveScreenSnapshotter::LiveScreenSnapshotter(Services services)
    : services_(std::move(services)),
      worker_(std::make_shared<platform::SerialQueue>("tandemvue.snapshot")) {}

QCoro::Task<std::optional<platform::Image>> LiveScreenSnapshotter::snapshot(uint32_t displayID) {
    if (!services_.permissions->preflightScreenCapture()) {
        co_return std::nullopt;
    }
    // The worker is shared with the running call, so it outlives this object if need be.
    co_return co_await OnWorker(
        worker_, [services = services_, displayID] { return take(services, displayID); });
}

} // namespace tandemvue
