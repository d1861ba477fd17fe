#include "platform/x11/X11Desktop.hpp"

#include "platform/x11/SessionWatcher.hpp"
#include "platform/x11/X11Support.hpp"

// Qt before Xlib, whose macros would clash with Qt's names.
#include <QString>
#include <QUuid>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

namespace tandemvue::platform {

namespace {

constexpr const char* ourPrefix = "TANDEMVUE-";

std::string uuidFor(const QString& key) {
    static const QUuid space("{b0c7d53e-4a61-4f9b-8e2d-31a5c6f7e812}");
    return QUuid::createUuidV5(space, key).toString(QUuid::WithoutBraces).toUpper().toStdString();
}

bool isOurs(const std::string& name) {
    return name.rfind(ourPrefix, 0) == 0;
}

// The process that set a monitor of ours: the last field of its name.
std::optional<pid_t> ownerOf(const std::string& name) {
    auto dash = name.rfind('-');
    if (!isOurs(name) || dash == std::string::npos || dash + 1 >= name.size()) {
        return std::nullopt;
    }
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + dash + 1, &end, 10);
    return end && *end == '\0' && pid > 0 ? std::optional(pid_t(pid)) : std::nullopt;
}

bool processAlive(pid_t pid) {
    return pid != getpid() && (kill(pid, 0) == 0 || errno != ESRCH);
}

double refreshOf(const xcb_randr_mode_info_t& m) {
    double frame = double(m.htotal) * double(m.vtotal);
    return m.dot_clock > 0 && frame > 0 ? double(m.dot_clock) / frame : 60;
}

// Millimetres of a size at 96 pixels per inch, for what has no physical size.
uint32_t millimetres(int pixels) {
    return uint32_t(std::lround(pixels * 25.4 / 96));
}

Point freeSpot(const std::map<DisplayID, X11Desktop::DisplayState>& displays, DisplayID main,
               DisplayID except) {
    Rect all;
    for (const auto& [id, d] : displays) {
        if (id != except && d.active()) {
            all = unionOf(all, d.bounds());
        }
    }
    if (all.isEmpty()) {
        return {};
    }
    auto m = displays.find(main);
    double top = m != displays.end() && m->second.active() ? m->second.origin.y : all.minY();
    return {all.maxX(), top};
}

const X11Desktop::DisplayState* rootOf(const std::map<DisplayID, X11Desktop::DisplayState>& ds,
                                       const X11Desktop::DisplayState* d) {
    for (size_t hops = 0; d && d->mirrorOf != nullDisplay && hops <= ds.size(); ++hops) {
        auto it = ds.find(d->mirrorOf);
        d = it == ds.end() ? nullptr : &it->second;
    }
    return d;
}

// Xlib reports errors through one process-wide handler; the monitor requests are checked by
// reading the monitors back instead, so errors on our own connections are only swallowed.
std::mutex xlibMutex;
std::set<Display*> ourXlibDisplays;
XErrorHandler previousHandler = nullptr;

int onXlibError(Display* display, XErrorEvent* event) {
    {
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

// --- Transactions and virtual displays ---------------------------------------------------------

class X11Configuration final : public DisplayConfiguration {
public:
    explicit X11Configuration(std::weak_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

    bool configureOrigin(DisplayID display, int32_t x, int32_t y) override {
        return add({X11Desktop::ConfigurationStep::Kind::origin,
                    display,
                    Point{double(x), double(y)},
                    nullDisplay,
                    {}});
    }
    bool configureMirror(DisplayID display, DisplayID source) override {
        return add({X11Desktop::ConfigurationStep::Kind::mirror, display, {}, source, {}});
    }
    bool configureMode(DisplayID display, const DisplayMode& mode) override {
        return add({X11Desktop::ConfigurationStep::Kind::mode, display, {}, nullDisplay, mode});
    }
    bool complete() override {
        auto desktop = desktop_.lock();
        if (done_ || !desktop) {
            return false;
        }
        done_ = true;
        return desktop->applySteps(steps_);
    }
    void cancel() override {
        done_ = true;
        steps_.clear();
    }

private:
    bool add(const X11Desktop::ConfigurationStep& step) {
        auto desktop = desktop_.lock();
        if (done_ || !desktop || !desktop->checkStep(step)) {
            return false;
        }
        steps_.push_back(step);
        return true;
    }

    std::weak_ptr<X11Desktop> desktop_;
    std::vector<X11Desktop::ConfigurationStep> steps_;
    bool done_ = false;
};

class X11VirtualDisplay final : public VirtualDisplayHandle {
public:
    X11VirtualDisplay(std::weak_ptr<X11Desktop> desktop, DisplayID id)
        : desktop_(std::move(desktop)), id_(id) {}
    ~X11VirtualDisplay() override {
        if (auto desktop = desktop_.lock()) {
            desktop->releaseVirtual(id_);
        }
    }
    DisplayID displayID() const override { return id_; }
    bool applySettings(const VirtualDisplaySettings& settings) override {
        auto desktop = desktop_.lock();
        return desktop && desktop->applyVirtualSettings(id_, settings);
    }

private:
    std::weak_ptr<X11Desktop> desktop_;
    DisplayID id_;
};

// --- Construction ------------------------------------------------------------------------------

X11Desktop::X11Desktop(Options options, std::string displayName)
    : options_(options), displayName_(std::move(displayName)) {}

X11Desktop::~X11Desktop() {
    session_.reset();
    // The desktop goes back to the main display alone: no monitor of ours stays behind.
    std::lock_guard lock(mutex_);
    if (connection_) {
        Displays alone;
        if (const auto* main = find(main_)) {
            alone[main_] = *main;
            alone[main_].mirrorOf = nullDisplay;
            project(alone, main_);
        }
    }
    if (watchWake_ >= 0) {
        uint64_t one = 1;
        (void)!write(watchWake_, &one, sizeof one);
    }
    watcher_.reset();
    if (watchWake_ >= 0) {
        close(watchWake_);
    }
    if (watchConnection_) {
        xcb_disconnect(watchConnection_);
    }
    closeXlib(xlib_);
    if (connection_) {
        xcb_disconnect(connection_);
    }
}

bool X11Desktop::serverHasMonitors(const std::string& displayName) {
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    bool ok = false;
    if (c && !xcb_connection_has_error(c)) {
        const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
        if (ext && ext->present) {
            auto* v = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr);
            ok = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
            free(v);
        }
    }
    if (c) {
        xcb_disconnect(c);
    }
    return ok;
}

std::shared_ptr<X11Desktop> X11Desktop::open(const std::string& displayName, Options options) {
    if (!serverHasMonitors(displayName)) {
        return nullptr;
    }
    auto desktop = std::shared_ptr<X11Desktop>(new X11Desktop(options, displayName));
    if (!desktop->connect()) {
        return nullptr;
    }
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
    xlib_ = openXlib(displayName_);
    if (!xlib_) {
        return false;
    }
    removeLeftovers();
    readMainDisplay();
    return main_ != nullDisplay;
}

std::shared_ptr<Platform> X11Desktop::platform() {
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

// --- The server's outputs, modes and monitors --------------------------------------------------

std::vector<std::string> X11Desktop::monitorNames() {
    std::vector<std::string> names;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(xlib_, root_, False, &count);
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(xlib_, monitors[i].name);
        if (name) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    if (monitors) {
        XRRFreeMonitors(monitors);
    }
    return names;
}

bool X11Desktop::setMonitor(const std::string& name, RootRect rect, Size mm, bool primary,
                            bool withOutput) {
    if (ourMonitors_.count(name)) {
        // The server refuses to replace a monitor in place: it is deleted first.
        deleteMonitor(name);
    }
    XRRMonitorInfo* monitor = XRRAllocateMonitor(xlib_, withOutput ? 1 : 0);
    if (!monitor) {
        return false;
    }
    monitor->name = XInternAtom(xlib_, name.c_str(), False);
    monitor->primary = primary ? True : False;
    monitor->automatic = False;
    monitor->x = rect.x;
    monitor->y = rect.y;
    monitor->width = rect.width;
    monitor->height = rect.height;
    monitor->mwidth = mm.width > 0 ? int(std::lround(mm.width)) : int(millimetres(rect.width));
    monitor->mheight = mm.height > 0 ? int(std::lround(mm.height)) : int(millimetres(rect.height));
    if (withOutput) {
        monitor->outputs[0] = output_;
    }
    XRRSetMonitor(xlib_, root_, monitor);
    XSync(xlib_, False);
    Atom atom = monitor->name;
    XFree(monitor);

    // Read back: a refused monitor is simply not there.
    int count = 0;
    bool found = false;
    XRRMonitorInfo* monitors = XRRGetMonitors(xlib_, root_, False, &count);
    for (int i = 0; i < count; ++i) {
        const auto& m = monitors[i];
        found = found || (m.name == atom && m.x == rect.x && m.y == rect.y &&
                          m.width == rect.width && m.height == rect.height);
    }
    if (monitors) {
        XRRFreeMonitors(monitors);
    }
    if (found) {
        ourMonitors_.insert(name);
    }
    return found;
}

void X11Desktop::deleteMonitor(const std::string& name) {
    XRRDeleteMonitor(xlib_, root_, XInternAtom(xlib_, name.c_str(), False));
    XSync(xlib_, False);
    ourMonitors_.erase(name);
}

bool X11Desktop::setScreenSize(int width, int height) {
    if (width == screenWidth_ && height == screenHeight_) {
        return true;
    }
    auto* error = xcb_request_check(
        connection_,
        xcb_randr_set_screen_size_checked(connection_, root_, uint16_t(width), uint16_t(height),
                                          millimetres(width), millimetres(height)));
    if (error) {
        free(error);
        return false;
    }
    screenWidth_ = width;
    screenHeight_ = height;
    return true;
}

bool X11Desktop::setCrtc(uint32_t mode) {
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr);
    auto* crtc = xcb_randr_get_crtc_info_reply(
        connection_, xcb_randr_get_crtc_info(connection_, crtc_, XCB_CURRENT_TIME), nullptr);
    bool ok = false;
    if (resources && crtc) {
        if (crtc->mode == mode && crtc->x == 0 && crtc->y == 0) {
            ok = true;
        } else {
            auto* reply = xcb_randr_set_crtc_config_reply(
                connection_,
                xcb_randr_set_crtc_config(connection_, crtc_, XCB_CURRENT_TIME,
                                          resources->config_timestamp, 0, 0, mode, crtc->rotation,
                                          1, &output_),
                nullptr);
            ok = reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
            free(reply);
        }
    }
    free(crtc);
    free(resources);
    return ok;
}

uint32_t X11Desktop::spanMode(int width, int height) {
    std::string name =
        std::string(ourPrefix) + std::to_string(width) + "x" + std::to_string(height);
    uint32_t id = 0;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr);
    if (resources) {
        const auto* modes = xcb_randr_get_screen_resources_current_modes(resources);
        const auto* names = xcb_randr_get_screen_resources_current_names(resources);
        int count = xcb_randr_get_screen_resources_current_modes_length(resources);
        size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            std::string modeName(reinterpret_cast<const char*>(names) + offset, modes[i].name_len);
            offset += modes[i].name_len;
            if (modeName == name) {
                id = modes[i].id;
            }
        }
        free(resources);
    }
    if (id == 0) {
        xcb_randr_mode_info_t info{};
        info.width = uint16_t(width);
        info.height = uint16_t(height);
        info.hsync_start = info.hsync_end = info.htotal = uint16_t(width);
        info.vsync_start = info.vsync_end = info.vtotal = uint16_t(height);
        info.dot_clock = uint32_t(width) * uint32_t(height) * 60;
        info.name_len = uint16_t(name.size());
        auto* reply = xcb_randr_create_mode_reply(
            connection_,
            xcb_randr_create_mode(connection_, root_, info, uint32_t(name.size()), name.c_str()),
            nullptr);
        id = reply ? reply->mode : 0;
        free(reply);
        if (id == 0) {
            return 0;
        }
    }
    // Already added: the server refuses it again, which changes nothing.
    free(xcb_request_check(connection_,
                           xcb_randr_add_output_mode_checked(connection_, output_, id)));
    return id;
}

void X11Desktop::dropUnusedSpanModes(uint32_t keep) {
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr);
    if (!resources) {
        return;
    }
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources);
    const auto* names = xcb_randr_get_screen_resources_current_names(resources);
    int count = xcb_randr_get_screen_resources_current_modes_length(resources);
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        std::string name(reinterpret_cast<const char*>(names) + offset, modes[i].name_len);
        offset += modes[i].name_len;
        if (isOurs(name) && modes[i].id != keep) {
            free(xcb_request_check(connection_, xcb_randr_delete_output_mode_checked(
                                                    connection_, output_, modes[i].id)));
            free(xcb_request_check(connection_,
                                   xcb_randr_destroy_mode_checked(connection_, modes[i].id)));
        }
    }
    free(resources);
}

