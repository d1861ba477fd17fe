#include "platform/x11/X11Desktop.hpp"

#include "platform/x11/SessionWatcher.hpp"
#include "platform/x11/X11RandR.hpp"
#include "platform/x11/X11Support.hpp"

// Qt before Xlib, whose macros would clash with Qt's names.
#include <QString>
#include <QUuid>

#include <spdlog/logger.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

namespace tandemvue::platform {

namespace {

// Marks modes and monitors as ours on a server shared with other programs. removeLeftovers()
// deletes by this prefix, and readDisplays() leaves such modes out of a display's list.
constexpr const char* ourPrefix = "TANDEMVUE-";

// A version 5 UUID is computed from the namespace and the key alone, so the same key gives the
// same id in each run. Changing the namespace would change the ids of the displays.
std::string uuidFor(const QString& key) {
    static const QUuid space("{b0c7d53e-4a61-4f9b-8e2d-31a5c6f7e812}");
    return QUuid::createUuidV5(space, key).toString(QUuid::WithoutBraces).toUpper().toStdString();
}

bool isOurs(const std::string& name) {
    return name.rfind(ourPrefix, 0) == 0;
}

// The instance that made a mode or monitor of ours: the last field of its name, which names
// the selection it owns while it runs (16 hex digits), or in what older versions left, its
// process id. A mode an older version spanned a monitor with ("TANDEMVUE-1920x1080") has none.
std::optional<std::string> ownerOf(const std::string& name) {
    const auto dash = name.rfind('-');
    if (!isOurs(name) || dash < std::strlen(ourPrefix)) {
        return std::nullopt;
    }
    const std::string owner = name.substr(dash + 1);
    const auto all = [&](const char* digits) {
        return !owner.empty() && owner.find_first_not_of(digits) == std::string::npos;
    };
    if ((owner.size() == 16 && all("0123456789abcdef")) || all("0123456789")) {
        return owner;
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    return text;
}

std::string selectionOf(const std::string& owner) {
    return "TANDEMVUE_OWNER_" + owner;
}

// A fresh name for this instance: no two instances sharing a server, whatever their process
// ids or machines, take the same.
std::string randomOwner() {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", unsigned(random()), unsigned(random()));
    return text;
}

// A display's pixels in the root: its corner where the mapping puts it, its mode's pixels.
x11::PixelBox rootBox(const x11::RootMapping& map, Point corner, const DisplayMode* mode) {
    // The mapped corner can fall between two pixels and is rounded to the nearest. Without a mode
    // the box keeps its corner but has no size.
    const Point at = map.toRoot(corner);
    return {int(std::lround(at.x)), int(std::lround(at.y)), mode ? mode->pixelWidth : 0,
            mode ? mode->pixelHeight : 0};
}

// Millimetres of a size at 96 pixels per inch, for what has no physical size.
uint32_t millimetres(int pixels) {
    // 1920 pixels become 508 mm.
    return uint32_t(std::lround(pixels * 25.4 / 96));
}

// Xlib reports errors through one process-wide handler; the monitor requests are checked by
// reading the monitors back instead, so errors on our own connections are only swallowed.
std::mutex xlibMutex;
std::set<Display*> ourXlibDisplays;
XErrorHandler previousHandler = nullptr;

int onXlibError(Display* display, XErrorEvent* event) {
    {
        // The lock covers the lookup alone and is released before the previous handler runs, since
        // that handler is foreign code.
        std::lock_guard lock(xlibMutex);
        if (ourXlibDisplays.count(display)) {
            return 0;
        }
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

Display* openXlib(const std::string& name) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
        return nullptr;
    }
    std::lock_guard lock(xlibMutex);
    if (ourXlibDisplays.empty()) {
        previousHandler = XSetErrorHandler(onXlibError);
    }
    ourXlibDisplays.insert(display);
    return display;
}

// When a server goes away Xlib calls one process-wide handler, which ends the process; GDK's (a
// platform theme may load it) does so with _exit, which skips the program's way out. This one
// ends it with exit(), which runs it.
int onXlibServerGone(Display* /*display*/) {
    std::exit(1);
}

void closeXlib(Display* display) {
    if (!display) {
        return;
    }
    {
        std::lock_guard lock(xlibMutex);
        ourXlibDisplays.erase(display);
    }
    XCloseDisplay(display);
}

} // namespace

// --- Construction ------------------------------------------------------------------------------

X11Desktop::X11Desktop(Options options, std::string displayName)
    : options_(options), displayName_(std::move(displayName)) {
    followGate_->desktop = this;
}

X11Desktop::~X11Desktop() {
    {
        // Waits for a reading of the server that has begun; none begins after.
        std::lock_guard closed(followGate_->mutex);
        followGate_->desktop = nullptr;
    }
    stopWatching();
    // The desktop goes back to the main display alone: no monitor of ours stays behind.
    std::lock_guard lock(mutex_);
    if (connection_) {
        Displays alone;
        for (const auto& [id, d] : displays_) {
            if (!d.isVirtual) {
                alone[id] = d;
                alone[id].mirrorOf = nullDisplay;
            }
        }
        if (alone.count(main_)) {
            project(alone, main_, displays_);
        }
    }
    closeXlib(xlib_);
    if (connection_) {
        xcb_disconnect(connection_);
    }
}

// Gives the reason why a server cannot be used, or an empty string when it can. The tests go from
// a missing server to XWayland, then missing RandR, then too old a RandR, and the first that
// applies is reported. It uses a connection of its own, closed before returning, so it needs no
// X11Desktop.
std::string X11Desktop::whyUnusable(const std::string& displayName) {
    const std::string shown = displayName.empty() ? "$DISPLAY" : displayName;
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    std::string why;
    if (!c || xcb_connection_has_error(c)) {
        why = "aucun serveur X sur " + shown;
    } else if (const char* name = "XWAYLAND"; [&] {
                   auto* e = xcb_query_extension_reply(
                       c, xcb_query_extension(c, uint16_t(std::strlen(name)), name), nullptr);
                   bool present = e && e->present;
                   free(e);
                   return present;
               }()) {
        why = "session Wayland (XWayland sur " + shown +
              ") : seules les sessions X11 sont prises en charge";
    } else if (const auto* ext = xcb_get_extension_data(c, &xcb_randr_id); !ext || !ext->present) {
        why = "le serveur X " + shown + " n'a pas RandR";
    } else {
        // The server may answer with a lower version than the one asked for: 1.4 is refused, 1.5
        // and 2.0 pass. Monitor objects came with 1.5. No reply at all is refused too and shown as
        // "?".
        auto* v = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr);
        if (!v || (v->major_version == 1 && v->minor_version < 5) || v->major_version < 1) {
            why = "le serveur X " + shown + " a RandR " +
                  (v ? std::to_string(v->major_version) + "." + std::to_string(v->minor_version)
                     : std::string("?")) +
                  ", il faut RandR 1.5 ou plus";
        }
        free(v);
    }
    // xcb_connect() returns an object even when the connection fails, and that object must still
    // be released.
    if (c) {
        xcb_disconnect(c);
    }
    return why;
}

bool X11Desktop::serverAnswers(const std::string& displayName) {
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    bool answers = c && !xcb_connection_has_error(c);
    if (c) {
        xcb_disconnect(c);
    }
    return answers;
}

bool X11Desktop::serverHasMonitors(const std::string& displayName) {
    return whyUnusable(displayName).empty();
}

std::shared_ptr<X11Desktop> X11Desktop::open(const std::string& displayName, Options options,
                                             std::string* why) {
    std::string reason = whyUnusable(displayName);
    std::shared_ptr<X11Desktop> desktop;
    if (reason.empty()) {
        desktop = std::shared_ptr<X11Desktop>(new X11Desktop(options, displayName));
        if (!desktop->connect()) {
            desktop.reset();
            reason = "aucune sortie d'ecran allumee sur le serveur X";
        }
    }
    if (!desktop) {
        if (why) {
            *why = reason;
        }
        return nullptr;
    }
    XSetIOErrorHandler(onXlibServerGone);
    desktop->watchScreenSaver();
    desktop->watchSession();
    return desktop;
}

bool X11Desktop::connect() {
    std::lock_guard lock(mutex_);
    const char* name = displayName_.empty() ? nullptr : displayName_.c_str();
    int screenNumber = 0;
    connection_ = xcb_connect(name, &screenNumber);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return false;
    }
    free(xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 6),
                                       nullptr));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem; ++i) {
        xcb_screen_next(&it);
    }
    root_ = it.data->root;
    // The screen as the user has it, whose density the clean-up keeps when it shrinks it.
    screen_ = {it.data->width_in_pixels, it.data->height_in_pixels, it.data->width_in_millimeters,
               it.data->height_in_millimeters};
    userScreen_ = screen_;
    xlib_ = openXlib(displayName_);
    if (!xlib_ || !claimOwnership()) {
        return false;
    }
    removeLeftovers();
    rootMap_.scale = x11::desktopScale(connection_, root_, screenNumber);
    readDisplays();
    setScreen_ = screen_;
    keepUserScreenLocked(setScreen_);
    return main_ != nullDisplay;
}

