#pragma once

#include "app/VirtualDisplay/VirtualDisplayHosting.hpp"
#include "platform/DisplayServices.hpp"
#include "platform/VirtualDisplays.hpp"

#include <functional>
#include <memory>

namespace tandemvue {

// Virtual displays on the platform's virtual-display service, each a VirtualDisplay of 60 Hz
// and 220 pixels per inch with a fresh identity.
class LiveVirtualDisplayHost final : public VirtualDisplayHosting {
public:
    using IdentityMaker = std::function<DisplayIdentity()>;

    LiveVirtualDisplayHost(std::shared_ptr<platform::VirtualDisplays> virtualDisplays,
                           std::shared_ptr<platform::DisplayServices> displays,
                           IdentityMaker makeIdentity = DisplayIdentity::random);

    HostedDisplay create(const DisplayGeometry& geometry,
                         const std::optional<DisplayModeSpec>& extraMode,
                         bool builtinFirst) override;
    // Only a display this host made is removed; any other token is left alone.
    void destroy(const HostedDisplay& hosted) override;
    bool isOnline(uint32_t display) override;
    void unmirrorOrphans(const std::set<uint32_t>& except) override;
    std::vector<uint32_t> unmirrorTargets(const std::set<uint32_t>& except) override;

private:
    std::shared_ptr<platform::VirtualDisplays> virtualDisplays_;
    std::shared_ptr<platform::DisplayServices> displays_;
    IdentityMaker makeIdentity_;
};

} // namespace tandemvue
