/*
 * Carries a requested size, its scale and a rid as a JSON payload, validated on decoding but not
 * on construction.
 */
#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/Handshake.hpp"

#include <cstdint>

namespace tandemvue {

struct ResizeRequest {
    int64_t w;
    int64_t h;
    double scale;
    uint32_t rid;

    Bytes encoded() const;
    static ResizeRequest decode(ByteView payload);

    bool operator==(const ResizeRequest&) const = default;
};

} // namespace tandemvue