void X11Desktop::readMainDisplay() {
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr);
    if (!resources) {
        return;
    }
    // The one output in use is the main display.
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources);
    int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources);
    xcb_randr_get_output_info_reply_t* info = nullptr;
    int inUse = 0;
    for (int i = 0; i < outputCount; ++i) {
        auto* o = xcb_randr_get_output_info_reply(
            connection_,
            xcb_randr_get_output_info(connection_, outputs[i], resources->config_timestamp),
            nullptr);
        if (o && o->crtc != 0) {
            ++inUse;
            if (!info) {
                info = o;
                output_ = outputs[i];
                crtc_ = o->crtc;
                continue;
            }
        }
        free(o);
    }
    if (!info || inUse != 1) {
        free(info);
        free(resources);
        output_ = crtc_ = 0;
        return;
    }
    auto* crtc = xcb_randr_get_crtc_info_reply(
        connection_, xcb_randr_get_crtc_info(connection_, crtc_, resources->config_timestamp),
        nullptr);

    DisplayState d;
    d.id = output_;
    d.online = true;
    std::string outputName(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                           size_t(xcb_randr_get_output_info_name_length(info)));
    d.monitorName = std::string(ourPrefix) + "MAIN-" + std::to_string(getpid());

    // The vendor, product and serial numbers of the monitor's EDID, when it has one.
    xcb_atom_t edid = x11::atom(connection_, "EDID");
    auto* prop = xcb_randr_get_output_property_reply(
        connection_,
        xcb_randr_get_output_property(connection_, output_, edid, XCB_ATOM_ANY, 0, 32, 0, 0),
        nullptr);
    if (prop && xcb_randr_get_output_property_data_length(prop) >= 16) {
        const uint8_t* e = xcb_randr_get_output_property_data(prop);
        d.vendor = uint32_t(e[8]) << 8 | e[9];
        d.product = uint32_t(e[10]) | uint32_t(e[11]) << 8;
        d.serial =
            uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24;
    }
    free(prop);
    d.uuid = uuidFor(QString("x11:%1:%2:%3:%4")
                         .arg(QString::fromStdString(outputName))
                         .arg(d.vendor)
                         .arg(d.product)
                         .arg(d.serial));

    // The output's own modes, not the ones this program makes to span the desktop.
    const auto* modeIDs = xcb_randr_get_output_info_modes(info);
    int modeCount = xcb_randr_get_output_info_modes_length(info);
    const auto* allModes = xcb_randr_get_screen_resources_current_modes(resources);
    const auto* names = xcb_randr_get_screen_resources_current_names(resources);
    int allCount = xcb_randr_get_screen_resources_current_modes_length(resources);
    for (int i = 0; i < modeCount; ++i) {
        size_t offset = 0;
        for (int j = 0; j < allCount; ++j) {
            std::string name(reinterpret_cast<const char*>(names) + offset, allModes[j].name_len);
            offset += allModes[j].name_len;
            if (allModes[j].id == modeIDs[i] && !isOurs(name)) {
                const auto& m = allModes[j];
                d.modes.push_back(
                    {int32_t(m.id), m.width, m.height, m.width, m.height, refreshOf(m)});
            }
        }
    }
    int width = crtc ? crtc->width : 0;
    int height = crtc ? crtc->height : 0;
    auto current = std::find_if(d.modes.begin(), d.modes.end(), [&](const DisplayMode& m) {
        return crtc && uint32_t(m.ioModeID) == crtc->mode;
    });
    if (current == d.modes.end()) {
        // Spanned by another instance: the main display is the primary monitor's size.
        current = std::find_if(d.modes.begin(), d.modes.end(), [&](const DisplayMode& m) {
            return m.width <= width && m.height <= height;
        });
    }
    if (d.modes.empty()) {
        d.modes.push_back({int32_t(crtc ? crtc->mode : 0), width, height, width, height, 60});
        current = d.modes.begin();
    }
    d.currentMode = current == d.modes.end() ? 0 : size_t(current - d.modes.begin());
    d.millimeters = {double(info->mm_width), double(info->mm_height)};
    desktopOrigin_ = {-double(crtc ? crtc->x : 0), -double(crtc ? crtc->y : 0)};

    auto* size = xcb_randr_get_screen_info_reply(
        connection_, xcb_randr_get_screen_info(connection_, root_), nullptr);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    screenWidth_ = screen ? screen->width_in_pixels : width;
    screenHeight_ = screen ? screen->height_in_pixels : height;
    free(size);
    auto* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr);
    if (geometry) {
        screenWidth_ = geometry->width;
        screenHeight_ = geometry->height;
        free(geometry);
    }

    displays_[d.id] = d;
    main_ = d.id;
    free(crtc);
    free(info);
    free(resources);
}

