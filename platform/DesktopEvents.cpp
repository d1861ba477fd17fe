/*
 * Keeps callbacks and observers in token-keyed maps and runs them from tasks posted to one serial
 * queue. Delivery copies the targets under mutex_, then calls them with only delivery_ held, so a
 * callback can add or remove entries without deadlock. Removal takes delivery_ first and then
 * mutex_, the same order as delivery, which makes it wait for a delivery under way on another
 * thread. queueMutex_ separately guards the queue pointer, which is null once closed.
 */
#include "platform/DesktopEvents.hpp"

#include <future>

namespace tandemvue::platform {

CallbackToken
DesktopEvents::addReconfigurationCallback(DisplayServices::ReconfigurationCallback callback) {
    std::lock_guard lock(mutex_);
    // One counter serves both maps, and since they iterate by token, targets are called in
    // registration order.
    const CallbackToken token = nextToken_++;
    callbacks_[token] =
        std::make_shared<DisplayServices::ReconfigurationCallback>(std::move(callback));
    return token;
}

void DesktopEvents::removeReconfigurationCallback(CallbackToken token) {
    // Declared before the locks so that it is destroyed after them: if this is the last reference,
    // whatever the callback captured is destroyed with neither mutex held.
    std::shared_ptr<DisplayServices::ReconfigurationCallback> dropped;
    std::lock_guard delivery(delivery_);
    std::lock_guard lock(mutex_);
    auto it = callbacks_.find(token);
    if (it != callbacks_.end()) {
        dropped = it->second;
        callbacks_.erase(it);
    }
}

ObserverToken DesktopEvents::addObserver(SystemNotification name, std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    const ObserverToken token = nextToken_++;
    observers_[token] = {name, std::make_shared<std::function<void()>>(std::move(observer))};
    return token;
}

void DesktopEvents::removeObserver(ObserverToken token) {
    std::lock_guard delivery(delivery_);
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void DesktopEvents::queueCallbacks(std::vector<DisplayEvent> events, bool screensChanged) {
    post([this, events = std::move(events), screensChanged] {
        std::lock_guard delivery(delivery_);
        for (const auto& e : events) {
            std::vector<
                std::pair<CallbackToken, std::shared_ptr<DisplayServices::ReconfigurationCallback>>>
                targets;
            {
                std::lock_guard lock(mutex_);
                // Copied afresh for each event, so a callback added during one event receives the
                // next. The shared pointers keep a callback alive while it removes itself.
                targets.assign(callbacks_.begin(), callbacks_.end());
            }
            for (const auto& [token, callback] : targets) {
                bool registered;
                {
                    std::lock_guard lock(mutex_);
                    // An earlier target may have removed this one: if 1 removes 2, the copy still
                    // holds 2 but the count is 0, so it is skipped.
                    registered = callbacks_.count(token) > 0;
                }
                if (registered) {
                    (*callback)(e.display, e.flags);
                }
            }
        }
        if (screensChanged) {
            // Locks delivery_ again on the same thread, which needs the mutex to be recursive.
            deliverNotification(SystemNotification::didChangeScreenParameters);
        }
    });
}

void DesktopEvents::queueNotification(SystemNotification name) {
    post([this, name] { deliverNotification(name); });
}

void DesktopEvents::deliverNotification(SystemNotification name) {
    std::lock_guard delivery(delivery_);
    std::vector<std::pair<ObserverToken, std::shared_ptr<std::function<void()>>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_) {
            if (entry.first == name) {
                targets.emplace_back(token, entry.second);
            }
        }
    }
    for (const auto& [token, observer] : targets) {
        bool registered;
        {
            std::lock_guard lock(mutex_);
            registered = observers_.count(token) > 0;
        }
        if (registered) {
            (*observer)();
        }
    }
}

void DesktopEvents::queueStop(std::function<void()> delivery) {
    post([this, delivery = std::move(delivery)] {
        std::lock_guard lock(delivery_);
        delivery();
    });
}

void DesktopEvents::post(std::function<void()> task) {
    std::lock_guard lock(queueMutex_);
    if (queue_) {
        queue_->post(std::move(task));
    }
}

void DesktopEvents::postAfter(double seconds, std::function<void()> task) {
    std::lock_guard lock(queueMutex_);
    if (queue_) {
        queue_->postAfter(seconds, std::move(task));
    }
}

void DesktopEvents::flush() {
    // Held by the task: a task dropped by close() breaks the promise, which ends the wait too.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(queueMutex_);
        // On the event thread, waiting for a task queued behind the current one would never end.
        if (!queue_ || queue_->isCurrent()) {
            return;
        }
        queue_->post([done] { done->set_value(); });
    }
    // Waits without queueMutex_, since tasks ahead may post. Unlike get(), wait() does not throw
    // on a broken promise.
    finished.wait();
}

void DesktopEvents::close() {
    std::unique_ptr<SerialQueue> closing;
    {
        std::lock_guard lock(queueMutex_);
        closing = std::move(queue_);
    }
    // Outside the lock: the task that runs may still post, which is then dropped.
    closing.reset();
}

} // namespace tandemvue::platform
