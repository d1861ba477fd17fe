#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/Handshake.hpp"

#include <cstdint>

namespace tandemvue {

// The stream description the computer sends, sealed, before the first frame and after each resize.
struct Config {
    int64_t w;
    int64_t h;
    int64_t fps;
    StreamMode mode;
    int64_t cropTop;
    double scale;
    uint32_t rid;

    // No validation: the receiving decoder refuses out-of-range values.
    Bytes encoded() const;
    static Config decode(ByteView payload);

    bool operator==(const Config&) const = default;
};

} // namespace tandemvue