void X11Desktop::removeLeftovers() {
    // Monitors of a process of ours that is gone, and the modes that spanned its desktop.
    bool removed = false;
    std::optional<std::pair<int, int>> mainSize;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(xlib_, root_, False, &count);
    std::vector<Atom> leftovers;
    for (int i = 0; i < count; ++i) {
        char* raw = XGetAtomName(xlib_, monitors[i].name);
        std::string name = raw ? raw : "";
        if (raw) {
            XFree(raw);
        }
        auto owner = ownerOf(name);
        if (owner && !processAlive(*owner)) {
            leftovers.push_back(monitors[i].name);
            if (name.find("-MAIN-") != std::string::npos) {
                mainSize = {monitors[i].width, monitors[i].height};
            }
        }
    }
    if (monitors) {
        XRRFreeMonitors(monitors);
    }
    for (Atom a : leftovers) {
        XRRDeleteMonitor(xlib_, root_, a);
        removed = true;
    }
    XSync(xlib_, False);
    if (!removed) {
        return;
    }
    // Back to the main display alone, in a mode of the output's own.
    readMainDisplay();
    auto it = displays_.find(main_);
    if (it != displays_.end() && mainSize) {
        auto& d = it->second;
        for (size_t i = 0; i < d.modes.size(); ++i) {
            if (d.modes[i].width == mainSize->first && d.modes[i].height == mainSize->second) {
                d.currentMode = i;
            }
        }
        const auto& mode = d.modes[d.currentMode];
        setCrtc(uint32_t(mode.ioModeID));
        setScreenSize(mode.width, mode.height);
        dropUnusedSpanModes(0);
    }
    displays_.clear();
    main_ = nullDisplay;
}

