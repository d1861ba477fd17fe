#pragma once

#include <cstddef>
#include <optional>

namespace tandemvue {

// Chooses each frame's quantiser so that a low-latency link can carry the stream: the bits
// follow the asked rate over presentation time, every frame (key frames included) is paid
// for, and no frame grows past a few frames' worth of the link, also when the picture changes
// all at once after a quiet spell. Pure: fed what is known of each frame before and after it
// is encoded.
class RateControl {
public:
    static constexpr int minQP = 10;
    static constexpr int maxQP = 51;
    // A key frame aims at this many nominal frame budgets, any other frame at most at
    // `frameCap`; both stay under the bound a link can absorb without a visible stall.
    static constexpr double keyTarget = 4;
    static constexpr double frameCap = 5;
    // The quantiser falls at most this much from one frame to the next, so that the quality
    // lost to a bounded frame comes back over a few frames and not in one large one.
    static constexpr int maxFall = 2;

    // What is known of a frame before it is encoded.
    struct Frame {
        bool key = false;
        std::optional<double> seconds = {}; // presentation time; absent: one nominal interval on
        double changed = 0;                 // detail of what differs from the previous picture
        double total = 0;                   // detail of the whole picture
    };

    RateControl(int bitsPerSecond, int fps);

    // Bits of one nominal frame interval.
    double frameBudget() const { return rate_ / fps_; }

    // The new target holds from the next frame on, without a key frame; the quantiser goes on
    // from where it is.
    void setBitrate(int bitsPerSecond);

    // The quantiser for the frame about to be encoded.
    int quantiser(const Frame& frame);

    // What the frame cost, encoded at `qp`.
    void account(const Frame& frame, int qp, size_t bytes);

private:
    double interval(const Frame& frame) const;
    double target(double interval) const;

    double rate_;
    double fps_;
    double fullness_ = 0; // bits sent beyond what the link carried so far
    std::optional<double> lastSeconds_;
    double base_ = 30; // quantiser the running frames settle on
    std::optional<int> lastQP_;
    std::optional<int> lastKeyQP_;
    double reference_ = maxQP;        // quantiser the kept picture was coded at, about
    std::optional<double> intraCost_; // bits x qscale per unit of detail, seen on key frames
    double interShare_ = 1;           // what new detail costs in a delta frame, against intra
    double changedMean_ = 0;
};

} // namespace tandemvue
