/*
 * Supplies the out-of-line parts of the link interfaces: the error names, a default refusal to
 * resize a display, and a scheduler that shares one work item between the main queue and the
 * returned token, so that cancelling through the token reaches the queued item.
 */
#include "app/Transport/Link.hpp"

#include "platform/MainQueue.hpp"

#include <cassert>

namespace tandemvue {

const char* DisplayErrorCases::name(Case value) noexcept {
    switch (value) {
    case unsupported:
        return "DisplayError.unsupported";
    case displayLost:
        return "DisplayError.displayLost";
    case cancelled:
        return "DisplayError.cancelled";
    }
    return "DisplayError";
}

QCoro::Task<ProvidedDisplay> DisplayProviding::resizeDisplay(DisplayRequest) {
    throw DisplayError(DisplayError::unsupported);
    // Not reached, but the co_return makes this function a coroutine, so the exception travels in
    // the task to whoever awaits it instead of leaving the call itself.
    co_return ProvidedDisplay{};
}

namespace {

class Token : public Cancellable {
public:
    explicit Token(std::shared_ptr<WorkItem> item) : item_(std::move(item)) {}
    void cancel() override { item_->cancel(); }

private:
    std::shared_ptr<WorkItem> item_;
};

} // namespace

std::shared_ptr<Cancellable> MainScheduler::after(double seconds, std::function<void()> action) {
    auto item = std::make_shared<WorkItem>([action = std::move(action)] {
        assert(MainQueue::isMainThread());
        action();
    });
    MainQueue::after(seconds, item);
    return std::make_shared<Token>(std::move(item));
}

} // namespace tandemvue
