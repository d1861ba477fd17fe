#include "app/Encoder/RateControl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <string>

namespace tandemvue {
namespace {

// A stand-in for the encoder: a frame costs its new detail and what it refines of the kept
// picture, both halving every six steps of the quantiser, as x265's frames roughly do. Key
// frames are intra coded throughout; delta frames code new detail at `interShare` of that.
struct ModelEncoder {
    double intraBitsAt30 = 0; // bits of a key frame of the whole picture at quantiser 30
    double interShare = 0.3;
    double kept = 51; // quantiser the kept picture was last coded at
    // What a delta frame pays for detail that is no shifted copy of the previous picture,
    // against a key frame: the motion search fails, and x265 codes it far dearer than intra.
    double unpredictedCost = 8;

    static double factor(int qp) { return std::exp2((30.0 - qp) / 6); }

    size_t bytes(const RateControl::Frame& frame, int qp) {
        const double perDetail = intraBitsAt30 / std::max(frame.total, 1.0);
        double bits = 0;
        if (frame.key) {
            bits = intraBitsAt30 * factor(qp);
        } else {
            const double unpredicted = std::min(frame.unpredicted, frame.changed);
            bits = perDetail * factor(qp) *
                   ((frame.changed - unpredicted) * interShare + unpredicted * unpredictedCost);
            if (qp < kept) {
                bits +=
                    perDetail * (frame.total - frame.changed) * (factor(qp) - factor(int(kept)));
            }
        }
        // A picture that changed throughout keeps nothing of the quality it had.
        kept = frame.key || frame.changed >= frame.total ? qp : std::min(kept, double(qp));
        return size_t(std::max(bits, 400.0) / 8);
    }
};

struct Step {
    int frame;
    int qp;
    size_t bytes;
    bool key;
};

// Runs `frames` frames at 60 per second through the controller and the model; `shape` gives
// each frame's facts. With `inFlight`, each frame is accounted only once that many later
// frames were decided, as when the encoder codes several at once.
template <typename Model>
std::vector<Step> run(RateControl& control, Model& model, int frames,
                      const std::function<RateControl::Frame(int)>& shape, int from = 0,
                      size_t inFlight = 0) {
    std::vector<Step> steps;
    std::deque<RateControl::Frame> decided;
    const auto accountOldest = [&] {
        control.account(decided.front(), steps[steps.size() - decided.size()].qp,
                        steps[steps.size() - decided.size()].bytes);
        decided.pop_front();
    };
    for (int i = from; i < from + frames; ++i) {
        RateControl::Frame frame = shape(i);
        if (!frame.seconds) {
            frame.seconds = i / 60.0;
        }
        frame.key = frame.key || control.cut(frame); // as the encoder does
        const int qp = control.quantiser(frame);
        const size_t bytes = model.bytes(frame, qp);
        steps.push_back({i, qp, bytes, frame.key});
        decided.push_back(frame);
        if (decided.size() > inFlight) {
            accountOldest();
        }
    }
    while (!decided.empty()) {
        accountOldest();
    }
    return steps;
}

double bitsPerSecond(const std::vector<Step>& steps, size_t from, double fps = 60) {
    double bits = 0;
    for (size_t i = from; i < steps.size(); ++i) {
        bits += double(steps[i].bytes) * 8;
    }
    return bits / (double(steps.size() - from) / fps);
}

double largestInBudgets(const std::vector<Step>& steps, double budgetBits) {
    size_t largest = 0;
    for (const auto& step : steps) {
        largest = std::max(largest, step.bytes);
    }
    return double(largest) * 8 / budgetBits;
}

constexpr int rate = 8'000'000;
constexpr double budget = rate / 60.0;
constexpr double detail = 3e7;

// Desktop-like: a third of the picture changes each frame; the whole picture at quantiser 30
// costs 40 frame budgets as a key frame.
RateControl::Frame desktop(int i) {
    return {i % 120 == 0, std::nullopt, detail / 3, detail};
}

TEST(RateControl, HoldsTheRateAndBoundsKeyFramesOnEveryKindOfContent) {
    struct Case {
        const char* name;
        double intraAt30; // in frame budgets
        double interShare;
        double changedShare;
    };
    const Case cases[] = {
        {"desktop", 40, 0.2, 0.33},
        {"scrolling text over the whole screen", 80, 0.05, 1.0},
        {"full motion", 10, 0.3, 1.0},
        // Its key frames are coarse: the quantiser has far to fall after each.
        {"plain text scrolling over the whole screen", 60, 0.005, 1.0},
    };
    for (const auto& c : cases) {
        // Coded one at a time, and with frames in flight, as x265 with frame threads.
        for (size_t inFlight : {size_t(0), size_t(2)}) {
            SCOPED_TRACE(std::string(c.name) + ", in flight " + std::to_string(inFlight));
            RateControl control(rate, 60);
            ModelEncoder model{c.intraAt30 * budget, c.interShare};
            const auto steps = run(
                control, model, 1200,
                [&](int i) {
                    return RateControl::Frame{
                        i % 120 == 0,  std::nullopt, detail * c.changedShare, detail, 0,
                        c.changedShare};
                },
                0, inFlight);
            EXPECT_NEAR(bitsPerSecond(steps, 120), rate, rate * 0.1);
            EXPECT_LE(largestInBudgets(steps, budget), 8);
            // The quality a key frame gives up comes back within two thirds of a second.
            for (int key = 120; key < 1200; key += 120) {
                EXPECT_LE(steps[size_t(key) + 40].qp, steps[size_t(key) - 1].qp + 3) << key;
            }
        }
    }
}

TEST(RateControl, AFullChangeAfterAQuietSpellStaysWithinTheBound) {
    RateControl control(rate, 60);
    ModelEncoder model{60 * budget, 0.9};
    // 5 s of a blinking cursor, then the whole picture changes once a second.
    const auto steps = run(control, model, 900, [](int i) {
        if (i >= 300 && (i - 300) % 60 == 0) {
            return RateControl::Frame{false, std::nullopt, detail, detail};
        }
        return RateControl::Frame{i == 0, std::nullopt, i % 30 == 0 ? 200.0 : 0.0, detail};
    });
    for (const auto& step : steps) {
        SCOPED_TRACE(step.frame);
        EXPECT_LE(double(step.bytes) * 8, 8 * budget) << "qp " << step.qp;
    }
    // The quiet spell leaves the quantiser low; the change is coded coarser, and the picture
    // is refined again over the next frames, a bounded step at a time.
    EXPECT_LT(steps[299].qp, steps[300].qp);
    for (int i = 301; i < 340; ++i) {
        EXPECT_GE(steps[size_t(i)].qp, steps[size_t(i) - 1].qp - RateControl::maxFall);
    }
    EXPECT_LT(steps[340].qp, steps[300].qp) << "the quality comes back";
}

TEST(RateControl, AFrameThatIsNoShiftedCopyBecomesABoundedKeyFrame) {
    // Full motion: the whole picture changes every frame and is a shifted copy of the previous
    // one, except where the pan jumps back (every 200 frames) and everything is new.
    struct Case {
        const char* name;
        double unpredictedShare; // of the picture, on the jump
        bool cut;
    };
    const Case cases[] = {
        {"the pan jumps back", 1.0, true},
        {"most of the picture is new", 0.7, true},
        {"a small part is new", 0.2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateControl control(rate, 60);
        ModelEncoder model{10 * budget, 0.1};
        const auto shape = [&](int i) {
            const bool jump = i % 200 == 0 && i > 0;
            return RateControl::Frame{i % 120 == 0, std::nullopt, detail, detail,
                                      jump ? detail * c.unpredictedShare : 0.0};
        };
        const auto steps = run(control, model, 600, shape);
        for (int jump : {200, 400}) {
            const auto& step = steps[size_t(jump)];
            EXPECT_EQ(step.key, c.cut) << jump;
            if (c.cut) {
                EXPECT_LE(double(step.bytes) * 8, 8 * budget) << jump << " qp " << step.qp;
            }
        }
        for (const auto& step : steps) {
            if (step.frame % 200 != 0 && step.frame % 120 != 0) {
                EXPECT_FALSE(step.key) << step.frame << ": a running frame is no cut";
            }
        }
        EXPECT_NEAR(bitsPerSecond(steps, 120), rate, rate * 0.1);
    }
}

// A noisy picture panning: x265 predicts it from the previous one at the quality it had, but
// each step below the lowest quantiser it was coded at since the last key frame codes the
// noise of the whole picture again, at `stepBudgets` per step.
struct NoisyPanEncoder {
    double stepBudgets = 6;
    int lowest = RateControl::maxQP;

    size_t bytes(const RateControl::Frame& frame, int qp) {
        const double factor = std::exp2((30.0 - qp) / 6);
        double bits = 0;
        if (frame.key) {
            bits = 10 * budget * factor;
            lowest = qp;
        } else {
            bits = 0.3 * budget * factor + std::max(lowest - qp, 0) * stepBudgets * budget;
            lowest = std::min(lowest, qp);
        }
        return size_t(std::max(bits, 400.0) / 8);
    }
};

TEST(RateControl, AMovingPictureIsRefinedOneStepAtATimeBelowItsBestQuality) {
    RateControl control(rate, 60);
    NoisyPanEncoder model;
    const auto steps = run(control, model, 1200, [](int i) {
        return RateControl::Frame{i % 120 == 0, std::nullopt, detail, detail, 0, 1};
    });
    for (const auto& step : steps) {
        EXPECT_LE(double(step.bytes) * 8, 8 * budget) << step.frame << " qp " << step.qp;
    }
    // The quality lost to each key frame still comes back.
    for (int key = 120; key < 1200; key += 120) {
        EXPECT_LT(steps[size_t(key) + 60].qp, steps[size_t(key)].qp - 3) << key;
    }
    EXPECT_GT(bitsPerSecond(steps, 120), rate * 0.6);
}

// Frames decided and then lost (x265 refused or dropped them) are told as lost: what comes
// after is decided as if they had never been, also the refinement of the next key frame's
// picture, on pictures cheap and dear to refine.
TEST(RateControl, FramesLostAfterTheirDecisionLeaveTheNextOnesAsTheyWere) {
    const auto afterwards = [](double intraAt30, int lost) {
        RateControl control(rate, 60);
        ModelEncoder model{intraAt30 * budget, 0.2};
        run(control, model, 30, desktop);
        for (int i = 0; i < lost; ++i) {
            control.quantiser({false, 29 / 60.0, detail / 3, detail});
            control.lose();
        }
        // A new page, then the screen stays still.
        const auto steps = run(
            control, model, 120,
            [](int i) {
                return i == 30 ? RateControl::Frame{true, std::nullopt, detail, detail}
                               : RateControl::Frame{false, std::nullopt, 0, detail, 0, 0, true};
            },
            30);
        std::vector<int> qps;
        for (const auto& step : steps) {
            qps.push_back(step.qp);
        }
        return qps;
    };
    for (double intraAt30 : {40.0, 100.0, 300.0}) {
        const auto none = afterwards(intraAt30, 0);
        EXPECT_LT(none.back(), none.front()) << intraAt30 << ": the page was refined";
        for (int lost : {1, 3}) {
            EXPECT_EQ(afterwards(intraAt30, lost), none) << intraAt30 << ", " << lost << " lost";
        }
    }
}

// Frames in flight are decided before the ones ahead of them are accounted: a frame after a
// key frame is still coded against the key frame's quality, and the link time of a frame
// counts from the one decided before it.
TEST(RateControl, FramesInFlightStayWithinTheBound) {
    for (size_t inFlight : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(inFlight);
        {
            RateControl control(rate, 60);
            ModelEncoder model{40 * budget, 0.2};
            const auto steps = run(control, model, 1200, desktop, 0, inFlight);
            EXPECT_LE(largestInBudgets(steps, budget), 8);
            EXPECT_NEAR(bitsPerSecond(steps, 120), rate, rate * 0.1);
            for (const auto& step : steps) {
                if (step.key && step.frame > 0) {
                    EXPECT_LE(double(step.bytes) * 8, RateControl::keyTarget * budget * 1.5)
                        << step.frame;
                }
            }
        }
        RateControl control(rate, 60);
        NoisyPanEncoder model;
        const auto steps = run(
            control, model, 1200,
            [](int i) {
                return RateControl::Frame{i % 120 == 0, std::nullopt, detail, detail, 0, 1};
            },
            0, inFlight);
        EXPECT_LE(largestInBudgets(steps, budget), 8);
    }
}

TEST(RateControl, ChangesEverySecondAfterAQuietSpellAreRefinedSteadily) {
    struct Case {
        const char* name;
        int bitrate;
    };
    for (const auto& c : {Case{"8 Mbit/s", 8'000'000}, Case{"12 Mbit/s", 12'000'000}}) {
        SCOPED_TRACE(c.name);
        RateControl control(c.bitrate, 60);
        const double own = c.bitrate / 60.0;
        ModelEncoder model{60 * budget, 0.9};
        // A blinking cursor for 5 s, then each second another picture, new throughout.
        const auto steps = run(control, model, 1200, [](int i) {
            if (i >= 300 && (i - 300) % 60 == 0) {
                return RateControl::Frame{i % 120 == 0, std::nullopt, detail, detail, detail};
            }
            const double cursor = i % 30 == 0 ? 200.0 : 0.0;
            return RateControl::Frame{i % 120 == 0, std::nullopt, cursor, detail, cursor};
        });
        EXPECT_LE(largestInBudgets(steps, own), 8);
        // After each change the picture is refined: the quality comes back within a third of
        // a second, a bounded step at a time.
        for (int change = 360; change < 1200; change += 60) {
            EXPECT_LT(steps[size_t(change) + 20].qp, steps[size_t(change)].qp - 6) << change;
            for (int i = change + 1; i < change + 20; ++i) {
                EXPECT_GE(steps[size_t(i)].qp, steps[size_t(i) - 1].qp - RateControl::maxFall);
            }
        }
        // Each refining step of the whole picture is dear in this model; the bound on each
        // frame keeps the rate from being spent entirely.
        EXPECT_GT(bitsPerSecond(steps, 300), c.bitrate * 0.6);
    }
}

// A page scrolls, stays still for a few seconds while it is coded again finer, then scrolls on:
// the scroll is priced as it was before the pause, not as a burst of new detail or a cut.
TEST(RateControl, AScrollAfterAStillSpellIsPricedAsBefore) {
    for (size_t inFlight : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(inFlight);
        RateControl control(rate, 60);
        ModelEncoder model{10 * budget, 0.2};
        // The whole picture moves up and a few new lines come in at the bottom.
        const auto scroll = [](int i) {
            return RateControl::Frame{i == 0, i / 60.0, detail * 0.5, detail, detail * 0.03, 1};
        };
        const auto before = run(control, model, 180, scroll, 0, inFlight);
        const auto still = run(
            control, model, 300,
            [](int i) {
                RateControl::Frame frame{false, i / 60.0, 0, detail};
                frame.still = true;
                return frame;
            },
            180, inFlight);
        EXPECT_LT(still.back().qp, before.back().qp) << "coded finer while still";
        const auto after = run(control, model, 30, scroll, 480, inFlight);
        // What the scroll settled on before the pause, and what it costs.
        int lowest = RateControl::maxQP, highest = RateControl::minQP;
        size_t largest = 0;
        for (size_t i = 120; i < before.size(); ++i) {
            lowest = std::min(lowest, before[i].qp);
            highest = std::max(highest, before[i].qp);
            largest = std::max(largest, before[i].bytes);
        }
        for (const auto& step : after) {
            SCOPED_TRACE(step.frame);
            EXPECT_FALSE(step.key);
            EXPECT_GE(step.qp, lowest - 4);
            EXPECT_LE(step.qp, highest + 4);
            EXPECT_LE(double(step.bytes), 1.5 * double(largest));
        }
    }
}

// A still picture coded finer in steps dearer than a frame's share of the link: each step waits
// until the link has carried the ones before, however long that takes, so that the link is
// kept busy and never overrun.
TEST(RateControl, StillStepsWaitForTheLinkToCarryTheOnesBefore) {
    RateControl control(rate, 60);
    ModelEncoder model{40 * budget, 0.2};
    run(control, model, 60, desktop);
    constexpr double stepBudgets = 6;
    const auto bytes = size_t(stepBudgets * budget / 8);
    double seconds = 1;
    double start = 0, sent = 0;
    for (int step = 0; step < 30; ++step) {
        SCOPED_TRACE(step);
        seconds += control.backlog(seconds);
        RateControl::Frame frame{false, seconds, 0, detail};
        frame.still = true;
        control.account(frame, control.quantiser(frame), bytes);
        // The first one may find time the running frames left on the link.
        if (step == 0) {
            start = seconds + control.backlog(seconds);
            continue;
        }
        sent += double(bytes) * 8;
        EXPECT_NEAR(control.backlog(seconds), stepBudgets / 60, 0.01 / 60) << "what it holds";
        EXPECT_NEAR(control.backlog(seconds + 2 / 60.0), (stepBudgets - 2) / 60, 0.01 / 60);
    }
    seconds += control.backlog(seconds);
    EXPECT_NEAR(sent / (seconds - start), rate, rate * 0.01);
}

// Noise, or a photograph: the picture costs next to nothing while the quantiser is coarse,
// and every step below some quantiser costs more than a frame may take, far more than any
// forecast from so cheap a key frame says. The first such step shows it: the still picture is
// not taken further in frames the link cannot absorb, also when they wait for the link.
TEST(RateControl, AStillPictureWhoseStepsOutgrowTheLinkIsNotTakenFurther) {
    constexpr int dearBelow = 34;
    for (double stepBudgets : {9.0, 14.0, 40.0}) {
        SCOPED_TRACE(stepBudgets);
        RateControl control(rate, 60);
        RateControl::Frame page{true, 0.0, detail, detail};
        int kept = control.quantiser(page);
        control.account(page, kept, 50);
        double seconds = 0;
        int outgrown = 0;
        for (int i = 0; i < 120; ++i) {
            seconds += std::max(1 / 60.0, control.backlog(seconds));
            RateControl::Frame frame{false, seconds, 0, detail};
            frame.still = true;
            const int qp = control.quantiser(frame);
            const int steps = std::max(std::min(kept, dearBelow) - qp, 0);
            const double bits = steps > 0 ? stepBudgets * budget * steps : 400;
            kept = std::min(kept, qp);
            control.account(frame, qp, size_t(bits / 8));
            outgrown += bits > (RateControl::frameCap + 3) * budget ? 1 : 0;
        }
        EXPECT_LE(outgrown, 1) << "frames beyond what the link absorbs";
    }
}

TEST(RateControl, KeyFramesEveryTwoSecondsArePaidForAndBounded) {
    RateControl control(rate, 60);
    ModelEncoder model{40 * budget, 0.2};
    const auto steps = run(control, model, 1200, desktop);
    double keyBits = 0;
    for (const auto& step : steps) {
        if (step.key && step.frame > 0) {
            keyBits += double(step.bytes) * 8;
            EXPECT_LE(double(step.bytes) * 8, RateControl::keyTarget * budget * 1.5) << step.frame;
            EXPECT_GE(double(step.bytes) * 8, budget) << "a key frame is not starved";
        }
    }
    EXPECT_GT(keyBits, 0);
    // Key frames are inside the rate, not on top of it.
    EXPECT_NEAR(bitsPerSecond(steps, 120), rate, rate * 0.1);
}

TEST(RateControl, BudgetsByPresentationTime) {
    struct Case {
        const char* name;
        double fps;
    };
    for (const auto& c : {Case{"30 frames a second", 30}, Case{"60 frames a second", 60},
                          Case{"20 frames a second", 20}}) {
        SCOPED_TRACE(c.name);
        RateControl control(rate, 60);
        ModelEncoder model{40 * budget, 0.2};
        const auto steps = run(control, model, int(c.fps * 20), [&](int i) {
            return RateControl::Frame{i % 120 == 0, i / c.fps, detail / 3, detail};
        });
        EXPECT_NEAR(bitsPerSecond(steps, size_t(c.fps * 2), c.fps), rate, rate * 0.1);
    }
}

TEST(RateControl, AQuietGapEarnsNoBurst) {
    RateControl control(rate, 60);
    ModelEncoder model{40 * budget, 0.2};
    run(control, model, 300, desktop);
    // Nothing for 10 s, then frames again: the link was idle, but the next frame may not
    // spend those 10 s at once.
    const auto after = run(control, model, 60, [](int i) {
        return RateControl::Frame{false, 15 + i / 60.0, detail / 3, detail};
    });
    EXPECT_LE(largestInBudgets(after, budget), RateControl::frameCap + 1);
}

TEST(RateControl, ARetargetHoldsWithoutAKeyFrame) {
    RateControl control(rate, 60);
    ModelEncoder model{40 * budget, 0.2};
    run(control, model, 600, desktop);
    control.setBitrate(rate / 2);
    const auto steps = run(
        control, model, 600,
        [](int) {
            return RateControl::Frame{false, std::nullopt, detail / 3, detail};
        },
        600);
    EXPECT_NEAR(bitsPerSecond(steps, 60), rate / 2, rate / 2 * 0.1);
    control.setBitrate(rate * 2);
    const auto up = run(
        control, model, 600,
        [](int) {
            return RateControl::Frame{false, std::nullopt, detail / 3, detail};
        },
        1200);
    EXPECT_NEAR(bitsPerSecond(up, 60), rate * 2, rate * 2 * 0.1);
}

TEST(RateControl, TheQuantiserStaysWithinItsBounds) {
    struct Case {
        const char* name;
        double intraAt30; // frame budgets
        int expected;     // the bound the quantiser settles on
    };
    const Case cases[] = {
        {"content too rich for the rate", 1e6, RateControl::maxQP},
        {"content that costs nothing", 1e-6, RateControl::minQP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateControl control(rate, 60);
        ModelEncoder model{c.intraAt30 * budget, 1};
        const auto steps = run(control, model, 600, desktop);
        for (const auto& step : steps) {
            EXPECT_GE(step.qp, RateControl::minQP);
            EXPECT_LE(step.qp, RateControl::maxQP);
        }
        EXPECT_EQ(steps.back().qp, c.expected);
    }
}

} // namespace
} // namespace tandemvue
