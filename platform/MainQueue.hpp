#pragma once

#include <atomic>
#include <functional>
#include <memory>

// The main queue is the Qt event loop of the process's QCoreApplication.
namespace tandemvue {

// One piece of work for the main queue that can be cancelled until it starts.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}

    // Runs the body once, unless the item was cancelled first.
    void perform();
    // Main thread only; calling it from inside the body is fine.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    std::function<void()> body_;
    std::atomic<bool> cancelled_{false};
    bool performed_ = false;
};

namespace MainQueue {

// Safe to call from any thread; the work runs on a later turn of the main loop.
void post(std::function<void()> work);
void post(std::shared_ptr<WorkItem> item);

// Runs the work on the main loop once `seconds` have passed (never earlier; negative or NaN
// delays count as zero).
void after(double seconds, std::function<void()> work);
void after(double seconds, std::shared_ptr<WorkItem> item);

bool isMainThread();

} // namespace MainQueue
} // namespace tandemvue