std::shared_ptr<Platform> X11Desktop::platform() {
    // One object stands behind each service set here, so they share the same layout and the same
    // mutex.
    auto self = shared_from_this();
    auto p = std::make_shared<Platform>();
    p->backend = "x11";
    p->displays = self;
    p->virtualDisplays = self;
    p->windows = self;
    p->capture = self;
    p->events = self;
    p->permissions = self;
    p->workspace = self;
    return p;
}

// --- The server's outputs, modes and CRTCs -----------------------------------------------------

bool X11Desktop::setScreenSize(int width, int height) {
    // The user's own size has the user's millimetres; any other, the user's pixels per
    // millimetre (96 dpi when the server gave none).
    const ScreenSize& user = userScreen_;
    auto mm = [](int pixels, int userPixels, uint32_t userMm) {
        return userPixels > 0 && userMm > 0
                   ? uint32_t(std::max(1L, std::lround(double(userMm) * pixels / userPixels)))
                   : millimetres(pixels);
    };
    const ScreenSize wanted{width, height, mm(width, user.width, user.mmWidth),
                            mm(height, user.height, user.mmHeight)};
    if (wanted == screen_) {
        return true;
    }
    auto* error = xcb_request_check(
        connection_,
        xcb_randr_set_screen_size_checked(connection_, root_, uint16_t(width), uint16_t(height),
                                          wanted.mmWidth, wanted.mmHeight));
    if (error) {
        free(error);
        return false;
    }
    screen_ = wanted;
    setScreen_ = wanted;
    return true;
}

void X11Desktop::screenNotified(const x11::ScreenSize& screen) {
    std::lock_guard lock(notifiedMutex_);
    notified_ = screen;
}

std::pair<int, int> X11Desktop::extentLocked() const {
    std::pair<int, int> extent;
    for (const auto& [id, d] : displays_) {
        const bool counted = d.isVirtual ? d.active() : d.online;
        if (counted && d.currentMode < d.modes.size()) {
            const x11::PixelBox r = rootBox(rootMap_, d.origin, &d.modes[d.currentMode]);
            extent = {std::max(extent.first, r.x + r.width - shift_.first),
                      std::max(extent.second, r.y + r.height - shift_.second)};
        }
    }
    return extent;
}

void X11Desktop::keepUserScreenLocked(ScreenSize user) {
    userScreen_ = user;
    // A screen larger than everything it shows (`--fb`, panning) is what the user wants it to
    // be; one that only holds it (a tool fits the screen to what it moved) follows the outputs.
    const auto extent = extentLocked();
    userFloor_ = {user.width > extent.first || user.height > extent.second
                      ? std::pair{user.width, user.height}
                      : std::pair{0, 0}};
}

