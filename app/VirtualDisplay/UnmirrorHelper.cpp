/*
 * Reads the system's display list, picks out the mirror pairs that involve a display with this
 * program's vendor number, and breaks them in one configuration transaction. The choice is made on
 * a plain snapshot, so it can be worked out without changing anything. The unmirroring call feeds
 * it a fresh census and applies the result, and the overlay list adds bounds to the same census.
 */
#include "app/VirtualDisplay/UnmirrorHelper.hpp"

#include "app/VirtualDisplay/VendorNumber.hpp"

namespace tandemvue::UnmirrorHelper {

std::vector<DisplayInfo> onlineDisplays(platform::DisplayServices& displays) {
    std::vector<DisplayInfo> result;
    const auto ids = displays.onlineDisplays();
    if (!ids) {
        return result;
    }
    for (uint32_t id : *ids) {
        DisplayInfo info{id, displays.vendorNumber(id), std::nullopt};
        if (auto source = displays.mirrorsDisplay(id); source != platform::nullDisplay) {
            info.mirrorOf = source;
        }
        result.push_back(info);
    }
    return result;
}

std::vector<uint32_t> idsToUnmirror(const std::vector<DisplayInfo>& displays,
                                    const std::set<uint32_t>& except) {
    // Our ids are gathered in a first pass because a mirror may be listed before the display it
    // mirrors.
    std::set<uint32_t> own;
    for (const auto& d : displays) {
        if (d.vendor == tandemvueVendorNumber) {
            own.insert(d.id);
        }
    }
    std::set<uint32_t> result;
    for (const auto& d : displays) {
        if (!d.mirrorOf) {
            continue;
        }
        // With 5 as ours, both "5 mirrors 1" and "1 mirrors 5" count; in the second it is 1 that
        // is taken out. Having 5 in `except` spares both.
        const bool involved = own.count(d.id) > 0 || own.count(*d.mirrorOf) > 0;
        const bool kept = except.count(*d.mirrorOf) > 0;
        if (involved && !kept && except.count(d.id) == 0) {
            result.insert(d.id);
        }
    }
    return {result.begin(), result.end()};
}

int unmirrorTandemvueDisplays(platform::DisplayServices& displays,
                              const std::set<uint32_t>& except) {
    const auto ids = idsToUnmirror(onlineDisplays(displays), except);
    if (ids.empty()) {
        return 0;
    }
    auto config = displays.beginConfiguration();
    if (!config) {
        return 0;
    }
    for (uint32_t id : ids) {
        // One display that cannot be taken out must not keep the others in their sets.
        (void)config->configureMirror(id, platform::nullDisplay);
    }
    if (!config->complete()) {
        config->cancel();
        return 0;
    }
    return int(ids.size());
}

std::vector<OverlayInfo> overlayInfos(platform::DisplayServices& displays) {
    std::vector<OverlayInfo> infos;
    for (const auto& display : onlineDisplays(displays)) {
        infos.push_back(
            {display.id, display.vendor, display.mirrorOf, displays.bounds(display.id)});
    }
    return infos;
}

} // namespace tandemvue::UnmirrorHelper