// --- Projection of the layout onto the server --------------------------------------------------

bool X11Desktop::project(const Displays& next, DisplayID main) {
    std::vector<const DisplayState*> active;
    bool anyVirtual = false;
    Rect all;
    for (const auto& [id, d] : next) {
        if (d.active()) {
            active.push_back(&d);
            anyVirtual = anyVirtual || d.isVirtual;
            all = unionOf(all, d.bounds());
        }
    }
    auto mainIt = next.find(main);
    if (mainIt == next.end() || active.empty()) {
        return false;
    }
    auto* range = xcb_randr_get_screen_size_range_reply(
        connection_, xcb_randr_get_screen_size_range(connection_, root_), nullptr);
    int maxWidth = range ? range->max_width : 0;
    int maxHeight = range ? range->max_height : 0;
    free(range);

    if (!anyVirtual && mainIt->second.active()) {
        // The main display alone: its own mode on the output, no monitor of ours.
        const auto& mode = mainIt->second.modes[mainIt->second.currentMode];
        for (const auto& name :
             std::vector<std::string>(ourMonitors_.begin(), ourMonitors_.end())) {
            deleteMonitor(name);
        }
        if (!setScreenSize(std::max(screenWidth_, mode.width),
                           std::max(screenHeight_, mode.height)) ||
            !setCrtc(uint32_t(mode.ioModeID)) || !setScreenSize(mode.width, mode.height)) {
            return false;
        }
        dropUnusedSpanModes(0);
        spanModeInUse_ = 0;
        desktopOrigin_ = mainIt->second.origin;
        return true;
    }

    int width = int(std::lround(all.width()));
    int height = int(std::lround(all.height()));
    if (width > maxWidth || height > maxHeight) {
        return false;
    }
    // Grow the screen before the CRTC, shrink the CRTC before the screen.
    if (!setScreenSize(std::max(screenWidth_, width), std::max(screenHeight_, height))) {
        return false;
    }
    uint32_t mode = spanMode(width, height);
    if (mode == 0 || !setCrtc(mode)) {
        return false;
    }
    std::set<std::string> wanted;
    for (const auto* d : active) {
        RootRect rect{int(std::lround(d->origin.x - all.minX())),
                      int(std::lround(d->origin.y - all.minY())), int(d->bounds().width()),
                      int(d->bounds().height())};
        // The monitor that holds the output is the main display's.
        if (!setMonitor(d->monitorName, rect, d->millimeters, d->id == main, d->id == main)) {
            return false;
        }
        wanted.insert(d->monitorName);
    }
    if (!mainIt->second.active()) {
        // The main display mirrors another: that one carries the output.
        const auto* root = rootOf(next, &mainIt->second);
        if (root && root->active()) {
            RootRect rect{int(std::lround(root->origin.x - all.minX())),
                          int(std::lround(root->origin.y - all.minY())),
                          int(root->bounds().width()), int(root->bounds().height())};
            setMonitor(root->monitorName, rect, root->millimeters, true, true);
        }
    }
    for (const auto& name : std::vector<std::string>(ourMonitors_.begin(), ourMonitors_.end())) {
        if (!wanted.count(name)) {
            deleteMonitor(name);
        }
    }
    if (!setScreenSize(width, height)) {
        return false;
    }
    if (spanModeInUse_ != mode) {
        dropUnusedSpanModes(mode);
        spanModeInUse_ = mode;
    }
    desktopOrigin_ = all.origin;
    return true;
}

