#pragma once

#include "app/VirtualDisplay/OverlayInfo.hpp"
#include "platform/DisplayServices.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tandemvue {

// One online display.
struct DisplayInfo {
    uint32_t id = 0;
    uint32_t vendor = 0;
    std::optional<uint32_t> mirrorOf; // the display it mirrors

    bool operator==(const DisplayInfo&) const = default;
};

// The census of online displays, and the taking apart of the mirror sets this program's own
// displays are in.
namespace UnmirrorHelper {

// Every online display, mirrored ones included, in the system's list order; empty when the
// list cannot be read.
std::vector<DisplayInfo> onlineDisplays(platform::DisplayServices& displays);

// The same displays with their bounds, as the veil and the topology line see them.
std::vector<OverlayInfo> overlayInfos(platform::DisplayServices& displays);

// The displays in a mirror set with one of this program's displays, ascending: those of ours
// that mirror another and those that mirror one of ours. A display in `except`, and one that
// mirrors a display in `except`, is left where it is.
std::vector<uint32_t> idsToUnmirror(const std::vector<DisplayInfo>& displays,
                                    const std::set<uint32_t>& except);

// Takes those displays out of their mirror sets in one transaction; how many it took out (0 when
// there were none or the transaction failed).
int unmirrorTandemvueDisplays(platform::DisplayServices& displays,
                              const std::set<uint32_t>& except);

} // namespace UnmirrorHelper
} // namespace tandemvue
