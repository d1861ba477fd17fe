/*
 * Runs posted tasks on one worker thread, in order of due time. Posting adds to a sorted map and
 * wakes the worker, which takes the first entry once it is due and runs it without the lock. The
 * map, the closed flag and the worker's id sit in a state shared by queue and thread, guarded by
 * its mutex.
 */
#include "platform/SerialQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tandemvue::platform {

using Clock = std::chrono::steady_clock;

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    // Keyed by due time, then by arrival, so equal times keep their order.
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks;
    uint64_t arrivals = 0;
    bool closed = false;
    std::thread::id worker;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
        std::unique_lock lock(state->mutex);
        while (true) {
            if (state->closed) {
                return;
            }
            if (state->tasks.empty()) {
                state->wake.wait(lock);
                continue;
            }
            auto first = state->tasks.begin();
            // A copy: the task may be dropped while we wait.
            Clock::time_point due = first->first.first;
            if (due > Clock::now()) {
                state->wake.wait_until(lock, due);
                // Start over rather than run the task: an earlier one may have arrived, or the
                // queue may have closed.
                continue;
            }
            auto task = std::move(first->second);
            state->tasks.erase(first);
            // Unlocked, the task can post to this queue or destroy it; its captures are released
            // before relocking for the same reason.
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    });
    // No task can be posted before the constructor returns, so each one finds the id set.
    std::lock_guard lock(state_->mutex);
    state_->worker = thread_.get_id();
}

SerialQueue::~SerialQueue() {
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->tasks);
    }
    state_->wake.notify_all();
    // Destroyed outside the lock, because destructors of captured objects may call back into the
    // queue; what they post is dropped.
    dropped.clear();
    // The worker keeps its own reference to the state, so it may outlive this object.
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::post(std::function<void()> task) {
    postAfter(0, std::move(task));
}

void SerialQueue::postAfter(double seconds, std::function<void()> task) {
    // A negative delay counts as zero.
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return;
        }
        state_->tasks.emplace(std::make_pair(due, state_->arrivals++), std::move(task));
    }
    state_->wake.notify_all();
}

bool SerialQueue::isCurrent() const {
    std::lock_guard lock(state_->mutex);
    return state_->worker == std::this_thread::get_id();
}

} // namespace tandemvue::platform