void X11Desktop::followScreenLocked() {
    ScreenSize seen = screen_;
    {
        std::lock_guard lock(notifiedMutex_);
        if (notified_.width == seen.width && notified_.height == seen.height) {
            seen.mmWidth = notified_.mmWidth;
            seen.mmHeight = notified_.mmHeight;
        }
    }
    screen_.mmWidth = seen.mmWidth;
    screen_.mmHeight = seen.mmHeight;
    if (seen == setScreen_) {
        return; // the program's own
    }
    // Someone else set the screen: that is the user's now, less what the program added.
    setScreen_ = seen;
    auto less = [](int pixels, int added, uint32_t mm) {
        const int left = std::max(1, pixels - added);
        return std::pair{left, uint32_t(std::lround(double(mm) * left / std::max(1, pixels)))};
    };
    const auto [w, mmW] = less(seen.width, shift_.first, seen.mmWidth);
    const auto [h, mmH] = less(seen.height, shift_.second, seen.mmHeight);
    keepUserScreenLocked({w, h, mmW, mmH});
}

// Takes no lock although lastFailure() does: the caller already holds mutex_. The text stays until
// another failure replaces it or showVirtual() succeeds.
void X11Desktop::fail(std::string why) {
    desktopLog().error("ecran virtuel impossible : {}", why);
    failure_ = std::move(why);
}

std::string X11Desktop::lastFailure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

namespace {

std::string outputName(const x11::RandRState& state, uint32_t output) {
    const auto* o = state.output(output);
    return o && !o->name.empty() ? o->name : "sans nom (" + std::to_string(output) + ")";
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

void dropOutputMode(xcb_connection_t* c, uint32_t output, uint32_t mode) {
    free(xcb_request_check(c, xcb_randr_delete_output_mode_checked(c, output, mode)));
}

void forgetMode(xcb_connection_t* c, uint32_t output, uint32_t mode) {
    if (output != 0) {
        dropOutputMode(c, output, mode);
    }
    free(xcb_request_check(c, xcb_randr_destroy_mode_checked(c, mode)));
}

} // namespace

bool X11Desktop::lightOutput(const x11::RandRState& state, uint32_t crtc, x11::PixelBox rect,
                             uint32_t mode, uint32_t output, int refresh) {
    if (options_.driverRefuses && options_.driverRefuses(outputName(state, output), refresh)) {
        return false;
    }
    // One that shows a display of ours already keeps the turn another program gave it.
    if (const auto* current = state.crtc(crtc); current && current->mode != 0) {
        return x11::setCrtc(connection_, state, crtc, rect.x, rect.y, mode, current->rotation,
                            {output});
    }
    return x11::lightCrtc(connection_, state, crtc, rect.x, rect.y, mode, {output});
}

bool X11Desktop::showVirtual(DisplayID id, x11::PixelBox rect) {
    auto state = x11::readRandR(connection_, root_);
    if (!state) {
        fail("le serveur X ne donne pas ses sorties d'ecran");
        return false;
    }
    const OutputInUse use = virtualOutputs_.count(id) ? virtualOutputs_[id] : OutputInUse{};
    const std::string size = sizeText(rect.width, rect.height);
    // Another program took it since the server was last followed: it is let go, not lit again.
    if (use.output != 0 && !drivesOurs(*state, use)) {
        fail("un autre programme a eteint l'ecran " + use.name);
        return false;
    }
    if (const auto* current = state->mode(use.mode); use.output != 0 && current &&
                                                     current->info.width == rect.width &&
                                                     current->info.height == rect.height) {
        // The same size: it only moves.
        const auto* crtc = state->crtc(use.crtc);
        if (crtc && crtc->mode == use.mode && crtc->x == rect.x && crtc->y == rect.y) {
            return true;
        }
        if (lightOutput(*state, use.crtc, rect, use.mode, use.output,
                        int(std::lround(x11::refreshOf(current->info))))) {
            return true;
        }
        fail("le serveur X ne place pas la sortie " + outputName(*state, use.output) + " (" + size +
             ") en " + std::to_string(rect.x) + "," + std::to_string(rect.y));
        return false;
    }

    // Where it can go: the output it has, then every free connector with each free CRTC that
    // can drive it, the names of virtual connectors first. Drivers refuse a mode on some
    // connectors (nothing plugged in, a limited clock) that another, or a lower refresh, takes.
    std::vector<std::pair<uint32_t, uint32_t>> candidates;
    if (use.output != 0) {
        candidates.emplace_back(use.output, use.crtc);
    }
    std::set<uint32_t> taken;
    for (const auto& [other, u] : virtualOutputs_) {
        taken.insert(u.output);
        taken.insert(u.crtc);
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& o : state->outputs) {
            bool virtualName = o.name.rfind("VIRTUAL", 0) == 0 || o.name.rfind("DUMMY", 0) == 0;
            if (o.connected || o.crtc != 0 || taken.count(o.id) || (pass == 0) != virtualName) {
                continue;
            }
            for (uint32_t c : o.crtcs) {
                const auto* crtc = state->crtc(c);
                if (crtc && crtc->mode == 0 && crtc->outputs.empty() && !taken.count(c)) {
                    candidates.emplace_back(o.id, c);
                }
            }
        }
    }
    if (candidates.empty()) {
        fail("aucun connecteur d'ecran libre sur ce serveur X (toutes ses sorties sont "
             "branchees ou sans CRTC libre)");
        return false;
    }
    std::vector<std::string> refused;
    bool modeMade = false;
    for (int refresh : {60, 50, 30}) {
        char name[96];
        std::snprintf(name, sizeof name, "%s%dx%d-%dHz-%u-%s", ourPrefix, rect.width, rect.height,
                      refresh, id & 0xffff, owner_.c_str());
        xcb_randr_mode_info_t info = x11::reducedBlankingMode(rect.width, rect.height, refresh);
        info.name_len = uint16_t(std::strlen(name));
        auto* made = xcb_randr_create_mode_reply(
            connection_,
            xcb_randr_create_mode(connection_, root_, info, uint32_t(info.name_len), name),
            nullptr);
        const uint32_t mode = made ? made->mode : 0;
        free(made);
        if (mode == 0) {
            continue;
        }
        modeMade = true;
        for (const auto& [output, crtc] : candidates) {
            auto* error = xcb_request_check(
                connection_, xcb_randr_add_output_mode_checked(connection_, output, mode));
            const bool added = error == nullptr;
            free(error);
            if (added && lightOutput(*state, crtc, rect, mode, output, refresh)) {
                if (use.output != 0) {
                    if (use.output != output) {
                        // Off the connector that refused its new size.
                        x11::setCrtc(connection_, *state, use.crtc, 0, 0, 0,
                                     XCB_RANDR_ROTATION_ROTATE_0, {});
                    }
                    forgetMode(connection_, use.output, use.mode);
                }
                virtualOutputs_[id] = {output, crtc, mode, outputName(*state, output)};
                if (!refused.empty() || refresh != 60) {
                    desktopLog().info("ecran virtuel : {} en {} a {} Hz (refuse par {})",
                                      outputName(*state, output), size, refresh,
                                      refused.empty() ? std::string("aucune") : joined(refused));
                }
                return true;
            }
            if (added) {
                dropOutputMode(connection_, output, mode);
            }
            if (std::find(refused.begin(), refused.end(), outputName(*state, output)) ==
                refused.end()) {
                refused.push_back(outputName(*state, output));
            }
        }
        forgetMode(connection_, 0, mode);
    }
    if (!modeMade) {
        fail("le serveur X refuse un mode de " + size);
    } else {
        fail("le serveur X n'allume aucune sortie en " + size + " a 60, 50 ou 30 Hz (refuse par " +
             joined(refused) + ")");
    }
    return false;
}

