#pragma once

#include "app/Diagnostics.hpp"
#include "app/Transport/Link.hpp"
#include "app/VirtualDisplay/LayoutGuarding.hpp"
#include "app/VirtualDisplay/WindowAccess.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tandemvue {

// Takes a snapshot of other applications' windows before a display change and puts every
// window that moved back where it was afterwards: in slow passes timed after the change
// settles, in fast passes after each reconfiguration event, and in a synchronous flush.
// Build it with std::make_shared: its timers hold it weakly. Main thread only.
class WindowLayoutGuard final : public LayoutGuarding,
                                public std::enable_shared_from_this<WindowLayoutGuard> {
public:
    using Sleeper = std::function<void(double seconds)>;
    using ReportHandler = std::function<void(const GuardReport&)>;

    // Delay of a fast pass after a reconfiguration event, seconds.
    static constexpr double fastDelay = 0.07;
    static constexpr int maxFastPasses = 8;
    static constexpr int maxRearms = 6;

    // The sleeper blocks the calling thread; by default the thread sleeps.
    WindowLayoutGuard(std::shared_ptr<WindowAccess> access, std::shared_ptr<Scheduler> scheduler,
                      double settleDelay, double holdDuration, double flushPause,
                      Sleeper sleeper = {});

    void beginChange() override;
    void changeSettled() override;
    void flush() override;
    // The screen parameters changed: the slow passes start over (a few times per transition).
    void displayReconfigured() override;
    // A display-reconfiguration event arrived.
    void fastRestore();

    const std::optional<GuardReport>& lastReport() const { return lastReport_; }
    void setOnReport(ReportHandler handler) { onReport_ = std::move(handler); }

    // For tests and the interface: a transition is under way.
    bool hasSnapshot() const { return snapshot_.has_value(); }
    int depth() const { return depth_; }

private:
    void cancelTimers();
    void armRestoreTimers();
    void endTransition();
    void restorePass(bool fast);
    void report(const GuardReport& report);

    std::shared_ptr<WindowAccess> access_;
    std::shared_ptr<Scheduler> scheduler_;
    double settleDelay_;
    double holdDuration_;
    double flushPause_;
    Sleeper sleeper_;
    std::optional<std::vector<GuardedWindow>> snapshot_;
    int depth_ = 0;
    std::vector<std::shared_ptr<Cancellable>> timers_;
    std::shared_ptr<Cancellable> fastTimer_;
    int fastPasses_ = 0;
    // For each window moved in this transition, its frame when the move was attempted.
    std::map<WindowKey, Rect> attempted_;
    int passIndex_ = 0;
    int rearms_ = 0;
    ReportHandler onReport_;
    std::optional<GuardReport> lastReport_;
};

} // namespace tandemvue
