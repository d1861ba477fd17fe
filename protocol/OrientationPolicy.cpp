/*
 * Decides which orientations the interface may take and where it turns after a lock. The functions
 * depend on their arguments alone.
 */
#include "protocol/OrientationPolicy.hpp"

namespace tandemvue::OrientationPolicy {

const std::set<std::string>& lockedPhases() {
    static const std::set<std::string> phases{"live", "reconnecting"};
    return phases;
}

// The lock outranks the device kind, so a locked pad is landscape too.
OrientationSet supported(bool landscapeLocked, bool isPad) {
    if (landscapeLocked) {
        return OrientationSet::landscape;
    }
    return isPad ? OrientationSet::all : OrientationSet::allButUpsideDown;
}

std::optional<Target> unlockTarget(bool isPad, bool deviceIsPortraitOrFlat) {
    if (!isPad && deviceIsPortraitOrFlat) {
        return Target::portrait;
    }
    return std::nullopt;
}

} // namespace tandemvue::OrientationPolicy
