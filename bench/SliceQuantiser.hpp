/*
 * Walks the NAL units of an access unit in order and takes the quantiser from the first slice that
 * yields one. Sequence and picture parameter sets met on the way go into sps_ and pps_, which
 * persist between calls, so use one instance per stream and feed it in stream order. Header fields
 * follow each other without markers, so each one ahead of the quantiser must be consumed at its
 * exact width even when its value is thrown away. Data that runs out and most unsupported features
 * raise std::out_of_range, which read turns into an empty result.
 */
#pragma once

// The quantiser each picture of an HEVC stream was coded at, read from its slice header, so
// that another encoder can be made to code the same pictures at the same quantisers. Reads
// what a single-slice stream without long-term references or quantiser deltas carries (what
// x265 writes with our settings); anything else gives nothing.
#include "protocol/AnnexB.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tandemvue::bench {

class SliceQuantiser {
public:
    struct Picture {
        int qp = 0;
        bool intra = false;
    };

    // Of one access unit; its parameter sets, when it carries them, hold for what follows.
    std::optional<Picture> read(ByteView accessUnit) {
        try {
            std::optional<Picture> picture;
            for (const auto& nal : AnnexB::splitNALs(accessUnit)) {
                const int type = AnnexB::nalType(nal);
                Bits bits(nal);
                if (type == 33) {
                    readSps(bits);
                } else if (type == 34) {
                    readPps(bits);
                } else if (type <= 21 && !picture) {
                    picture = readSlice(bits, type);
                }
            }
            return picture;
        } catch (const std::out_of_range&) {
            return std::nullopt;
        }
    }

private:
    // Exp-Golomb and fixed-width fields after the two-byte NAL header, emulation bytes removed.
    class Bits {
    public:
        // A 3 after two zero bytes was inserted by the encoder to keep start codes out of the
        // payload: 0 0 3 1 becomes 0 0 1. Left in, it would shift the fields behind it.
        explicit Bits(const Bytes& nal) {
            int zeros = 0;
            for (size_t i = 2; i < nal.size(); ++i) {
                if (zeros >= 2 && nal[i] == 3) {
                    zeros = 0;
                    continue;
                }
                zeros = nal[i] == 0 ? zeros + 1 : 0;
                data_.push_back(nal[i]);
            }
        }
        // Most significant bit first. A count of 0 gives 0 and reads nothing; above 32 just the
        // last 32 bits are returned, which is enough for skipping.
        uint32_t u(int count) {
            uint32_t value = 0;
            for (int i = 0; i < count; ++i) {
                if (at_ / 8 >= data_.size()) {
                    throw std::out_of_range("slice header");
                }
                value = (value << 1) | ((data_[at_ / 8] >> (7 - at_ % 8)) & 1);
                ++at_;
            }
            return value;
        }
        bool flag() { return u(1) != 0; }
        // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros,
        // so 4 - 1 + 1 = 4. More than 31 zeros would overflow the shift.
        uint32_t ue() {
            int zeros = 0;
            while (!flag()) {
                if (++zeros > 31) {
                    throw std::out_of_range("slice header");
                }
            }
            return (uint32_t(1) << zeros) - 1 + u(zeros);
        }
        // Odd codes are positive, even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
        int32_t se() {
            const uint32_t code = ue();
            return (code & 1) ? int32_t((code + 1) / 2) : -int32_t(code / 2);
        }

    private:
        Bytes data_;
        size_t at_ = 0;
    };

    struct ReferenceSet {
        int pictures = 0; // that it keeps
        int used = 0;     // that the picture predicts from
    };
    struct Sps {
        int pocBits = 0;
        bool sao = false;
        bool longTerm = false;
        bool temporalMvp = false;
        std::vector<ReferenceSet> referenceSets;
    };
    struct Pps {
        int extraBits = 0;
        bool outputFlag = false;
        bool cabacInit = false;
        bool weighted = false;
        bool qpDeltas = false;
        bool listModification = false;
        int activeReferences = 1;
        int initQP = 26;
    };

    // One short-term reference set (`index` of those before it; in a slice header, the one
    // after the sequence's own).
    static ReferenceSet referenceSet(Bits& bits, size_t index,
                                     const std::vector<ReferenceSet>& before, bool inSlice) {
        ReferenceSet set;
        if (index != 0 && bits.flag()) { // predicted from an earlier set
            // In the sequence's parameters the base is the set just before; a slice header codes
            // how far back it lies. A distance past the start makes at() throw.
            const size_t distance = inSlice ? size_t(bits.ue()) + 1 : 1;
            bits.u(1);
            bits.ue();
            // One round for each picture of the base set plus one for the base set's own picture,
            // hence the <=. The second flag, whether the picture is kept, is present just when the
            // first is 0. With two base pictures the bits 1, 01, 00 give two pictures kept, one
            // used.
            for (int j = 0; j <= before.at(index - distance).pictures; ++j) {
                const bool used = bits.flag();
                if (used || bits.flag()) {
                    ++set.pictures;
                    set.used += used ? 1 : 0;
                }
            }
            return set;
        }
        const uint32_t negative = bits.ue();
        const uint32_t positive = bits.ue();
        for (uint32_t i = 0; i < negative + positive; ++i) {
            bits.ue();
            set.used += int(bits.u(1));
        }
        set.pictures = int(negative + positive);
        return set;
    }

