/*
 * Turns checked parameters into a live system display and holds its handle until it is destroyed.
 * The constructor rejects bad numbers, so creation can divide by the density without checking
 * again. Creation asks for support, makes the display from a descriptor, then applies the modes.
 * Handle and id are recorded only once both steps have worked, so a failed call can be repeated.
 */
#include "app/VirtualDisplay/VirtualDisplay.hpp"

#include "app/VirtualDisplay/VendorNumber.hpp"
#include "app/VirtualDisplay/VirtualDisplayError.hpp"
#include "app/VirtualDisplay/VirtualModePlan.hpp"

namespace tandemvue {

VirtualDisplay::VirtualDisplay(std::shared_ptr<platform::VirtualDisplays> system,
                               Parameters parameters)
    : system_(std::move(system)), parameters_(std::move(parameters)) {
    // The checks read the stored copy, since `parameters` has been moved from by now.
    const auto& p = parameters_;
    if (p.width < 1 || p.height < 1 || (p.backingScale != 1 && p.backingScale != 2) || p.ppi < 1) {
        throw VirtualDisplayError(VirtualDisplayError::invalidParameters);
    }
}

bool VirtualDisplay::isSupported(platform::VirtualDisplays& system) {
    return system.isSupported();
}

uint32_t VirtualDisplay::create() {
    if (displayID_) {
        return *displayID_;
    }
    const auto& p = parameters_;
    const bool supported = p.supportCheck ? p.supportCheck() : isSupported(*system_);
    if (!supported) {
        throw VirtualDisplayError(VirtualDisplayError::unavailable);
    }
    const auto plan = VirtualModePlan::make(p.width, p.height, p.backingScale, p.refresh,
                                            p.extraMode, p.extraFirst);

    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = displayName;
    descriptor.maxPixelsWide = uint32_t(plan.maxPixelsWide);
    descriptor.maxPixelsHigh = uint32_t(plan.maxPixelsHigh);
    // Millimetres are pixels over density times 25.4: 2200 pixels at 220 ppi are 10 inches, or 254
    // mm.
    descriptor.sizeInMillimeters = {plan.maxPixelsWide / double(p.ppi) * 25.4,
                                    plan.maxPixelsHigh / double(p.ppi) * 25.4};
    descriptor.vendorID = tandemvueVendorNumber;
    descriptor.productID = p.productID;
    descriptor.serialNum = p.serialNum;

    auto display = system_->create(descriptor);
    if (!display) {
        throw VirtualDisplayError(VirtualDisplayError::unavailable);
    }
    platform::VirtualDisplaySettings settings;
    settings.hiDPI = p.backingScale >= 2;
    for (const auto& entry : plan.modes) {
        settings.modes.push_back({entry.width, entry.height, entry.refresh});
    }
    // Dropping the handle on failure removes whatever the system had made.
    if (!display->applySettings(settings) || display->displayID() == 0) {
        throw VirtualDisplayError(VirtualDisplayError::unavailable);
    }
    // The id is read first, because the move on the next line empties `display`.
    displayID_ = display->displayID();
    display_ = std::move(display);
    return *displayID_;
}

void VirtualDisplay::destroy() {
    display_.reset();
    displayID_.reset();
}

} // namespace tandemvue
