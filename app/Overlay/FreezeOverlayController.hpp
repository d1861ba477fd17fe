#pragma once

#include "app/Overlay/OverlayFrame.hpp"
#include "app/Overlay/OverlayPresenting.hpp"
#include "app/Overlay/ScreenSnapshotting.hpp"
#include "app/Transport/Link.hpp"
#include "app/VirtualDisplay/FreezeVeil.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tandemvue {

// The freeze veil: before a display change, covers every real display with a panel showing a
// screenshot of it; once the change settled and the displays were quiet for a moment, fades the
// panels away; a cap ends it in any case. Build it with std::make_shared: its timers hold it
// weakly. Main thread only.
class FreezeOverlayController final : public FreezeVeil,
                                      public std::enable_shared_from_this<FreezeOverlayController> {
public:
    using DisplaySource = std::function<std::vector<OverlayDisplay>()>;
    using Clock = std::function<double()>;

    static constexpr double capDuration = 3.0;
    static constexpr double quietDuration = 0.25;

    // The clock gives the system uptime in seconds (default: the monotonic clock).
    FreezeOverlayController(bool enabled, std::shared_ptr<ScreenSnapshotting> snapshotter,
                            std::shared_ptr<OverlayPresenting> presenter,
                            std::shared_ptr<Scheduler> scheduler, DisplaySource displays,
                            Clock clock = {});

    QCoro::Task<> begin(std::string reason) override;
    void end(const std::string& reason) override;
    void settled() override;
    // A display-reconfiguration event: the panels follow their displays.
    void displaysChanged();

    bool isActive() const { return isActive_; }
    const std::map<uint32_t, Rect>& lastFrames() const { return lastFrames_; }
    int generation() const { return generation_; }

private:
    void restartQuiet();
    long millisSince(double start) const;

    bool enabled_;
    std::shared_ptr<ScreenSnapshotting> snapshotter_;
    std::shared_ptr<OverlayPresenting> presenter_;
    std::shared_ptr<Scheduler> scheduler_;
    DisplaySource displays_;
    Clock clock_;
    bool isActive_ = false;
    std::map<uint32_t, Rect> lastFrames_;
    bool settledFlag_ = false;
    std::shared_ptr<Cancellable> capTimer_;
    std::shared_ptr<Cancellable> quietTimer_;
    double startedAt_ = 0;
    int generation_ = 0;
};

} // namespace tandemvue
