/*
 * Wraps MainQueue::after as a DelayedPost, moving the work into the queue call.
 */
#include "app/Transport/DelayedPost.hpp"

#include "platform/MainQueue.hpp"

namespace tandemvue {

DelayedPost mainQueueAfter() {
    return [](double seconds, std::function<void()> work) {
        MainQueue::after(seconds, std::move(work));
    };
}

} // namespace tandemvue
