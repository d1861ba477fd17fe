// The tandemvue program itself on an X server of its own: with a tray host its icon docks and a
// click opens the panel; without one the window "main" opens at start. The program runs on the
// in-process desktop, so the test's X server is never reconfigured.
#include "Pictures.hpp"

#include "app/Design/TandemvueTheme.hpp"

#include "support/RunningProgram.hpp"
#include "support/SystemDaemons.hpp"
#include "support/VirtualXServer.hpp"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandemvue::test {
namespace {

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> Reply<T> owned(T* reply) {
    return Reply<T>(reply, &std::free);
}

// Polls until the condition holds; the limit only keeps a broken run from hanging.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

// What a test reads of the X server's windows, and the pointer it drives through XTest.
class XProbe {
public:
    struct Placement {
        QRect rect; // in root coordinates
        bool viewable = false;
        bool overrideRedirect = false;
        xcb_window_t parent = XCB_WINDOW_NONE;
    };

    explicit XProbe(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        }
    }
    ~XProbe() { xcb_disconnect(connection_); }
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool connected() const { return root_ != XCB_WINDOW_NONE; }
    xcb_window_t root() const { return root_; }

    xcb_atom_t atom(const char* name) {
        auto reply = owned(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_window_t selectionOwner(const char* selection) {
        auto reply = owned(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, atom(selection)), nullptr));
        return reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
    }

    // The raw value of a property, empty when the window has none.
    std::string property(xcb_window_t window, const char* name) {
        auto reply =
            owned(xcb_get_property_reply(connection_,
                                         xcb_get_property(connection_, 0, window, atom(name),
                                                          XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                                         nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE) {
            return {};
        }
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(bytes, size_t(xcb_get_property_value_length(reply.get())));
    }

    bool hasProperty(xcb_window_t window, const char* name) {
        auto reply = owned(xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
            nullptr));
        return reply && reply->type != XCB_ATOM_NONE;
    }

    std::optional<uint32_t> cardinal(xcb_window_t window, const char* name) {
        const std::string value = property(window, name);
        if (value.size() < 4) {
            return std::nullopt;
        }
        uint32_t number = 0;
        std::memcpy(&number, value.data(), 4);
        return number;
    }

    // The atoms of an atom-list property.
    std::vector<xcb_atom_t> atoms(xcb_window_t window, const char* name) {
        const std::string value = property(window, name);
        std::vector<xcb_atom_t> list(value.size() / 4);
        std::memcpy(list.data(), value.data(), list.size() * 4);
        return list;
    }

    std::vector<xcb_window_t> children(xcb_window_t window) {
        auto reply =
            owned(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!reply) {
            return {};
        }
        const xcb_window_t* first = xcb_query_tree_children(reply.get());
        return {first, first + xcb_query_tree_children_length(reply.get())};
    }

    // Every window, at any depth, that names the process as its owner.
    std::vector<xcb_window_t> windowsOf(pid_t pid) {
        std::vector<xcb_window_t> found;
        std::vector<xcb_window_t> pending{root_};
        while (!pending.empty()) {
            const xcb_window_t window = pending.back();
            pending.pop_back();
            if (cardinal(window, "_NET_WM_PID") == uint32_t(pid)) {
                found.push_back(window);
            }
            for (xcb_window_t child : children(window)) {
                pending.push_back(child);
            }
        }
        return found;
    }

    std::optional<Placement> placement(xcb_window_t window) {
        auto attributes = owned(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr));
        auto geometry = owned(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        auto tree =
            owned(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        auto origin = owned(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
        if (!attributes || !geometry || !tree || !origin) {
            return std::nullopt;
        }
        Placement p;
        p.rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        p.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        p.overrideRedirect = attributes->override_redirect != 0;
        p.parent = tree->parent;
        return p;
    }

    // Whether two windows were made by the same X client (their ids share the client's base).
    bool sameClient(xcb_window_t a, xcb_window_t b) const {
        const uint32_t mask = xcb_get_setup(connection_)->resource_id_mask;
        return (a & ~mask) == (b & ~mask);
    }

    // A left click at a point of the screen, as a person's pointer makes it.
    void click(QPoint at) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            int16_t(at.x()), int16_t(at.y()), 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_aux_sync();
    }

    // What the screen shows in the rectangle.
    QImage grab(const QRect& rect) {
        auto reply = owned(xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
            nullptr));
        if (!reply || reply->depth != 24 ||
            xcb_get_image_data_length(reply.get()) < rect.width() * rect.height() * 4) {
            return {};
        }
        const QImage view(xcb_get_image_data(reply.get()), rect.width(), rect.height(),
                          rect.width() * 4, QImage::Format_RGB32);
        return view.copy();
    }

private:
    void xcb_aux_sync() {
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

// The view's colours on screen: its white ground, the text's ink, the accent of the code.
bool showsTheView(const QImage& picture) {
    return holds(picture, picture.rect(), Qt::white, 0) &&
           holds(picture, picture.rect(), TandemvueTheme::text(), 40) &&
           holds(picture, picture.rect(), TandemvueTheme::accent(), 12);
}

class TrayProgramTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = server.start(); !why.empty()) {
            TANDEMVUE_WITHOUT_DAEMON(why);
        }
        probe = std::make_unique<XProbe>(server.display());
        ASSERT_TRUE(probe->connected());
    }

