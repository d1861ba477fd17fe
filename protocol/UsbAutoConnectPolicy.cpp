/*
 * Accepts a USB connection only in the foreground, with USB enabled, no active session and no
 * suppression.
 */
#include "protocol/UsbAutoConnectPolicy.hpp"

namespace tandemvue::UsbAutoConnectPolicy {

const std::set<std::string>& sessionActivePhases() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::set<std::string> phases{"connecting", "pending", "live", "reconnecting"};
    return phases;
}

Decision decide(bool isForeground, bool usbEnabled, bool sessionActive, bool suppressed) {
    return isForeground && usbEnabled && !sessionActive && !suppressed ? Decision::accept
                                                                       : Decision::reject;
}

} // namespace tandemvue::UsbAutoConnectPolicy
