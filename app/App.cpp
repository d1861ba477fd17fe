/*
 * Builds the process's one controller and wires it to the system. AppEnvironment::shared() runs
 * AppController::launch(), which picks inert parts under a test host and live() otherwise. live()
 * cleans up after an earlier run, builds the display provider and the other parts, makes the
 * controller, then hooks display changes and system notifications to it, and starts the transports
 * last. Most of those hooks hold the controller weakly and hop to the main queue before they touch
 * it. The observer tokens go into one process-wide record, which removeLiveObservers() empties at
 * the end.
 */
#include "app/App.hpp"
#include "app/Transport/PairingGuard.hpp"

#include "app/InertDoubles.hpp"
#include "app/Input/InputInjector.hpp"
#include "app/Overlay/FreezeOverlayController.hpp"
#include "app/Overlay/LiveOverlayPresenter.hpp"
#include "app/Overlay/LiveScreenSnapshotter.hpp"
#include "app/Overlay/OverlayFrame.hpp"
#include "app/ReconfigCounter.hpp"
#include "app/Settings/TandemvueSettings.hpp"
#include "app/VirtualDisplay/CropMath.hpp"
#include "app/VirtualDisplay/DiagSwitches.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/LiveScreenMetrics.hpp"
#include "app/VirtualDisplay/LiveVirtualDisplayHost.hpp"
#include "app/VirtualDisplay/LiveWindowAccess.hpp"
#include "app/VirtualDisplay/MainDisplayRecovery.hpp"
#include "app/VirtualDisplay/TopologyLine.hpp"
#include "app/VirtualDisplay/UnmirrorHelper.hpp"
#include "app/VirtualDisplay/VendorNumber.hpp"
#include "app/VirtualDisplay/VirtualDisplayProvider.hpp"
#include "app/VirtualDisplay/WindowLayoutGuard.hpp"
#include "app/WindowOpener.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace tandemvue {

namespace {

// What live() observes, so that the end of the process can take it back.
struct LiveObservers {
    // Null until live() fills it. It is kept beside the tokens because a token is only handed back
    // to the workspace that issued it.
    std::shared_ptr<platform::Workspace> workspace;
    std::vector<platform::ObserverToken> tokens;
};

LiveObservers& liveObservers() {
    static auto* observers = new LiveObservers; // lives as long as the process
    return *observers;
}

} // namespace

void removeLiveObservers() {
    auto& observers = liveObservers();
    // After a launch under a test host there is no workspace, and the loop is skipped. A second
    // call finds the tokens already cleared and removes nothing.
    if (observers.workspace) {
        for (auto token : observers.tokens) {
            observers.workspace->removeObserver(token);
        }
    }
    observers.tokens.clear();
}

AppEnvironment& AppEnvironment::shared() {
    // The constructor runs AppController::launch() while this static is still being initialised,
    // so nothing launch() does synchronously may call shared(): re-entering the initialisation is
    // undefined behaviour.
    static auto* environment = new AppEnvironment; // lives as long as the process
    return *environment;
}

std::vector<int32_t> otherInstancePIDs(platform::RunningApplications& applications) {
    std::string identifier = applications.ownIdentifier();
    // With an empty identifier the search below could not pick out this application, so a fixed
    // one stands in for it.
    if (identifier.empty()) {
        identifier = "app.tandemvue.mac";
    }
    std::vector<int32_t> pids;
    for (const auto& application : applications.withIdentifier(identifier)) {
        // This process carries the same identifier and would otherwise count as its own rival:
        // with pids 410 (this one), 522 and a terminated 530, only 522 is returned.
        if (!application.isTerminated && application.pid != int32_t(::getpid())) {
            pids.push_back(application.pid);
        }
    }
    return pids;
}

void runLaunchCleanup(platform::DisplayServices& displays, MainDisplayStoring& store,
                      DisplayArranging& arranger) {
    // Comes before the context is filled, so that the main display read below is the one that
    // holds once the mirror sets are undone.
    UnmirrorHelper::unmirrorTandemvueDisplays(displays, {});
    RecoveryContext context;
    context.now = std::chrono::system_clock::now();
    context.mainID = displays.mainDisplayID();
    context.mainUUID = LiveDisplayArranger::uuidString(displays, context.mainID);
    for (const auto& display : UnmirrorHelper::onlineDisplays(displays)) {
        // Accumulates over the loop: one online display with our vendor number is enough, and
        // later displays cannot clear the flag.
        context.tandemvueDisplayOnline |= display.vendor == tandemvueVendorNumber;
    }
    MainDisplayRecovery::run(store, arranger, context);
}

