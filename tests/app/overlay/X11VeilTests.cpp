// The veil's panels on a real X server: this program runs again, on the xcb platform of an
// Xorg of the test's own, for the part that needs real windows.
#include "app/Overlay/LiveOverlayPresenter.hpp"
#include "platform/x11/X11Desktop.hpp"
#include "support/MainLoop.hpp"
#include "support/RootPointer.hpp"
#include "support/VirtualXServer.hpp"

#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>

namespace tandemvue {
namespace {

QRect inRoot(const platform::x11::PixelBox& box) {
    return QRect(box.x, box.y, box.width, box.height);
}

// The panel's window as the X server has it, in root coordinates, while it is shown.
std::optional<QRect> onServer(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    auto* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    auto box = test::windowInRoot(c, root, window);
    if (!viewable || !box) {
        return std::nullopt;
    }
    return inRoot(*box);
}

void panelCoversTheDisplayLeftOfTheMainOne(const std::string& display, double qtRatio) {
    ASSERT_NEAR(QGuiApplication::primaryScreen()->devicePixelRatio(), qtRatio, 0.01)
        << "Qt's own ratio, from Xft.dpi";
    auto desktop = platform::X11Desktop::open(display, {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle && handle->applySettings({false, {{800, 600, 60}}}));
    const platform::DisplayID id = handle->displayID();
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureOrigin(id, -800, 200));
    ASSERT_TRUE(c->complete());
    const Rect bounds = desktop->bounds(id);
    ASSERT_EQ(bounds, Rect(-800, 200, 800, 600));
    ASSERT_EQ(desktop->desktopOrigin(), Point(-800, 0));

    auto presenter =
        std::make_shared<LiveOverlayPresenter>(LiveOverlayPresenter::Services{desktop, desktop});
    platform::Image black{800, 600, 3200, Bytes(size_t(3200) * 600)};
    presenter->show({{id, black, bounds}});
    ASSERT_EQ(presenter->panels().size(), 1u);
    const auto window = xcb_window_t(presenter->panels().at(id)->winId());

    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The display's output is at the root's left edge, 200 points down.
    const int scale = desktop->desktopScale();
    const QRect expected(0, 200 * scale, 800 * scale, 600 * scale);
    ASSERT_EQ(inRoot(desktop->rootMapping().toRoot(bounds)), expected);
    EXPECT_TRUE(test::spinUntil([&] { return onServer(connection, root, window) == expected; }))
        << "panel at " << onServer(connection, root, window).value_or(QRect()).x() << ","
        << onServer(connection, root, window).value_or(QRect()).y() << " "
        << onServer(connection, root, window).value_or(QRect()).width() << "x"
        << onServer(connection, root, window).value_or(QRect()).height();

    // Moved with its display, it follows.
    c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureOrigin(id, -800, 0));
    ASSERT_TRUE(c->complete());
    presenter->reposition({{id, desktop->bounds(id)}});
    EXPECT_TRUE(test::spinUntil([&] {
        return onServer(connection, root, window) == QRect(0, 0, 800 * scale, 600 * scale);
    }));
    presenter->hide(false);
    xcb_disconnect(connection);
}

// At each desktop scale, with Qt's own ratio as it derives it from Xft.dpi when it starts (1.5
// at 144, where Qt's units cannot reach every pixel), shown and moved before Qt has seen the
// screens change.
TEST(VeilOnXorg, APanelCoversExactlyADisplayLeftOfTheMainOne) {
    if (const char* display = std::getenv("TANDEMVUE_VEIL_DISPLAY")) {
        panelCoversTheDisplayLeftOfTheMainOne(display,
                                              std::atof(std::getenv("TANDEMVUE_VEIL_RATIO")));
        return;
    }
    test::VirtualXServer server(test::VirtualXServer::Kind::xorg);
    if (std::string why = server.start(false); !why.empty()) {
        TANDEMVUE_WITHOUT_DAEMON(why);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A sanitized build reports the system's libdbus, which keeps a buffer when it finds no
    // session bus, as a leak of ours.
    QTemporaryDir folder;
    const QString suppressions = folder.filePath("lsan.supp");
    QFile file(suppressions);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("leak:libdbus-1.so\n");
    file.close();
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string lsanOptions = (lsan && *lsan ? std::string(lsan) + ":" : std::string()) +
                                    "suppressions=" + suppressions.toStdString();
    struct Case {
        const char* dpi; // Xft.dpi, or none
        const char* qtRatio;
    };
    for (const Case& k : {Case{nullptr, "1"}, Case{"192", "2"}, Case{"144", "1.5"}}) {
        SCOPED_TRACE(k.dpi ? k.dpi : "no Xft.dpi");
        server.setResources(k.dpi ? std::string("Xft.dpi:\t") + k.dpi + "\n" : "");
        std::string output;
        const bool passed = test::runCommand(
            {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "QT_SCALE_FACTOR", "-u",
             "QT_SCREEN_SCALE_FACTORS", "LSAN_OPTIONS=" + lsanOptions, "TANDEMVUE_TEST_QPA=xcb",
             "DISPLAY=" + server.display(), "TANDEMVUE_VEIL_DISPLAY=" + server.display(),
             std::string("TANDEMVUE_VEIL_RATIO=") + k.qtRatio, self,
             "--gtest_filter=VeilOnXorg.APanelCoversExactlyADisplayLeftOfTheMainOne"},
            &output, 60000);
        EXPECT_TRUE(passed && output.find("[  PASSED  ] 1 test") != std::string::npos) << output;
    }
}

} // namespace
} // namespace tandemvue
