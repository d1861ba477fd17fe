#pragma once

#include "platform/DisplayServices.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tandemvue::platform {

struct VirtualDisplayDescriptor {
    std::string name = {};
    uint32_t maxPixelsWide = 0;
    uint32_t maxPixelsHigh = 0;
    Size sizeInMillimeters = {};
    uint32_t vendorID = 0;
    uint32_t productID = 0;
    uint32_t serialNum = 0;
};

// One mode offered by a virtual display, in points.
struct VirtualDisplayMode {
    int width = 0;
    int height = 0;
    double refreshRate = 0;
};

struct VirtualDisplaySettings {
    bool hiDPI = false;
    std::vector<VirtualDisplayMode> modes = {};
};

// A live virtual display: it exists for as long as this object does.
class VirtualDisplayHandle {
public:
    virtual ~VirtualDisplayHandle() = default;
    virtual DisplayID displayID() const = 0;
    // False when the system refuses the settings (no usable mode among them).
    virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
};

// Creation of virtual displays. A display comes online some time after its settings were
// applied; it goes away when its handle is released.
class VirtualDisplays {
public:
    virtual ~VirtualDisplays() = default;
    virtual bool isSupported() = 0;
    // nullptr when the system refuses the descriptor.
    virtual std::unique_ptr<VirtualDisplayHandle> create(const VirtualDisplayDescriptor& d) = 0;
    // Why the last display could not be made or shown, for the user; empty when none failed.
    virtual std::string whyUnavailable() { return {}; }
};

// The virtual displays of a desktop that cannot make any, saying why.
class UnavailableVirtualDisplays final : public VirtualDisplays {
public:
    explicit UnavailableVirtualDisplays(std::string why) : why_(std::move(why)) {}
    bool isSupported() override { return false; }
    std::unique_ptr<VirtualDisplayHandle> create(const VirtualDisplayDescriptor&) override {
        return nullptr;
    }
    std::string whyUnavailable() override { return why_; }

private:
    std::string why_;
};

} // namespace tandemvue::platform
