#pragma once

#include <cstddef>
#include <optional>

namespace tandemvue {

// Chooses each frame's quantiser so that a low-latency link can carry the stream: the bits
// follow the asked rate over presentation time, every frame (key frames included) is paid
// for, and no frame grows past a few frames' worth of the link, also when the picture changes
// all at once after a quiet spell. Pure: fed what is known of each frame before and after it
// is encoded; a few frames may be decided before the first of them is accounted.
class RateControl {
public:
    static constexpr int minQP = 0;
    static constexpr int maxQP = 51;
    // A key frame aims at this many nominal frame budgets, any other frame at most at
    // `frameCap`; both stay under the bound a link can absorb without a visible stall.
    static constexpr double keyTarget = 4;
    static constexpr double frameCap = 5;
    // The quantiser falls at most this much from one frame to the next, so that the quality
    // lost to a bounded frame comes back over a few frames and not in one large one.
    static constexpr int maxFall = 2;
    // A still picture is coded finer down to this quantiser, and again at it while that still
    // brings it closer. Every step counts: x265 keeps most of a picture of anti-aliased text
    // as it was when coded again at 18 (38 dB, however often), and takes it to 40 dB below.
    static constexpr int finestStill = minQP;

    // What is known of a frame before it is encoded.
    struct Frame {
        bool key = false;
        std::optional<double> seconds = {}; // presentation time; absent: one nominal interval on
        double changed = 0;                 // detail of what differs from the previous picture
        double total = 0;                   // detail of the whole picture
        double unpredicted = 0; // of `changed`, what is no shifted copy of the previous picture
        double changedArea = 0; // share of the picture that differs from the previous one, 0...1
        // The previous picture again, to be coded finer: its quantiser falls one step at a
        // time, as the first steps below a coarse picture cost far more than their forecast
        // (x265 skips everything above some quantiser and codes it all again below). Only the
        // bounds of the link hold it, not what the running frames settled on, and it tells
        // nothing of them.
        bool still = false;
    };

    RateControl(int bitsPerSecond, int fps);

    // Bits of one nominal frame interval.
    double frameBudget() const { return rate_ / fps_; }

    // The new target holds from the next frame on, without a key frame; the quantiser goes on
    // from where it is.
    void setBitrate(int bitsPerSecond);

    // Whether the frame is better coded as a key frame: most of the picture is new and no
    // shifted copy of the previous one. A delta frame would then cost far more than a key
    // frame at the same quantiser (the motion search fails everywhere), and more than any
    // forecast of it says.
    bool cut(const Frame& frame) const;

    // The quantiser for the frame about to be encoded.
    int quantiser(const Frame& frame);

    // What the frame cost, encoded at `qp`.
    void account(const Frame& frame, int qp, size_t bytes);
    // The oldest frame decided and not accounted was never coded (refused, dropped, lost with
    // the encoder): the next frame accounted is the one decided after it.
    void lose();

    // What the link carries besides the frames decided here.
    void sent(size_t bytes) { fullness_ += double(bytes) * 8; }

    // Link time, from the presentation time `seconds` on (absent: from the last frame
    // accounted), until the link has carried every frame accounted; 0 once it has.
    double backlog(const std::optional<double>& seconds) const;

private:
    // A frame's detail by what coding it takes.
    struct Parts {
        double fresh = 0;   // coded as in a key frame
        double moved = 0;   // coded from the previous picture, at what running frames pay
        double refined = 0; // kept, costs only where coded better than before
    };
    struct KeyFrame {
        int qp = 0;
        double bits = 0;
        double total = 0;
    };

    // Link time from `since` to the frame.
    double interval(const Frame& frame, const std::optional<double>& since) const;
    double target(double interval) const;
    // The detail of a frame that no running frame prepared the controller for: far more of the
    // picture than usual is no shifted copy of the previous one.
    double unforeseen(const Frame& frame) const;
    Parts parts(const Frame& frame) const;
    // Detail x (1 / qscale) it takes to code the refined parts at `qp`, below the quantiser
    // they were coded at.
    double refinement(const Parts& parts, double qp) const;

    double rate_;
    double fps_;
    double fullness_ = 0;                  // bits sent beyond what the link carried so far
    std::optional<double> lastSeconds_;    // of the last frame accounted
    std::optional<double> decidedSeconds_; // of the last frame decided
    double base_ = 30;                     // quantiser the running frames settle on
    std::optional<int> lastQP_;            // of the last frame accounted
    std::optional<int> decidedQP_; // of the last frame decided: frames in flight lie between
    long decisions_ = 0;           // frames decided so far
    long accounted_ = 0;           // frames accounted so far, in the order they were decided
    long lastKeyDecision_ = -1;    // which decision the last key frame was
    double stepCost_ = 0;          // bits per step of the last step down of the quantiser
    double stillStepCost_ = 0;     // the same, of the still picture coded finer
    bool afterStill_ = false;      // the frame decided last was the still picture again
    std::optional<KeyFrame> lastKey_;
    double keySlope_ = 1.0 / 6;       // log2 of a key frame's cost lost per step of the quantiser
    double reference_ = maxQP;        // quantiser the kept picture was coded at, about
    int floorQP_ = maxQP;             // lowest quantiser since the picture was last coded anew
    std::optional<double> intraCost_; // bits x qscale per unit of detail, seen on key frames
    double interShare_ = 1;           // what new detail costs in a delta frame, against intra
    double refineCost_ = 1;           // what refining costs, against the forecast
    double changedMean_ = 0;
    double unpredictedMean_ = 0;
};

} // namespace tandemvue
