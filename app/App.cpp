#include "app/App.hpp"

#include "app/InertDoubles.hpp"
#include "app/Input/InputInjector.hpp"
#include "app/ReconfigCounter.hpp"
#include "app/Settings/TandemvueSettings.hpp"
#include "app/WindowOpener.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"

namespace tandemvue {

AppEnvironment& AppEnvironment::shared() {
    static auto* environment = new AppEnvironment; // lives as long as the process
    return *environment;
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