bool X11Desktop::drivesOurs(const x11::RandRState& state, const OutputInUse& use) {
    return x11::drivesAtSize(state, use.crtc, use.output, use.mode);
}

void X11Desktop::hideVirtual(DisplayID id) {
    auto it = virtualOutputs_.find(id);
    if (it == virtualOutputs_.end()) {
        return;
    }
    const OutputInUse use = it->second;
    virtualOutputs_.erase(it);
    // Only while it still drives our output in our mode: a driver that shares its CRTCs may
    // have given it to a monitor meanwhile.
    if (auto state = x11::readRandR(connection_, root_); state && drivesOurs(*state, use)) {
        x11::setCrtc(connection_, *state, use.crtc, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {});
    }
    forgetMode(connection_, use.output, use.mode);
}

void X11Desktop::readScreenSize() {
    auto* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr);
    if (geometry) {
        screen_.width = geometry->width;
        screen_.height = geometry->height;
        free(geometry);
    }
}

X11Desktop::Found X11Desktop::physicalDisplays(const x11::RandRState& state) const {
    Found found;
    std::set<uint32_t> ours;
    for (const auto& [id, use] : virtualOutputs_) {
        ours.insert(use.output);
    }
    const x11::RandRCrtc* mainCrtc = nullptr;
    for (const auto& o : state.outputs) {
        const auto* crtc = state.crtc(o.crtc);
        if (!crtc || crtc->mode == 0 || ours.count(o.id)) {
            continue;
        }
        DisplayState d;
        d.id = o.id;
        d.online = true;
        d.outputName = o.name;
        d.crtc = crtc->id;

        // The vendor, product and serial numbers of the monitor's EDID, when it has one.
        xcb_atom_t edid = x11::atom(connection_, "EDID");
        auto* prop = xcb_randr_get_output_property_reply(
            connection_,
            xcb_randr_get_output_property(connection_, o.id, edid, XCB_ATOM_ANY, 0, 32, 0, 0),
            nullptr);
        if (prop && xcb_randr_get_output_property_data_length(prop) >= 16) {
            const uint8_t* e = xcb_randr_get_output_property_data(prop);
            d.vendor = uint32_t(e[8]) << 8 | e[9];
            d.product = uint32_t(e[10]) | uint32_t(e[11]) << 8;
            d.serial = uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 |
                       uint32_t(e[15]) << 24;
        }
        free(prop);
        d.uuid = uuidFor(QString("x11:%1:%2:%3:%4")
                             .arg(QString::fromStdString(o.name))
                             .arg(d.vendor)
                             .arg(d.product)
                             .arg(d.serial));

        // The output's own modes; the one in use may be another program's, then it is the
        // output's current mode only.
        auto modeOf = [&](uint32_t id, int width, int height, double refresh) {
            return DisplayMode{int32_t(id),
                               int(rootMap_.points(width)),
                               int(rootMap_.points(height)),
                               width,
                               height,
                               refresh};
        };
        // Each mode at its size on the screen: turned and transformed as the CRTC is now.
        for (uint32_t id : o.modes) {
            const auto* m = state.mode(id);
            if (m && !isOurs(m->name)) {
                const x11::PixelSize size = crtc->onScreen(m->info);
                d.modes.push_back(modeOf(m->id, size.width, size.height, x11::refreshOf(m->info)));
            }
        }
        auto current = std::find_if(d.modes.begin(), d.modes.end(), [&](const DisplayMode& m) {
            return uint32_t(m.ioModeID) == crtc->mode;
        });
        if (current == d.modes.end()) {
            const auto* m = state.mode(crtc->mode);
            double refresh = m ? x11::refreshOf(m->info) : 60;
            d.modes.push_back(modeOf(crtc->mode, crtc->width, crtc->height, refresh));
            current = d.modes.end() - 1;
        }
        d.currentMode = size_t(current - d.modes.begin());
        d.millimeters = {double(o.mmWidth), double(o.mmHeight)};
        // The primary output, else the one at the root's corner, else the first.
        bool better = !mainCrtc || (o.id == state.primary && found.main != state.primary) ||
                      (found.main != state.primary && crtc->x == 0 && crtc->y == 0 &&
                       (mainCrtc->x != 0 || mainCrtc->y != 0));
        if (better) {
            found.main = d.id;
            mainCrtc = crtc;
        }
        found.displays[d.id] = d;
    }
    // While no primary output says otherwise, the main display stays the one it was, a display
    // of ours too while it shows.
    if (found.main != nullDisplay && main_ != found.main && state.primary != found.main) {
        if (const auto* crtc = crtcOf(state, found.displays, main_)) {
            found.main = main_;
            mainCrtc = crtc;
        }
    }
    if (mainCrtc) {
        found.corner = {mainCrtc->x, mainCrtc->y};
    }
    return found;
}

