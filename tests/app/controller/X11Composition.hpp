/*
 * Builds one AppController from parts that share a single X11 desktop, connects their callbacks,
 * and opens the transports last. Display changes travel from the desktop through the main queue,
 * first to the window guard and then to the controller; standby times and guard reports go
 * straight to the controller. The callbacks hold weak pointers, so they neither keep the parts
 * alive nor touch them once they are gone. Destruction shuts the controller down before it
 * unregisters from the desktop.
 */
#pragma once

// The controller composed on an X11 desktop as the program composes it at launch: the display
// provider with the window layout guard, the live arranger and screen metrics, the live capture,
// encoder and input injector, the Wi-Fi listener on 127.0.0.1, and the desktop's events wired to
// the controller and the guard. Left out or changed, for tests and benchmarks: the standby runs
// on the caller's clock, the freeze veil (Qt widgets) is not made, the settings, the trust store,
// the menu-bar memory and the user defaults are throw-away, and no launch clean-up runs (the
// desktop's own opening removes leftovers).

#include "app/AppController.hpp"
#include "app/Input/InputInjector.hpp"
#include "app/ReconfigCounter.hpp"
#include "app/Settings/TandemvueSettings.hpp"
#include "app/Transport/PairingGuard.hpp"
#include "app/VirtualDisplay/CropMath.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/LiveScreenMetrics.hpp"
#include "app/VirtualDisplay/LiveVirtualDisplayHost.hpp"
#include "app/VirtualDisplay/LiveWindowAccess.hpp"
#include "app/VirtualDisplay/VirtualDisplayProvider.hpp"
#include "app/VirtualDisplay/WindowLayoutGuard.hpp"
#include "platform/MainQueue.hpp"
#include "platform/x11/X11Desktop.hpp"

#include <unistd.h>

#include <memory>
#include <string>

