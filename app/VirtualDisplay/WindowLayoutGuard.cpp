/*
 * Records window frames before a display change and moves displaced windows back afterwards.
 * beginChange takes the snapshot; once each nested change has been matched by changeSettled, two
 * slow passes are armed, the second of which ends the transition. Reconfiguration events can add
 * short-delay passes in between, while flush does it all synchronously. The snapshot marks a
 * transition as open: without it, passes and timers do nothing.
 */
#include "app/VirtualDisplay/WindowLayoutGuard.hpp"

#include "app/VirtualDisplay/WindowLayoutPlanner.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tandemvue {

namespace {

constexpr double sameTolerance = 1.5;

void threadSleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

WindowLayoutGuard::WindowLayoutGuard(std::shared_ptr<WindowAccess> access,
                                     std::shared_ptr<Scheduler> scheduler, double settleDelay,
                                     double holdDuration, double flushPause, Sleeper sleeper)
    : access_(std::move(access)), scheduler_(std::move(scheduler)), settleDelay_(settleDelay),
      holdDuration_(holdDuration), flushPause_(flushPause),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(threadSleep)) {}

void WindowLayoutGuard::beginChange() {
    // A slow pass left from the previous change could end the transition and drop the snapshot in
    // the middle of this one.
    cancelTimers();
    ++depth_;
    if (!access_->isTrusted()) {
        snapshot_.reset();
        report({false, 0, 0, 0, 0});
        return;
    }
    if (snapshot_) {
        // Windows may already be displaced by now, so a new snapshot would record the wrong frames
        // as the ones to restore.
        return; // a transition is under way: its snapshot stays
    }
    const auto displays = access_->displays();
    snapshot_ = WindowLayoutPlanner::makeSnapshot(access_->onScreenWindows(), displays.rects,
                                                  displays.virtualIDs, access_->ownPID());
    fastPasses_ = 0;
    passIndex_ = 0;
    rearms_ = 0;
    attempted_.clear();
    const auto census = access_->census();
    report({true, int(snapshot_->size()), 0, 0, 0, census.fullScreen, census.offScreen, 0});
}

void WindowLayoutGuard::changeSettled() {
    // Clamped because flush zeroes the depth while a change may still be open; its late
    // changeSettled would otherwise give -1 and unbalance the next pair.
    depth_ = std::max(depth_ - 1, 0);
    if (depth_ == 0) {
        cancelTimers();
        if (snapshot_) {
            armRestoreTimers();
        }
    }
}

void WindowLayoutGuard::displayReconfigured() {
    // While a change is open, changeSettled will arm the timers. The cap stops a stream of events
    // from postponing the end of the transition forever.
    if (!snapshot_ || depth_ != 0 || rearms_ >= maxRearms) {
        return;
    }
    ++rearms_;
    cancelTimers();
    armRestoreTimers();
}

void WindowLayoutGuard::fastRestore() {
    // A pending timer absorbs further events, so a burst within 0.07 s costs one pass.
    if (!snapshot_ || fastTimer_ || fastPasses_ >= maxFastPasses || !access_->isTrusted()) {
        return;
    }
    fastTimer_ = scheduler_->after(fastDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->fastTimer_) {
            return;
        }
        self->fastTimer_.reset();
        ++self->fastPasses_;
        self->restorePass(true);
    });
}

void WindowLayoutGuard::flush() {
    cancelTimers();
    depth_ = 0;
    if (!snapshot_) {
        return;
    }
    restorePass(false);
    // The one blocking wait of the main thread: the shutdown path gives the moves time to land.
    sleeper_(flushPause_);
    // Retries windows that moved but missed their target; those that did not budge are given up.
    restorePass(false);
    endTransition();
}

void WindowLayoutGuard::cancelTimers() {
    for (const auto& timer : timers_) {
        timer->cancel();
    }
    timers_.clear();
}

void WindowLayoutGuard::armRestoreTimers() {
    std::weak_ptr<WindowLayoutGuard> weak = weak_from_this();
    timers_.push_back(scheduler_->after(settleDelay_, [weak] {
        if (auto self = weak.lock()) {
            self->restorePass(false);
        }
    }));
    // Counted from the same moment as the settle delay, not from the first pass.
    timers_.push_back(scheduler_->after(holdDuration_, [weak] {
        if (auto self = weak.lock()) {
            self->restorePass(false);
            self->endTransition();
        }
    }));
}

void WindowLayoutGuard::endTransition() {
    if (fastTimer_) {
        fastTimer_->cancel();
        fastTimer_.reset();
    }
    snapshot_.reset();
    attempted_.clear();
    access_->transitionEnded();
}

void WindowLayoutGuard::restorePass(bool fast) {
    // A pass skipped during a drag is not rescheduled; only a later pass can make up for it.
    if (!snapshot_ || !access_->isTrusted() || access_->isUserDragging()) {
        return;
    }
    const auto displays = access_->displays();
    const auto current = access_->onScreenWindows();
    auto plan =
        WindowLayoutPlanner::planRestore(*snapshot_, current, displays.rects, displays.virtualIDs);

    // A window still where it was when its last move was tried is given up, not moved again.
    std::erase_if(plan.moves, [&](const WindowMove& move) {
        // With a move tried at x = 100 and the window now at x = 101, the difference is within
        // 1.5, so the window counts as unmoved and is dropped.
        auto it = attempted_.find(move.window.key());
        if (it != attempted_.end() &&
            WindowLayoutPlanner::isSame(it->second, move.window.bounds, sameTolerance)) {
            plan.dropped.insert(move.window.key());
            return true;
        }
        return false;
    });

    const int applied = access_->apply(plan.moves);
    for (const auto& move : plan.moves) {
        // Recorded whether or not the move succeeded, using the frame from before it, which the
        // next pass compares against.
        attempted_[move.window.key()] = move.window.bounds;
    }
    ++passIndex_;

    // A fast pass with nothing to move stays silent, though it still advances the pass index.
    if (!fast || !plan.moves.empty()) {
        std::map<WindowKey, Rect> now;
        for (const auto& w : current) {
            now.emplace(w.key(), w.bounds);
        }
        int changed = 0;
        // Uses the frames read before the moves, so windows this pass has just put back still
        // count as changed.
        for (const auto& saved : *snapshot_) {
            auto it = now.find(saved.key());
            if (it != now.end() &&
                !WindowLayoutPlanner::isSame(it->second, saved.bounds, sameTolerance)) {
                ++changed;
            }
        }
        const auto census = fast ? WindowCensus{} : access_->census();
        report({true, int(snapshot_->size()), int(plan.moves.size()), applied, passIndex_,
                census.fullScreen, census.offScreen, changed});
    }

    if (!plan.dropped.empty()) {
        // Done after the report, whose snapshot size therefore still includes the dropped windows;
        // later passes no longer see them.
        std::erase_if(*snapshot_,
                      [&](const GuardedWindow& w) { return plan.dropped.contains(w.key()); });
    }
}

void WindowLayoutGuard::report(const GuardReport& value) {
    DiagLog::windows().info("garde fenetres : {}", value.logLine());
    lastReport_ = value;
    if (onReport_) {
        onReport_(value);
    }
}

} // namespace tandemvue
