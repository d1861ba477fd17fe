#pragma once

#include "app/Transport/Link.hpp"
#include "app/Trust/TrustStore.hpp"
#include "app/VirtualDisplay/CropMath.hpp"
#include "app/VirtualDisplay/DiagSwitches.hpp"
#include "app/VirtualDisplay/DisplayArranging.hpp"
#include "app/VirtualDisplay/FreezeVeil.hpp"
#include "app/VirtualDisplay/LayoutGuarding.hpp"
#include "app/VirtualDisplay/ReuseKey.hpp"
#include "app/VirtualDisplay/ScreenMetrics.hpp"
#include "app/VirtualDisplay/ScreenSide.hpp"
#include "app/VirtualDisplay/StandbyConfig.hpp"
#include "app/VirtualDisplay/VirtualDisplayHosting.hpp"

#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tandemvue {

// The display provider of the running program: a virtual display per session, sized for the
// device and taller by the menu bar, beside the main display; kept on standby after the
// session for a while; or, in mirror mode, the main display itself. Builds are serialised in
// request order; each one brackets its display change with the freeze veil and the window
// layout guard. Main thread only. Held by std::shared_ptr: running builds hold it, timers and
// veiled destructions hold it weakly.
class VirtualDisplayProvider : public DisplayProviding,
                               public std::enable_shared_from_this<VirtualDisplayProvider> {
public:
    using SideFor = std::function<ScreenSide(DeviceKind)>;
    using MenuBarGuessing = std::function<double()>;
    using MenuBarReport = std::function<void(double)>;
    // Seconds of a monotonic clock, read by the online wait and the menu-bar measuring.
    using Clock = std::function<double()>;

    // The arrangement as it was before a build's first creation, in global points.
    struct Topology {
        Rect mainBounds;
        std::vector<Rect> others; // the other online displays, the main one left out
    };

    // `scheduler` times the waits between polls and hands the build lock on, `clock` measures
    // them: the main queue and the uptime unless a test drives both.
    VirtualDisplayProvider(std::shared_ptr<VirtualDisplayHosting> host,
                           std::shared_ptr<DisplayArranging> arranger,
                           std::shared_ptr<ScreenMetrics> metrics, SideFor sideFor,
                           double onlineTimeout, double measureTimeout,
                           std::shared_ptr<LayoutGuarding> layoutGuard, DiagSwitches switches,
                           std::shared_ptr<FreezeVeil> veil, std::optional<StandbyConfig> standby,
                           MenuBarGuessing menuBarGuess, MenuBarReport onMenuBarMeasured,
                           std::shared_ptr<Scheduler> scheduler = nullptr, Clock clock = nullptr);
    ~VirtualDisplayProvider() override;
    VirtualDisplayProvider(const VirtualDisplayProvider&) = delete;
    VirtualDisplayProvider& operator=(const VirtualDisplayProvider&) = delete;

    // --- DisplayProviding ------------------------------------------------------------------
    QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest request) override;
    // A failure with the old display still online comes as it is (the session keeps that
    // display); otherwise as displayLost, or cancelled when the session cancelled itself.
    QCoro::Task<ProvidedDisplay> resizeDisplay(DisplayRequest request) override;
    // Keeps the lease's display on standby when allowed, else destroys it (behind the veil).
    void destroyDisplay(const DisplayLease& lease) override;
    // Marks the lease cancelled while its build runs; otherwise nothing.
    void cancelDisplay(const DisplayLease& lease) override;
    // The quit path: every display goes now, standby and pending ones included, and the
    // windows are put back before this returns.
    void destroyAllDisplays() override;
    LiveBounds liveBounds(const DisplayLease& lease) override;
    void releaseStandby(const std::string& reason, bool immediate) override;
    // Releases the standby display once screen recording is no longer allowed.
    void recheckStandbyAuthorization() override;

    // Told the standby end time when a display is kept, nothing when none is.
    std::function<void(std::optional<Date>)> onStandbyChanged;

    // --- For tests and the interface -------------------------------------------------------
    // The display kept on standby, if any.
    std::optional<uint32_t> standbyDisplayID() const;
    // The ids of the displays that serve leases.
    std::set<uint32_t> servingIDs() const;

