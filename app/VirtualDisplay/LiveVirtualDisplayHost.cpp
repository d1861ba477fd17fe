/*
 * Creates and removes virtual displays and answers queries about the displays that are online. A
 * created display travels inside the returned HostedDisplay as a type-erased token, and destroy
 * takes it back out of there, so the host keeps no list of what it made. The online and unmirror
 * queries go through UnmirrorHelper over the display services on each call.
 */
#include "app/VirtualDisplay/LiveVirtualDisplayHost.hpp"

#include "app/VirtualDisplay/UnmirrorHelper.hpp"
#include "app/VirtualDisplay/VirtualDisplay.hpp"

#include <algorithm>

namespace tandemvue {

LiveVirtualDisplayHost::LiveVirtualDisplayHost(
    std::shared_ptr<platform::VirtualDisplays> virtualDisplays,
    std::shared_ptr<platform::DisplayServices> displays, IdentityMaker makeIdentity)
    : virtualDisplays_(std::move(virtualDisplays)), displays_(std::move(displays)),
      makeIdentity_(std::move(makeIdentity)) {}

HostedDisplay LiveVirtualDisplayHost::create(const DisplayGeometry& geometry,
                                             const std::optional<DisplayModeSpec>& extraMode,
                                             bool builtinFirst) {
    // Drawn once per display and returned with it, so the caller learns the serial and product
    // numbers this display was given.
    const DisplayIdentity identity = makeIdentity_();
    auto display = std::make_shared<VirtualDisplay>(
        virtualDisplays_, VirtualDisplay::Parameters{.width = geometry.pixelWidth(),
                                                     .height = geometry.pixelHeight(),
                                                     .refresh = 60,
                                                     .ppi = 220,
                                                     .serialNum = identity.serial,
                                                     .productID = identity.product,
                                                     .backingScale = geometry.backingScale(),
                                                     .extraMode = extraMode,
                                                     .extraFirst = builtinFirst});
    const uint32_t id = display->create();
    return {id, display, identity};
}

void LiveVirtualDisplayHost::destroy(const HostedDisplay& hosted) {
    // The pointer form of any_cast yields null instead of throwing for an empty or foreign token.
    // The type must be exactly the shared_ptr that create stored.
    if (const auto* display = std::any_cast<std::shared_ptr<VirtualDisplay>>(&hosted.token)) {
        if (*display) {
            (*display)->destroy();
        }
    }
}

bool LiveVirtualDisplayHost::isOnline(uint32_t display) {
    const auto online = UnmirrorHelper::onlineDisplays(*displays_);
    return std::any_of(online.begin(), online.end(),
                       [display](const DisplayInfo& d) { return d.id == display; });
}

void LiveVirtualDisplayHost::unmirrorOrphans(const std::set<uint32_t>& except) {
    (void)UnmirrorHelper::unmirrorTandemvueDisplays(*displays_, except);
}

// Returns ids only and leaves the displays as they are, where unmirrorOrphans acts at once and
// drops its result.
std::vector<uint32_t> LiveVirtualDisplayHost::unmirrorTargets(const std::set<uint32_t>& except) {
    return UnmirrorHelper::idsToUnmirror(UnmirrorHelper::onlineDisplays(*displays_), except);
}

} // namespace tandemvue
