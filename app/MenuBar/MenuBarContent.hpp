#pragma once

#include "app/AppController.hpp"
#include "app/MenuBar/PanelStyle.hpp"
#include "app/MenuBar/PermissionSnapshot.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace tandemvue {

// What the view takes from around it; tests replace them.
struct MenuBarServices {
    // The permission refresh and the standby countdown's ticks.
    std::shared_ptr<Scheduler> scheduler = std::make_shared<MainScheduler>();
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    // The visible height of the main screen, none without a screen.
    std::function<std::optional<double>()> visibleScreenHeight = mainScreenVisibleHeight;
    // Ends the application.
    std::function<void()> terminate;
};

// The one interface view, shown in the tray's panel and in the window "main": status, pairing
// code, approval, refused and trusted devices, permissions, device positions and standby. It
// shows only the controller's published state and the permission snapshot, and is built again
// whenever either changes. Main thread only.
class MenuBarContent : public QWidget {
    Q_OBJECT

public:
    using PermissionReader = std::function<PermissionSnapshot()>;

    static constexpr double refreshInterval = 2.0;

    explicit MenuBarContent(std::shared_ptr<AppController> controller,
                            PanelStyle style = PanelStyle::menuBar(), bool constrainHeight = true,
                            PermissionReader readPermissions = PermissionSnapshot::current,
                            MenuBarServices services = {}, QWidget* parent = nullptr);
    ~MenuBarContent() override;

    PanelStyle style() const { return style_; }
    // The last snapshot a refresh took; none before the view was first shown.
    const std::optional<PermissionSnapshot>& permissions() const { return permissions_; }
    // Whether the view is on screen, as its surface shows and hides it.
    bool isOnScreen() const { return isOnScreen_; }
    // Whether the sections sit in a scroll view (the content is taller than the surface allows).
    bool scrolls() const { return scrolls_; }
    // The section stack, for reading what is shown.
    QWidget* sections() const { return stack_; }

    // Builds the view again from the published state (the surfaces call it before they show).
    void reload();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void armRefreshTimer();
    void build();
    void layOut();

    void content(QVBoxLayout* stack, const PermissionSnapshot& permissions);
    QWidget* header();
    QWidget* statusChip();
    QWidget* windowGuardLine();
    QWidget* standbyRow(Date until);
    QWidget* approvalCard(const DeviceIdentity& identity);
    QWidget* mutedRow(const MutedDevice& device);
    QWidget* codeCard();
    QWidget* newCodeButton();
    QWidget* permissionCard(const QString& text, const QString& button,
                            std::function<void()> action);
    QWidget* positionSection();
    QWidget* sidePicker(DeviceKind kind);
    QWidget* trustedSection();
    QWidget* quitButton();

    std::shared_ptr<AppController> controller_;
    PanelStyle style_;
    bool constrainHeight_;
    PermissionReader readPermissions_;
    MenuBarServices services_;
    std::optional<PermissionSnapshot> permissions_;
    bool isOnScreen_ = false;
    bool scrolls_ = false;

    QVBoxLayout* root_;
    QScrollArea* scroll_;
    QPointer<QWidget> stack_;
    std::shared_ptr<Cancellable> refreshTimer_;
    // Lets timer actions and posted work find out that the view is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tandemvue