// --- Display changes ---------------------------------------------------------------------------

bool X11Desktop::changeDisplays(const std::function<bool(Displays&)>& change) {
    Displays next = displays_;
    if (!change(next)) {
        return false;
    }
    for (auto& [id, d] : next) {
        auto source = next.find(d.mirrorOf);
        if (d.mirrorOf != nullDisplay && (source == next.end() || !source->second.online)) {
            d.mirrorOf = nullDisplay;
            d.origin = freeSpot(next, main_, id);
        }
    }
    auto activeIn = [&](DisplayID id) {
        auto it = next.find(id);
        return it != next.end() && it->second.active();
    };
    DisplayID main = main_;
    if (!activeIn(main)) {
        auto it = next.find(main);
        const auto* root =
            it == next.end() || !it->second.online ? nullptr : rootOf(next, &it->second);
        main = root && root->active() ? root->id : nullDisplay;
        for (auto i = next.begin(); main == nullDisplay && i != next.end(); ++i) {
            if (i->second.active()) {
                main = i->first;
            }
        }
    }
    if (main != nullDisplay) {
        Point shift = next[main].origin;
        for (auto& [id, d] : next) {
            d.origin = {d.origin.x - shift.x, d.origin.y - shift.y};
        }
    }
    for (auto& [id, d] : next) {
        if (d.mirrorOf != nullDisplay) {
            if (const auto* root = rootOf(next, &d)) {
                d.origin = root->origin;
            }
        }
    }

    auto shape = [](const Displays& ds) {
        std::vector<std::tuple<double, double, double, double>> rects;
        for (const auto& [id, d] : ds) {
            if (d.active()) {
                Rect b = d.bounds();
                rects.emplace_back(b.origin.x, b.origin.y, b.size.width, b.size.height);
            }
        }
        return rects;
    };
    bool shapeChanged = shape(displays_) != shape(next);

    std::vector<Event> changes;
    std::set<DisplayID> ids;
    for (const auto& [id, d] : displays_) {
        ids.insert(id);
    }
    for (const auto& [id, d] : next) {
        ids.insert(id);
    }
    for (DisplayID id : ids) {
        const DisplayState* before = find(id);
        auto it = next.find(id);
        const DisplayState* after = it == next.end() ? nullptr : &it->second;
        bool wasOnline = before && before->online;
        bool isOnline = after && after->online;
        DisplayChangeFlags flags = 0;
        if (!wasOnline && isOnline) {
            flags |= DisplayChange::add | DisplayChange::moved | DisplayChange::setMode;
        } else if (wasOnline && !isOnline) {
            flags |= DisplayChange::remove;
        } else if (wasOnline && isOnline) {
            if (before->origin != after->origin) {
                flags |= DisplayChange::moved;
            }
            if (before->bounds().size != after->bounds().size ||
                before->modes[before->currentMode] != after->modes[after->currentMode]) {
                flags |= DisplayChange::setMode;
            }
            if (before->mirrorOf != after->mirrorOf) {
                flags |= after->mirrorOf == nullDisplay ? DisplayChange::unmirror
                                                        : DisplayChange::mirror;
            }
        }
        if (isOnline && id == main && main != main_) {
            flags |= DisplayChange::setMain;
        }
        if (flags != 0 && shapeChanged) {
            flags |= DisplayChange::desktopShape;
        }
        if (flags != 0) {
            changes.push_back({id, flags});
        }
    }

    if (!changes.empty() && main != nullDisplay) {
        std::vector<ClientWindow> windows = clientWindows();
        if (!project(next, main)) {
            // Put back what the server had before this change.
            project(displays_, main_);
            return false;
        }
        moveWindowsAlong(windows, displays_, next, main);
    }

    displays_ = std::move(next);
    main_ = main;
    if (!changes.empty()) {
        ++generation_;
        std::vector<Event> all;
        for (const auto& e : changes) {
            all.push_back({e.display, DisplayChange::begin});
        }
        all.insert(all.end(), changes.begin(), changes.end());
        queueCallbacks(std::move(all));
    }
    return true;
}

