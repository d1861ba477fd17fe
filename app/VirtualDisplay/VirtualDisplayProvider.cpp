/*
 * Builds virtual displays for leases, hands them out, and removes them or keeps one on standby for
 * a device that comes back. A request passes through build(): it takes the lock, clears displays
 * awaiting removal, then either reuses the standby display or creates one, waits for it, measures
 * its menu bar and places it. Finished displays live in owned_ and their reuse data in keys_;
 * ending a session moves them to standby_, to pendingDestroys_ or straight to destruction. Builds
 * and veiled removals take turns through busy_ and waiters_, while the other removals run
 * synchronously without the lock. Cancelling only marks a lease, and the build notices at its next
 * ensureLive(). Veil and layout guard brackets opened on a path must be closed on each way out of
 * it.
 */
#include "app/VirtualDisplay/VirtualDisplayProvider.hpp"

#include "app/Diagnostics.hpp"
#include "app/MirrorCapture.hpp"
#include "app/PerfTrace.hpp"
#include "app/ReconfigCounter.hpp"
#include "app/VirtualDisplay/DisplayArrangement.hpp"
#include "app/VirtualDisplay/DisplayGeometry.hpp"
#include "app/VirtualDisplay/DisplayPlacement.hpp"
#include "app/VirtualDisplay/ExtraModePolicy.hpp"
#include "app/VirtualDisplay/VirtualDisplayProviderError.hpp"

#include <spdlog/fmt/fmt.h>

#include <chrono>
#include <cstdint>
#include <exception>

