/*
 * Asks the platform for a permission after checking that it is not already granted. The overloads
 * without arguments bind the platform's calls to the ones that take queries, which hold the rule.
 */
#include "app/MenuBar/PermissionRequests.hpp"

#include "platform/Platform.hpp"

namespace tandemvue::PermissionRequests {

namespace {

// The result is true when already granted, otherwise whatever the request answers.
bool askUnlessGranted(const Query& granted, const Query& ask) {
    if (granted()) {
        return true;
    }
    return ask();
}

// Null when there is no platform or it offers no permissions; the callers then report false
// without asking.
std::shared_ptr<platform::Permissions> permissions() {
    auto platform = platform::Platform::shared();
    return platform ? platform->permissions : nullptr;
}

} // namespace

bool requestAccessibility(const Query& isTrusted, const Query& ask) {
    return askUnlessGranted(isTrusted, ask);
}

bool requestAccessibility() {
    auto system = permissions();
    if (!system) {
        return false;
    }
    return requestAccessibility([system] { return system->isAccessibilityTrusted(); },
                                [system] { return system->requestAccessibility(); });
}

bool requestScreenRecording(const Query& preflight, const Query& ask) {
    return askUnlessGranted(preflight, ask);
}

bool requestScreenRecording() {
    auto system = permissions();
    if (!system) {
        return false;
    }
    return requestScreenRecording([system] { return system->preflightScreenCapture(); },
                                  [system] { return system->requestScreenCapture(); });
}

} // namespace tandemvue::PermissionRequests