namespace tandemvue::test {

// Not copyable, because the destructor gives back two registrations by token and a copy would give
// them back twice.
class X11Composition {
public:
    // The two clocks are separate so that a test can jump over the standby time while the guard
    // and the controller keep running on the main scheduler.
    X11Composition(std::shared_ptr<platform::X11Desktop> desktop,
                   std::shared_ptr<Scheduler> standbyClock,
                   std::shared_ptr<Scheduler> mainScheduler)
        : desktop_(std::move(desktop)) {
        // A lambda that captures d copies the shared pointer, so it keeps the desktop alive by
        // itself and does not depend on this object.
        const auto& d = desktop_;
        // Made before the provider, which takes it as an argument. The provider and the controller
        // must get the same instance, since one guard follows a display change from both sides.
        layoutGuard = std::make_shared<WindowLayoutGuard>(
            std::make_shared<LiveWindowAccess>(LiveWindowAccess::Services{d, d, d, d}),
            mainScheduler, 0.5, 1.5, 0.3);
        auto arranger = std::make_shared<LiveDisplayArranger>(d);
        StandbyConfig standby;
        standby.scheduler = std::move(standbyClock);
        // In the units of the standby clock: advancing a manual clock by 120 lets the standby run
        // out.
        standby.duration = 120;
        // Asks the desktop anew at each call, so a change of permission is seen.
        standby.recordingAllowed = [d] { return d->preflightScreenCapture(); };
        // The side is right for whatever kind of device asks, which is why the tests expect the
        // new display to begin where the main one ends.
        provider = std::make_shared<VirtualDisplayProvider>(
            std::make_shared<LiveVirtualDisplayHost>(d, d), arranger,
            std::make_shared<LiveScreenMetrics>(d), [](DeviceKind) { return ScreenSide::right; },
            3.0, 1.0, layoutGuard, DiagSwitches{}, nullptr, standby,
            // The program's guess: the remembered height, else the main screen's.
            [memory = menuBarMemory, d] {
                // Stays empty when the desktop lists no screen, and the guess then has just the
                // remembered height to go on. Otherwise the first screen listed is measured by
                // comparing its full frame with its visible frame.
                std::optional<double> mainScreen;
                const auto screens = d->screens();
                if (!screens.empty()) {
                    mainScreen = CropMath::measuredMenuBarPoints(screens.front().frame,
                                                                 screens.front().visibleFrame);
                }
                return MenuBarGuess::initial(memory->cached(), mainScreen);
            },
            [memory = menuBarMemory](double points) { memory->remember(points); });

        AppController::Parts parts;
        parts.displays = provider;
        parts.injector = std::make_shared<InputInjector>(d, d);
        parts.scheduler = mainScheduler;
        parts.encoders = std::make_shared<LiveEncoderFactory>();
        parts.captures = std::make_shared<LiveCaptureFactory>();
        parts.pairingGuard = std::make_shared<PairingGuard>(3);
        // Without a file behind it, the store leaves nothing on disk for a later run to find.
        parts.trustStore = std::make_shared<TrustStore>(std::nullopt);
        parts.settings = TandemvueSettings::ephemeral();
        parts.arranger = arranger;
        parts.layoutGuard = layoutGuard;
        parts.displayServices = d;
        parts.screenRecordingAllowed = [d] { return d->preflightScreenCapture(); };
        // Listens on the loopback address alone, so devices elsewhere on the network cannot reach
        // a test's controller.
        parts.wifiOptions.address = QHostAddress::LocalHost;
        // The process id keeps test programs that run at the same time from announcing one name
        // twice.
        parts.wifiOptions.serviceName = "tandemvue-x11-" + std::to_string(::getpid());
        controller = AppController::make(std::move(parts));

        // The controller is given the provider and the guard, whose callbacks lead back to it.
        // Strong pointers here would close a cycle and none of the three would be freed.
        std::weak_ptr<AppController> weak = controller;
        std::weak_ptr<WindowLayoutGuard> weakGuard = layoutGuard;
        provider->onStandbyChanged = [weak](std::optional<Date> until) {
            if (auto self = weak.lock()) {
                self->setStandbyUntil(until);
            }
        };
        layoutGuard->setOnReport([weak](const GuardReport& report) {
            if (auto self = weak.lock()) {
                self->setWindowGuardReport(report);
            }
        });
        reconfiguration_ = d->addReconfigurationCallback(
            [weak, weakGuard](uint32_t, platform::DisplayChangeFlags flags) {
                if (flags & platform::DisplayChange::begin) {
                    return;
                }
                // The work is put off to a later turn of the main queue instead of running inside
                // the desktop's notification. The weak pointers are locked when the task runs, so
                // one still queued at teardown finds nothing to do. The guard acts before the
                // controller looks at the main display.
                MainQueue::post([weak, weakGuard] {
                    if (auto guard = weakGuard.lock()) {
                        guard->fastRestore();
                    }
                    if (auto self = weak.lock()) {
                        self->mainDisplayMayHaveChanged();
                    }
                });
            });
        screenParameters_ = d->addObserver(platform::SystemNotification::didChangeScreenParameters,
                                           [weak, weakGuard] {
                                               MainQueue::post([weak, weakGuard] {
                                                   if (auto guard = weakGuard.lock()) {
                                                       guard->displayReconfigured();
                                                   }
                                                   if (auto self = weak.lock()) {
                                                       self->recheckStandby();
                                                   }
                                               });
                                           });
        // Comes after the wiring, so no device can connect while a callback is still unset.
        controller->startTransports();
    }

    // Tests may already have shut the controller down, so shutdown() has to bear a second call.
    // The registrations are removed afterwards, while desktop_ is still held.
    ~X11Composition() {
        controller->shutdown();
        desktop_->removeReconfigurationCallback(reconfiguration_);
        desktop_->removeObserver(screenParameters_);
    }
    X11Composition(const X11Composition&) = delete;
    X11Composition& operator=(const X11Composition&) = delete;

    // Initialised here, before the constructor's body, because the provider's two lambdas copy
    // this pointer there. Tests read it to see which height was remembered.
    std::shared_ptr<MenuBarMemory> menuBarMemory =
        std::make_shared<MenuBarMemory>(UserDefaults::inMemory());
    std::shared_ptr<WindowLayoutGuard> layoutGuard;
    std::shared_ptr<VirtualDisplayProvider> provider;
    std::shared_ptr<AppController> controller;

private:
    std::shared_ptr<platform::X11Desktop> desktop_;
    platform::CallbackToken reconfiguration_ = 0;
    platform::ObserverToken screenParameters_ = 0;
};

} // namespace tandemvue::test