private:
    struct Standby {
        HostedDisplay hosted;
        ReuseKey key;
        ProvidedDisplay provided;
        std::shared_ptr<Cancellable> timer;
    };
    struct Served {
        ReuseKey key;
        ProvidedDisplay provided;
    };
    struct Created {
        HostedDisplay hosted;
        bool placed = false;
    };
    // Suspends until the build lock is handed over.
    struct LockWait {
        VirtualDisplayProvider& owner;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { owner.waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };

    bool standbyEnabled() const;
    std::shared_ptr<VirtualDisplayProvider> keepAlive();

    // Build lock, served in arrival order.
    QCoro::Task<> acquire();
    void release();
    void ensureLive(const DisplayLease& lease) const;
    void finishBuild(const DisplayLease& lease);

    QCoro::Task<ProvidedDisplay> build(DisplayRequest request);
    std::optional<std::string> standbyInvalidReason(const Standby& standby,
                                                    const DisplayRequest& request,
                                                    const ReuseKey& key);
    void destroyHosted(const HostedDisplay& hosted);

    // The creation layer.
    QCoro::Task<Created> createConfigured(DisplayPlan plan, DisplayRequest request,
                                          std::optional<uint32_t> keeping, Topology topology,
                                          bool placeNow);
    QCoro::Task<bool> waitOnline(uint32_t id);
    QCoro::Task<std::optional<double>> measureMenuBar(uint32_t id);
    bool settleMerged(uint32_t id, const DisplayPlan& plan, const DisplayRequest& request,
                      const std::set<uint32_t>& keepSet, const Topology& topology, bool selectMode);
    bool place(uint32_t id, const DisplayPlan& plan, const DisplayRequest& request);
    // The display as its stream carries it: what the desktop renders of it now.
    ProvidedDisplay provide(uint32_t id, const DisplayPlan& plan, bool placementFailed);

    // Standby, destruction and mirror mode.
    void enterStandby(const HostedDisplay& hosted, const ReuseKey& key,
                      const ProvidedDisplay& provided, const StandbyConfig& config);
    void standbyExpired();
    std::optional<Standby> takeStandby();
    void destroyOrVeil(const HostedDisplay& hosted, const std::string& reason);
    static QCoro::Task<> veiledDestroy(std::weak_ptr<VirtualDisplayProvider> weak,
                                       std::shared_ptr<FreezeVeil> veil, uint32_t id,
                                       std::string reason);
    void flushPendingDestroys();
    ProvidedDisplay buildMirror(const DisplayRequest& request);

    std::unordered_map<DisplayLease, HostedDisplay> owned_;
    std::unordered_set<DisplayLease> activeBuilds_;
    std::unordered_set<DisplayLease> cancelled_;
    bool busy_ = false;
    std::unordered_set<DisplayLease> mirrorLeases_;
    std::deque<std::coroutine_handle<>> waiters_;
    DiagSwitches switches_;
    std::optional<StandbyConfig> standbyConfig_;
    std::optional<Standby> standby_;
    std::map<uint32_t, HostedDisplay> pendingDestroys_;
    std::unordered_map<DisplayLease, Served> keys_;
    std::shared_ptr<FreezeVeil> veil_;
    MenuBarGuessing menuBarGuess_;
    MenuBarReport onMenuBarMeasured_;
    std::shared_ptr<VirtualDisplayHosting> host_;
    std::shared_ptr<DisplayArranging> arranger_;
    std::shared_ptr<ScreenMetrics> metrics_;
    SideFor sideFor_;
    double onlineTimeout_;
    double measureTimeout_;
    std::shared_ptr<LayoutGuarding> layoutGuard_;
    std::shared_ptr<Scheduler> scheduler_;
    Clock clock_;
};

} // namespace tandemvue
