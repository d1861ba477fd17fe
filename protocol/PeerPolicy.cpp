/*
 * Decides whether a host text is a numeric loopback address. It strips padding, then brackets,
 * then a zone, and has the system parser turn the rest into bytes to compare; no name is resolved.
 */
#include "protocol/PeerPolicy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace tandemvue::PeerPolicy {
namespace {

// Tab and the space separators: the horizontal whitespace a host text may be padded with.
constexpr std::array<std::string_view, 18> horizontalSpaces{
    "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};

std::string_view trimmed(std::string_view text) {
    // Repeats until a pass removes nothing, because the padding may be mixed: for a space followed
    // by a tab, the first pass has already tried the tab when it removes the space, so a second
    // pass is needed.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto space : horizontalSpaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return text;
}

} // namespace

bool isLoopback(std::string_view host) {
    host = trimmed(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Cuts "::1%lo0" to "::1", since the zone is not part of the address bytes.
    if (const auto zone = host.find('%'); zone != std::string_view::npos) {
        host = host.substr(0, zone);
    }
    // An embedded NUL would cut the text short for the C parser.
    if (host.empty() || host.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string text(host);
    std::array<uint8_t, 4> v4{};
    // This parser takes four decimal parts only, so "127.1" does not count as an address.
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
        return v4[0] == 127;
    }
    std::array<uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) {
        return false;
    }
    bool zeroPrefix = true;
    for (size_t i = 0; i < 10; ++i) {
        zeroPrefix = zeroPrefix && v6[i] == 0;
    }
    if (!zeroPrefix) {
        return false;
    }
    // For ::1, bytes 0 to 14 are zero and the last is 1.
    const bool lowZero = v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0;
    if (lowZero && v6[15] == 1) {
        return true;
    }
    return v6[10] == 0xFF && v6[11] == 0xFF && v6[12] == 127;
}

} // namespace tandemvue::PeerPolicy