namespace tandemvue {

namespace {

// Each plan and the mirror geometry use this scale, so a geometry of 3024x1964 pixels is 1512x982
// points.
constexpr int backingScale = 2;
// Both poll intervals are in seconds; a longer one delays the moment a build notices that its
// display is ready.
constexpr double onlinePoll = 0.02;
constexpr double measurePoll = 0.05;

std::string describe(const std::optional<DisplayModeSpec>& mode) {
    return mode ? mode->description() : "?";
}

std::string identityText(const HostedDisplay& hosted) {
    if (!hosted.identity) {
        return "identite=?";
    }
    return fmt::format("serial={:x} produit={:x}", hosted.identity->serial,
                       hosted.identity->product);
}

} // namespace

// Arguments that may be left empty get their defaults here. The constructor body runs after all
// members are initialised, so it may hand scheduler_ on to the standby configuration.
VirtualDisplayProvider::VirtualDisplayProvider(
    std::shared_ptr<VirtualDisplayHosting> host, std::shared_ptr<DisplayArranging> arranger,
    std::shared_ptr<ScreenMetrics> metrics, SideFor sideFor, double onlineTimeout,
    double measureTimeout, std::shared_ptr<LayoutGuarding> layoutGuard, DiagSwitches switches,
    std::shared_ptr<FreezeVeil> veil, std::optional<StandbyConfig> standby,
    MenuBarGuessing menuBarGuess, MenuBarReport onMenuBarMeasured,
    std::shared_ptr<Scheduler> scheduler, Clock clock)
    : switches_(switches), standbyConfig_(std::move(standby)), veil_(std::move(veil)),
      menuBarGuess_(std::move(menuBarGuess)), onMenuBarMeasured_(std::move(onMenuBarMeasured)),
      host_(std::move(host)), arranger_(std::move(arranger)), metrics_(std::move(metrics)),
      sideFor_(std::move(sideFor)), onlineTimeout_(onlineTimeout), measureTimeout_(measureTimeout),
      layoutGuard_(std::move(layoutGuard)),
      scheduler_(scheduler ? std::move(scheduler) : std::make_shared<MainScheduler>()),
      clock_(clock ? std::move(clock) : Clock(systemUptime)) {
    // Calling an empty std::function throws, so the fallback puts displays on the right and
    // callers need no check.
    if (!sideFor_) {
        sideFor_ = [](DeviceKind) { return ScreenSide::right; };
    }
    if (standbyConfig_ && !standbyConfig_->scheduler) {
        standbyConfig_->scheduler = scheduler_;
    }
}

VirtualDisplayProvider::~VirtualDisplayProvider() = default;

// Gives a coroutine a strong reference to hold in its frame, so the provider outlives its
// suspensions. The result is null when no shared_ptr owns the provider.
std::shared_ptr<VirtualDisplayProvider> VirtualDisplayProvider::keepAlive() {
    return weak_from_this().lock();
}

bool VirtualDisplayProvider::standbyEnabled() const {
    return standbyConfig_.has_value() && switches_.keepVirtualDisplay;
}

// Only displays handed to a lease are listed. One on standby, awaiting removal or still being
// built is missing, so unmirroring with this set does not spare it.
std::set<uint32_t> VirtualDisplayProvider::servingIDs() const {
    std::set<uint32_t> ids;
    for (const auto& [lease, hosted] : owned_) {
        ids.insert(hosted.id);
    }
    return ids;
}

std::optional<uint32_t> VirtualDisplayProvider::standbyDisplayID() const {
    return standby_ ? std::optional(standby_->hosted.id) : std::nullopt;
}

// --- Lock, cancellation, removal ---------------------------------------------------------------

QCoro::Task<> VirtualDisplayProvider::acquire() {
    // A free lock is taken without suspending. Otherwise the caller queues and owns the lock once
    // it is resumed, without setting busy_ itself.
    if (!busy_) {
        busy_ = true;
        co_return;
    }
    co_await LockWait{*this};
}

// busy_ stays true during the handover to a waiter. Were it cleared, a flow arriving before the
// waiter's turn could take the lock as well, and two would run at once.
void VirtualDisplayProvider::release() {
    if (waiters_.empty()) {
        busy_ = false;
        return;
    }
    // The lock passes straight to the first waiter, which runs on a later turn of the loop,
    // after the releasing flow has finished its own step.
    const auto next = waiters_.front();
    waiters_.pop_front();
    scheduler_->after(0, [next] { next.resume(); });
}

// Cancellation is cooperative: a waiting build is not interrupted, it throws here when it next
// checks. A build therefore checks after its long waits and again before it hands the display
// over.
void VirtualDisplayProvider::ensureLive(const DisplayLease& lease) const {
    if (cancelled_.count(lease) > 0) {
        throw DisplayError(DisplayError::cancelled);
    }
}

// The cancellation mark has to go with the build, or the next build for the same lease would fail
// at its first check.
void VirtualDisplayProvider::finishBuild(const DisplayLease& lease) {
    activeBuilds_.erase(lease);
    cancelled_.erase(lease);
}

// Takes mirror sets apart before the removal and again after it, since the removal itself changes
// the arrangement. The caller must first take the display out of owned_ or replace it there;
// otherwise it counts as serving and is spared by the unmirroring.
void VirtualDisplayProvider::destroyHosted(const HostedDisplay& hosted) {
    const auto serving = servingIDs();
    host_->unmirrorOrphans(serving);
    host_->destroy(hosted);
    host_->unmirrorOrphans(serving);
}

// --- Requests ----------------------------------------------------------------------------------

QCoro::Task<ProvidedDisplay> VirtualDisplayProvider::makeDisplay(DisplayRequest request) {
    const auto self = keepAlive();
    co_return co_await build(std::move(request));
}

void VirtualDisplayProvider::cancelDisplay(const DisplayLease& lease) {
    // A mark for a lease without a running build would stay behind and stop a later one, so such a
    // call does nothing.
    if (activeBuilds_.count(lease) > 0) {
        cancelled_.insert(lease);
    }
}

// A mirror lease reports the main display's bounds as both its own and the main ones. For a
// virtual display, host and arranger must both see it online before its bounds are read.
LiveBounds VirtualDisplayProvider::liveBounds(const DisplayLease& lease) {
    if (mirrorLeases_.count(lease) > 0 && arranger_->isOnline(arranger_->mainDisplayID())) {
        const Rect main = arranger_->mainDisplayBounds();
        return LiveBounds::live(main, main);
    }
    if (auto it = owned_.find(lease); it != owned_.end()) {
        const uint32_t id = it->second.id;
        if (host_->isOnline(id) && arranger_->isOnline(id)) {
            return LiveBounds::live(arranger_->bounds(id), arranger_->mainDisplayBounds());
        }
    }
    return LiveBounds::offline();
}

QCoro::Task<ProvidedDisplay> VirtualDisplayProvider::build(DisplayRequest request) {
    // Mirroring creates no display and does not suspend, so it bypasses the lock and the
    // cancellation bookkeeping.
    if (request.mode == StreamMode::mirror) {
        co_return buildMirror(request);
    }
    const DisplayLease lease = request.lease;
    // Registered before waiting for the lock, so that a cancellation during the wait is recorded
    // and found by the first check.
    activeBuilds_.insert(lease);
    co_await acquire();

    // Closes what the build opened; the display-specific undoing comes before it.
    const auto failureExit = [this, lease] {
        if (layoutGuard_) {
            layoutGuard_->changeSettled();
        }
        if (veil_) {
            veil_->settled();
        }
        release();
        finishBuild(lease);
    };

    try {
        ensureLive(lease);
    } catch (...) {
        // Only the lock is held at this point. failureExit() would also close veil and guard
        // brackets that have not been opened.
        release();
        finishBuild(lease);
        throw;
    }
    // Displays still waiting for their veiled removal must be gone before positions are read, or
    // they would count as neighbours in the standby check and in the topology below.
    flushPendingDestroys();

    // Without a guess the plan starts from 24 points; the measurement further down can correct it.
    const double guess = menuBarGuess_ ? menuBarGuess_() : 24;
    ReuseKey key{request.width,  request.height,           request.scale,
                 request.device, sideFor_(request.device), guess};

    // A resize neither reuses nor touches the display on standby.
    std::optional<HostedDisplay> discard;
    if (standby_ && owned_.count(lease) == 0) {
        // No reason means that the display still fits the request.
        if (const auto reason = standbyInvalidReason(*standby_, request, key); !reason) {
            auto record = takeStandby();
            ProvidedDisplay provided = record->provided;
            // Only the bounds are read again; crop, stream size and source rectangle come from the
            // build that made the display.
            provided.bounds = arranger_->bounds(record->hosted.id);
            owned_[lease] = record->hosted;
            keys_[lease] = Served{record->key, provided};
            DiagLog::display().info(
                "ecran en veille reutilise (aucune reconfiguration) : display={}",
                record->hosted.id);
            // Reuse changes no display, so no veil or guard was opened and only the lock and the
            // build marks need clearing.
            release();
            finishBuild(lease);
            co_return provided;
        } else {
            DiagLog::display().info("ecran en veille detruit ({})", *reason);
            // Taken off standby now, which also stops its timer, but destroyed only once the veil
            // and the guard are up.
            discard = takeStandby()->hosted;
        }
    }

    if (veil_) {
        co_await veil_->begin("creation");
    }
    if (layoutGuard_) {
        layoutGuard_->beginChange();
    }
    if (discard) {
        destroyHosted(*discard);
    }
    // A resize keeps the lease's old display alive until the new one is ready.
    std::optional<uint32_t> keeping;
    if (auto it = owned_.find(lease); it != owned_.end()) {
        keeping = it->second.id;
    }
    // Taken after the discarded display is gone and before the new one appears, because the system
    // may shift displays when one is added. In a resize the lease's old display still counts among
    // the others; the placement after its removal works out the origin again.
    const Topology topology{arranger_->mainDisplayBounds(),
                            arranger_->otherDisplayBounds({arranger_->mainDisplayID()})};
    DiagLog::display().info("creation d'ecran : interrupteurs diag {} ecran integre avant : {}",
                            switches_.description(), describe(arranger_->mainDisplayModeSpec()));

    DisplayPlan plan =
        CropMath::plan(request.width, request.height, request.mode, guess, backingScale);
    Created created;
    try {
        // Placement is left for later because the menu bar height, and with it the display's size,
        // may still change. With merged transactions the display is nevertheless positioned inside
        // this call.
        created = co_await createConfigured(plan, request, keeping, topology, false);
    } catch (...) {
        failureExit();
        throw;
    }

    const auto measured = co_await measureMenuBar(created.hosted.id);
    // The measurement is reported even when the plan needs no correction. It is absent when no
    // screen for the display was known by the deadline.
    if (measured && onMenuBarMeasured_) {
        onMenuBarMeasured_(*measured);
    }
    // A value means that the guess has to be corrected. The host offers no way to resize a
    // display, so a second one is made from the new plan.
    if (const auto adjusted = CropMath::adjustedMenuBarPoints(guess, measured)) {
        const DisplayPlan plan2 =
            CropMath::plan(request.width, request.height, request.mode, *adjusted, backingScale);
        Created second;
        try {
            second = co_await createConfigured(plan2, request, keeping, topology, false);
        } catch (...) {
            // The failed second display has already been cleaned up by createConfigured(), which
            // leaves the first one to remove. In a resize the old display stays in owned_
            // untouched.
            destroyHosted(created.hosted);
            failureExit();
            throw;
        }
        // The first display goes only after the second is online and configured.
        destroyHosted(created.hosted);
        created = std::move(second);
        plan = plan2;
        // The key must hold the height the display was really planned with. If the guess was 24
        // and the correction 37, a later request reuses this display only when its own guess is
        // 37.
        key.menuBar = *adjusted;
    }

    if (!switches_.mergeTransactions) {
        created.placed = place(created.hosted.id, plan, request);
    }
    try {
        // Last check for cancellation: nothing suspends from here to the end, so no cancellation
        // can slip in between this check and the handover.
        ensureLive(lease);
    } catch (...) {
        destroyHosted(created.hosted);
        failureExit();
        throw;
    }

    std::optional<HostedDisplay> previous;
    if (auto it = owned_.find(lease); it != owned_.end()) {
        previous = it->second;
    }
    // The new display replaces the old one in owned_ before the old one is destroyed, so that the
    // unmirroring around the removal spares the new display and not the old.
    owned_[lease] = created.hosted;
    if (previous) {
        // The old display's removal changed the arrangement.
        destroyHosted(*previous);
        created.placed = place(created.hosted.id, plan, request);
    }

    // A failed placement does not fail the build; the display is served with the failure noted in
    // the result.
    const ProvidedDisplay provided = provide(created.hosted.id, plan, !created.placed);
    keys_[lease] = Served{key, provided};

    if (layoutGuard_) {
        layoutGuard_->changeSettled();
    }
    if (veil_) {
        veil_->settled();
    }
    release();
    finishBuild(lease);
    co_return provided;
}

// Returns the first reason against reuse, or none when the display can serve as it stands. It only
// inspects, so the record stays on standby until the caller takes it.
std::optional<std::string>
VirtualDisplayProvider::standbyInvalidReason(const Standby& standby, const DisplayRequest& request,
                                             const ReuseKey& key) {
    // The permission may have been withdrawn since the display went on standby, so it is asked for
    // again.
    if (!standbyEnabled() || !standbyConfig_->recordingAllowed()) {
        return "autorisation";
    }
    // Keys match only when all fields are equal. If both the menu bar and the size differ, the
    // menu bar is the reason given.
    if (key != standby.key) {
        return key.menuBar != standby.key.menuBar ? "barre de menus differente"
                                                  : "taille differente";
    }
    const uint32_t id = standby.hosted.id;
    if (!host_->isOnline(id) || !arranger_->isOnline(id)) {
        return "hors ligne";
    }
    const DisplayPlan plan =
        CropMath::plan(request.width, request.height, request.mode, key.menuBar, backingScale);
    const Size size = plan.geometry().logicalSize();
    const Rect bounds = arranger_->bounds(id);
    if (bounds.size != size) {
        return "bornes differentes";
    }
    // Works out where the display would be placed today and accepts only that exact origin, so
    // moving it or changing the other displays rules out reuse. The display itself is left out of
    // the others, or it would be in its own way.
    const Point expected = DisplayArrangement::origin(
        arranger_->mainDisplayBounds(),
        arranger_->otherDisplayBounds({id, arranger_->mainDisplayID()}), key.side, size, 0.5);
    if (bounds.origin != expected) {
        return "disposition modifiee";
    }
    // An unknown mode does not count against the display; only a known mode of another point size
    // does.
    if (const auto mode = arranger_->currentModeSpec(id);
        mode && (double(mode->width) != size.width || double(mode->height) != size.height)) {
        return "mode courant different";
    }
    return std::nullopt;
}

// --- Creation layer ----------------------------------------------------------------------------

QCoro::Task<VirtualDisplayProvider::Created>
VirtualDisplayProvider::createConfigured(DisplayPlan plan, DisplayRequest request,
                                         std::optional<uint32_t> keeping, Topology topology,
                                         bool placeNow) {
    PerfTrace::shared().mark("display.create.begin");
    const auto extra = ExtraModePolicy::mode(arranger_->mainDisplayModeSpec(), plan.geometry(),
                                             switches_.extraBuiltinMode);
    // If this call throws, there is nothing to undo. Once it returns, each failure below has to
    // destroy the display.
    const HostedDisplay hosted = host_->create(plan.geometry(), extra, switches_.builtinModeFirst);
    // The new display is deliberately not in this set, so if the system put it into a mirror set
    // on arrival it is taken out again.
    std::set<uint32_t> keepSet = servingIDs();
    if (keeping) {
        keepSet.insert(*keeping);
    }

    const bool online = co_await waitOnline(hosted.id);
    // Both kinds of failure, never coming online and being cancelled, are stored here so that one
    // cleanup serves them before the error is thrown on.
    std::exception_ptr failure;
    if (!online) {
        failure = std::make_exception_ptr(
            VirtualDisplayProviderError(VirtualDisplayProviderError::neverOnline));
    } else {
        PerfTrace::shared().mark("display.online");
        DiagLog::display().info("ecran virtuel en ligne : display={} modes disponibles: {}",
                                hosted.id, arranger_->describeModes(hosted.id));
        try {
            ensureLive(request.lease);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        host_->unmirrorOrphans(keepSet);
        host_->destroy(hosted);
        host_->unmirrorOrphans(keepSet);
        std::rethrow_exception(failure);
    }

    bool placed = false;
    // In extend mode, unmirroring, position and mode can go into a single transaction, which
    // spares the real displays repeated reconfiguration. Otherwise unmirroring happens here and
    // placement separately.
    if (switches_.mergeTransactions && plan.mode() == StreamMode::extend) {
        placed = settleMerged(hosted.id, plan, request, keepSet, topology, extra.has_value());
    } else {
        host_->unmirrorOrphans(keepSet);
        // With placeNow false the placement is skipped and placed stays false, which leaves the
        // work to build().
        placed = placeNow && place(hosted.id, plan, request);
    }
    DiagLog::display().info("creation terminee : display={} {} {}", hosted.id, identityText(hosted),
                            ReconfigCounter::shared().summary());
    PerfTrace::shared().mark(placeNow ? "display.placed" : "display.ready(unplaced)");
    co_return Created{hosted, placed};
}

QCoro::Task<bool> VirtualDisplayProvider::waitOnline(uint32_t id) {
    const double deadline = clock_() + onlineTimeout_;
    while (clock_() < deadline) {
        if (host_->isOnline(id)) {
            co_return true;
        }
        co_await sleepFor(*scheduler_, onlinePoll);
    }
    // One more look after the deadline catches a display that came online during the last sleep,
    // and gives a timeout of zero a single check.
    co_return host_->isOnline(id);
}

QCoro::Task<std::optional<double>> VirtualDisplayProvider::measureMenuBar(uint32_t id) {
    // Asks until the screen list knows the display or time is up. With a timeout of 0.12 seconds
    // it asks at about 0, 0.05 and 0.10, and a last time at about 0.15.
    const double deadline = clock_() + measureTimeout_;
    while (clock_() < deadline) {
        if (const auto points = metrics_->menuBarPoints(id)) {
            co_return points;
        }
        co_await sleepFor(*scheduler_, measurePoll);
    }
    co_return metrics_->menuBarPoints(id);
}

bool VirtualDisplayProvider::settleMerged(uint32_t id, const DisplayPlan& plan,
                                          const DisplayRequest& request,
                                          const std::set<uint32_t>& keepSet,
                                          const Topology& topology, bool selectMode) {
    // Against the arrangement before the creation, not the live one.
    const Size size = plan.geometry().logicalSize();
    const Point target = DisplayArrangement::origin(topology.mainBounds, topology.others,
                                                    sideFor_(request.device), size, 0.5);
    const auto ids = host_->unmirrorTargets(keepSet);
    // With nothing to unmirror, the origin already right and no mode to choose, the transaction is
    // skipped. When an extra mode was offered it runs regardless, since the display may have come
    // up in that one.
    if (ids.empty() && arranger_->bounds(id).origin == target && !selectMode) {
        return true;
    }
    const bool ok =
        arranger_->settle(id, target, ids, selectMode ? std::optional(size) : std::nullopt);
    // A wrong mode is only logged and does not change the result, which reports the transaction
    // alone. provide() later derives the stream from the mode that is really current.
    if (selectMode) {
        if (const auto mode = arranger_->currentModeSpec(id);
            mode && (double(mode->width) != size.width || double(mode->height) != size.height)) {
            DiagLog::display().error("mode cible NON applique : courant={} attendu={}x{} pt",
                                     mode->description(), int64_t(size.width),
                                     int64_t(size.height));
        }
    }
    DiagLog::display().info(
        "transaction fusionnee : demiroir={} origine={},{} mode cible={} ok={} ecran integre "
        "apres : {}",
        ids.size(), int64_t(target.x), int64_t(target.y), selectMode ? "oui" : "non",
        ok ? "oui" : "non", describe(arranger_->mainDisplayModeSpec()));
    return ok;
}

// Uses the live arrangement, unlike settleMerged(), so displays due for removal should be gone
// before it is called.
bool VirtualDisplayProvider::place(uint32_t id, const DisplayPlan& plan,
                                   const DisplayRequest& request) {
    return DisplayPlacement::place(id, plan.geometry().logicalSize(), sideFor_(request.device),
                                   *arranger_)
        .succeeded;
}

ProvidedDisplay VirtualDisplayProvider::provide(uint32_t id, const DisplayPlan& plan,
                                                bool placementFailed) {
    // The stream carries what the desktop renders of the display.
    const auto rendered = arranger_->currentModeSpec(id);
    // When the current mode is unknown, the stream size and source rectangle fall back to those of
    // the plan.
    const auto [streamWidth, streamHeight] =
        rendered ? CropMath::streamSize(plan, rendered->pixelWidth, rendered->pixelHeight)
                 : std::pair{plan.encodedWidth(), plan.encodedHeight()};
    return ProvidedDisplay{
        id,
        arranger_->bounds(id),
        plan.cropTop(),
        double(plan.geometry().backingScale()),
        streamWidth,
        streamHeight,
        rendered ? CropMath::streamSourceRect(plan, rendered->pixelWidth, rendered->pixelHeight)
                 : plan.sourceRect(),
        placementFailed};
}

// --- Resizing, ending, standby -----------------------------------------------------------------

QCoro::Task<ProvidedDisplay> VirtualDisplayProvider::resizeDisplay(DisplayRequest request) {
    const auto self = keepAlive();
    // Copied out first because the request is moved into build(), and the lease is needed again
    // after a failure.
    const DisplayLease lease = request.lease;
    std::exception_ptr failure;
    try {
        co_return co_await build(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    // The session keeps streaming on its old display while that one is still there.
    if (auto it = owned_.find(lease); it != owned_.end() && host_->isOnline(it->second.id)) {
        std::rethrow_exception(failure);
    }
    // The old display is gone too, so the session has nothing left to show. A cancellation is
    // passed on unchanged, and any other error becomes displayLost.
    try {
        std::rethrow_exception(failure);
    } catch (const DisplayError& error) {
        if (error.value() == DisplayError::cancelled) {
            throw;
        }
    } catch (...) {
    }
    throw DisplayError(DisplayError::displayLost);
}

void VirtualDisplayProvider::destroyDisplay(const DisplayLease& lease) {
    // A resize may be running for this lease. Its old display is let go below, and the build
    // removes its new one when it meets the mark.
    if (activeBuilds_.count(lease) > 0) {
        cancelled_.insert(lease);
    }
    if (mirrorLeases_.erase(lease) > 0) {
        return;
    }
    std::optional<Served> served;
    if (auto it = keys_.find(lease); it != keys_.end()) {
        served = it->second;
        keys_.erase(it);
    }
    auto it = owned_.find(lease);
    if (it == owned_.end()) {
        return;
    }
    // Copied before the erase, which invalidates the iterator; the copy also holds the token that
    // keeps the display alive.
    const HostedDisplay hosted = it->second;
    owned_.erase(it);
    // Standby needs the reuse data of a finished build, a current recording permission and a
    // display that is still online. If one is lacking, the display is destroyed.
    if (standbyEnabled() && served && standbyConfig_->recordingAllowed() &&
        host_->isOnline(hosted.id)) {
        enterStandby(hosted, served->key, served->provided, *standbyConfig_);
        return;
    }
    destroyOrVeil(hosted, "fin de session");
}

void VirtualDisplayProvider::enterStandby(const HostedDisplay& hosted, const ReuseKey& key,
                                          const ProvidedDisplay& provided,
                                          const StandbyConfig& config) {
    // There is one standby place, so an earlier occupant is destroyed at once, without the veil.
    if (standby_) {
        releaseStandby("autre veille", true);
    }
    // This wall-clock time serves the log and the callback only; the expiry itself depends on the
    // scheduler's timer.
    const Date until = config.now() + std::chrono::duration_cast<Date::duration>(
                                          std::chrono::duration<double>(config.duration));
    // The timer holds a weak reference so that a display on standby does not keep the provider
    // alive.
    std::weak_ptr<VirtualDisplayProvider> weak = weak_from_this();
    auto timer = config.scheduler->after(config.duration, [weak] {
        if (auto self = weak.lock()) {
            self->standbyExpired();
        }
    });
    standby_ = Standby{hosted, key, provided, std::move(timer)};
    DiagLog::display().info(
        "ecran en veille depuis maintenant : display={} jusqu'a {:f} ({} s), sans capture ni "
        "flux",
        hosted.id, std::chrono::duration<double>(until.time_since_epoch()).count(),
        int64_t(config.duration));
    if (onStandbyChanged) {
        onStandbyChanged(until);
    }
}

// An ordinary expiry may wait for the veil. If the recording permission is gone, the display is
// removed immediately instead.
void VirtualDisplayProvider::standbyExpired() {
    if (standbyConfig_ && standbyConfig_->recordingAllowed()) {
        releaseStandby("expiration", false);
    } else {
        releaseStandby("autorisation", true);
    }
}

// Empties the standby place and passes the display to the caller, who must serve it or destroy it.
// Cancelling the timer keeps it from later expiring a different display put on standby.
std::optional<VirtualDisplayProvider::Standby> VirtualDisplayProvider::takeStandby() {
    if (!standby_) {
        return std::nullopt;
    }
    Standby record = std::move(*standby_);
    standby_.reset();
    if (record.timer) {
        record.timer->cancel();
    }
    if (onStandbyChanged) {
        onStandbyChanged(std::nullopt);
    }
    return record;
}

void VirtualDisplayProvider::releaseStandby(const std::string& reason, bool immediate) {
    // This comes before the check for a standby display, so an immediate release clears waiting
    // removals even when nothing is on standby.
    if (immediate) {
        flushPendingDestroys();
    }
    const auto record = takeStandby();
    if (!record) {
        return;
    }
    DiagLog::display().info("ecran en veille detruit ({})", reason);
    if (immediate) {
        if (layoutGuard_) {
            layoutGuard_->beginChange();
        }
        destroyHosted(record->hosted);
        if (layoutGuard_) {
            layoutGuard_->changeSettled();
        }
    } else {
        destroyOrVeil(record->hosted, "veille: " + reason);
    }
}

void VirtualDisplayProvider::recheckStandbyAuthorization() {
    // Does nothing without a standby display or while recording is still permitted, so it can be
    // called repeatedly.
    if (!standby_ || (standbyConfig_ && standbyConfig_->recordingAllowed())) {
        return;
    }
    releaseStandby("autorisation", true);
}

// --- Destruction -------------------------------------------------------------------------------

void VirtualDisplayProvider::destroyOrVeil(const HostedDisplay& hosted, const std::string& reason) {
    if (veil_) {
        // Stored before the coroutine starts, because it runs at once up to its first suspension
        // and looks the display up here. The entry also keeps the display alive while the veil
        // goes up.
        pendingDestroys_[hosted.id] = hosted;
        veiledDestroy(weak_from_this(), veil_, hosted.id, reason);
        return;
    }
    if (layoutGuard_) {
        layoutGuard_->beginChange();
    }
    destroyHosted(hosted);
    if (layoutGuard_) {
        layoutGuard_->changeSettled();
    }
}

// Its arguments are held by value since it outlives the call that started it. The provider is held
// weakly while the veil goes up and strongly from then on.
QCoro::Task<> VirtualDisplayProvider::veiledDestroy(std::weak_ptr<VirtualDisplayProvider> weak,
                                                    std::shared_ptr<FreezeVeil> veil, uint32_t id,
                                                    std::string reason) {
    // The real displays are frozen before anything moves.
    co_await veil->begin(reason);
    const auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // Never during a build.
    co_await self->acquire();
    // A build or a forced flush may have destroyed it meanwhile.
    if (auto it = self->pendingDestroys_.find(id); it != self->pendingDestroys_.end()) {
        const HostedDisplay hosted = it->second;
        self->pendingDestroys_.erase(it);
        if (self->layoutGuard_) {
            self->layoutGuard_->beginChange();
        }
        self->destroyHosted(hosted);
        if (self->layoutGuard_) {
            self->layoutGuard_->changeSettled();
        }
    }
    // Answers the begin() above even when the display was already gone, so that the veil can come
    // down.
    veil->settled();
    self->release();
}

void VirtualDisplayProvider::flushPendingDestroys() {
    if (pendingDestroys_.empty()) {
        return;
    }
    // The map is emptied first, so a veiled removal that resumes later finds no entry and does not
    // destroy the display twice.
    const auto taken = std::exchange(pendingDestroys_, {});
    if (layoutGuard_) {
        layoutGuard_->beginChange();
    }
    for (const auto& [id, hosted] : taken) {
        destroyHosted(hosted);
    }
    if (layoutGuard_) {
        layoutGuard_->changeSettled();
    }
    if (veil_) {
        // The veil is taken down at once here, as the changes it was raised for are already done.
        veil_->end("destruction forcee");
    }
    DiagLog::display().info("destructions en attente executees de force : {}", taken.size());
}

// Runs to completion without suspending and without the lock, so everything is gone when it
// returns, even if a build is still waiting.
void VirtualDisplayProvider::destroyAllDisplays() {
    // Running builds fail at their next check.
    for (const auto& lease : activeBuilds_) {
        cancelled_.insert(lease);
    }
    // Emptying owned_ first leaves servingIDs() empty, so the unmirroring around each removal
    // spares none of the displays.
    const auto ownedTaken = std::exchange(owned_, {});
    keys_.clear();
    const auto record = takeStandby();
    if (record) {
        DiagLog::display().info("ecran en veille detruit (quit)");
    }
    const auto pending = std::exchange(pendingDestroys_, {});
    if (layoutGuard_) {
        layoutGuard_->beginChange();
    }
    for (const auto& [lease, hosted] : ownedTaken) {
        destroyHosted(hosted);
    }
    if (record) {
        destroyHosted(record->hosted);
    }
    for (const auto& [id, hosted] : pending) {
        destroyHosted(hosted);
    }
    // No mirror set with one of our displays survives the program.
    host_->unmirrorOrphans({});
    mirrorLeases_.clear();
    if (veil_) {
        veil_->end("arret");
    }
    if (layoutGuard_) {
        // The bracket is closed before the flush, which puts the windows back before this function
        // returns.
        layoutGuard_->changeSettled();
        layoutGuard_->flush();
    }
}

// --- Mirror mode -------------------------------------------------------------------------------

ProvidedDisplay VirtualDisplayProvider::buildMirror(const DisplayRequest& request) {
    // Standby and waiting displays are removed first, so that the main display is read once those
    // changes are made.
    releaseStandby("miroir", true);
    // Clamping comes first, then the lowest bit is cleared to make the size even: 1179 becomes
    // 1178, and 150 becomes 200. The lower limit is itself even, so rounding down does not leave
    // the range.
    const int width = DisplayGeometry::clamp(request.width) & ~1;
    const int height = DisplayGeometry::clamp(request.height) & ~1;
    const DisplayGeometry geometry(width, height, backingScale);
    const auto [encodedWidth, encodedHeight] =
        MirrorCaptureSize::encoded(arranger_->mainDisplayPixelSize(), width, height);
    // This entry is all that a mirror lease owns; liveBounds() recognises it by this, and
    // destroyDisplay() only has to erase it.
    mirrorLeases_.insert(request.lease);
    PerfTrace::shared().mark("mirror.main-display");
    // The main display's arrangement, mode and mirroring stay as they are.
    return ProvidedDisplay{arranger_->mainDisplayID(),
                           arranger_->mainDisplayBounds(),
                           0,
                           double(geometry.backingScale()),
                           encodedWidth,
                           encodedHeight,
                           std::nullopt,
                           false};
}

} // namespace tandemvue
