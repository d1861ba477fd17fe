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

double RateControl::interval(const Frame& frame) const {
    const double nominal = 1 / fps_;
    if (!frame.seconds || !lastSeconds_ || !std::isfinite(*frame.seconds) ||
        *frame.seconds <= *lastSeconds_) {
        return nominal;
    }
    return std::min(*frame.seconds - *lastSeconds_, 4 * nominal);
}

double RateControl::target(double seconds) const {
    const double budget = frameBudget();
    const double planned = rate_ * seconds - fullness_ / (paybackSeconds * fps_);
    const double share = rate_ * seconds;
    return std::clamp(planned, share / 4, std::max(budget * 3, share * 2));
}

int RateControl::quantiser(const Frame& frame) {
    // The bounds count in link time: a frame that comes later than the nominal interval after
    // the previous one finds the link idle for the difference.
    const double budget = frameBudget();
    const double later = std::max(rate_ * interval(frame) - budget, 0.0);
    const double intra = intraCost_.value_or(firstIntraCost);
    if (frame.key || !intraCost_ || !lastQP_) {
        const double total = std::max(frame.total, 1.0);
        int qp = lowestWithin(keyTarget * budget + later,
                              [&](int q) { return intra * total / qscale(q); });
        qp = std::max(qp, lastKeyQP_ ? *lastKeyQP_ - keyFall : firstKeyFloor);
        return std::clamp(qp, minQP, maxQP);
    }
    // New detail costs what the running frames show it costs, unless far more of the picture
    // changes than usual: then as much as in a key frame. Detail kept from before costs what it
    // takes to code it again better than it was.
    const bool burst = frame.changed > 2 * changedMean_ + 0.02 * frame.total;
    const double share = burst ? 1.0 : std::clamp(1.5 * interShare_, 0.05, 1.0);
    const double kept = std::max(frame.total - frame.changed, 0.0);
    const double refQScale = qscale(reference_);
    const int bounded = lowestWithin(frameCap * budget + later, [&](int q) {
        const double s = qscale(q);
        return intra * (share * frame.changed / s + kept * std::max(1 / s - 1 / refQScale, 0.0));
    });
    const int settled = int(std::lround(base_));
    const int qp = std::max({settled, bounded, *lastQP_ - maxFall});
    return std::clamp(qp, minQP, maxQP);
}

void RateControl::account(const Frame& frame, int qp, size_t bytes) {
    const double bits = double(bytes) * 8;
    const double seconds = interval(frame);
    const double allowed = target(seconds);
    fullness_ = std::max(fullness_ - rate_ * seconds, -rate_ * bankSeconds) + bits;
    if (frame.seconds && std::isfinite(*frame.seconds)) {
        lastSeconds_ = *frame.seconds;
    }
    const double share = frame.total > 0 ? std::clamp(frame.changed / frame.total, 0.0, 1.0) : 1;
    const bool key = frame.key || !intraCost_ || !lastQP_;
    lastQP_ = qp;
    if (key) {
        intraCost_ = std::max(bits * qscale(qp) / std::max(frame.total, 1.0), 1e-3);
        lastKeyQP_ = qp;
        reference_ = qp;
        return;
    }
    // What new detail cost, less what refining the kept picture should have taken; then what
    // the kept picture is worth: coded anew where it changed, refined where the quantiser went
    // below its former one.
    const double s = qscale(qp);
    const double kept = std::max(frame.total - frame.changed, 0.0);
    const double refining = *intraCost_ * kept * std::max(1 / s - 1 / qscale(reference_), 0.0);
    if (frame.changed > 0.02 * frame.total) {
        const double observed = std::max(bits - refining, 0.0) * s / (*intraCost_ * frame.changed);
        interShare_ = std::clamp(0.7 * interShare_ + 0.3 * observed, 0.02, 1.5);
    }
    reference_ = share * qp + (1 - share) * std::min(reference_, double(qp));
    changedMean_ = 0.8 * changedMean_ + 0.2 * frame.changed;
    // The settled quantiser moves towards the one that would have given this frame its share.
    const double wanted = qp + 6 * std::log2(std::max(bits, 1.0) / allowed);
    base_ = std::clamp(base_ + std::clamp(gain * (wanted - base_), -1.0, 3.0), double(minQP),
                       double(maxQP));
}

} // namespace tandemvue
