#pragma once

namespace tandemvue {

// The two permissions as they were read once.
struct PermissionSnapshot {
    bool accessibilityGranted = false;
    bool screenRecordingGranted = false;

    bool showsAccessibilityCard() const { return !accessibilityGranted; }
    bool showsScreenRecordingCard() const { return !screenRecordingGranted; }

    // Reads both from the platform without prompting; neither is granted without a platform.
    static PermissionSnapshot current();

    bool operator==(const PermissionSnapshot&) const = default;
};

} // namespace tandemvue