    // The program's mapped windows that satisfy the test.
    std::vector<xcb_window_t>
    shown(pid_t pid, const std::function<bool(xcb_window_t, const XProbe::Placement&)>& test) {
        std::vector<xcb_window_t> found;
        for (xcb_window_t window : probe->windowsOf(pid)) {
            if (auto p = probe->placement(window); p && p->viewable && test(window, *p)) {
                found.push_back(window);
            }
        }
        return found;
    }

    VirtualXServer server;
    std::unique_ptr<XProbe> probe;
};

TEST_F(TrayProgramTest, TheIconDocksInTheTrayAndAClickOpensThePanel) {
    // A light panel along the top edge of the screen, at its right end.
    DaemonProcess trayHost;
    ASSERT_TRUE(trayHost.start({"env",     "DISPLAY=" + server.display(),
                                "trayer",  "--edge",
                                "top",     "--align",
                                "right",   "--widthtype",
                                "pixel",   "--width",
                                "120",     "--heighttype",
                                "pixel",   "--height",
                                "24",      "--transparent",
                                "true",    "--alpha",
                                "0",       "--tint",
                                "0xE8E8E8"},
                               "/dev/null"));
    if (!eventually([&] { return probe->selectionOwner("_NET_SYSTEM_TRAY_S0") != XCB_WINDOW_NONE; },
                    std::chrono::seconds(30))) {
        TANDEMVUE_WITHOUT_DAEMON("the tray host did not take the tray selection");
    }
    const xcb_window_t tray = probe->selectionOwner("_NET_SYSTEM_TRAY_S0");

    test::RunningProgram program(TANDEMVUE_PROGRAM, server.display());
    ASSERT_TRUE(program.start()) << program.output() << program.logs();

    // The icon: a window of ours, speaking the embedding protocol, that the tray host has taken
    // into a window of its own.
    xcb_window_t icon = XCB_WINDOW_NONE;
    ASSERT_TRUE(eventually([&] {
        auto icons = shown(program.pid(), [&](xcb_window_t window, const XProbe::Placement& p) {
            return probe->hasProperty(window, "_XEMBED_INFO") && probe->sameClient(p.parent, tray);
        });
        icon = icons.empty() ? xcb_window_t(XCB_WINDOW_NONE) : icons.front();
        return icon != XCB_WINDOW_NONE;
    })) << "no docked icon; "
        << program.logs();
    const auto iconPlace = probe->placement(icon);
    ASSERT_TRUE(iconPlace);
    ASSERT_FALSE(iconPlace->rect.isEmpty());
    // Some time after docking the mark is drawn: more than one colour in the icon's square.
    QImage iconPicture;
    EXPECT_TRUE(eventually([&] {
        iconPicture = probe->grab(iconPlace->rect);
        const QColor ground = dominant(iconPicture, iconPicture.rect());
        for (int y = 0; y < iconPicture.height(); ++y) {
            for (int x = 0; x < iconPicture.width(); ++x) {
                if (distance(iconPicture.pixelColor(x, y), ground) > 60) {
                    return true;
                }
            }
        }
        return false;
    })) << "the icon shows nothing";
    // The icon with the panel around it, as a person sees the tray.
    const QRect around =
        iconPlace->rect.adjusted(-120, -8, 120, 8).intersected(QRect(0, 0, 1920, 1080));
    keep(probe->grab(around), "program-tray-icon");

    auto popups = [&] {
        return shown(program.pid(), [&](xcb_window_t window, const XProbe::Placement& p) {
            return window != icon && p.overrideRedirect && p.parent == probe->root();
        });
    };
    EXPECT_TRUE(popups().empty()) << "the panel waits for a click";

    probe->click(iconPlace->rect.center());
    std::vector<xcb_window_t> opened;
    ASSERT_TRUE(eventually([&] {
        opened = popups();
        return opened.size() == 1;
    })) << "no panel after the click; "
        << program.logs();
    const xcb_window_t popup = opened.front();
    const auto place = probe->placement(popup);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->rect.width(), 300);
    EXPECT_GT(place->rect.height(), 100);
    EXPECT_EQ(probe->property(popup, "_NET_WM_NAME"), "Tandemvue");
    // Against the icon: it overlaps the icon's column, above or below it.
    EXPECT_LE(place->rect.left(), iconPlace->rect.right());
    EXPECT_GE(place->rect.right(), iconPlace->rect.left());
    EXPECT_FALSE(place->rect.intersects(iconPlace->rect));

    // The panel as the screen shows it: the light ground with dark text on it.
    QImage picture;
    EXPECT_TRUE(eventually([&] {
        picture = probe->grab(place->rect);
        return !picture.isNull() && near(pixel(picture, {1, 1}), Qt::white) &&
               showsTheView(picture);
    })) << "the panel is not drawn";
    keep(picture, "program-tray-panel");

    EXPECT_EQ(program.terminate(), 0) << program.logs();
}

