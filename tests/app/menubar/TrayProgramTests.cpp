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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

    // Returns once the program that made the window has handled every event sent to it before:
    // two pings of the window answered, the first as the program reads its events, the second
    // after it has handled them.
    bool settled(xcb_window_t window) {
        // The answer goes to the root window for those that watch its structure.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        for (int round = 0; round < 2; ++round) {
            const uint32_t token = ++pings_;
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = atom("WM_PROTOCOLS");
            message.data.data32[0] = atom("_NET_WM_PING");
            message.data.data32[1] = token;
            message.data.data32[2] = window;
            xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&message));
            xcb_flush(connection_);
            bool answered = false;
            const bool done = eventually([&] {
                while (auto* event = xcb_poll_for_event(connection_)) {
                    const auto* reply = reinterpret_cast<xcb_client_message_event_t*>(event);
                    answered = answered || ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                                            reply->data.data32[1] == token);
                    std::free(event);
                }
                return answered;
            });
            if (!done) {
                return false;
            }
        }
        return true;
    }

    // Sets a property of 32-bit cardinals on a window.
    void setCardinals(xcb_window_t window, const char* name, const std::vector<uint32_t>& values) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(name),
                            XCB_ATOM_CARDINAL, 32, uint32_t(values.size()), values.data());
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
    uint32_t pings_ = 0;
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

    // A panel along the top edge of the screen, at its right end, in one colour; its tray
    // window, or none when the tray host could not start.
    xcb_window_t startTray(DaemonProcess& host, const char* tint) {
        if (!host.start({"env",    "DISPLAY=" + server.display(),
                         "trayer", "--edge",
                         "top",    "--align",
                         "right",  "--widthtype",
                         "pixel",  "--width",
                         "120",    "--heighttype",
                         "pixel",  "--height",
                         "24",     "--transparent",
                         "true",   "--alpha",
                         "0",      "--tint",
                         tint},
                        "/dev/null")) {
            return XCB_WINDOW_NONE;
        }
        eventually([&] { return probe->selectionOwner("_NET_SYSTEM_TRAY_S0") != XCB_WINDOW_NONE; },
                   std::chrono::seconds(30));
        return probe->selectionOwner("_NET_SYSTEM_TRAY_S0");
    }

    // The program's icon: a window of its, speaking the embedding protocol, that the tray host
    // has taken into a window of its own.
    xcb_window_t dockedIcon(const RunningProgram& program, xcb_window_t tray) {
        xcb_window_t icon = XCB_WINDOW_NONE;
        eventually([&] {
            auto icons = shown(program.pid(), [&](xcb_window_t window, const XProbe::Placement& p) {
                return probe->hasProperty(window, "_XEMBED_INFO") &&
                       probe->sameClient(p.parent, tray);
            });
            icon = icons.empty() ? xcb_window_t(XCB_WINDOW_NONE) : icons.front();
            return icon != XCB_WINDOW_NONE;
        });
        return icon;
    }

    // The icon's square as the screen shows it once the mark is drawn on it, and the panel's
    // colour around it.
    std::pair<QImage, QColor> iconOnPanel(const QRect& icon) {
        const QRect around = icon.adjusted(-3, -3, 3, 3).intersected(QRect(0, 0, 1920, 1080));
        const QRect inside(icon.topLeft() - around.topLeft(), icon.size());
        QImage picture;
        QColor panel;
        eventually([&] {
            const QImage wide = probe->grab(around);
            if (wide.isNull()) {
                return false;
            }
            // The ring of up to three pixels outside the icon is the panel.
            std::map<QRgb, int> counts;
            for (int y = 0; y < wide.height(); ++y) {
                for (int x = 0; x < wide.width(); ++x) {
                    if (!inside.contains(x, y)) {
                        ++counts[wide.pixel(x, y)];
                    }
                }
            }
            if (counts.empty()) {
                return false;
            }
            panel =
                QColor::fromRgb(std::max_element(counts.begin(), counts.end(), [](auto a, auto b) {
                                    return a.second < b.second;
                                })->first);
            picture = wide.copy(inside);
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x) {
                    if (distance(picture.pixelColor(x, y), panel) > 60) {
                        return true;
                    }
                }
            }
            return false;
        });
        return {picture, panel};
    }

    VirtualXServer server;
    std::unique_ptr<XProbe> probe;
};

TEST_F(TrayProgramTest, TheIconDocksInTheTrayAndAClickOpensThePanelASecondClosesIt) {
    DaemonProcess trayHost;
    const xcb_window_t tray = startTray(trayHost, "0xE8E8E8");
    if (tray == XCB_WINDOW_NONE) {
        TANDEMVUE_WITHOUT_DAEMON("the tray host did not take the tray selection");
    }

    test::RunningProgram program(TANDEMVUE_PROGRAM, server.display());
    ASSERT_TRUE(program.start()) << program.output() << program.logs();
    const xcb_window_t icon = dockedIcon(program, tray);
    ASSERT_NE(icon, XCB_WINDOW_NONE) << "no docked icon; " << program.logs();
    const auto iconPlace = probe->placement(icon);
    ASSERT_TRUE(iconPlace);
    ASSERT_FALSE(iconPlace->rect.isEmpty());
    // Some time after docking the mark is drawn: more than one colour in the icon's square.
    EXPECT_FALSE(iconOnPanel(iconPlace->rect).first.isNull()) << "the icon shows nothing";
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

    // A second click on the icon closes the panel, and it stays closed once the program has
    // handled that click; a third opens it again.
    probe->click(iconPlace->rect.center());
    ASSERT_TRUE(probe->settled(icon));
    EXPECT_TRUE(popups().empty()) << "the panel is still open, or open again";
    probe->click(iconPlace->rect.center());
    EXPECT_TRUE(eventually([&] { return popups().size() == 1; })) << "no panel after a third";
    // A click elsewhere closes it too.
    probe->click(QPoint(400, 600));
    EXPECT_TRUE(eventually([&] { return popups().empty(); }));

    EXPECT_EQ(program.terminate(), 0) << program.logs();
}

