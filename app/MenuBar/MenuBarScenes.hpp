#pragma once

#include "app/AppController.hpp"
#include "app/MenuBar/MenuBarContent.hpp"

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>

namespace tandemvue {

class TrayColours;

// The window "main": the interface in its window style, sized by its content, with the
// application menu's two commands.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(std::shared_ptr<AppController> controller, MenuBarServices services,
               QWidget* parent = nullptr);

    MenuBarContent* content() const { return content_; }

private:
    MenuBarContent* content_;
};

// The panel under the tray icon: the interface in its panel style, in a frameless popup that
// closes when the user clicks elsewhere.
class TrayPopup : public QWidget {
    Q_OBJECT

public:
    TrayPopup(std::shared_ptr<AppController> controller, MenuBarServices services,
              QWidget* parent = nullptr);

    MenuBarContent* content() const { return content_; }
    // Opens the panel against the icon's rectangle (global coordinates; empty when unknown),
    // inside the screen that holds it.
    void openAt(const QRect& anchor);

private:
    MenuBarContent* content_;
};

// The two places the interface is shown: the tray icon with its panel, and the window "main",
// made when it is first opened. Without a system tray, the window opens at start so the code and
// approvals can still be seen.
class MenuBarScenes : public QObject {
    Q_OBJECT

public:
    // `terminate` ends the application (the Quit button and command).
    MenuBarScenes(std::shared_ptr<AppController> controller, std::function<void()> terminate,
                  MenuBarServices services = {});
    ~MenuBarScenes() override;

    // Shows the tray icon, or the window when there is no tray.
    void start();
    // Opens the window "main", brings it back and in front.
    void openMainWindow();

    QSystemTrayIcon* trayIcon() const { return tray_; }
    TrayPopup* popup() const { return popup_; }
    MainWindow* mainWindow() const { return window_; }

private:
    void togglePopup();
    void tintIcon();

    std::shared_ptr<AppController> controller_;
    MenuBarServices services_;
    QSystemTrayIcon* tray_ = nullptr;
    TrayColours* trayColours_ = nullptr;
    // The ink the icon is drawn in; none for the two-tone mark.
    std::optional<QColor> iconInk_;
    TrayPopup* popup_ = nullptr;
    QPointer<MainWindow> window_;
};

} // namespace tandemvue