TEST_F(TrayProgramTest, WithoutATrayHostTheMainWindowOpensAtStart) {
    ASSERT_EQ(probe->selectionOwner("_NET_SYSTEM_TRAY_S0"), XCB_WINDOW_NONE);
    test::RunningProgram program(TANDEMVUE_PROGRAM, server.display());
    ASSERT_TRUE(program.start()) << program.output() << program.logs();

    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(eventually([&] {
        windows = shown(program.pid(), [&](xcb_window_t window, const XProbe::Placement& p) {
            return !p.overrideRedirect && probe->property(window, "_NET_WM_NAME") == "Tandemvue";
        });
        return !windows.empty();
    })) << "no window; "
        << program.logs();
    ASSERT_EQ(windows.size(), 1u);
    const xcb_window_t window = windows.front();
    const auto place = probe->placement(window);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->rect.width(), 360);
    // A normal window, which the window manager frames, not a popup.
    EXPECT_NE(place->parent, probe->root());
    const std::vector<xcb_atom_t> types = probe->atoms(window, "_NET_WM_WINDOW_TYPE");
    EXPECT_NE(std::find(types.begin(), types.end(), probe->atom("_NET_WM_WINDOW_TYPE_NORMAL")),
              types.end());

    QImage picture;
    EXPECT_TRUE(eventually([&] {
        picture = probe->grab(place->rect);
        return !picture.isNull() && showsTheView(picture);
    })) << "the window is not drawn";
    keep(picture, "program-window-main");

    EXPECT_EQ(program.terminate(), 0) << program.logs();
}

} // namespace
} // namespace tandemvue::test
