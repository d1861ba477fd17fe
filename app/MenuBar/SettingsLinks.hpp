#pragma once

#include <string>

namespace tandemvue {

// The system settings pages of the two permissions, opened by the platform's workspace.
namespace SettingsLinks {

// The privacy list of the security settings, with the anchor that selects the permission.
inline constexpr const char* accessibility = "settings:privacy-security#Privacy_Accessibility";
inline constexpr const char* screenRecording = "settings:privacy-security#Privacy_ScreenCapture";

// Opens the link; a string that makes no link, or a page that cannot be opened, is ignored.
void open(const std::string& link);

} // namespace SettingsLinks
} // namespace tandemvue
