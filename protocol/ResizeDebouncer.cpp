/*
 * Holds back size requests until the wanted size has settled. A submitted size becomes outstanding
 * through take, and answered must follow before another can become due. All calls share the wanted
 * size, the current size and the attempt counts.
 */
#include "protocol/ResizeDebouncer.hpp"

#include <algorithm>

namespace tandemvue {
namespace {

constexpr double dueTolerance = 0.000000001;

} // namespace

int ResizeDebouncer::attemptsFor(const StreamSize& s) const {
    const auto it = attempts_.find(key(s));
    return it == attempts_.end() ? 0 : it->second;
}

bool ResizeDebouncer::hasPending() const {
    if (!desired_) {
        return false;
    }
    return !same(*desired_, outstanding_ ? *outstanding_ : current_);
}

void ResizeDebouncer::submit(const StreamSize& size, double now) {
    // The same width and height again must not push the quiet time back.
    if (desired_ && same(*desired_, size)) {
        desired_ = size;
        return;
    }
    desired_ = size;
    desiredAt_ = now;
}

std::optional<double> ResizeDebouncer::dueIn(double now) const {
    // At the attempt limit a size is never due, though hasPending can still be true.
    if (outstanding_ || !desired_ || same(*desired_, current_) ||
        attemptsFor(*desired_) >= maxRequestsPerSize) {
        return std::nullopt;
    }
    double due = desiredAt_ + delay_;
    if (lastSentAt_) {
        // Submitted at 10.0 with delay 0.3, last sent at 9.9 with interval 0.5: due at max(10.3,
        // 10.4).
        due = std::max(due, *lastSentAt_ + minInterval_);
    }
    return std::max(due - now, 0.0);
}

std::optional<StreamSize> ResizeDebouncer::take(double now) {
    const auto due = dueIn(now);
    if (!due || *due > dueTolerance) {
        return std::nullopt;
    }
    outstanding_ = desired_;
    ++attempts_[key(*desired_)];
    lastSentAt_ = now;
    return desired_;
}

void ResizeDebouncer::answered(const StreamSize& actual) {
    if (!outstanding_) {
        return;
    }
    const StreamSize asked = *outstanding_;
    outstanding_.reset();
    if (same(actual, asked)) {
        current_ = {actual.w, actual.h, asked.scale};
        // Only a matching answer clears the count; a differing one leaves it to accumulate towards
        // the limit.
        attempts_.erase(key(asked));
    } else {
        current_ = actual;
    }
}

} // namespace tandemvue