std::shared_ptr<AppController> AppController::launch() {
    ++launchCount_;
    if (!isHostedByTests()) {
        return live();
    }
    // Settings, arranger, trust store and code maker are left unset here; the AppController
    // constructor fills them with in-memory or inert defaults. No transport is started on this
    // path.
    Parts parts;
    parts.displays = std::make_shared<InertDisplays>();
    parts.injector = std::make_shared<InertInjector>();
    parts.scheduler = std::make_shared<MainScheduler>();
    parts.encoders = std::make_shared<LiveEncoderFactory>();
    parts.captures = std::make_shared<LiveCaptureFactory>();
    parts.pairingGuard = std::make_shared<PairingGuard>(3);
    parts.windows = std::make_shared<NoWindowOpener>();
    return make(std::move(parts));
}

std::shared_ptr<AppController> AppController::live() {
    auto platform = platform::Platform::shared();
    auto defaults = UserDefaults::standard();

    DiagLog::windows().info("lancement : Accessibilite accordee={}",
                            platform->permissions->isAccessibilityTrusted() ? "oui" : "non");
    // Shared by the layout guard, the veil and the controller; the standby configuration gets a
    // scheduler of its own further down.
    auto mainScheduler = std::make_shared<MainScheduler>();
    auto windowAccess = std::make_shared<LiveWindowAccess>();
    auto layoutGuard =
        std::make_shared<WindowLayoutGuard>(windowAccess, mainScheduler, 0.5, 1.5, 0.3);
    auto settings = std::make_shared<TandemvueSettings>(defaults);
    auto mainDisplayStore = std::make_shared<UserDefaultsMainDisplayStore>(defaults);

    // Another instance decides nothing but whether the leftovers of an earlier run are cleaned.
    std::vector<int32_t> others;
    // Without this service the list stays empty, and the launch goes on as if no other instance
    // had been found.
    if (platform->runningApplications) {
        others = otherInstancePIDs(*platform->runningApplications);
    }
    auto arranger = std::make_shared<LiveDisplayArranger>(platform->displays);
    if (!LaunchCleanup::shouldRun(others)) {
        DiagLog::display().info("lancement : une autre instance tourne, aucun nettoyage d'ecran");
    } else {
        // The clean-up can move displays, and windows with them, so it runs between the guard's
        // beginChange and changeSettled. The two calls must stay paired around it.
        layoutGuard->beginChange();
        runLaunchCleanup(*platform->displays, *mainDisplayStore, *arranger);
        layoutGuard->changeSettled();
    }

    ReconfigCounter::registerCallback([platform](ReconfigCounter::Callback callback) {
        platform->displays->addReconfigurationCallback(std::move(callback));
    });
    auto menuBarMemory = std::make_shared<MenuBarMemory>(defaults);
    const DiagSwitches switches = DiagSwitches::fromDefaults(*defaults);

    std::shared_ptr<FreezeOverlayController> veil;
    // With the switch off the veil stays null. The provider then receives a null pointer, and the
    // weak copy taken further down never locks, so the change handler passes over it.
    if (switches.freezeOverlay) {
        veil = std::make_shared<FreezeOverlayController>(
            true, std::make_shared<LiveScreenSnapshotter>(),
            std::make_shared<LiveOverlayPresenter>(), mainScheduler, [platform] {
                // Worked out at the moment of the call, not at launch, so the targets follow the
                // displays present then.
                return OverlayTargets::real(UnmirrorHelper::overlayInfos(*platform->displays));
            });
    }
    StandbyConfig standby;
    standby.scheduler = std::make_shared<MainScheduler>();
    standby.duration = 120.0;
    // Asks the system again at each call, since the user can grant or withdraw the permission
    // while the application runs.
    standby.recordingAllowed = [platform] {
        return platform->permissions->preflightScreenCapture();
    };
    auto provider = std::make_shared<VirtualDisplayProvider>(
        std::make_shared<LiveVirtualDisplayHost>(platform->virtualDisplays, platform->displays),
        arranger, std::make_shared<LiveScreenMetrics>(platform->displays),
        [settings](DeviceKind kind) { return settings->side(kind); }, 3.0, 1.0, layoutGuard,
        switches, veil, standby,
        [menuBarMemory, platform] {
            // Stays empty when no screen is reported, which leaves the guess to the cached value.
            // Otherwise the first screen's full frame and visible frame give the measured height.
            std::optional<double> mainScreen;
            const auto screens = platform->displays->screens();
            if (!screens.empty()) {
                mainScreen = CropMath::measuredMenuBarPoints(screens.front().frame,
                                                             screens.front().visibleFrame);
            }
            return MenuBarGuess::initial(menuBarMemory->cached(), mainScreen);
        },
        [menuBarMemory](double points) { menuBarMemory->remember(points); });

    Parts parts;
    parts.displays = provider;
    parts.injector = std::make_shared<InputInjector>(platform->events, platform->permissions);
    parts.scheduler = mainScheduler;
    parts.encoders = std::make_shared<LiveEncoderFactory>();
    parts.captures = std::make_shared<LiveCaptureFactory>();
    parts.pairingGuard = std::make_shared<PairingGuard>(3);
    parts.windows = std::make_shared<LiveWindowOpener>(platform->windows);
    parts.layoutGuard = layoutGuard;
    parts.settings = settings;
    parts.arranger = arranger;
    parts.displayServices = platform->displays;
    parts.displayUnavailableReason = [platform] {
        return platform->virtualDisplays->whyUnavailable();
    };
    parts.screenRecordingAllowed = [platform] {
        return platform->permissions->preflightScreenCapture();
    };
    // For a run beside others on one machine (tests, benchmarks): where the listener listens
    // and whether it advertises.
    if (const char* address = std::getenv("TANDEMVUE_LISTEN_ADDRESS"); address && *address) {
        parts.wifiOptions.address = QHostAddress(QString::fromUtf8(address));
    }
    // Only the exact text "off" stops the advertising; "OFF" or "0" changes nothing.
    if (const char* dnssd = std::getenv("TANDEMVUE_DNSSD"); dnssd && std::string(dnssd) == "off") {
        parts.wifiOptions.advertise = false;
    }
    auto controller = make(std::move(parts));

    std::weak_ptr<AppController> weak = controller;
    // The controller holds the provider through its parts, so a strong capture here would be a
    // cycle that keeps both alive.
    provider->onStandbyChanged = [weak](std::optional<Date> until) {
        if (auto self = weak.lock()) {
            self->setStandbyUntil(until);
        }
    };
    // Turns a controller method into an observer that may be called on another thread: it only
    // posts, and the weak pointer is locked when the posted block runs, so a controller gone in
    // the meantime is skipped.
    auto onMain = [weak](void (AppController::*action)()) {
        return [weak, action] {
            MainQueue::post([weak, action] {
                if (auto self = weak.lock()) {
                    ((*self).*action)();
                }
            });
        };
    };
    std::weak_ptr<FreezeOverlayController> weakVeil = veil;
    ReconfigCounter::onAnyEvent = [weak, weakVeil](platform::DisplayChangeFlags) {
        MainQueue::post([weak, weakVeil] {
            // The veil adapts to the new displays before the topology line is logged. Each of the
            // two is checked on its own, as either may be gone.
            if (auto shownVeil = weakVeil.lock()) {
                shownVeil->displaysChanged();
            }
            if (auto self = weak.lock()) {
                DiagLog::reconfig().info("{}", TopologyLine::format(self->liveOverlayInfos()));
            }
        });
    };
    std::weak_ptr<WindowLayoutGuard> weakGuard = layoutGuard;
    ReconfigCounter::onEvent = [weak, weakGuard](platform::DisplayChangeFlags) {
        MainQueue::post([weak, weakGuard] {
            // Windows are put back first; the controller's reaction may move our display or
            // rebuild the capture, which is a further change.
            if (auto guard = weakGuard.lock()) {
                guard->fastRestore();
            }
            if (auto self = weak.lock()) {
                self->mainDisplayMayHaveChanged();
            }
        });
    };
    using platform::SystemNotification;
    // Stored before the first token, so that a recorded token has its workspace beside it.
    liveObservers().workspace = platform->workspace;
    auto observe = [&](SystemNotification name, std::function<void()> observer) {
        liveObservers().tokens.push_back(
            platform->workspace->addObserver(name, std::move(observer)));
    };
    // Locking, screen saver, sleep and a switch of user session are treated alike: each ends in
    // systemWillSleep, which releases the display held in standby.
    for (auto name : {SystemNotification::screenIsLocked, SystemNotification::screenSaverDidStart,
                      SystemNotification::willSleep, SystemNotification::sessionDidResignActive,
                      SystemNotification::screensDidSleep}) {
        observe(name, onMain(&AppController::systemWillSleep));
    }
    // The launch clean-up's report came before anyone listened.
    controller->setWindowGuardReport(layoutGuard->lastReport());
    layoutGuard->setOnReport([weak](const GuardReport& report) {
        if (auto self = weak.lock()) {
            self->setWindowGuardReport(report);
        }
    });
    // Unlike the hooks above, this observer captures the controller and the guard strongly, so it
    // keeps both alive for as long as the workspace holds it.
    observe(SystemNotification::didChangeScreenParameters, [controller, layoutGuard] {
        MainQueue::post([controller, layoutGuard] {
            // The guard hears of the change before the standby check, which may itself alter the
            // displays.
            layoutGuard->displayReconfigured();
            controller->recheckStandby();
        });
    });
    // Comes last: a link may arrive as soon as the transports run, and by then the hooks and
    // observers must be in place.
    controller->startTransports();
    // The will-terminate notification is followed by the process's way out (Termination), which
    // shuts the controller down once, however the process ends.
    return controller;
}

} // namespace tandemvue