const x11::RandRCrtc* X11Desktop::crtcOf(const x11::RandRState& state, const Displays& monitors,
                                         DisplayID id) const {
    if (auto monitor = monitors.find(id); monitor != monitors.end()) {
        return state.crtc(monitor->second.crtc);
    }
    auto ours = virtualOutputs_.find(id);
    return ours != virtualOutputs_.end() ? state.crtc(ours->second.crtc) : nullptr;
}

void X11Desktop::readDisplays() {
    auto state = x11::readRandR(connection_, root_);
    if (!state) {
        displays_.clear();
        main_ = nullDisplay;
        return;
    }
    Found found = physicalDisplays(*state);
    displays_ = std::move(found.displays);
    main_ = found.main;
    if (main_ == nullDisplay) {
        return;
    }
    // Global points start at the main display's corner.
    rootMap_.origin = {-rootMap_.points(found.corner.first), -rootMap_.points(found.corner.second)};
    for (auto& [id, d] : displays_) {
        const auto* crtc = state->crtc(d.crtc);
        d.origin = rootMap_.toGlobal(crtc->x, crtc->y);
    }
    readScreenSize();
}

bool X11Desktop::claimOwnership() {
    owner_ = randomOwner();
    ownerWindow_ = xcb_generate_id(connection_);
    const uint32_t values[] = {1};
    free(xcb_request_check(
        connection_, xcb_create_window_checked(connection_, 0, ownerWindow_, root_, -10, -10, 1, 1,
                                               0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                               XCB_CW_OVERRIDE_REDIRECT, values)));
    const xcb_atom_t selection = x11::atom(connection_, selectionOf(owner_).c_str());
    xcb_set_selection_owner(connection_, ownerWindow_, selection, XCB_CURRENT_TIME);
    auto* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection), nullptr);
    const bool owned = reply && reply->owner == ownerWindow_;
    free(reply);
    return owned;
}

bool X11Desktop::ownerRuns(const std::string& owner) {
    if (owner == owner_) {
        return true;
    }
    // The server gives up a selection when its owner's connection closes, however it ended.
    const xcb_atom_t selection = x11::atom(connection_, selectionOf(owner).c_str(), true);
    if (selection == XCB_ATOM_NONE) {
        return false;
    }
    auto* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection), nullptr);
    const bool runs = reply && reply->owner != XCB_WINDOW_NONE;
    free(reply);
    return runs;
}

void X11Desktop::serverChanged() {
    // One reading for a burst of notifications: a later one queues another.
    if (followQueued_.exchange(true)) {
        return;
    }
    // Through the gate, not a strong reference: the desktop must never end on its own event
    // thread, nor be read once its destructor has begun.
    events_.post([gate = followGate_] {
        std::lock_guard open(gate->mutex);
        if (X11Desktop* self = gate->desktop) {
            self->followQueued_ = false;
            self->withWindowsMoved([self] {
                self->followServerLocked();
                return true;
            });
        }
    });
}

void X11Desktop::followServerLocked() {
    auto state = x11::readRandR(connection_, root_);
    if (!state) {
        return;
    }
    // A display of ours stays ours while its CRTC drives its output in its mode; anything else
    // is another program's doing, which is followed and never undone.
    std::vector<std::pair<DisplayID, std::string>> lost;
    std::set<uint32_t> taken; // their outputs
    for (auto it = virtualOutputs_.begin(); it != virtualOutputs_.end();) {
        const OutputInUse use = it->second;
        const auto* output = state->output(use.output);
        if (drivesOurs(*state, use)) {
            ++it;
            continue;
        }
        lost.emplace_back(it->first, output ? output->name : use.name);
        taken.insert(use.output);
        it = virtualOutputs_.erase(it);
        // The mode goes with the display, unless the other program drives something with it.
        const bool inUse = std::any_of(state->crtcs.begin(), state->crtcs.end(),
                                       [&](const x11::RandRCrtc& c) { return c.mode == use.mode; });
        if (!inUse) {
            forgetMode(connection_, use.output, use.mode);
        }
    }

    auto letGo = [&](Displays& next) {
        for (const auto& [id, output] : lost) {
            desktopLog().error("ecran virtuel eteint par un autre programme : sortie {}", output);
            switchedOffElsewhereLocked(next, id, output);
        }
    };
    Found found = physicalDisplays(*state);
    if (found.main == nullDisplay) {
        // Nothing else lit: the rest is read once the server shows something again.
        if (!lost.empty()) {
            Displays next = displays_;
            letGo(next);
            adoptLocked(std::move(next), main_);
        }
        return;
    }
    readScreenSize();
    const x11::RootMapping now{
        rootMap_.scale,
        {-rootMap_.points(found.corner.first), -rootMap_.points(found.corner.second)}};
    Displays next = std::move(found.displays);
    int left = INT32_MAX, top = INT32_MAX;
    for (auto& [id, d] : next) {
        const auto* crtc = state->crtc(d.crtc);
        d.origin = now.toGlobal(crtc->x, crtc->y);
        // An output another program took from us was never moved over by the program.
        if (!taken.count(id)) {
            left = std::min(left, crtc->x);
            top = std::min(top, crtc->y);
        }
        // A mirror stays one while it stands on its source, a monitor or a display of ours.
        auto before = displays_.find(id);
        if (before != displays_.end() && before->second.mirrorOf != nullDisplay) {
            const auto* sourceCrtc = crtcOf(*state, next, before->second.mirrorOf);
            if (sourceCrtc && sourceCrtc->x == crtc->x && sourceCrtc->y == crtc->y) {
                d.mirrorOf = before->second.mirrorOf;
            }
        }
    }
    // What the program moved the physical outputs by cannot be more than where they stand.
    shift_ = {std::min(shift_.first, left), std::min(shift_.second, top)};
    for (const auto& [id, d] : displays_) {
        if (!d.isVirtual) {
            continue;
        }
        DisplayState v = d;
        if (auto use = virtualOutputs_.find(id); use != virtualOutputs_.end()) {
            const auto* crtc = state->crtc(use->second.crtc);
            v.origin = now.toGlobal(crtc->x, crtc->y);
        }
        next[id] = v;
    }
    letGo(next);
    // A main display that mirrors hands over to what it shows, which stands at its corner.
    DisplayID main = found.main;
    if (const auto* root = rootOf(next, &next[main]); root && root->active()) {
        main = root->id;
    }
    rootMap_.origin = now.origin;
    adoptLocked(std::move(next), main);
    followScreenLocked();
    // The room the program made left of or above the monitors goes back with the display that
    // needed it, as far as the displays left do not need it; an output another program took
    // stays where that program left it.
    if (lost.empty()) {
        return;
    }
    Point needed{rootMap_.origin.x + rootMap_.points(shift_.first),
                 rootMap_.origin.y + rootMap_.points(shift_.second)};
    for (const auto& [id, d] : displays_) {
        if (d.online && !taken.count(id)) {
            needed = {std::min(needed.x, d.origin.x), std::min(needed.y, d.origin.y)};
        }
    }
    const std::pair<int, int> back{int(std::lround(rootMap_.pixels(needed.x - rootMap_.origin.x))),
                                   int(std::lround(rootMap_.pixels(needed.y - rootMap_.origin.y)))};
    if (back == std::pair{0, 0}) {
        return;
    }
    // Global points start at the main display's corner: when that program made the taken output
    // the main one, the others move back instead, and the user's corner with them.
    const bool mainTaken = taken.count(main_) > 0;
    Displays given = displays_;
    for (auto& [id, d] : given) {
        if (taken.count(id) > 0 && !mainTaken) {
            d.origin.x += rootMap_.points(back.first);
            d.origin.y += rootMap_.points(back.second);
        } else if (taken.count(id) == 0 && mainTaken) {
            d.origin.x -= rootMap_.points(back.first);
            d.origin.y -= rootMap_.points(back.second);
        }
    }
    if (mainTaken) {
        shift_ = {shift_.first - back.first, shift_.second - back.second};
    }
    if (followLayoutLocked(given, main_, true)) {
        adoptLocked(std::move(given), main_);
    }
}

