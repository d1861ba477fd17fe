/*
 * Puts the interface on screen in two surfaces, a window and a tray panel, each with its own
 * content view over one shared controller. At start the code either builds the panel, the icon and
 * its colour watcher, or opens the window when no tray is available. Activating the icon toggles
 * the panel, and the reopen notification brings up the window. Both surfaces have their content
 * built again just before they show, and both take their size from it.
 */
#include "app/MenuBar/MenuBarScenes.hpp"

#include "app/AppNotifications.hpp"
#include "app/Design/MenuBarIcon.hpp"
#include "app/MenuBar/TrayColours.hpp"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

namespace tandemvue {

MainWindow::MainWindow(std::shared_ptr<AppController> controller, MenuBarServices services,
                       QWidget* parent)
    : QMainWindow(parent) {
    setObjectName("main");
    setWindowTitle("Tandemvue");
    // Copied first because services is moved into the content view below, while the Quit command
    // still needs the callback.
    auto terminate = services.terminate;
    content_ = new MenuBarContent(std::move(controller), PanelStyle::window(), true,
                                  PermissionSnapshot::current, std::move(services));
    setCentralWidget(content_);

    QMenu* menu = menuBar()->addMenu("Tandemvue");
    QAction* about = menu->addAction("\u00c0 propos de Tandemvue");
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] {
        QMessageBox::about(this, "\u00c0 propos de Tandemvue",
                           QString("Tandemvue %1").arg(QCoreApplication::applicationVersion()));
    });
    QAction* quit = menu->addAction("Quitter Tandemvue");
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [terminate] { terminate(); });

    // The window's size follows its content.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

TrayPopup::TrayPopup(std::shared_ptr<AppController> controller, MenuBarServices services,
                     QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName("menuBarExtra");
    setWindowTitle("Tandemvue");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content_ = new MenuBarContent(std::move(controller), PanelStyle::menuBar(), true,
                                  PermissionSnapshot::current, std::move(services));
    layout->addWidget(content_);
}

// The content is rebuilt and the panel resized before any position is worked out, since the
// placement below reads width() and height().
void TrayPopup::openAt(const QRect& anchor) {
    content_->reload();
    adjustSize();
    QScreen* screen = anchor.isEmpty() ? QGuiApplication::primaryScreen()
                                       : QGuiApplication::screenAt(anchor.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QPoint at;
    if (anchor.isEmpty()) {
        // No icon rectangle: top right corner, 8 pixels in. On a 1920 wide area at 0, a 300 wide
        // panel starts at 1919 - 300 - 8 = 1611.
        at = QPoint(area.right() - width() - 8, area.top() + 8);
    } else {
        // Under the icon when the tray is at the top, above it otherwise.
        const bool below = anchor.center().y() < area.center().y();
        at = QPoint(anchor.center().x() - width() / 2,
                    below ? anchor.bottom() + 4 : anchor.top() - height() - 4);
    }
    // QRect::right() is the last pixel inside, hence the + 1: the same panel may start at 1620 at
    // most and then covers 1620 to 1919. The inner max keeps the upper bound from dropping under
    // the lower one, which std::clamp does not allow; a panel larger than the area is aligned to
    // its left and top edges.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width() + 1)));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height() + 1)));
    move(at);
    show();
    raise();
    activateWindow();
}

MenuBarScenes::MenuBarScenes(std::shared_ptr<AppController> controller,
                             std::function<void()> terminate, MenuBarServices services)
    : controller_(std::move(controller)), services_(std::move(services)) {
    // The argument replaces whatever terminate the services carried, even when it is empty. The
    // fallback then guarantees a callable, as calling an empty std::function throws.
    services_.terminate = std::move(terminate);
    if (!services_.terminate) {
        services_.terminate = [] { QCoreApplication::quit(); };
    }
    connect(&AppNotifications::shared(), &AppNotifications::reopenMainWindow, this,
            &MenuBarScenes::openMainWindow);
}

// Neither surface has a parent, so they are deleted here. Both may be null: the panel without a
// tray, the window before it is first opened.
MenuBarScenes::~MenuBarScenes() {
    delete popup_;
    delete window_.data();
}

void MenuBarScenes::start() {
    // Closing the window must not end the application, which goes on running behind the tray icon.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        openMainWindow();
        return;
    }
    popup_ = new TrayPopup(controller_, services_);
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip("Tandemvue");
    trayColours_ = new TrayColours(this);
    // Queued, so the icon is redrawn from the event loop and not inside the signal's emission. The
    // direct call after it sets the first icon before the tray shows.
    connect(trayColours_, &TrayColours::changed, this, &MenuBarScenes::tintIcon,
            Qt::QueuedConnection);
    tintIcon();
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
                    reason == QSystemTrayIcon::DoubleClick) {
                    togglePopup();
                }
            });
    tray_->show();
}

void MenuBarScenes::togglePopup() {
    if (popup_->isVisible()) {
        popup_->hide();
        return;
    }
    popup_->openAt(tray_->geometry());
}

void MenuBarScenes::openMainWindow() {
    // Sized and centred only when created; a later opening leaves the window where the user moved
    // it.
    if (!window_) {
        window_ = new MainWindow(controller_, services_);
        window_->adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->content()->reload();
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void MenuBarScenes::tintIcon() {
    // The icon sits on the panel's own colours, which neither our look nor the desktop's
    // palette tells: the colour the tray names, else the mark that shows on any ground.
    const std::optional<QColor> ink = trayColours_->foreground();
    // The null check lets the first call through: with no ink known, ink and iconInk_ are both
    // empty and equal, yet no icon has been set.
    if (ink == iconInk_ && !tray_->icon().isNull()) {
        return;
    }
    iconInk_ = ink;
    tray_->setIcon(ink ? MenuBarIcon::tinted(*ink) : MenuBarIcon::twoTone());
}

} // namespace tandemvue
