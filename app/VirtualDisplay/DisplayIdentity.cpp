/*
 * Draws the serial and product numbers of a new display from a supplied number source, which
 * random() fills with secure random bytes. make() takes the source as a parameter, so a fixed
 * sequence gives a repeatable identity.
 */
#include "app/VirtualDisplay/DisplayIdentity.hpp"

#include "protocol/Crypto.hpp"

#include <cstring>

namespace tandemvue {

DisplayIdentity DisplayIdentity::random() {
    return make([] {
        uint32_t value = 0;
        uint8_t bytes[sizeof value];
        crypto::randomBytes(bytes, sizeof bytes);
        std::memcpy(&value, bytes, sizeof value);
        return value;
    });
}

DisplayIdentity DisplayIdentity::make(const std::function<uint32_t()>& next) {
    DisplayIdentity identity;
    identity.serial = 1;
    // The attempts are bounded, so a source that yields nothing but 0 cannot hang the loop; the
    // serial then stays 1.
    for (int attempt = 0; attempt < 9; ++attempt) {
        if (uint32_t value = next(); value != 0) {
            identity.serial = value;
            break;
        }
    }
    // The remainder is 0 to 65534, so adding 1 rules out 0: a value of 65535 gives 1, and 65534
    // gives 65535.
    identity.product = next() % 65535 + 1;
    return identity;
}

std::ostream& operator<<(std::ostream& os, const DisplayIdentity& identity) {
    return os << "{serial " << identity.serial << ", product " << identity.product << "}";
}

} // namespace tandemvue