void X11Desktop::removeLeftovers() {
    // The modes of an instance of ours that is gone, and the outputs they drive.
    auto state = x11::readRandR(connection_, root_);
    if (!state) {
        return;
    }
    bool removed = false;
    for (const auto& m : state->modes) {
        if (!isOurs(m.name)) {
            continue;
        }
        auto owner = ownerOf(m.name);
        if (owner && ownerRuns(*owner)) {
            continue;
        }
        for (const auto& crtc : state->crtcs) {
            if (crtc.mode != m.id) {
                continue;
            }
            // A virtual display's output goes off; one that an older version spanned (its mode
            // names no owner) goes back to a mode of its own, the first the span held (the
            // screen holds that one), else its first.
            uint32_t own = 0, held = 0;
            for (uint32_t o : owner ? std::vector<uint32_t>{} : crtc.outputs) {
                const auto* output = state->output(o);
                for (size_t i = 0; output && held == 0 && i < output->modes.size(); ++i) {
                    const auto* candidate = state->mode(output->modes[i]);
                    if (candidate && !isOurs(candidate->name)) {
                        own = own ? own : candidate->id;
                        if (candidate->info.width <= m.info.width &&
                            candidate->info.height <= m.info.height) {
                            held = candidate->id;
                        }
                    }
                }
            }
            own = held ? held : own;
            x11::setCrtc(connection_, *state, crtc.id, crtc.x, crtc.y, own, crtc.rotation,
                         own ? crtc.outputs : std::vector<uint32_t>{});
        }
        for (const auto& o : state->outputs) {
            if (std::find(o.modes.begin(), o.modes.end(), m.id) != o.modes.end()) {
                dropOutputMode(connection_, o.id, m.id);
            }
        }
        forgetMode(connection_, 0, m.id);
        removed = true;
    }

    // Monitors set by an older version of ours.
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(xlib_, root_, False, &count);
    for (int i = 0; i < count; ++i) {
        char* raw = XGetAtomName(xlib_, monitors[i].name);
        std::string name = raw ? raw : "";
        if (raw) {
            XFree(raw);
        }
        auto owner = ownerOf(name);
        if (isOurs(name) && !(owner && ownerRuns(*owner))) {
            XRRDeleteMonitor(xlib_, root_, monitors[i].name);
            removed = true;
        }
    }
    if (monitors) {
        XRRFreeMonitors(monitors);
    }
    XSync(xlib_, False);
    if (!removed) {
        return;
    }

    // What is left moves to the root's corner, and the screen shrinks around it.
    state = x11::readRandR(connection_, root_);
    if (!state) {
        return;
    }
    int minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
    for (const auto& crtc : state->crtcs) {
        if (crtc.mode != 0) {
            minX = std::min(minX, crtc.x);
            minY = std::min(minY, crtc.y);
            maxX = std::max(maxX, crtc.x + crtc.width);
            maxY = std::max(maxY, crtc.y + crtc.height);
        }
    }
    if (minX == INT32_MAX) {
        return;
    }
    for (const auto& crtc : state->crtcs) {
        if (crtc.mode != 0 && (minX != 0 || minY != 0)) {
            x11::setCrtc(connection_, *state, crtc.id, crtc.x - minX, crtc.y - minY, crtc.mode,
                         crtc.rotation, crtc.outputs);
        }
    }
    readScreenSize();
    setScreenSize(maxX - minX, maxY - minY);
}

// --- Projection of the layout onto the server --------------------------------------------------

