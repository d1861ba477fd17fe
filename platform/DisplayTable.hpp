#pragma once

#include "platform/DisplayServices.hpp"

#include <cstdint>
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

    // Guards the displays and whatever else the backend keeps with them.
    mutable std::mutex mutex_;
    Displays displays_;
    DisplayID main_ = nullDisplay;

private:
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
};

} // namespace tandemvue::platform
