#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tandemvue::OrientationPolicy {

enum class OrientationSet : uint8_t { landscape, allButUpsideDown, all };
enum class Target : uint8_t { portrait };

inline bool allowsPortrait(OrientationSet set) {
    return set != OrientationSet::landscape;
}

// The device interface's phases in which the orientation is locked to landscape.
const std::set<std::string>& lockedPhases();

OrientationSet supported(bool landscapeLocked, bool isPad);
// Where to turn the interface when the lock is lifted, or nothing.
std::optional<Target> unlockTarget(bool isPad, bool deviceIsPortraitOrFlat);

} // namespace tandemvue::OrientationPolicy
