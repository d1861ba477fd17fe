#pragma once

#include <functional>

namespace tandemvue {

// The permission prompts behind the interface's buttons. Each asks only while the permission is
// missing, so a granted one never prompts.
namespace PermissionRequests {

using Query = std::function<bool()>;

// Defaults: the platform's trust query and its prompting request.
bool requestAccessibility();
bool requestAccessibility(const Query& isTrusted, const Query& ask);

// Defaults: the platform's capture preflight and its prompting request.
bool requestScreenRecording();
bool requestScreenRecording(const Query& preflight, const Query& ask);

} // namespace PermissionRequests
} // namespace tandemvue
