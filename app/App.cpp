#include "app/App.hpp"

#include "app/InertDoubles.hpp"
#include "app/Input/InputInjector.hpp"
#include "app/ReconfigCounter.hpp"
#include "app/Settings/TandemvueSettings.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/MainDisplayRecovery.hpp"
#include "app/VirtualDisplay/TopologyLine.hpp"
#include "app/VirtualDisplay/UnmirrorHelper.hpp"
#include "app/VirtualDisplay/VendorNumber.hpp"
#include "app/WindowOpener.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"

#include <unistd.h>

namespace tandemvue {

AppEnvironment& AppEnvironment::shared() {
    static auto* environment = new AppEnvironment; // lives as long as the process
    return *environment;
}

std::vector<int32_t> otherInstancePIDs(platform::RunningApplications& applications) {
    std::string identifier = applications.ownIdentifier();
    if (identifier.empty()) {
        identifier = "app.tandemvue.mac";
    }
    std::vector<int32_t> pids;
    for (const auto& application : applications.withIdentifier(identifier)) {
        if (!application.isTerminated && application.pid != int32_t(::getpid())) {
            pids.push_back(application.pid);
        }
    }
    return pids;
}

void runLaunchCleanup(platform::DisplayServices& displays, MainDisplayStoring& store) {
    UnmirrorHelper::unmirrorTandemvueDisplays(displays, {});
    RecoveryContext context;
    context.now = std::chrono::system_clock::now();
    context.mainID = displays.mainDisplayID();
    context.mainUUID = LiveDisplayArranger::uuidString(displays, context.mainID);
    for (const auto& display : UnmirrorHelper::onlineDisplays(displays)) {
        context.tandemvueDisplayOnline |= display.vendor == tandemvueVendorNumber;
    }
    MainDisplayRecovery::run(
        store, [&](const MainDisplayState& saved) { return restoreMain(displays, saved); },
        context);
}

std::shared_ptr<AppController> AppController::launch() {
    ++launchCount_;
    if (!isHostedByTests()) {
        return live();
    }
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
    auto settings = std::make_shared<TandemvueSettings>(defaults);
    auto mainDisplayStore = std::make_shared<UserDefaultsMainDisplayStore>(defaults);

    // Another instance decides nothing but whether the leftovers of an earlier run are cleaned.
    std::vector<int32_t> others;
    if (platform->runningApplications) {
        others = otherInstancePIDs(*platform->runningApplications);
    }
    auto arranger = std::make_shared<LiveDisplayArranger>(platform->displays);
    if (!LaunchCleanup::shouldRun(others)) {
        DiagLog::display().info("lancement : une autre instance tourne, aucun nettoyage d'ecran");
    } else {
        runLaunchCleanup(*platform->displays, *mainDisplayStore);
    }

    ReconfigCounter::registerCallback([platform](ReconfigCounter::Callback callback) {
        platform->displays->addReconfigurationCallback(std::move(callback));
    });

    Parts parts;
    parts.displays = std::make_shared<InertDisplays>();
    parts.injector = std::make_shared<InputInjector>(platform->events, platform->permissions);
    parts.scheduler = std::make_shared<MainScheduler>();
    parts.encoders = std::make_shared<LiveEncoderFactory>();
    parts.captures = std::make_shared<LiveCaptureFactory>();
    parts.pairingGuard = std::make_shared<PairingGuard>(3);
    parts.windows = std::make_shared<LiveWindowOpener>(platform->windows);
    parts.settings = settings;
    parts.arranger = arranger;
    parts.displayServices = platform->displays;
    parts.screenRecordingAllowed = [platform] {
        return platform->permissions->preflightScreenCapture();
    };
    auto controller = make(std::move(parts));

    std::weak_ptr<AppController> weak = controller;
    auto onMain = [weak](void (AppController::*action)()) {
        return [weak, action] {
            MainQueue::post([weak, action] {
                if (auto self = weak.lock()) {
                    ((*self).*action)();
                }
            });
        };
    };
    ReconfigCounter::onAnyEvent = [weak](platform::DisplayChangeFlags) {
        MainQueue::post([weak] {
            if (auto self = weak.lock()) {
                DiagLog::reconfig().info("{}", TopologyLine::format(self->liveOverlayInfos()));
            }
        });
    };
    ReconfigCounter::onEvent = [weak](platform::DisplayChangeFlags) {
        MainQueue::post([weak] {
            if (auto self = weak.lock()) {
                self->mainDisplayMayHaveChanged();
            }
        });
    };
    using platform::SystemNotification;
    for (auto name : {SystemNotification::screenIsLocked, SystemNotification::screenSaverDidStart,
                      SystemNotification::willSleep, SystemNotification::sessionDidResignActive,
                      SystemNotification::screensDidSleep}) {
        platform->workspace->addObserver(name, onMain(&AppController::systemWillSleep));
    }
    platform->workspace->addObserver(SystemNotification::didChangeScreenParameters, [controller] {
        MainQueue::post([controller] { controller->recheckStandby(); });
    });
    controller->startTransports();
    platform->workspace->addObserver(SystemNotification::willTerminate, [controller] {
        MainQueue::post([controller] { controller->shutdown(); });
    });
    return controller;
}

} // namespace tandemvue
