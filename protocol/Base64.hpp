#pragma once

#include "protocol/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tandemvue::base64 {

// Standard alphabet with padding (RFC 4648).
std::string encode(ByteView bytes);
// Strict: padded to a multiple of four, no whitespace, padding only at the end.
std::optional<Bytes> decode(std::string_view text);

} // namespace tandemvue::base64
