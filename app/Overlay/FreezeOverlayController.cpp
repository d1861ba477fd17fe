/*
 * Raises, moves and removes the veil as a small state machine around a suspending coroutine.
 * begin() takes the screenshots one after the other, shows them and starts the cap timer;
 * settled() starts the quiet timer, which later display changes restart; either timer, or a direct
 * caller, finishes in end(). isActive_ is set before the first screenshot, when there are no
 * panels yet, and generation_ tells a resumed begin() whether its raise is still the current one.
 */
#include "app/Overlay/FreezeOverlayController.hpp"

#include "app/Diagnostics.hpp"

#include <cstdint>

namespace tandemvue {

namespace {

void cancelAndClear(std::shared_ptr<Cancellable>& timer) {
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

// "id=x,y wxh", whole points.
std::string describe(const std::map<uint32_t, Rect>& frames) {
    std::string text;
    for (const auto& [id, f] : frames) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(id) + "=" + std::to_string(int64_t(f.origin.x)) + "," +
                std::to_string(int64_t(f.origin.y)) + " " + std::to_string(int64_t(f.size.width)) +
                "x" + std::to_string(int64_t(f.size.height));
    }
    return text;
}

} // namespace

FreezeOverlayController::FreezeOverlayController(bool enabled,
                                                 std::shared_ptr<ScreenSnapshotting> snapshotter,
                                                 std::shared_ptr<OverlayPresenting> presenter,
                                                 std::shared_ptr<Scheduler> scheduler,
                                                 DisplaySource displays, Clock clock)
    : enabled_(enabled), snapshotter_(std::move(snapshotter)), presenter_(std::move(presenter)),
      scheduler_(std::move(scheduler)), displays_(std::move(displays)),
      clock_(clock ? std::move(clock) : Clock(systemUptime)) {}

long FreezeOverlayController::millisSince(double start) const {
    return long((clock_() - start) * 1000);
}

QCoro::Task<> FreezeOverlayController::begin(std::string reason) {
    if (!enabled_ || isActive_) {
        co_return;
    }
    // The raise suspends while screenshots are taken; the controller stays alive until it ends.
    auto self = shared_from_this();
    isActive_ = true;
    const int raise = ++generation_;
    const double t0 = clock_();

    std::vector<OverlayItem> items;
    for (const auto& display : displays_()) {
        if (auto image = co_await snapshotter_->snapshot(display.id)) {
            items.push_back({display.id, std::move(*image), display.bounds});
        }
    }
    // The flag alone is not enough: if this raise is 1, end() makes it 2 and a new begin() 3, then
    // isActive_ is true again but the old raise must stop.
    if (!isActive_ || generation_ != raise) {
        co_return; // ended while the screenshots were taken
    }
    // A display whose screenshot fails merely goes uncovered; only when none succeeds is the veil
    // given up, and clearing the flag lets a later begin() try again.
    if (items.empty()) {
        isActive_ = false;
        DiagLog::display().info("voile : aucune capture possible ({}), comportement inchange",
                                reason);
        co_return;
    }
    lastFrames_.clear();
    for (const auto& item : items) {
        lastFrames_.emplace(item.id, item.frame); // the first of duplicate ids wins
    }
    settledFlag_ = false;
    startedAt_ = t0;
    presenter_->show(items);
    // Counted from the moment the panels show, not from t0, so slow screenshots do not use it up.
    capTimer_ = scheduler_->after(capDuration, [weak = weak_from_this()] {
        if (auto me = weak.lock()) {
            me->end("plafond");
        }
    });
    DiagLog::display().info("voile : leve ({}), {} ecran(s), capture {} ms", reason, items.size(),
                            millisSince(t0));
}

void FreezeOverlayController::end(const std::string& reason) {
    ++generation_;
    if (!isActive_) {
        return;
    }
    isActive_ = false;
    cancelAndClear(capTimer_);
    cancelAndClear(quietTimer_);
    // The reason given by the quiet timer fades the panels; with the cap's they vanish at once.
    presenter_->hide(reason == "stable");
    DiagLog::display().info("voile : retire ({}) apres {} ms", reason, millisSince(startedAt_));
}

void FreezeOverlayController::settled() {
    if (!isActive_) {
        return;
    }
    // From here on displaysChanged() also restarts the quiet timer; before that, it only moves the
    // panels.
    settledFlag_ = true;
    displaysChanged();
    restartQuiet();
}

void FreezeOverlayController::displaysChanged() {
    if (!isActive_) {
        return;
    }
    std::map<uint32_t, OverlayDisplay> now;
    for (const auto& d : displays_()) {
        now.emplace(d.id, d);
    }
    std::map<uint32_t, Rect> frames;
    // Goes by the displays covered at the raise, so one that appears later gets no panel and one
    // that vanishes keeps its last frame.
    for (const auto& [id, last] : lastFrames_) {
        auto it = now.find(id);
        frames[id] = it == now.end()
                         ? OverlayFrame::target(std::nullopt, false, last)
                         : OverlayFrame::target(it->second.bounds, it->second.isMirrorSlave, last);
    }
    lastFrames_ = std::move(frames);
    DiagLog::display().info("voile : cadres appliques {}", describe(lastFrames_));
    presenter_->reposition(lastFrames_);
    if (settledFlag_) {
        restartQuiet();
    }
}

void FreezeOverlayController::restartQuiet() {
    // The wait counts from the latest event: settled at 1.0 s and a change at 1.2 s end the veil
    // at 1.45 s, not 1.25 s. The cap timer is not restarted.
    cancelAndClear(quietTimer_);
    quietTimer_ = scheduler_->after(quietDuration, [weak = weak_from_this()] {
        if (auto me = weak.lock()) {
            me->end("stable");
        }
    });
}

} // namespace tandemvue
