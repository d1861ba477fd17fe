#pragma once

#include "app/VirtualDisplay/DisplayGeometry.hpp"
#include "app/VirtualDisplay/DisplayIdentity.hpp"
#include "app/VirtualDisplay/DisplayModeSpec.hpp"

#include <any>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tandemvue {

// What the provider keeps of one display it had made.
struct HostedDisplay {
    uint32_t id = 0;
    // Whatever keeps the display alive (a std::shared_ptr<VirtualDisplay> from the live host):
    // the display lasts as long as some copy of this does.
    std::any token = {};
    std::optional<DisplayIdentity> identity = {};
};

// The provider's only way to make, remove and inspect virtual displays. Main thread only.
class VirtualDisplayHosting {
public:
    virtual ~VirtualDisplayHosting() = default;

    // Throws VirtualDisplayError; nothing is left behind when it does.
    virtual HostedDisplay create(const DisplayGeometry& geometry,
                                 const std::optional<DisplayModeSpec>& extraMode,
                                 bool builtinFirst) = 0;
    virtual void destroy(const HostedDisplay& hosted) = 0;
    // Whether the system lists the display among the online ones.
    virtual bool isOnline(uint32_t display) = 0;
    // Breaks every mirror set one of this program's displays is in, sparing the displays in
    // use.
    virtual void unmirrorOrphans(const std::set<uint32_t>& except) = 0;
    // The displays such an unmirroring would take out of mirror sets, without doing it.
    virtual std::vector<uint32_t> unmirrorTargets(const std::set<uint32_t>& except) = 0;
};

} // namespace tandemvue
