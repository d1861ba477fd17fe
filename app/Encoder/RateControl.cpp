#include "app/Encoder/RateControl.hpp"

#include <algorithm>
#include <cmath>

namespace tandemvue {

namespace {

constexpr double minRate = 1000;
// Before any key frame was seen: a cost on the dear side of what text and windows take, and a
// first quantiser no lower than this, as a noisy picture costs more than its detail shows.
constexpr double firstIntraCost = 3;
constexpr int firstKeyFloor = 40;
// A key frame's quantiser goes down at most this much from the previous key frame's: the
// cost grows faster than the model says when the quantiser falls.
constexpr int keyFall = 3;
// Unused link time is banked for at most this long; a quiet spell earns no burst.
constexpr double bankSeconds = 0.25;
// The excess or shortfall is paid back over this many seconds of frames.
constexpr double paybackSeconds = 0.5;
constexpr double gain = 0.3;
// What the last step down of the quantiser cost is forgotten this much a frame.
constexpr double stepMemory = 0.9;
// What refining cost is forgotten this much a still frame that refines nothing.
constexpr double stillForget = 0.8;
// A frame of which this much is unforeseen new detail is a cut.
constexpr double cutShare = 0.5;

double qscale(double qp) {
    return std::exp2((qp - 12) / 6);
}

// The smallest quantiser whose forecast stays within `bits`.
template <typename Forecast> int lowestWithin(double bits, Forecast forecast) {
    for (int qp = RateControl::minQP; qp < RateControl::maxQP; ++qp) {
        if (forecast(qp) <= bits) {
            return qp;
        }
    }
    return RateControl::maxQP;
}

} // namespace

RateControl::RateControl(int bitsPerSecond, int fps)
    : rate_(std::max(double(bitsPerSecond), minRate)), fps_(std::max(fps, 1)) {}

void RateControl::setBitrate(int bitsPerSecond) {
    rate_ = std::max(double(bitsPerSecond), minRate);
    fullness_ = 0;
}

double RateControl::interval(const Frame& frame, const std::optional<double>& since) const {
    const double nominal = 1 / fps_;
    if (!frame.seconds || !since || !std::isfinite(*frame.seconds) || *frame.seconds <= *since) {
        return nominal;
    }
    return std::min(*frame.seconds - *since, 4 * nominal);
}

double RateControl::backlog(const std::optional<double>& seconds) const {
    const bool known = seconds && lastSeconds_ && std::isfinite(*seconds);
    const double since = known ? std::max(*seconds - *lastSeconds_, 0.0) : 0;
    return std::max(fullness_ / rate_ - since, 0.0);
}

double RateControl::unforeseen(const Frame& frame) const {
    const double unpredicted = std::clamp(frame.unpredicted, 0.0, frame.changed);
    return unpredicted > 2 * unpredictedMean_ + 0.05 * frame.total ? unpredicted : 0;
}

bool RateControl::cut(const Frame& frame) const {
    return !frame.key && intraCost_ && lastQP_ && unforeseen(frame) > cutShare * frame.total;
}

double RateControl::target(double seconds) const {
    const double budget = frameBudget();
    const double planned = rate_ * seconds - fullness_ / (paybackSeconds * fps_);
    const double share = rate_ * seconds;
    return std::clamp(planned, share / 4, std::max(budget * 3, share * 2));
}

RateControl::Parts RateControl::parts(const Frame& frame) const {
    // New detail costs what the running frames show it costs, unless far more of the picture
    // changes than usual: then as much as in a key frame. Likewise the part that is no shifted
    // copy of the previous picture when there is far more of it than usual (a cut, a jump):
    // a motion search finds nothing for it. What is kept or moved from before costs what it
    // takes to code it again better than it was.
    const bool burst = frame.changed > 2 * changedMean_ + 0.02 * frame.total;
    const double fresh = unforeseen(frame);
    const double moved = std::max(frame.changed - fresh, 0.0);
    const double kept = std::max(frame.total - frame.changed, 0.0);
    Parts parts;
    parts.fresh = fresh + (burst ? moved : 0);
    parts.moved = burst ? 0 : moved;
    parts.refined = kept;
    return parts;
}

double RateControl::refinement(const Parts& parts, double qp) const {
    return parts.refined * std::max(1 / qscale(qp) - 1 / qscale(reference_), 0.0);
}

int RateControl::quantiser(const Frame& frame) {
    // The bounds count in link time: a frame that comes later than the nominal interval after
    // the previous one finds the link idle for the difference.
    const double budget = frameBudget();
    // After the frame decided last, which may not be accounted yet.
    const double later = std::max(rate_ * interval(frame, decidedSeconds_) - budget, 0.0);
    if (frame.seconds && std::isfinite(*frame.seconds)) {
        decidedSeconds_ = *frame.seconds;
    }
    const double intra = intraCost_.value_or(firstIntraCost);
    const long index = decisions_++;
    if (frame.key || !intraCost_ || !lastQP_) {
        lastKeyDecision_ = index;
        const double total = std::max(frame.total, 1.0);
        int qp = lowestWithin(keyTarget * budget + later, [&](int q) {
            if (!lastKey_) {
                return intra * total / qscale(q);
            }
            // As the last key frame cost, scaled by the detail, along the slope seen so far.
            return lastKey_->bits * total / lastKey_->total *
                   std::exp2(keySlope_ * (lastKey_->qp - q));
        });
        qp = std::clamp(std::max(qp, lastKey_ ? lastKey_->qp - keyFall : firstKeyFloor), minQP,
                        maxQP);
        // The frames decided before this one is accounted are coded against it.
        reference_ = qp;
        floorQP_ = qp;
        decidedQP_ = qp;
        return qp;
    }
    const Parts p = parts(frame);
    const double share = std::clamp(1.5 * interShare_, 0.001, 1.0);
    const auto forecast = [&](int q) {
        return intra * ((p.fresh + share * p.moved) / qscale(q) + refineCost_ * refinement(p, q));
    };
    const int bounded = lowestWithin(frameCap * budget + later, forecast);
    // A still picture is coded finer as far as the bound lets it, whatever the running frames
    // settled on: its frames are paced by the link (see backlog()). The first change on a still
    // screen (a caret, a letter typed) takes what one frame's share buys, not the running
    // frames' coarser quantiser, which the refinement would then have to undo step by step.
    int settled = frame.still ? finestStill : int(std::lround(base_));
    if (!frame.still && afterStill_) {
        settled = std::min(settled, lowestWithin(budget, forecast));
    }
    afterStill_ = frame.still;
    // A step down costs about what the last one did per step of the quantiser: some content
    // (noise, fine text) costs far more below some quantiser than any forecast says, and the
    // steps across it are taken one at a time, or wait a little.
    // A still picture's steps are its own: once one cost more than the bound (noise, where
    // the forecast from a cheap key frame sees nothing), the next would too.
    const int fall =
        frame.still ? (stillStepCost_ <= frameCap * budget + later ? 1 : 0)
                    : std::clamp(int(frameCap * budget / std::max(stepCost_, 1.0)), 0, maxFall);
    // Below the lowest quantiser a moving picture was coded at since it was last coded anew,
    // x265 codes all of it again (noise, fine text), and a single step can cost most of the
    // bound; the forecast sees that only for what stayed in place. Those steps are taken one
    // at a time: one a frame, counting the frames in flight, which go below it before they
    // are accounted.
    const int lowest = std::min(floorQP_, decidedQP_.value_or(floorQP_));
    const int floor = frame.changedArea > 0.5 ? lowest - 1 : minQP;
    const int qp = std::max({settled, bounded, decidedQP_.value_or(*lastQP_) - fall, floor});
    decidedQP_ = std::clamp(qp, minQP, maxQP);
    return *decidedQP_;
}

void RateControl::account(const Frame& frame, int qp, size_t bytes) {
    // A frame decided before the last key frame tells what things cost, but the picture the
    // next frames refine is the key frame's.
    const bool superseded = accounted_++ < lastKeyDecision_;
    const double bits = double(bytes) * 8;
    const double seconds = interval(frame, lastSeconds_);
    const double allowed = target(seconds);
    // A still frame waited for the link to carry the frames before it, however long that took.
    const double carried =
        frame.still ? std::max(seconds, fullness_ / rate_ - backlog(frame.seconds)) : seconds;
    fullness_ = std::max(fullness_ - rate_ * carried, -rate_ * bankSeconds) + bits;
    if (frame.seconds && std::isfinite(*frame.seconds)) {
        lastSeconds_ = *frame.seconds;
    }
    const double share = frame.total > 0 ? std::clamp(frame.changed / frame.total, 0.0, 1.0) : 1;
    const bool key = frame.key || !intraCost_ || !lastQP_;
    const Parts p = parts(frame);
    // Key frames count too: a cut raises what is usual, so that content new all the time
    // (a sideways scroll of text) does not make every frame a key frame. What is usual is
    // what the running frames show: a still spell keeps it for the change that ends it.
    if (!frame.still) {
        unpredictedMean_ =
            0.8 * unpredictedMean_ + 0.2 * std::clamp(frame.unpredicted, 0.0, frame.changed);
        if (!key && lastQP_ && qp < *lastQP_) {
            stepCost_ = bits / (*lastQP_ - qp);
        } else {
            stepCost_ *= stepMemory;
        }
    }
    if (!frame.still || key) {
        stillStepCost_ = 0;
    } else if (lastQP_ && qp < *lastQP_) {
        stillStepCost_ = bits / (*lastQP_ - qp);
    }
    lastQP_ = qp;
    if (key) {
        const double total = std::max(frame.total, 1.0);
        intraCost_ = std::max(bits * qscale(qp) / total, 1e-3);
        // How steeply a key frame's cost falls with the quantiser depends on the content
        // (noise vanishes over a few steps, text over many): learned from two key frames of
        // about as much detail at different quantisers.
        if (lastKey_ && lastKey_->qp != qp && total < 1.5 * lastKey_->total &&
            lastKey_->total < 1.5 * total) {
            const double observed =
                std::log2((lastKey_->bits / lastKey_->total) / (std::max(bits, 8.0) / total)) /
                (qp - lastKey_->qp);
            keySlope_ = std::clamp(0.5 * keySlope_ + 0.5 * observed, 1.0 / 12, 1.5);
        }
        lastKey_ = KeyFrame{qp, std::max(bits, 8.0), total};
        if (!superseded) {
            reference_ = qp;
            floorQP_ = qp;
        }
        return;
    }
    // What the frame's new and moved detail cost, and what refining the rest cost against the
    // forecast; then what the kept picture is worth: coded anew where it changed, refined
    // where the quantiser went below its former one.
    const double s = qscale(qp);
    const double coded = *intraCost_ * (p.fresh + interShare_ * p.moved) / s;
    const double refining = *intraCost_ * refinement(p, qp);
    const bool refiner = refining > 0.25 * coded && refining > 0.05 * frameBudget();
    if (refiner) {
        const double observed = std::max(bits - coded, 0.0) / refining;
        refineCost_ = std::clamp(0.5 * refineCost_ + 0.5 * observed, 0.001, 50.0);
    } else if (p.moved > 0.02 * frame.total) {
        const double observed =
            std::max(bits - refineCost_ * refining - *intraCost_ * p.fresh / s, 0.0) * s /
            (*intraCost_ * p.moved);
        interShare_ = std::clamp(0.7 * interShare_ + 0.3 * observed, 0.001, 1.5);
    } else if (frame.still && refining <= 0) {
        // A still picture the forecast keeps from being coded finer: one dear step (the first
        // below a coarse picture) is forgotten, so that the next steps are tried and learned.
        refineCost_ = std::max(stillForget * refineCost_, std::min(refineCost_, 1.0));
    }
    if (!superseded) {
        reference_ = share * qp + (1 - share) * std::min(reference_, double(qp));
        floorQP_ = p.fresh > 0.5 * frame.total ? qp : std::min(floorQP_, qp);
    }
    if (frame.still) {
        return;
    }
    changedMean_ = 0.8 * changedMean_ + 0.2 * frame.changed;
    // The settled quantiser moves towards the one that would have given this frame its share.
    // A frame spent on refining while the link has time to spare was bounded already: pushing
    // the quantiser far up for it would undo the refinement it bought.
    const double wanted = qp + 6 * std::log2(std::max(bits, 1.0) / allowed);
    const double rise = refiner && fullness_ <= 0 ? 1.0 : 3.0;
    base_ = std::clamp(base_ + std::clamp(gain * (wanted - base_), -1.0, rise), double(minQP),
                       double(maxQP));
}

void RateControl::lose() {
    // Which frame was decided before the last key frame counts by the order of decisions.
    ++accounted_;
}

} // namespace tandemvue
