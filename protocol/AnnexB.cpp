/*
 * Cuts an HEVC byte stream into NAL units at its start codes, then classifies or repacks them.
 * splitNALs comes first, since the other functions expect units without start codes. The type is
 * read from the first header byte of a unit.
 */
#include "protocol/AnnexB.hpp"

#include <algorithm>
#include <array>

namespace tandemvue::AnnexB {
namespace {

// HEVC types: 19 and 20 are IDR, 21 is CRA, and 32 to 34 are VPS, SPS and PPS.
constexpr std::array<uint8_t, 6> keyTypes{19, 20, 21, 32, 33, 34};

struct StartCode {
    size_t at;
    size_t length;
};

} // namespace

std::vector<Bytes> splitNALs(ByteView data) {
    std::vector<StartCode> codes;
    size_t i = 0;
    while (i + 2 < data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codes.push_back({i, 3});
            // Testing for the four-byte code at its first zero keeps that zero from being left at
            // the end of the previous unit.
            i += 3;
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && i + 3 < data.size() &&
                   data[i + 3] == 1) {
            codes.push_back({i, 4});
            i += 4;
        } else {
            ++i;
        }
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < codes.size(); ++k) {
        const size_t begin = codes[k].at + codes[k].length;
        const size_t end = k + 1 < codes.size() ? codes[k + 1].at : data.size();
        // Two adjacent start codes enclose nothing and yield no unit. Bytes before the first code
        // are dropped.
        if (end > begin) {
            units.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(begin),
                               data.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    return units;
}

uint8_t nalType(ByteView unit) {
    return unit.empty() ? 0 : static_cast<uint8_t>((unit[0] >> 1) & 0x3F);
}

bool isKeyFrame(const std::vector<Bytes>& units) {
    return std::any_of(units.begin(), units.end(), [](const Bytes& unit) {
        return std::find(keyTypes.begin(), keyTypes.end(), nalType(unit)) != keyTypes.end();
    });
}

Bytes toLengthPrefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& unit : units) {
        appendBigEndian(out, static_cast<uint32_t>(unit.size()), 4);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

ParameterSets parameterSets(const std::vector<Bytes>& units) {
    ParameterSets sets;
    for (const auto& unit : units) {
        if (unit.empty()) {
            continue;
        }
        std::optional<Bytes>* slot = nullptr;
        // The mask keeps the type bits in place, so the cases are the type shifted left by one:
        // 0x40 is 32, 0x42 is 33 and 0x44 is 34.
        switch (unit[0] & 0x7E) {
        case 0x40:
            slot = &sets.vps;
            break;
        case 0x42:
            slot = &sets.sps;
            break;
        case 0x44:
            slot = &sets.pps;
            break;
        default:
            continue;
        }
        // The first set of each kind is kept and later ones are ignored.
        if (!*slot) {
            *slot = unit;
        }
    }
    return sets;
}

} // namespace tandemvue::AnnexB
