#pragma once

#include <string_view>

namespace tandemvue::PeerPolicy {

// True only for a numeric loopback address (IPv4 127/8, ::1, IPv4-mapped 127/8), optionally in
// brackets and with an IPv6 zone. Host names, localhost included, are not loopback.
bool isLoopback(std::string_view host);

} // namespace tandemvue::PeerPolicy
