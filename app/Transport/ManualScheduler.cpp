/*
 * Runs scheduled actions on a clock held in now_, without real waiting. after() files an entry in
 * a map ordered by deadline and then by sequence number, and hands out a token that refers to it
 * weakly. The running methods all go through runOneDueBy(), which purges cancelled entries, moves
 * the clock to the earliest deadline and calls the action.
 */
#include "app/Transport/ManualScheduler.hpp"

#include <cmath>

namespace tandemvue {

class ManualScheduler::Token : public Cancellable {
public:
    explicit Token(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void cancel() override {
        if (auto entry = entry_.lock()) {
            entry->cancelled = true;
            // The entry itself stays queued until the next purge; clearing the action releases
            // what it captured right away.
            entry->action = nullptr;
        }
    }

private:
    std::weak_ptr<Entry> entry_;
};

std::shared_ptr<Cancellable> ManualScheduler::after(double seconds, std::function<void()> action) {
    const double delay = std::isnan(seconds) || seconds < 0 ? 0 : seconds;
    auto entry = std::make_shared<Entry>();
    entry->action = std::move(action);
    // Keeps the delay as asked for, while the key uses the clamped one: after(-1) at time 5 is due
    // at 5, yet pendingDelays() reports -1.
    entry->delay = seconds;
    queue_.emplace(Key{now_ + delay, sequence_++}, entry);
    return std::make_shared<Token>(entry);
}

void ManualScheduler::dropCancelled() {
    std::erase_if(queue_, [](const auto& item) { return item.second->cancelled; });
}

size_t ManualScheduler::pendingCount() const {
    size_t count = 0;
    for (const auto& [key, entry] : queue_) {
        count += entry->cancelled ? 0 : 1;
    }
    return count;
}

std::optional<double> ManualScheduler::nextDelay() const {
    for (const auto& [key, entry] : queue_) {
        if (!entry->cancelled) {
            return key.first - now_;
        }
    }
    return std::nullopt;
}

std::vector<double> ManualScheduler::pendingDelays() const {
    std::vector<double> delays;
    for (const auto& [key, entry] : queue_) {
        if (!entry->cancelled) {
            delays.push_back(entry->delay);
        }
    }
    return delays;
}

bool ManualScheduler::runOneDueBy(double limit) {
    dropCancelled();
    if (queue_.empty() || queue_.begin()->first.first > limit) {
        return false;
    }
    auto node = queue_.extract(queue_.begin());
    now_ = std::max(now_, node.key().first);
    // Taken out before the call: the action may cancel its own token or schedule more.
    auto action = std::move(node.mapped()->action);
    node.mapped()->cancelled = true;
    if (action) {
        action();
    }
    return true;
}

void ManualScheduler::advance(double seconds) {
    const double target = now_ + (seconds > 0 ? seconds : 0);
    // With actions due at 1 and 3, advance(2) from 0 runs the first at time 1 and ends at 2. If
    // that action schedules another 0.5 later, it is due at 1.5 and runs in this loop too.
    while (runOneDueBy(target)) {
    }
    now_ = target;
}

bool ManualScheduler::runNext() {
    dropCancelled();
    if (queue_.empty()) {
        return false;
    }
    advance(queue_.begin()->first.first - now_);
    return true;
}

size_t ManualScheduler::runAll(size_t limit) {
    size_t ran = 0;
    // The clock stays at the last deadline run, since nothing here moves it on to the limit as
    // advance() does.
    while (ran < limit && runOneDueBy(INFINITY)) {
        ++ran;
    }
    return ran;
}

} // namespace tandemvue