bool X11Desktop::checkStep(const ConfigurationStep& step) {
    std::lock_guard lock(mutex_);
    const auto* d = find(step.display);
    if (!d || !d->online) {
        return false;
    }
    switch (step.kind) {
    case ConfigurationStep::Kind::origin:
        return true;
    case ConfigurationStep::Kind::mirror: {
        if (step.source == nullDisplay) {
            return true;
        }
        const auto* s = find(step.source);
        return s && s->online && step.source != step.display;
    }
    case ConfigurationStep::Kind::mode:
        return std::find(d->modes.begin(), d->modes.end(), step.mode) != d->modes.end();
    }
    return false;
}

bool X11Desktop::applySteps(const std::vector<ConfigurationStep>& steps) {
    std::lock_guard lock(mutex_);
    return changeDisplays([&](Displays& next) {
        for (const auto& step : steps) {
            auto it = next.find(step.display);
            if (it == next.end() || !it->second.online) {
                return false;
            }
            DisplayState& d = it->second;
            switch (step.kind) {
            case ConfigurationStep::Kind::origin:
                d.origin = step.origin;
                break;
            case ConfigurationStep::Kind::mirror:
                if (step.source == nullDisplay) {
                    if (d.mirrorOf != nullDisplay) {
                        d.mirrorOf = nullDisplay;
                        d.origin = freeSpot(next, main_, d.id);
                    }
                } else {
                    for (DisplayID s = step.source; s != nullDisplay;) {
                        auto src = next.find(s);
                        if (src == next.end() || !src->second.online || s == d.id) {
                            return false;
                        }
                        s = src->second.mirrorOf;
                    }
                    d.mirrorOf = step.source;
                }
                break;
            case ConfigurationStep::Kind::mode: {
                auto m = std::find(d.modes.begin(), d.modes.end(), step.mode);
                if (m == d.modes.end()) {
                    return false;
                }
                d.currentMode = size_t(m - d.modes.begin());
                break;
            }
            }
        }
        return true;
    });
}

