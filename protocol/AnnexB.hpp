#pragma once

#include "protocol/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// HEVC access units in Annex B byte-stream form, taken apart for a decoder that wants length
// prefixes and the parameter sets apart. A NAL unit here is the bytes after its start code.
namespace tandemvue::AnnexB {

struct ParameterSets {
    std::optional<Bytes> vps;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    bool operator==(const ParameterSets&) const = default;
};

std::vector<Bytes> splitNALs(ByteView data);
uint8_t nalType(ByteView unit);
// A unit a decoder can start from (IDR, CRA) or a parameter set.
bool isKeyFrame(const std::vector<Bytes>& units);
Bytes toLengthPrefixed(const std::vector<Bytes>& units);
ParameterSets parameterSets(const std::vector<Bytes>& units);

} // namespace tandemvue::AnnexB