// With no colour named by the panel, the icon stands out on a dark panel as on a light one.
TEST_F(TrayProgramTest, TheIconStandsOutOnADarkAndALightPanel) {
    struct Case {
        const char* name;
        const char* tint;
    };
    for (const Case& c : {Case{"dark", "0x202020"}, Case{"light", "0xE8E8E8"}}) {
        SCOPED_TRACE(c.name);
        DaemonProcess trayHost;
        const xcb_window_t tray = startTray(trayHost, c.tint);
        if (tray == XCB_WINDOW_NONE) {
            TANDEMVUE_WITHOUT_DAEMON("the tray host did not take the tray selection");
        }
        ASSERT_FALSE(probe->hasProperty(tray, "_NET_SYSTEM_TRAY_COLORS"));
        test::RunningProgram program(TANDEMVUE_PROGRAM, server.display());
        ASSERT_TRUE(program.start()) << program.output() << program.logs();
        const xcb_window_t icon = dockedIcon(program, tray);
        ASSERT_NE(icon, XCB_WINDOW_NONE) << "no docked icon; " << program.logs();
        const auto [picture, panel] = iconOnPanel(probe->placement(icon)->rect);
        ASSERT_FALSE(picture.isNull()) << "the icon shows nothing";
        keep(picture.scaled(picture.size() * 8), QString("program-tray-icon-%1").arg(c.name));
        EXPECT_LT(distance(panel, QColor(QString(c.tint).replace("0x", "#"))), 30) << panel;
        EXPECT_GE(standingOut(picture, panel), 0.2) << "on " << panel;
        EXPECT_EQ(program.terminate(), 0) << program.logs();
        trayHost.stop();
        ASSERT_TRUE(eventually(
            [&] { return probe->selectionOwner("_NET_SYSTEM_TRAY_S0") == XCB_WINDOW_NONE; }));
    }
}

// A panel that names the colour of its icons gets the mark in that colour, and again when it
// names another.
TEST_F(TrayProgramTest, TheIconTakesTheColourThePanelNames) {
    DaemonProcess trayHost;
    const xcb_window_t tray = startTray(trayHost, "0x202020");
    if (tray == XCB_WINDOW_NONE) {
        TANDEMVUE_WITHOUT_DAEMON("the tray host did not take the tray selection");
    }
    // Normal, error, warning and success colours, 16 bits a channel.
    auto colours = [](uint32_t r, uint32_t g, uint32_t b) {
        return std::vector<uint32_t>{r, g, b, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0};
    };
    probe->setCardinals(tray, "_NET_SYSTEM_TRAY_COLORS", colours(0xffff, 0x8c8c, 0));
    test::RunningProgram program(TANDEMVUE_PROGRAM, server.display());
    ASSERT_TRUE(program.start()) << program.output() << program.logs();
    const xcb_window_t icon = dockedIcon(program, tray);
    ASSERT_NE(icon, XCB_WINDOW_NONE) << "no docked icon; " << program.logs();
    const QRect place = probe->placement(icon)->rect;
    QImage picture;
    EXPECT_TRUE(eventually([&] {
        picture = iconOnPanel(place).first;
        return holds(picture, picture.rect(), QColor(0xff, 0x8c, 0), 6);
    })) << "not in the named orange";
    EXPECT_FALSE(holds(picture, picture.rect(), Qt::white, 30)) << "no two-tone mark";
    keep(picture.scaled(picture.size() * 8), "program-tray-icon-named");

    probe->setCardinals(tray, "_NET_SYSTEM_TRAY_COLORS", colours(0x6666, 0xdddd, 0x6666));
    EXPECT_TRUE(eventually([&] {
        picture = iconOnPanel(place).first;
        return holds(picture, picture.rect(), QColor(0x66, 0xdd, 0x66), 6);
    })) << "not in the green named next";

    // The panel goes, and the program has seen it go (its icon window is gone) before another
    // takes the tray and names blue.
    trayHost.stop();
    ASSERT_TRUE(eventually([&] {
        const auto gone = probe->placement(icon);
        return probe->selectionOwner("_NET_SYSTEM_TRAY_S0") == XCB_WINDOW_NONE &&
               (!gone || !gone->viewable);
    }));
    DaemonProcess nextHost;
    const xcb_window_t next = startTray(nextHost, "0x202020");
    ASSERT_NE(next, XCB_WINDOW_NONE);
    probe->setCardinals(next, "_NET_SYSTEM_TRAY_COLORS", colours(0x6666, 0x9999, 0xffff));
    const xcb_window_t docked = dockedIcon(program, next);
    ASSERT_NE(docked, XCB_WINDOW_NONE) << "not docked in the next tray; " << program.logs();
    EXPECT_TRUE(eventually([&] {
        picture = iconOnPanel(probe->placement(docked)->rect).first;
        return holds(picture, picture.rect(), QColor(0x66, 0x99, 0xff), 6);
    })) << "not in the blue of the next panel";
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
