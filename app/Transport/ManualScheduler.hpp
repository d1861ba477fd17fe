#pragma once

#include "app/Transport/Link.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace tandemvue {

// A scheduler on a virtual clock that only moves when told to, for tests of timed logic.
// Actions run inside advance()/runNext(), in deadline order (ties in the order they were
// scheduled), with now() at their deadline; actions they schedule that fall due within the same
// advance run in that advance too.
class ManualScheduler : public Scheduler {
public:
    std::shared_ptr<Cancellable> after(double seconds, std::function<void()> action) override;

    double now() const { return now_; }
    // Actions neither run nor cancelled.
    size_t pendingCount() const;
    // Time from now to the earliest pending action.
    std::optional<double> nextDelay() const;
    // The delays the pending actions were scheduled with, in deadline order.
    std::vector<double> pendingDelays() const;

    // Moves the clock forward by `seconds`, running everything that falls due on the way.
    void advance(double seconds);
    // Jumps to the earliest pending action and runs it (with any others due at that instant).
    bool runNext();
    // Runs pending actions until none is left, at most `limit` of them (guards against timers
    // that re-arm forever); returns how many ran.
    size_t runAll(size_t limit = 10000);

private:
    struct Entry {
        std::function<void()> action;
        double delay = 0;
        bool cancelled = false;
    };
    class Token;
    using Key = std::pair<double, uint64_t>;

    // Runs the earliest action due at or before `limit`; false when there is none.
    bool runOneDueBy(double limit);
    void dropCancelled();

    double now_ = 0;
    uint64_t sequence_ = 0;
    std::map<Key, std::shared_ptr<Entry>> queue_;
};

} // namespace tandemvue