    void readSps(Bits& bits) {
        bits.u(4);
        const uint32_t subLayers = bits.u(3);
        bits.u(1);
        bits.u(96); // general profile, tier and level
        // Further sub-layers would add fields here that are not parsed.
        if (subLayers != 0) {
            throw std::out_of_range("sub-layers");
        }
        Sps sps;
        bits.ue();
        if (bits.ue() == 3) {
            bits.u(1);
        }
        bits.ue();
        bits.ue();
        if (bits.flag()) {
            for (int i = 0; i < 4; ++i) {
                bits.ue();
            }
        }
        bits.ue();
        bits.ue();
        // Coded minus 4, so a 4 means that slices carry 8 bits of picture order count.
        sps.pocBits = int(bits.ue()) + 4;
        bits.u(1);
        for (int i = 0; i < 3; ++i) {
            bits.ue();
        }
        for (int i = 0; i < 6; ++i) {
            bits.ue();
        }
        // The second bit exists just when the first is set. Scaling with the default lists passes;
        // explicit lists are refused.
        if (bits.flag() && bits.flag()) {
            throw std::out_of_range("scaling lists");
        }
        bits.u(1);
        sps.sao = bits.flag();
        if (bits.flag()) {
            throw std::out_of_range("pcm");
        }
        const uint32_t sets = bits.ue();
        for (uint32_t i = 0; i < sets; ++i) {
            // A set may be predicted from the one before it, so the sets are parsed in order into
            // the same vector that is passed in.
            sps.referenceSets.push_back(referenceSet(bits, i, sps.referenceSets, false));
        }
        sps.longTerm = bits.flag();
        if (sps.longTerm) {
            throw std::out_of_range("long-term references");
        }
        sps.temporalMvp = bits.flag();
        // Assigned last, so a set that throws midway leaves no half-filled parameters.
        sps_ = sps;
    }

    void readPps(Bits& bits) {
        Pps pps;
        bits.ue();
        bits.ue();
        bits.u(1);
        pps.outputFlag = bits.flag();
        pps.extraBits = int(bits.u(3));
        bits.u(1);
        pps.cabacInit = bits.flag();
        pps.activeReferences = int(bits.ue()) + 1;
        bits.ue();
        pps.initQP = 26 + bits.se();
        bits.u(2);
        pps.qpDeltas = bits.flag();
        if (pps.qpDeltas) {
            bits.ue();
        }
        bits.se();
        bits.se();
        bits.u(1);
        pps.weighted = bits.flag();
        bits.u(2);
        if (bits.flag()) {
            throw std::out_of_range("tiles");
        }
        bits.u(2);
        if (bits.flag()) { // deblocking control
            bits.u(1);
            if (!bits.flag()) {
                bits.se();
                bits.se();
            }
        }
        if (bits.flag()) {
            throw std::out_of_range("scaling lists");
        }
        pps.listModification = bits.flag();
        pps_ = pps;
    }

    std::optional<Picture> readSlice(Bits& bits, int type) {
        // Without both parameter sets the field widths are unknown. With quantiser deltas the
        // slice's value would not hold for the whole picture, and weighted prediction adds tables
        // that are not parsed.
        if (!sps_ || !pps_ || pps_->qpDeltas || pps_->weighted) {
            return std::nullopt;
        }
        if (!bits.flag()) {
            return std::nullopt; // not the first slice of its picture
        }
        const bool irap = type >= 16;
        if (irap) {
            bits.u(1);
        }
        bits.ue();
        bits.u(pps_->extraBits);
        const uint32_t sliceType = bits.ue(); // 0 B, 1 P, 2 I
        if (pps_->outputFlag) {
            bits.u(1);
        }
        bool temporalMvp = false;
        int references = 0; // that the picture predicts from
        // Types 19 and 20 are IDR pictures, whose headers have no order count and no reference
        // set.
        if (type != 19 && type != 20) {
            bits.u(sps_->pocBits);
            const auto& sets = sps_->referenceSets;
            if (!bits.flag()) {
                references = referenceSet(bits, sets.size(), sets, true).used;
            } else {
                int index = 0;
                // The index takes just enough bits to number the sets: five sets need 3 bits, a
                // single set needs none.
                if (sets.size() > 1) {
                    int width = 0;
                    while ((size_t(1) << width) < sets.size()) {
                        ++width;
                    }
                    index = int(bits.u(width));
                }
                references = sets.at(size_t(index)).used;
            }
            if (sps_->temporalMvp) {
                temporalMvp = bits.flag();
            }
        }
        if (sps_->sao) {
            bits.u(2);
        }
        if (sliceType != 2) {
            // B slices have further fields for their second list, which are not parsed.
            if (sliceType == 0) {
                return std::nullopt;
            }
            int active = pps_->activeReferences;
            if (bits.flag()) {
                active = int(bits.ue()) + 1;
            }
            // One entry for each active reference, each wide enough to number the references: with
            // 3 references and 2 active, 2 bits twice.
            if (pps_->listModification && references > 1 && bits.flag()) {
                int width = 0;
                while ((1 << width) < references) {
                    ++width;
                }
                bits.u(width * active);
            }
            if (pps_->cabacInit) {
                bits.u(1);
            }
            if (temporalMvp && active > 1) {
                bits.ue();
            }
            bits.ue();
        }
        // The slice codes its quantiser as a difference from the picture parameters: a start of 28
        // and a delta of -3 give 25.
        return Picture{pps_->initQP + bits.se(), sliceType == 2};
    }

    std::optional<Sps> sps_;
    std::optional<Pps> pps_;
};

} // namespace tandemvue::bench
