#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

namespace tandemvue {

// The serial and product numbers of one new virtual display; every display made gets a fresh
// one, so the system never takes a new display for an old one.
struct DisplayIdentity {
    uint32_t serial = 1;  // never 0
    uint32_t product = 1; // 1...65535

    // From the system's secure random source.
    static DisplayIdentity random();
    // From the values `next` yields: the serial is the first of up to nine that is not 0 (else
    // 1), the product comes from the value after it.
    static DisplayIdentity make(const std::function<uint32_t()>& next);

    bool operator==(const DisplayIdentity&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DisplayIdentity& identity);

} // namespace tandemvue
