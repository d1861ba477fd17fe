#pragma once

#include "protocol/Bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tandemvue::Pairing {

std::string makeCode();
// The code for one draw from 0 to 9999, with leading zeros.
std::string codeFor(uint32_t draw);
bool isValid(std::string_view code);
Bytes makeSalt();
Bytes key(std::string_view code, ByteView salt);
Bytes proof(ByteView key, ByteView transcript);
// Constant time; a proof of another length is simply false.
bool verify(ByteView proof, ByteView key, ByteView transcript);

} // namespace tandemvue::Pairing