bool X11Desktop::project(const Displays& next, DisplayID main, const Displays& from) {
    if (next.find(main) == next.end()) {
        return false;
    }
    // A physical output that mirrors keeps its own mode at its source's corner: the screen
    // holds it too.
    Rect all;
    for (const auto& [id, d] : next) {
        if (d.active()) {
            all = unionOf(all, d.bounds());
        } else if (d.online && !d.isVirtual) {
            const auto* source = rootOf(next, &d);
            all = unionOf(all, Rect{source ? source->origin : d.origin, d.bounds().size});
        }
    }
    if (all.isEmpty()) {
        return false;
    }
    // Virtual displays that no longer show give their output back first.
    for (const auto& id : [&] {
             std::vector<DisplayID> gone;
             for (const auto& [vid, use] : virtualOutputs_) {
                 auto it = next.find(vid);
                 if (it == next.end() || !it->second.active()) {
                     gone.push_back(vid);
                 }
             }
             return gone;
         }()) {
        hideVirtual(id);
    }

    // Every display's pixels from the new desktop's corner: a display has its mode's pixels,
    // which a physical output's odd size may make other than its points times the scale.
    // The root's corner stays where the user had it, unless a display of ours goes left of or
    // above it: the physical outputs then move over by that much, and back when it goes.
    const Point userCorner{rootMap_.origin.x + rootMap_.points(shift_.first),
                           rootMap_.origin.y + rootMap_.points(shift_.second)};
    const x11::RootMapping after{
        rootMap_.scale, {std::min(all.minX(), userCorner.x), std::min(all.minY(), userCorner.y)}};
    const std::pair<int, int> shift{
        int(std::lround((userCorner.x - after.origin.x) * rootMap_.scale)),
        int(std::lround((userCorner.y - after.origin.y) * rootMap_.scale))};
    auto place = [&](const DisplayState& d) {
        const auto* source = rootOf(next, &d);
        return rootBox(after, source ? source->origin : d.origin,
                       d.currentMode < d.modes.size() ? &d.modes[d.currentMode] : nullptr);
    };
    int width = 0, height = 0;
    for (const auto& [id, d] : next) {
        if (d.active() || (d.online && !d.isVirtual)) {
            const x11::PixelBox r = place(d);
            width = std::max(width, r.x + r.width);
            height = std::max(height, r.y + r.height);
        }
    }
    // Never smaller than the screen the user set.
    width = std::max(width, shift.first + userFloor_.first);
    height = std::max(height, shift.second + userFloor_.second);
    auto* range = xcb_randr_get_screen_size_range_reply(
        connection_, xcb_randr_get_screen_size_range(connection_, root_), nullptr);
    int maxWidth = range ? range->max_width : 0;
    int maxHeight = range ? range->max_height : 0;
    free(range);
    auto cannotGrow = [&] {
        fail("l'ecran du serveur X ne peut pas grandir a " + std::to_string(width) + "x" +
             std::to_string(height) + " (au plus " + std::to_string(maxWidth) + "x" +
             std::to_string(maxHeight) + ")");
        return false;
    };
    if (width > maxWidth || height > maxHeight) {
        return cannotGrow();
    }
    // Large enough for the CRTCs where they are and where they go, then exactly the desktop.
    if ((width > screen_.width || height > screen_.height) &&
        !setScreenSize(std::max(screen_.width, width), std::max(screen_.height, height))) {
        return cannotGrow();
    }
    auto state = x11::readRandR(connection_, root_);
    if (!state) {
        return false;
    }
    for (const auto& [id, d] : next) {
        if (!d.online || d.isVirtual) {
            continue;
        }
        // A physical output only moves, or takes another of its own modes. One that another
        // program switched off since the server was last followed stays off; the CRTC it left
        // may drive another monitor by now.
        const auto* crtc = state->crtc(d.crtc);
        if (!crtc ||
            std::find(crtc->outputs.begin(), crtc->outputs.end(), id) == crtc->outputs.end()) {
            continue;
        }
        x11::PixelBox at = place(d);
        // The mode the user may have set since, unless the change asks for another.
        auto mode = uint32_t(d.modes[d.currentMode].ioModeID);
        if (auto was = from.find(id);
            was != from.end() && was->second.currentMode < was->second.modes.size() &&
            uint32_t(was->second.modes[was->second.currentMode].ioModeID) == mode) {
            mode = crtc->mode;
        }
        if (crtc->x != at.x || crtc->y != at.y || crtc->mode != mode) {
            if (!x11::setCrtc(connection_, *state, crtc->id, at.x, at.y, mode, crtc->rotation,
                              crtc->outputs)) {
                fail("le serveur X ne place pas la sortie " + d.outputName + " en " +
                     std::to_string(at.x) + "," + std::to_string(at.y));
                return false;
            }
        }
    }
    for (const auto& [id, d] : next) {
        if (d.isVirtual && d.active() && !showVirtual(id, place(d))) {
            return false;
        }
    }
    if (!setScreenSize(width, height)) {
        fail("l'ecran du serveur X refuse la taille " + sizeText(width, height));
        return false;
    }
    rootMap_.origin = after.origin;
    shift_ = shift;
    return true;
}

// --- Display changes ---------------------------------------------------------------------------

bool X11Desktop::followLayoutLocked(const Displays& next, DisplayID main, bool changed) {
    if (changed && main != nullDisplay) {
        WindowsAlong along{clientWindows(rootMap_), displays_, next, main, {}, {}};
        // The change's events, and the server's notifications of it, come once the windows
        // stand where they go.
        events_.post([held = along.moved.get_future().share()] { held.wait(); });
        failure_.clear();
        if (!project(next, main, displays_)) {
            // Put back what the server had before this change; the reason stays this change's.
            const std::string why =
                failure_.empty() ? "le serveur X refuse ce changement d'ecrans" : failure_;
            project(displays_, main_, next);
            failure_ = why;
            return false;
        }
        along.map = rootMap_;
        along_.push_back(std::move(along));
    }
    return true;
}

bool X11Desktop::checkStep(const ConfigurationStep& step) {
    std::lock_guard lock(mutex_);
    return stepAllowedLocked(step);
}

bool X11Desktop::applySteps(const std::vector<ConfigurationStep>& steps) {
    return withWindowsMoved([&] {
        return changeDisplays([&](Displays& next) {
            return std::all_of(steps.begin(), steps.end(), [&](const ConfigurationStep& step) {
                return applyStep(next, step);
            });
        });
    });
}

std::unique_ptr<DisplayConfiguration> X11Desktop::beginConfiguration() {
    // This shared_ptr points to the LayoutOwner part but shares ownership of the whole desktop, so
    // the desktop lives at least as long as the transaction holds it.
    return std::make_unique<LayoutTransaction>(
        std::shared_ptr<LayoutOwner>(shared_from_this(), static_cast<LayoutOwner*>(this)));
}

