#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandemvue {

// How much of a picture is new since the previous one, and how much detail it holds: the
// rate control's forecast of what a frame will cost before the encoder has seen it. Detail is
// counted as the strong steps between neighbouring luma samples (edges of text and windows),
// which is what survives a high quantiser; noise and gradients below the step do not count.
class FrameActivity {
public:
    struct Plane {
        const uint8_t* data = nullptr;
        ptrdiff_t stride = 0;
        int width = 0;
        int height = 0;
    };

    struct Measure {
        double changed = 0;      // detail of the blocks that differ from the previous picture
        double total = 0;        // detail of the whole picture
        double changedShare = 0; // share of the blocks that differ, 0...1
        // Detail of the changed blocks that are no copy of the previous picture shifted by a
        // few samples up, down or sideways: a motion search finds nothing for them (a cut, a
        // jump, content that is new).
        double unpredicted = 0;
    };

    // Blocks are this many samples wide and rows high.
    static constexpr int blockWidth = 64;
    static constexpr int blockHeight = 16;
    // How far a block may have moved and still count as a shifted copy.
    static constexpr int reach = 16;

    // Compares a luma plane with the one measured before it (`previous`, which the caller keeps
    // unchanged until then); without one, or at another size, the whole picture is new.
    Measure measure(const Plane& picture, const Plane* previous);

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<double> detail_; // per block, of the last picture measured
    // Of the last picture measured: the sum of each row of each column of blocks, and of each
    // column of each band; a block shifted vertically keeps its row sums, one shifted
    // sideways its column sums (nearly so when it moves a little the other way too).
    std::vector<uint16_t> rowSums_;
    std::vector<uint16_t> columnSums_;
    std::vector<uint16_t> nextRows_;
    std::vector<uint16_t> nextColumns_;
    double total_ = 0;
};

} // namespace tandemvue