std::unique_ptr<DisplayConfiguration> X11Desktop::beginConfiguration() {
    return std::make_unique<X11Configuration>(weak_from_this());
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
    std::snprintf(name, sizeof name, "%s%04X-%08X-%u-%d", ourPrefix, desc.vendorID & 0xffff,
                  desc.serialNum, d.id & 0xffff, int(getpid()));
    d.monitorName = name;
    d.uuid = uuidFor(QString("virtual:%1:%2:%3").arg(d.vendor).arg(d.product).arg(d.serial));
    d.isVirtual = true;
    d.millimeters = desc.sizeInMillimeters;
    d.maxPixelsWide = int(desc.maxPixelsWide);
    d.maxPixelsHigh = int(desc.maxPixelsHigh);
    displays_[d.id] = d;
    return std::make_unique<X11VirtualDisplay>(weak_from_this(), d.id);
}

bool X11Desktop::applyVirtualSettings(DisplayID id, const VirtualDisplaySettings& settings) {
    std::lock_guard lock(mutex_);
    auto it = displays_.find(id);
    if (it == displays_.end()) {
        return false;
    }
    int maxWide = it->second.maxPixelsWide;
    int maxHigh = it->second.maxPixelsHigh;
    int scale = settings.hiDPI ? 2 : 1;
    std::vector<DisplayMode> modes;
    for (const auto& m : settings.modes) {
        if (m.width >= 1 && m.height >= 1 && m.width * scale <= maxWide &&
            m.height * scale <= maxHigh) {
            modes.push_back({int32_t(modes.size() + 1), m.width, m.height, m.width * scale,
                             m.height * scale, m.refreshRate > 0 ? m.refreshRate : 60});
        }
    }
    if (modes.empty()) {
        return false;
    }
    if (it->second.online) {
        return changeDisplays([&](Displays& next) {
            next[id].modes = modes;
            next[id].currentMode = 0;
            return true;
        });
    }
    it->second.modes = std::move(modes);
    it->second.currentMode = 0;
    if (comingOnline_.insert(id).second) {
        if (options_.virtualDisplayOnlineDelay <= 0) {
            bringOnline(id);
        } else {
            std::weak_ptr<X11Desktop> weak = weak_from_this();
            events_.postAfter(options_.virtualDisplayOnlineDelay, [weak, id] {
                if (auto self = weak.lock()) {
                    std::lock_guard later(self->mutex_);
                    self->bringOnline(id);
                }
            });
        }
    }
    return true;
}

void X11Desktop::bringOnline(DisplayID id) {
    if (comingOnline_.erase(id) == 0 || !displays_.count(id)) {
        return;
    }
    bool ok = changeDisplays([&](Displays& next) {
        next[id].online = true;
        next[id].origin = freeSpot(next, main_, id);
        return true;
    });
    if (!ok) {
        // The server could not take it (larger than its largest screen): it never appears.
        displays_.erase(id);
    }
}