std::unique_ptr<VirtualDisplayHandle> X11Desktop::create(const VirtualDisplayDescriptor& desc) {
    std::lock_guard lock(mutex_);
    if (desc.maxPixelsWide == 0 || desc.maxPixelsHigh == 0) {
        return nullptr;
    }
    DisplayState d;
    d.id = nextDisplayID_++;
    d.vendor = desc.vendorID;
    d.product = desc.productID;
    d.serial = desc.serialNum;
    char name[64];
    std::snprintf(name, sizeof name, "%s%04X-%08X-%u-%s", ourPrefix, desc.vendorID & 0xffff,
                  desc.serialNum, d.id & 0xffff, owner_.c_str());
    d.outputName = name;
    d.uuid = uuidFor(QString("virtual:%1:%2:%3").arg(d.vendor).arg(d.product).arg(d.serial));
    d.isVirtual = true;
    d.millimeters = desc.sizeInMillimeters;
    d.maxPixelsWide = int(desc.maxPixelsWide);
    d.maxPixelsHigh = int(desc.maxPixelsHigh);
    displays_[d.id] = d;
    return std::make_unique<OwnedVirtualDisplay>(
        std::shared_ptr<LayoutOwner>(shared_from_this(), static_cast<LayoutOwner*>(this)), d.id);
}

bool X11Desktop::applyVirtualSettings(DisplayID id, const VirtualDisplaySettings& settings) {
    // X11 renders every monitor at the desktop's one scale, whatever was asked: a display of
    // w x h points has that many times its points in pixels, which its output's mode gets and a
    // capture reads.
    return withWindowsMoved([&] {
        return applyVirtualSettingsLocked(id, settings, rootMap_.scale,
                                          options_.virtualDisplayOnlineDelay);
    });
}

void X11Desktop::releaseVirtual(DisplayID id) {
    withWindowsMoved([&] {
        releaseVirtualLocked(id);
        return true;
    });
}

void X11Desktop::laterLocked(double seconds, std::function<void()> task) {
    events_.postAfter(seconds, [gate = followGate_, task = std::move(task)] {
        std::lock_guard open(gate->mutex);
        if (X11Desktop* self = gate->desktop) {
            self->withWindowsMoved([&] {
                task();
                return true;
            });
        }
    });
}

std::optional<X11Desktop::DisplayState> X11Desktop::display(DisplayID id) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(id);
    // The caller gets a copy, which stays valid after the lock is released and displays_ changes.
    return d ? std::optional(*d) : std::nullopt;
}

Point X11Desktop::desktopOrigin() const {
    std::lock_guard lock(mutex_);
    return rootMap_.origin;
}

x11::RootMapping X11Desktop::rootMapping() const {
    std::lock_guard lock(mutex_);
    return rootMap_;
}

std::optional<x11::PixelBox> X11Desktop::rootRectOf(DisplayID id) const {
    const auto* d = find(id);
    if (!d || !d->online || d->modes.empty()) {
        return std::nullopt;
    }
    // A mirror shows its source's part of the desktop.
    const auto* source = rootOf(displays_, d);
    if (!source || !source->active() || source->currentMode >= source->modes.size()) {
        return std::nullopt;
    }
    x11::PixelBox r = rootBox(rootMap_, source->origin, &source->modes[source->currentMode]);
    r.width = std::min(r.width, screen_.width - r.x);
    r.height = std::min(r.height, screen_.height - r.y);
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) {
        return std::nullopt;
    }
    return r;
}

// --- Callbacks and notifications -----------------------------------------------------------------

CallbackToken X11Desktop::addReconfigurationCallback(ReconfigurationCallback callback) {
    return events_.addReconfigurationCallback(std::move(callback));
}

void X11Desktop::removeReconfigurationCallback(CallbackToken token) {
    events_.removeReconfigurationCallback(token);
}

ObserverToken X11Desktop::addObserver(SystemNotification name, std::function<void()> observer) {
    return events_.addObserver(name, std::move(observer));
}

void X11Desktop::removeObserver(ObserverToken token) {
    events_.removeObserver(token);
}

void X11Desktop::endEvents() {
    stopWatching();
    events_.close();
}

void X11Desktop::stopWatching() {
    // The watchers first: they hand what they see to the event thread.
    session_.reset();
    if (watchWake_ >= 0) {
        uint64_t one = 1;
        (void)!write(watchWake_, &one, sizeof one);
    }
    watcher_.reset();
    if (watchWake_ >= 0) {
        close(watchWake_);
        watchWake_ = -1;
    }
    if (watchConnection_) {
        xcb_disconnect(watchConnection_);
        watchConnection_ = nullptr;
    }
}

void X11Desktop::flushEvents() {
    // mutex_ is left free here: a task from laterLocked() locks it by itself and could block for
    // good if it were held.
    events_.flush();
}

// --- Screens -----------------------------------------------------------------------------------

std::vector<Screen> X11Desktop::screens() {
    std::lock_guard lock(mutex_);
    std::vector<Screen> result;
    const auto* main = find(mainLocked());
    double primaryHeight = main ? main->bounds().height() : 0;
    // X11 has no menu bar: the visible frame is the whole display.
    for (const auto* d : listLocked(true)) {
        Rect b = d->bounds();
        auto flip = [&](const Rect& r) {
            // Global y grows downwards from the main display's top, while a Screen's y grows
            // upwards from its bottom. With a main display 1080 high, one 1024 high right below it
            // spans 1080 to 2104 and gets y -1024.
            return Rect{r.minX(), primaryHeight - r.maxY(), r.width(), r.height()};
        };
        result.push_back({int64_t(d->id), flip(b), flip(b)});
    }
    return result;
}

std::optional<Screen> X11Desktop::mainScreen() {
    // screens() locks mutex_ itself, so it must not be held here. The first screen listed stands
    // for the main one.
    auto all = screens();
    return all.empty() ? std::nullopt : std::optional(all.front());
}

} // namespace tandemvue::platform
