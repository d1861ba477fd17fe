/*
 * Reads both permissions in one go through queries, and reports both as missing when the platform
 * cannot be asked.
 */
#include "app/MenuBar/PermissionSnapshot.hpp"

#include "platform/Platform.hpp"

namespace tandemvue {

PermissionSnapshot PermissionSnapshot::current() {
    auto platform = platform::Platform::shared();
    if (!platform || !platform->permissions) {
        return {};
    }
    return {platform->permissions->isAccessibilityTrusted(),
            platform->permissions->preflightScreenCapture()};
}

} // namespace tandemvue
