#pragma once

#include "platform/WindowServices.hpp"

#include <memory>
#include <optional>

namespace tandemvue {

// Brings the main window in front of the user, so the controller never touches the window
// system itself. Main thread only.
class WindowOpening {
public:
    virtual ~WindowOpening() = default;
    virtual bool isMainWindowVisible() = 0;
    virtual void openMainWindowAndActivate() = 0;
};

namespace MainWindowProbe {
// Visible, not fully covered, and on the active workspace.
bool isEffectivelyVisible(bool isVisible, bool occluded, bool onActiveSpace);
} // namespace MainWindowProbe

// Over the platform's windows of this application.
class LiveWindowOpener final : public WindowOpening {
public:
    explicit LiveWindowOpener(std::shared_ptr<platform::WindowServices> windows);
    bool isMainWindowVisible() override;
    // Asks for the window "main" to be opened, brings it back and in front, activates us.
    void openMainWindowAndActivate() override;

private:
    // The first window that is not a panel and whose identifier contains "main".
    std::optional<platform::AppWindow> mainWindow();

    std::shared_ptr<platform::WindowServices> windows_;
};

// Never opens anything, and the window always counts as visible.
class NoWindowOpener final : public WindowOpening {
public:
    bool isMainWindowVisible() override { return true; }
    void openMainWindowAndActivate() override {}
};

} // namespace tandemvue
