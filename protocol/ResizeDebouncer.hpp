#pragma once

#include "protocol/StreamSize.hpp"

#include <map>
#include <optional>
#include <utility>

namespace tandemvue {

// Decides when the device asks for a new stream size: after a quiet time following the last
// change, never faster than a minimum interval, and at most a few times for a size that the
// computer keeps refusing. Two sizes are the same here when their width and height are; the
// scale plays no part. Times are seconds of one monotonic clock.
class ResizeDebouncer {
public:
    static constexpr double defaultDelay = 0.3;
    static constexpr double defaultMinInterval = 0.5;
    static constexpr int maxRequestsPerSize = 4;

    ResizeDebouncer(StreamSize current, double delay, double minInterval)
        : delay_(delay), minInterval_(minInterval), current_(current) {}

    double delay() const { return delay_; }
    double minInterval() const { return minInterval_; }
    const StreamSize& current() const { return current_; }
    const std::optional<StreamSize>& outstanding() const { return outstanding_; }
    bool hasPending() const;

    void submit(const StreamSize& size, double now);
    // Seconds until a request is due, 0 when it is due now, nothing when none is wanted.
    std::optional<double> dueIn(double now) const;
    // The size to request now, which is then outstanding; nothing when none is due.
    std::optional<StreamSize> take(double now);
    // The size the computer answered with.
    void answered(const StreamSize& actual);

private:
    using SizeKey = std::pair<int, int>;
    static SizeKey key(const StreamSize& s) { return {s.w, s.h}; }
    static bool same(const StreamSize& a, const StreamSize& b) { return a.w == b.w && a.h == b.h; }
    int attemptsFor(const StreamSize& s) const;

    double delay_;
    double minInterval_;
    StreamSize current_;
    std::optional<StreamSize> outstanding_;
    std::optional<StreamSize> desired_;
    double desiredAt_ = 0;
    std::optional<double> lastSentAt_;
    std::map<SizeKey, int> attempts_;
};

} // namespace tandemvue