void X11Desktop::releaseVirtual(DisplayID id) {
    std::lock_guard lock(mutex_);
    comingOnline_.erase(id);
    const auto* d = find(id);
    if (!d) {
        return;
    }
    if (!d->online) {
        displays_.erase(id);
        return;
    }
    if (!changeDisplays([&](Displays& next) { return next.erase(id) > 0; })) {
        displays_.erase(id);
    }
}

std::optional<X11Desktop::DisplayState> X11Desktop::display(DisplayID id) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(id);
    return d ? std::optional(*d) : std::nullopt;
}

Point X11Desktop::desktopOrigin() const {
    std::lock_guard lock(mutex_);
    return desktopOrigin_;
}

std::optional<X11Desktop::RootRect> X11Desktop::rootRectOf(DisplayID id) const {
    const auto* d = find(id);
    if (!d || !d->online || d->modes.empty()) {
        return std::nullopt;
    }
    // A mirror shows its source's part of the desktop.
    const auto* source = rootOf(displays_, d);
    if (!source || !source->active()) {
        return std::nullopt;
    }
    Rect b = source->bounds();
    RootRect r{int(std::lround(b.minX() - desktopOrigin_.x)),
               int(std::lround(b.minY() - desktopOrigin_.y)), int(b.width()), int(b.height())};
    r.width = std::min(r.width, screenWidth_ - r.x);
    r.height = std::min(r.height, screenHeight_ - r.y);
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) {
        return std::nullopt;
    }
    return r;
}

// --- Callbacks and notifications -----------------------------------------------------------------

void X11Desktop::queueCallbacks(std::vector<Event> events) {
    events_.post([this, events = std::move(events)] {
        std::lock_guard delivery(deliveryMutex_);
        for (const auto& e : events) {
            std::vector<std::pair<CallbackToken, std::shared_ptr<ReconfigurationCallback>>> targets;
            {
                std::lock_guard lock(mutex_);
                targets.assign(reconfigurationCallbacks_.begin(), reconfigurationCallbacks_.end());
            }
            for (const auto& [token, callback] : targets) {
                bool registered;
                {
                    std::lock_guard lock(mutex_);
                    registered = reconfigurationCallbacks_.count(token) > 0;
                }
                if (registered) {
                    (*callback)(e.display, e.flags);
                }
            }
        }
        deliverNotification(SystemNotification::didChangeScreenParameters);
    });
}

void X11Desktop::deliverNotification(SystemNotification name) {
    std::lock_guard delivery(deliveryMutex_);
    std::vector<std::pair<ObserverToken, std::shared_ptr<std::function<void()>>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_) {
            if (entry.first == name) {
                targets.emplace_back(token, entry.second);
            }
        }
    }
    for (const auto& [token, observer] : targets) {
        bool registered;
        {
            std::lock_guard lock(mutex_);
            registered = observers_.count(token) > 0;
        }
        if (registered) {
            (*observer)();
        }
    }
}

void X11Desktop::queueStop(std::function<void()> delivery) {
    events_.post([this, delivery = std::move(delivery)] {
        std::lock_guard lock(deliveryMutex_);
        delivery();
    });
}

CallbackToken X11Desktop::addReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(mutex_);
    CallbackToken token = nextToken_++;
    reconfigurationCallbacks_[token] =
        std::make_shared<ReconfigurationCallback>(std::move(callback));
    return token;
}

void X11Desktop::removeReconfigurationCallback(CallbackToken token) {
    std::shared_ptr<ReconfigurationCallback> dropped;
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    auto it = reconfigurationCallbacks_.find(token);
    if (it != reconfigurationCallbacks_.end()) {
        dropped = it->second;
        reconfigurationCallbacks_.erase(it);
    }
}

ObserverToken X11Desktop::addObserver(SystemNotification name, std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    ObserverToken token = nextToken_++;
    observers_[token] = {name, std::make_shared<std::function<void()>>(std::move(observer))};
    return token;
}

void X11Desktop::removeObserver(ObserverToken token) {
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void X11Desktop::flushEvents() {
    if (events_.isCurrent()) {
        return;
    }
    std::promise<void> done;
    events_.post([&done] { done.set_value(); });
    done.get_future().wait();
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
            return Rect{r.minX(), primaryHeight - r.maxY(), r.width(), r.height()};
        };
        result.push_back({int64_t(d->id), flip(b), flip(b)});
    }
    return result;
}

std::optional<Screen> X11Desktop::mainScreen() {
    auto all = screens();
    return all.empty() ? std::nullopt : std::optional(all.front());
}

} // namespace tandemvue::platform
