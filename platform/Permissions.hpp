#pragma once

namespace tandemvue::platform {

// The two user permissions. The queries never prompt; the requests may show the system's
// prompt and return the state as it is then.
class Permissions {
public:
    virtual ~Permissions() = default;
    virtual bool isAccessibilityTrusted() = 0;
    virtual bool requestAccessibility() = 0;
    virtual bool preflightScreenCapture() = 0;
    virtual bool requestScreenCapture() = 0;
};

} // namespace tandemvue::platform
