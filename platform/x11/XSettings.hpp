#pragma once

#include "protocol/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// The settings a desktop's settings daemon publishes on the window that owns its selection:
// value code without X, since the bytes come from another client.
namespace tandemvue::platform::x11 {

// The integer setting `name`, or nothing when there is none or when the data are malformed
// anywhere (a bad byte order, a length past the end, a type we cannot step over).
std::optional<int32_t> settingsInteger(ByteView data, std::string_view name);

} // namespace tandemvue::platform::x11
