#pragma once

#include "platform/DesktopEvents.hpp"
#include "platform/DisplayServices.hpp"
#include "platform/DisplayTransactions.hpp"
#include "platform/PlatformError.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandemvue::platform {

// What every backend knows of one of its displays.
struct DisplayRecord {
    DisplayID id = nullDisplay;
    uint32_t vendor = 0;
    uint32_t product = 0;
    uint32_t serial = 0;
    std::string uuid = {};
    std::vector<DisplayMode> modes = {};
    size_t currentMode = 0;
    Point origin = {};
    DisplayID mirrorOf = nullDisplay;
    bool online = false;
    bool isVirtual = false;
    int maxPixelsWide = 0; // virtual displays: the largest mode they accept
    int maxPixelsHigh = 0;

    Rect bounds() const {
        if (currentMode >= modes.size()) {
            return {origin, Size{}};
        }
        const auto& mode = modes[currentMode];
        return {origin, Size{double(mode.width), double(mode.height)}};
    }
    bool active() const { return online && mirrorOf == nullDisplay; }
};

// The displays a desktop backend keeps, and the queries every backend answers from them alike.
// A `State` is a `DisplayRecord` with what the backend keeps besides. The backend changes the
// table with `mutex_` held.
template <typename State> class DisplayTable : public DisplayServices {
public:
    DisplayID mainDisplayID() override {
        std::lock_guard lock(mutex_);
        return mainLocked();
    }
    std::optional<std::vector<DisplayID>> onlineDisplays() override {
        std::lock_guard lock(mutex_);
        return idsLocked(false);
    }
    std::optional<std::vector<DisplayID>> activeDisplays() override {
        std::lock_guard lock(mutex_);
        return idsLocked(true);
    }
    bool isOnline(DisplayID display) override {
        std::lock_guard lock(mutex_);
        return onlineLocked(display) != nullptr;
    }
    bool isMain(DisplayID display) override {
        std::lock_guard lock(mutex_);
        return display != nullDisplay && display == mainLocked();
    }
    Rect bounds(DisplayID display) override {
        std::lock_guard lock(mutex_);
        const auto* d = onlineLocked(display);
        return d ? d->bounds() : Rect{};
    }
    size_t pixelsWide(DisplayID display) override {
        auto mode = currentMode(display);
        return mode ? size_t(mode->pixelWidth) : 0;
    }
    size_t pixelsHigh(DisplayID display) override {
        auto mode = currentMode(display);
        return mode ? size_t(mode->pixelHeight) : 0;
    }
    uint32_t vendorNumber(DisplayID display) override {
        std::lock_guard lock(mutex_);
        const auto* d = onlineLocked(display);
        return d ? d->vendor : 0;
    }
    DisplayID mirrorsDisplay(DisplayID display) override {
        std::lock_guard lock(mutex_);
        const auto* d = onlineLocked(display);
        return d ? d->mirrorOf : nullDisplay;
    }
    std::optional<DisplayMode> currentMode(DisplayID display) override {
        std::lock_guard lock(mutex_);
        const auto* d = onlineLocked(display);
        if (!d || d->currentMode >= d->modes.size()) {
            return std::nullopt;
        }
        return d->modes[d->currentMode];
    }
    std::vector<DisplayMode> allModes(DisplayID display) override {
        std::lock_guard lock(mutex_);
        const auto* d = onlineLocked(display);
        return d ? d->modes : std::vector<DisplayMode>{};
    }
    std::optional<std::string> uuidString(DisplayID display) override {
        std::lock_guard lock(mutex_);
        const auto* d = onlineLocked(display);
        return d ? std::optional(d->uuid) : std::nullopt;
    }

protected:
    using Displays = std::map<DisplayID, State>;

    const State* find(DisplayID id) const {
        auto it = displays_.find(id);
        return it == displays_.end() ? nullptr : &it->second;
    }
    // The main display, or none while it is not active.
    DisplayID mainLocked() const {
        const auto* d = find(main_);
        return d && d->active() ? main_ : nullDisplay;
    }
    // Online displays, the main one first, then by id.
    std::vector<const State*> listLocked(bool activeOnly) const {
        std::vector<const State*> list;
        const State* main = find(mainLocked());
        if (main) {
            list.push_back(main);
        }
        for (const auto& [id, d] : displays_) {
            if (d.online && &d != main && (!activeOnly || d.active())) {
                list.push_back(&d);
            }
        }
        return list;
    }

    // --- The steps of a change of the layout, alike on every desktop ---------------------------

    // Where a display goes when nothing says otherwise: right of the desktop, level with the
    // main display's top.
    static Point freeSpot(const Displays& displays, DisplayID main, DisplayID except) {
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
    // The display a mirror shows in the end (the display itself when it mirrors none).
    static const State* rootOf(const Displays& ds, const State* d) {
        for (size_t hops = 0; d && d->mirrorOf != nullDisplay && hops <= ds.size(); ++hops) {
            auto it = ds.find(d->mirrorOf);
            d = it == ds.end() ? nullptr : &it->second;
        }
        return d;
    }
    // A display whose source went away is shown on its own again.
    void dropLostMirrorSources(Displays& next) const {
        for (auto& [id, d] : next) {
            auto source = next.find(d.mirrorOf);
            if (d.mirrorOf != nullDisplay && (source == next.end() || !source->second.online)) {
                d.mirrorOf = nullDisplay;
                d.origin = freeSpot(next, main_, id);
            }
        }
    }
    // A main display that starts mirroring hands over to its source; one that goes away, to the
    // first display left.
    DisplayID nextMain(const Displays& next) const {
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
        return main;
    }
    // The main display's top-left corner is the origin; mirrors sit on their source.
    static void placeOrigins(Displays& next, DisplayID main) {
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
    }
    // One event per display that the change touches, without the begins.
    std::vector<DisplayEvent> changeEvents(const Displays& next, DisplayID main) const {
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
        const bool shapeChanged = shape(displays_) != shape(next);
        std::vector<DisplayEvent> changes;
        std::set<DisplayID> ids;
        for (const auto& [id, d] : displays_) {
            ids.insert(id);
        }
        for (const auto& [id, d] : next) {
            ids.insert(id);
        }
        for (DisplayID id : ids) {
            const State* before = find(id);
            auto it = next.find(id);
            const State* after = it == next.end() ? nullptr : &it->second;
            const bool wasOnline = before && before->online;
            const bool isOnline = after && after->online;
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
        return changes;
    }
    // Every change preceded by the begin of each display it touches.
    static std::vector<DisplayEvent> withBegins(const std::vector<DisplayEvent>& changes) {
        std::vector<DisplayEvent> all;
        for (const auto& e : changes) {
            all.push_back({e.display, DisplayChange::begin});
        }
        all.insert(all.end(), changes.begin(), changes.end());
        return all;
    }

    // --- Transactions ----------------------------------------------------------------------------

    // Whether a step can be taken on the displays as they are.
    bool stepAllowedLocked(const ConfigurationStep& step) const {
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
    // Takes one step on the copy of a change; false when it cannot be taken there.
    bool applyStep(Displays& next, const ConfigurationStep& step) const {
        auto it = next.find(step.display);
        if (it == next.end() || !it->second.online) {
            return false;
        }
        State& d = it->second;
        switch (step.kind) {
        case ConfigurationStep::Kind::origin:
            d.origin = step.origin;
            return true;
        case ConfigurationStep::Kind::mirror:
            if (step.source == nullDisplay) {
                if (d.mirrorOf != nullDisplay) {
                    d.mirrorOf = nullDisplay;
                    d.origin = freeSpot(next, main_, d.id);
                }
                return true;
            }
            // No display may end up mirroring itself through a chain.
            for (DisplayID s = step.source; s != nullDisplay;) {
                auto src = next.find(s);
                if (src == next.end() || !src->second.online || s == d.id) {
                    return false;
                }
                s = src->second.mirrorOf;
            }
            d.mirrorOf = step.source;
            return true;
        case ConfigurationStep::Kind::mode: {
            auto m = std::find(d.modes.begin(), d.modes.end(), step.mode);
            if (m == d.modes.end()) {
                return false;
            }
            d.currentMode = size_t(m - d.modes.begin());
            return true;
        }
        }
        return false;
    }

    // --- Windows and the pointer ----------------------------------------------------------------

    // The display a window belongs to: the one under its centre, else the one it overlaps most.
    static const State* homeOf(const Displays& displays, const Rect& window) {
        const Point centre{window.midX(), window.midY()};
        const State* home = nullptr;
        double overlap = 0;
        for (const auto& [id, d] : displays) {
            if (!d.active()) {
                continue;
            }
            const Rect b = d.bounds();
            if (b.contains(centre)) {
                return &d;
            }
            const double across =
                std::min(b.maxX(), window.maxX()) - std::max(b.minX(), window.minX());
            const double down =
                std::min(b.maxY(), window.maxY()) - std::max(b.minY(), window.minY());
            if (across > 0 && down > 0 && across * down > overlap) {
                overlap = across * down;
                home = &d;
            }
        }
        return home;
    }
    // Where the pointer goes for a location: it cannot leave the displays, it stops at the
    // nearest edge.
    static Point pointerAt(const Displays& displays, Point location) {
        std::optional<Point> best;
        double bestDistance = 0;
        for (const auto& [id, d] : displays) {
            if (!d.active()) {
                continue;
            }
            const Rect b = d.bounds();
            Point p{std::clamp(location.x, b.minX(), std::max(b.minX(), b.maxX() - 1)),
                    std::clamp(location.y, b.minY(), std::max(b.minY(), b.maxY() - 1))};
            if (b.contains(location)) {
                p = location;
            }
            const double distance = std::hypot(p.x - location.x, p.y - location.y);
            if (!best || distance < bestDistance) {
                best = p;
                bestDistance = distance;
            }
        }
        return best.value_or(location);
    }

    // --- Virtual displays, alike on every desktop ------------------------------------------

    // One step of the layout, with the lock held: applies `change` to a copy of the displays
    // and, when the desktop takes it, puts the copy in place and queues the events; false, and
    // nothing changed, when the desktop cannot take it.
    bool changeDisplays(const std::function<bool(Displays&)>& change) {
        Displays next = displays_;
        if (!change(next)) {
            return false;
        }
        dropLostMirrorSources(next);
        const DisplayID main = nextMain(next);
        placeOrigins(next, main);
        const std::vector<DisplayEvent> changes = changeEvents(next, main);
        if (!followLayoutLocked(next, main, !changes.empty())) {
            return false;
        }
        displays_ = std::move(next);
        main_ = main;
        if (!changes.empty()) {
            ++generation_;
            desktopEvents().queueCallbacks(withBegins(changes), true);
        }
        return true;
    }
    // Takes the displays as the desktop finds them now, which the user or another program may
    // have changed: nothing is put on the desktop, the events say what changed.
    void adoptLocked(Displays next, DisplayID main) {
        const std::vector<DisplayEvent> changes = changeEvents(next, main);
        displays_ = std::move(next);
        main_ = main;
        if (!changes.empty()) {
            ++generation_;
            desktopEvents().queueCallbacks(withBegins(changes), true);
        }
    }
    // A virtual display that another program switched off, removed or gave another mode goes
    // offline in `next`, and is not shown again: its capture says who took it, naming `output`.
    void switchedOffElsewhereLocked(Displays& next, DisplayID id, const std::string& output) {
        auto it = next.find(id);
        if (it == next.end() || !it->second.isVirtual) {
            return;
        }
        it->second.online = false;
        comingOnline_.erase(id);
        lost_[id] = "un autre programme a eteint l'ecran " + output;
    }
    // Why a display cannot be captured.
    PlatformError missingLocked(DisplayID id) const {
        auto it = lost_.find(id);
        return it != lost_.end() ? PlatformError(platformErrorDomain, 1, it->second)
                                 : displayMissing();
    }

    // The desktop's own part of a step, before the displays take `next`: what it shows and the
    // windows on it follow (`changed`: some display is touched). False, and the desktop as it
    // was, when it cannot.
    virtual bool followLayoutLocked(const Displays& next, DisplayID main, bool changed) = 0;
    // Where the desktop's callbacks are delivered: the backend keeps them, so that their thread
    // stops before the rest of the backend goes.
    virtual DesktopEvents& desktopEvents() = 0;
    // Runs `task` on the desktop's event thread after `seconds`, with the lock held, unless the
    // desktop is gone by then.
    virtual void laterLocked(double seconds, std::function<void()> task) = 0;

    // Gives a virtual display the modes of its settings that fit the largest size it was made
    // for, each at `pixelsPerPoint`. The first settings bring it online after `onlineDelay`;
    // later ones change its mode where it stands.
    bool applyVirtualSettingsLocked(DisplayID id, const VirtualDisplaySettings& settings,
                                    int pixelsPerPoint, double onlineDelay) {
        auto it = displays_.find(id);
        if (it == displays_.end()) {
            return false;
        }
        // The largest size is the caller's, at two pixels a point for a HiDPI display.
        const int asked = settings.hiDPI ? 2 : 1;
        std::vector<DisplayMode> modes;
        for (const auto& m : settings.modes) {
            if (m.width >= 1 && m.height >= 1 && m.width * asked <= it->second.maxPixelsWide &&
                m.height * asked <= it->second.maxPixelsHigh) {
                modes.push_back({int32_t(modes.size() + 1), m.width, m.height,
                                 m.width * pixelsPerPoint, m.height * pixelsPerPoint,
                                 m.refreshRate > 0 ? m.refreshRate : 60});
            }
        }
        if (modes.empty()) {
            return false;
        }
        if (lost_.count(id)) {
            return false; // another program switched it off: it is not lit again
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
            if (onlineDelay <= 0) {
                bringOnline(id);
            } else {
                laterLocked(onlineDelay, [this, id] { bringOnline(id); });
            }
        }
        return true;
    }

    void releaseVirtualLocked(DisplayID id) {
        comingOnline_.erase(id);
        lost_.erase(id);
        const auto* d = find(id);
        if (!d) {
            return;
        }
        if (!d->online || !changeDisplays([&](Displays& next) { return next.erase(id) > 0; })) {
            displays_.erase(id);
        }
    }

    // Guards the displays and whatever else the backend keeps with them.
    mutable std::mutex mutex_;
    Displays displays_;
    DisplayID main_ = nullDisplay;
    uint64_t generation_ = 1; // raised by every change of what the displays show

private:
    void bringOnline(DisplayID id) {
        if (comingOnline_.erase(id) == 0 || !displays_.count(id)) {
            return;
        }
        bool ok = changeDisplays([&](Displays& next) {
            next[id].online = true;
            next[id].origin = freeSpot(next, main_, id);
            return true;
        });
        if (!ok) {
            // The desktop could not take it (larger than its largest screen): it never appears.
            displays_.erase(id);
        }
    }

    const State* onlineLocked(DisplayID id) const {
        const auto* d = find(id);
        return d && d->online ? d : nullptr;
    }
    std::vector<DisplayID> idsLocked(bool activeOnly) const {
        std::vector<DisplayID> ids;
        for (const auto* d : listLocked(activeOnly)) {
            ids.push_back(d->id);
        }
        return ids;
    }

    std::set<DisplayID> comingOnline_;      // virtual displays with settings, not yet online
    std::map<DisplayID, std::string> lost_; // virtual displays switched off elsewhere, and why
};

} // namespace tandemvue::platform
