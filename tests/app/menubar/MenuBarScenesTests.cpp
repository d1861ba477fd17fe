// The two surfaces: the window "main" with its menu commands, opened at start when there is no
// system tray and again on the reopen notification, and the panel placed under the tray icon.
#include "Pictures.hpp"

#include "app/AppNotifications.hpp"
#include "app/MenuBar/MenuBarScenes.hpp"
#include "app/MenuBar/TrayColours.hpp"
#include "app/controller/ControllerHarness.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>

namespace tandemvue::test {
namespace {

// Gives the tests a ready controller and scheduler from the harness, plus a counter that stands in
// for quitting. The test framework builds a new fixture for every test, so the counter starts at 0
// each time.
class MenuBarScenesTest : public ControllerHarness {
protected:
    // Sets the scheduler alone; the other members keep the values a default MenuBarServices has.
    MenuBarServices services() {
        MenuBarServices s;
        s.scheduler = scheduler;
        return s;
    }
    int terminated = 0;
};

TEST_F(MenuBarScenesTest, WithoutATrayTheMainWindowOpensAtStart) {
    // The test rests on this: start() shows the window by itself when there is no tray, so on a
    // platform with one the checks below would mean nothing.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has none";
    MenuBarScenes scenes(
        controller, [this] { ++terminated; }, services());
    scenes.start();
    MainWindow* window = scenes.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->objectName(), "main");
    EXPECT_EQ(window->windowTitle(), "Tandemvue");
    EXPECT_EQ(window->content()->style(), PanelStyle::window());
    EXPECT_EQ(window->content()->width(), 360);
    EXPECT_TRUE(window->content()->isOnScreen());
    EXPECT_EQ(scenes.trayIcon(), nullptr);
    keep(window->grab().toImage(), "window-main");

    // The application menu's two commands.
    QList<QAction*> actions = window->menuBar()->actions();
    ASSERT_EQ(actions.size(), 1);
    QMenu* menu = actions[0]->menu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction* action : menu->actions()) {
        titles << action->text();
    }
    EXPECT_EQ(titles,
              QStringList({QString::fromUtf8("\u00c0 propos de Tandemvue"), "Quitter Tandemvue"}));
    QAction* quit = menu->actions()[1];
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Runs the command directly, so the shortcut is compared above but no key press is tested.
    quit->trigger();
    EXPECT_EQ(terminated, 1);

    // Closed, it comes back on the reopen notification, the same window.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->content()->isOnScreen());
    AppNotifications::shared().postReopenMainWindow();
    // The same pointer shows that closing only hid the window. No event loop runs after the post,
    // so the reopening has to happen inside that call.
    EXPECT_EQ(scenes.mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MenuBarScenesTest, ThePanelOpensAgainstTheIconInsideTheScreen) {
    TrayPopup popup(controller, services());
    EXPECT_EQ(popup.content()->style(), PanelStyle::menuBar());
    EXPECT_TRUE(popup.windowFlags() & Qt::FramelessWindowHint);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

    // An icon at the top right: under it, kept inside the screen.
    const QRect icon(area.right() - 20, area.top(), 20, 20);
    // On a screen 800 wide the icon covers x 779 to 798. A panel 300 wide starting there would run
    // to 1078, so it has to move left to x 500 or less.
    popup.openAt(icon);
    EXPECT_TRUE(popup.isVisible());
    EXPECT_TRUE(popup.content()->isOnScreen());
    EXPECT_EQ(popup.width(), 300);
    // QRect::bottom() is the last row inside the icon: 19 for an icon of height 20 at y 0.
    EXPECT_GE(popup.y(), icon.bottom());
    EXPECT_LE(popup.geometry().right(), area.right());
    keep(popup.grab().toImage(), "panel-popup");
    popup.hide();
    EXPECT_FALSE(popup.content()->isOnScreen());

    // An icon at the bottom left: above it.
    const QRect low(area.left(), area.bottom() - 20, 20, 20);
    popup.openAt(low);
    // The same popup is used again, so its place has to be worked out at each opening. Under this
    // icon hardly a row is left, which forces it above.
    EXPECT_LE(popup.geometry().bottom(), low.top());
    EXPECT_GE(popup.x(), area.left());
    popup.hide();
}

// Twelve values make four colours of three 16-bit channels. The first three give the ink, 0xffff
// becoming 0xff and 0x8c8c becoming 0x8c; with eleven values there is no ink at all.
TEST(TrayColours, TheFirstOfTheFourPublishedColoursIsTheIconsInk) {
    struct Case {
        const char* name;
        std::vector<uint32_t> values;
        std::optional<QColor> ink;
    };
    const std::vector<uint32_t> four = {0xffff, 0x8c8c, 0, 0xffff, 0,      0,
                                        0xffff, 0xffff, 0, 0,      0xffff, 0};
    std::vector<uint32_t> beyond = four;
    // Clamped to the top of the range this gives 0xff, as expected below. Keeping only the low 16
    // bits would leave 0x2345 and so 0x23.
    beyond[1] = 0x12345; // more than 16 bits
    const Case cases[] = {
        {"four colours", four, QColor(0xff, 0x8c, 0)},
        {"a channel past 16 bits", beyond, QColor(0xff, 0xff, 0)},
        {"too few values", std::vector<uint32_t>(four.begin(), four.begin() + 11), std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrayColours::parse(c.values.data(), c.values.size()), c.ink);
    }
}

} // namespace
} // namespace tandemvue::test
