/*
 * Finds the main window among the application's windows, tells whether the user can see it, and
 * brings it forward, looking the window up afresh on each call instead of keeping a handle.
 */
#include "app/WindowOpener.hpp"

#include "app/AppNotifications.hpp"

namespace tandemvue {

bool MainWindowProbe::isEffectivelyVisible(bool isVisible, bool occluded, bool onActiveSpace) {
    return isVisible && !occluded && onActiveSpace;
}

LiveWindowOpener::LiveWindowOpener(std::shared_ptr<platform::WindowServices> windows)
    : windows_(std::move(windows)) {}

std::optional<platform::AppWindow> LiveWindowOpener::mainWindow() {
    for (const auto& window : windows_->applicationWindows()) {
        if (!window.isPanel && window.identifier.find("main") != std::string::npos) {
            return window;
        }
    }
    return std::nullopt;
}

bool LiveWindowOpener::isMainWindowVisible() {
    auto window = mainWindow();
    if (!window) {
        return false;
    }
    // The window reports whether it shows, the probe asks whether it is covered, hence the
    // negation.
    return MainWindowProbe::isEffectivelyVisible(window->isVisible, !window->occlusionVisible,
                                                 window->onActiveSpace);
}

void LiveWindowOpener::openMainWindowAndActivate() {
    AppNotifications::shared().postReopenMainWindow();
    // With no main window listed, the reopen request and the activation still go out.
    if (auto window = mainWindow()) {
        if (window->isMiniaturized) {
            windows_->deminiaturize(window->handle);
        }
        windows_->makeKeyAndOrderFront(window->handle);
    }
    windows_->activateApplication();
}

} // namespace tandemvue
