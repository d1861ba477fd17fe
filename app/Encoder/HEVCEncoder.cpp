#include "app/Encoder/HEVCEncoder.hpp"

#include "app/Diagnostics.hpp"
#include "app/Encoder/FrameActivity.hpp"
#include "app/Encoder/RateControl.hpp"
#include "platform/PlatformError.hpp"

#include <libyuv/planar_functions.h>
#include <x265.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace tandemvue {

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = DiagLog::category("HEVCEncoder");
    return logger;
}

constexpr int invalidBufferStatus = -1;
// For tests: the presentation time, in microseconds, of a captured picture x265 is to refuse,
// and how many more times it refuses it (coded again included).
constexpr int64_t noneRefused = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> refusedAt{noneRefused};
std::atomic<int> refusals{0};
constexpr int openFailedStatus = -1;
constexpr uint8_t startCode[] = {0, 0, 0, 1};

bool isParameterSet(uint32_t nalType) {
    return nalType == NAL_UNIT_VPS || nalType == NAL_UNIT_SPS || nalType == NAL_UNIT_PPS;
}

// One setting of the encoder; a refusal is logged and the encoder goes on without it.
void set(x265_param* param, const char* key, const std::string& value) {
    if (int status = x265_param_parse(param, key, value.c_str()); status != 0) {
        log().error("VTSessionSetProperty {} status={}", key, status);
    }
}

struct ParamFree {
    void operator()(x265_param* param) const { x265_param_free(param); }
};
struct EncoderClose {
    void operator()(x265_encoder* encoder) const { x265_encoder_close(encoder); }
};
struct PictureFree {
    void operator()(x265_picture* picture) const { x265_picture_free(picture); }
};
using ParamPtr = std::unique_ptr<x265_param, ParamFree>;
using EncoderPtr = std::unique_ptr<x265_encoder, EncoderClose>;
using PicturePtr = std::unique_ptr<x265_picture, PictureFree>;

// x265's own rate control holds screen content 20-30% under the target (more so with a VBV)
// and needs a lookahead pass that costs a third of each frame's time; the encoder instead sets
// each frame's quantiser itself (RateControl) and x265 only encodes at it.
constexpr int firstQP = 32;
// A still picture is coded finer as far as this much of the link takes it.
constexpr double stillSeconds = 2;

// x265 keeps the pointer: one string for the process.
const char* poolSetting() {
    static const std::string threads = std::to_string(HEVCEncoder::poolThreads());
    return threads.c_str();
}

platform::PlatformError creationError(int status) {
    return platform::PlatformError("HEVCEncoder", status,
                                   "HEVCEncoder error " + std::to_string(status));
}

// 4:2:0 pictures have even sides: an odd one gets one more column or row, a copy of the last.
int even(int side) {
    return side + (side & 1);
}

// The settings, one at a time in x265's own terms; x265 wants the profile applied last.
ParamPtr makeParam(int width, int height, int fps) {
    ParamPtr param(x265_param_alloc());
    if (!param) {
        throw creationError(openFailedStatus);
    }
    if (int status = x265_param_default_preset(param.get(), "ultrafast", "zerolatency");
        status != 0) {
        throw creationError(status);
    }
    param->logLevel = X265_LOG_ERROR;
    param->sourceWidth = width > 0 ? even(width) : width;
    param->sourceHeight = height > 0 ? even(height) : height;
    param->internalCsp = X265_CSP_I420;
    param->bAnnexB = 0;        // 4-byte length fields, read back by annexB()
    param->bRepeatHeaders = 0; // the parameter sets come from the headers, as the format
    param->bEmitInfoSEI = 0;
    param->bOpenGOP = 0; // every key frame an IDR, not only the first
    param->frameNumThreads = HEVCEncoder::frameThreads(width, height);
    param->numaPools = poolSetting();
    // No slices: x265 3.5 then hands each frame out only with the next one (a frame of delay),
    // and asking for it with a flush at once hangs now and then.
    param->maxSlices = 1;
    param->scenecutThreshold = 0; // key frames come where the encoder asks for them
    set(param.get(), "rc-lookahead", "0");
    set(param.get(), "bframes", "0");
    set(param.get(), "fps", std::to_string(fps));
    // Key frames come where the encoder asks for them: x265 would count the pictures coded
    // again on a still screen.
    set(param.get(), "keyint", "-1");
    // Faster, and text stays sharper without it.
    set(param.get(), "deblock", "false");
    // Measured faster at no visible cost.
    set(param.get(), "psy-rd", "0");
    set(param.get(), "rdoq-level", "0");
    // The sample offsets keep text sharp at a few megabits per second (a desktop at 8 Mbit/s:
    // 43.9 dB, against 33.9 dB with 8x8 coding units and no offsets, and no slower).
    // Without them x265 3.5 also keeps the offset buffers of every frame thread it ever
    // opened: 300 KB a thread at 2532x1170, each session.
    set(param.get(), "sao", "true");
    set(param.get(), "min-cu-size", "16");
    // Finer transforms than ultrafast's, for text.
    set(param.get(), "tu-intra-depth", "2");
    set(param.get(), "tu-inter-depth", "2");
    set(param.get(), "qp", std::to_string(firstQP));
    // What the pictures are: the desktop's sRGB, converted by the capture (libyuv's
    // ARGBToNV12) with BT.601's matrix in video range. Unsaid, a decoder takes an HD picture
    // for BT.709 and shifts every saturated colour.
    set(param.get(), "colorprim", "bt709");
    set(param.get(), "transfer", "iec61966-2-1");
    set(param.get(), "colormatrix", "smpte170m");
    set(param.get(), "range", "limited");
    if (int status = x265_param_apply_profile(param.get(), "main"); status != 0) {
        log().error("VTSessionSetProperty {} status={}", "profile", status);
    }
    return param;
}

// The stream's parameter sets; nothing when x265 cannot give them (key frames are then lost).
std::optional<HEVCEncoder::Format> readFormat(x265_encoder* encoder) {
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (int status = x265_encoder_headers(encoder, &nals, &count); status < 0) {
        log().error("PrepareToEncodeFrames status={}", status);
        return std::nullopt;
    }
    HEVCEncoder::Format format;
    for (uint32_t i = 0; i < count; ++i) {
        if (isParameterSet(nals[i].type) && nals[i].sizeBytes > 4) {
            format.parameterSets.emplace_back(nals[i].payload + 4,
                                              nals[i].payload + nals[i].sizeBytes);
        }
    }
    return format;
}

bool fits(const platform::PixelBuffer& buffer, int width, int height) {
    if (buffer.format != platform::pixelFormat420v || buffer.width != width ||
        buffer.height != height || buffer.planes.size() < 2) {
        return false;
    }
    const auto& luma = buffer.planes[0];
    const auto& chroma = buffer.planes[1];
    const size_t chromaRows = size_t(height + 1) / 2;
    return luma.bytesPerRow >= width && chroma.bytesPerRow >= (width + 1) / 2 * 2 &&
           luma.data.size() >= size_t(luma.bytesPerRow) * size_t(height) &&
           chroma.data.size() >= size_t(chroma.bytesPerRow) * chromaRows;
}

} // namespace

// Two nearly double the frame rate at 2532x1170 for one frame of delay; a third adds delay and
// little more. One where it keeps up alone (60 per second at 1266x584, with half the delay),
// and on a machine too small to run two.
int HEVCEncoder::frameThreads(int width, int height) {
    constexpr int64_t aloneUpTo = 1'000'000; // pixels
    if (int64_t(width) * int64_t(height) <= aloneUpTo) {
        return 1;
    }
    return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

// After the machine, and no more than 8: more only wait on each other (measured with one and
// with two frame threads).
int HEVCEncoder::poolThreads() {
    return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

int64_t HEVCEncoder::microseconds(platform::MediaTime pts) {
    if (pts.timescale <= 0) {
        return pts.value;
    }
    // value * 1e6 / timescale, without the product: the whole seconds and the rest apart.
    constexpr int64_t perSecond = 1000000;
    const int64_t whole = pts.value / pts.timescale;
    const int64_t rest = pts.value % pts.timescale;
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / perSecond - 1;
    if (whole > limit) {
        return std::numeric_limits<int64_t>::max();
    }
    if (whole < -limit) {
        return std::numeric_limits<int64_t>::min();
    }
    return whole * perSecond + rest * perSecond / pts.timescale;
}

namespace {

// The workers of ended sessions finish on their own; the process waits for them when it exits,
// as they still use x265 and the logger. A session nothing ended by then (the toolkit's own
// exit, a capture whose stop never completed) is ended first, or its worker would never finish.
class EndingWorkers {
public:
    static EndingWorkers& shared() {
        log(); // the logger outlives this
        static EndingWorkers workers;
        return workers;
    }
    EndingWorkers() {
        // Fixed, glibc no longer raises the threshold after x265 frees its large pictures:
        // they stay mapped apart and go back to the system when freed, instead of piling up
        // in the arenas of threads that are gone.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
    ~EndingWorkers() {
        std::map<uint64_t, std::function<void()>> enders;
        {
            std::lock_guard guard(mutex_);
            enders = enders_;
        }
        for (auto& [ticket, end] : enders) {
            end();
        }
        waitForAll();
    }

    // `end` ends the worker's session; it may be called after the session went.
    uint64_t started(std::function<void()> end) {
        std::lock_guard guard(mutex_);
        enders_[nextTicket_] = std::move(end);
        return nextTicket_++;
    }
    // The freed blocks of the worker's and x265's threads stay in glibc's arenas otherwise:
    // a tray program holding them for days grows with every session it ever ran.
    void ended(uint64_t ticket) {
        malloc_trim(0);
        std::lock_guard guard(mutex_);
        enders_.erase(ticket);
        done_.notify_all();
    }
    void waitForAll() {
        std::unique_lock guard(mutex_);
        done_.wait(guard, [&] { return enders_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::map<uint64_t, std::function<void()>> enders_; // one per running worker
    uint64_t nextTicket_ = 0;
};

} // namespace

// The x265 encoder and the two threads that feed it. The preparer splits the chroma plane and
// measures what changed for the rate control while x265 codes the frames before, so that the
// thread calling x265 only decides a quantiser and submits. With frame threads x265 hands a
// frame out only with a later call: when no new picture comes for a little while, the last one
// is submitted again (it codes to a few hundred bytes) until every frame in flight is out.
class HEVCEncoder::Session : public std::enable_shared_from_this<Session> {
    using Clock = std::chrono::steady_clock;

public:
    Session(int width, int height, int fps, int bitrate, ParamPtr param, EncoderPtr encoder,
            FrameHandler onFrame)
        : width_(width), height_(height), keyInterval_(2 * std::max(fps, 1)),
          interval_(std::chrono::microseconds(1'000'000 / std::max(fps, 1))),
          flushAfter_(std::chrono::microseconds(1'500'000 / std::max(fps, 1))),
          refineAfter_(3 * interval_), fps_(std::max(fps, 1)), rate_(bitrate, fps),
          param_(std::move(param)), encoder_(std::move(encoder)),
          format_(readFormat(encoder_.get())), onFrame_(std::move(onFrame)),
          codedWidth_(param_->sourceWidth), codedHeight_(param_->sourceHeight),
          input_(x265_picture_alloc()), output_(x265_picture_alloc()) {
        if (!input_ || !output_) {
            throw creationError(openFailedStatus);
        }
    }

    // The worker keeps the session alive until it has closed x265; it ends the preparer first.
    void start() {
        const uint64_t ticket = EndingWorkers::shared().started([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->end();
            }
        });
        // Either thread may fail to start: the ticket must not outlive them, or the exit waits
        // for ever.
        try {
            preparer_ = std::thread([this] { prepareAll(); });
            worker_ = std::thread([self = shared_from_this(), ticket]() mutable {
                self->run();
                self.reset();
                EndingWorkers::shared().ended(ticket);
            });
        } catch (...) {
            if (preparer_.joinable()) {
                stopPreparer();
            }
            EndingWorkers::shared().ended(ticket);
            throw;
        }
    }

    int width() const { return width_; }
    int height() const { return height_; }

    // The frame replaces any frame the worker has not taken yet, prepared or not; a prepared
    // one only while the worker is busy, as a waiting worker is about to take it: frames handed
    // in faster than the worker wakes never starve it.
    void submit(PixelBufferRef buffer, platform::MediaTime pts) {
        {
            std::lock_guard guard(mutex_);
            if (prepared_ && busy_) {
                spare_.push_back(std::move(prepared_->planes));
                prepared_.reset();
            }
            pending_ = Capture{std::move(buffer), pts};
        }
        toPreparer_.notify_one();
    }

    // The next picture the worker codes is a key frame; when no new one comes within a frame
    // interval, the last one is coded again as that key frame.
    void requestKey() {
        {
            std::lock_guard guard(mutex_);
            if (!keyAsked_) {
                keyAsked_ = true;
                keyAskedAt_ = Clock::now();
            }
        }
        toWorker_.notify_one();
    }

    void setBitrate(int bitsPerSecond) {
        {
            std::lock_guard guard(mutex_);
            bitrate_ = bitsPerSecond;
        }
        toWorker_.notify_one();
    }

    void afterPreparing(std::function<void(platform::MediaTime)> hook) {
        std::lock_guard guard(mutex_);
        afterPreparing_ = std::move(hook);
    }

    bool holdsFrame() {
        std::lock_guard guard(mutex_);
        return upstream() || prepared_;
    }

    bool settled() {
        std::lock_guard guard(mutex_);
        return settledLocked();
    }

    bool idle() {
        std::lock_guard guard(mutex_);
        return settledLocked() && waitingStill_ == 0 && !keyAsked_ && (!needKey_ || keyRefused_) &&
               !refining_;
    }

    // Returns at once: the worker drops what is left, closes x265 and ends by itself. No frame
    // is handed out once this returns.
    void end() {
        {
            std::lock_guard guard(mutex_);
            if (ended_) {
                return;
            }
            ended_ = true;
            pending_.reset();
            prepared_.reset();
        }
        toPreparer_.notify_one();
        toWorker_.notify_one();
        worker_.detach();
    }

private:
    struct Capture {
        PixelBufferRef buffer;
        platform::MediaTime pts;
    };
    // The planes x265 reads besides the capture's own luma: the chroma split in two, and the
    // luma only for odd sizes.
    struct Planes {
        Bytes luma;
        Bytes chroma; // U then V
    };
    struct Prepared {
        Capture capture;
        FrameActivity::Measure activity;
        Planes planes;
    };
    // What x265 codes: a captured picture; the last one again on a still screen, finer or as
    // a key frame, through the rate control; or the last one again at its own quantiser, only
    // to push the frames in flight out.
    enum class Kind { captured, still, repeat };
    // A picture x265 holds: what the rate control knew of it, and what it is.
    struct InFlight {
        int64_t pts = 0;
        RateControl::Frame frame;
        int qp = 0;
        Kind kind = Kind::captured;
    };

    int& waiting(Kind kind) { return kind == Kind::still ? waitingStill_ : waitingFrames_; }

    // A frame handed in that the preparer has not finished.
    bool upstream() const { return pending_.has_value() || preparing_; }
    bool settledLocked() const {
        return !upstream() && !prepared_ && !busy_ && waitingFrames_ == 0;
    }

    void stopPreparer() {
        {
            std::lock_guard guard(mutex_);
            ended_ = true;
        }
        toPreparer_.notify_one();
        preparer_.join();
    }

    // The preparer. Only the newest frame is prepared, and every preparation is handed on, also
    // when a newer frame came meanwhile: a preparation slower than the frames never starves
    // x265. A frame is measured against the one coded before it, as the measure keeps what it
    // saw of the picture before.
    void prepareAll() {
        for (;;) {
            Capture capture;
            Planes planes;
            std::function<void(platform::MediaTime)> hook;
            uint64_t takenBefore = 0;
            {
                std::unique_lock guard(mutex_);
                // A waiting worker takes the frame prepared at once: the next one waits for
                // that, so that it is measured against the frame coded before it.
                toPreparer_.wait(guard,
                                 [&] { return (pending_ && (!prepared_ || busy_)) || ended_; });
                if (ended_) {
                    return;
                }
                capture = std::move(*pending_);
                pending_.reset();
                preparing_ = true;
                if (candidate_) {
                    // The frame prepared last was either taken or replaced, or it still waits
                    // for a busy worker, which may take it while this one is prepared.
                    if (taken_ != takenAtCandidate_) {
                        std::swap(activity_, trial_);
                        reference_ = candidate_;
                    } else if (prepared_) {
                        std::swap(untakenTrial_, trial_);
                        untaken_ = candidate_;
                    }
                    candidate_.reset();
                }
                takenBefore = taken_;
                if (!spare_.empty()) {
                    planes = std::move(spare_.back());
                    spare_.pop_back();
                }
                hook = afterPreparing_;
            }
            auto activity = prepare(capture, planes);
            if (hook) {
                hook(capture.pts);
            }
            {
                std::unique_lock guard(mutex_);
                if (untaken_ && taken_ != takenBefore) {
                    // It was taken: this one is coded after it, and measured again against it.
                    // Nothing else can be taken meanwhile, as nothing else was prepared.
                    std::swap(activity_, untakenTrial_);
                    reference_ = untaken_;
                    guard.unlock();
                    activity = measure(capture);
                    guard.lock();
                }
                untaken_.reset();
                preparing_ = false;
                if (ended_) {
                    return;
                }
                if (prepared_) {
                    spare_.push_back(std::move(prepared_->planes));
                }
                candidate_ = capture.buffer;
                takenAtCandidate_ = taken_;
                prepared_ = Prepared{std::move(capture), activity, std::move(planes)};
            }
            toWorker_.notify_one();
        }
    }

    FrameActivity::Measure prepare(const Capture& capture, Planes& planes) {
        const auto& from = capture.buffer->planes;
        const int chromaWidth = codedWidth_ / 2;
        const int chromaHeight = codedHeight_ / 2;
        planes.chroma.resize(size_t(chromaWidth) * size_t(chromaHeight) * 2);
        uint8_t* u = planes.chroma.data();
        uint8_t* v = u + planes.chroma.size() / 2;
        libyuv::SplitUVPlane(from[1].data.data(), from[1].bytesPerRow, u, chromaWidth, v,
                             chromaWidth, chromaWidth, chromaHeight);
        if (codedWidth_ != width_ || codedHeight_ != height_) {
            copyLuma(from[0], planes.luma);
        }
        return measure(capture);
    }

    FrameActivity::Measure measure(const Capture& capture) {
        const auto& from = capture.buffer->planes;
        const FrameActivity::Plane current{from[0].data.data(), from[0].bytesPerRow, width_,
                                           height_};
        std::optional<FrameActivity::Plane> before;
        if (reference_) {
            const auto& plane = reference_->planes[0];
            before = FrameActivity::Plane{plane.data.data(), plane.bytesPerRow, width_, height_};
        }
        trial_ = activity_; // kept apart until the worker takes this frame
        return trial_.measure(current, before ? &*before : nullptr);
    }

    // For odd sizes, the luma plane as x265 takes it: the last column and row repeated.
    void copyLuma(const platform::PixelPlane& plane, Bytes& luma) const {
        luma.resize(size_t(codedWidth_) * size_t(codedHeight_));
        for (int y = 0; y < codedHeight_; ++y) {
            const uint8_t* from =
                plane.data.data() + size_t(std::min(y, height_ - 1)) * size_t(plane.bytesPerRow);
            uint8_t* to = luma.data() + size_t(y) * size_t(codedWidth_);
            std::memcpy(to, from, size_t(width_));
            std::fill(to + width_, to + codedWidth_, from[width_ - 1]);
        }
    }

    // The worker: the only thread that calls x265 and the rate control.
    void run() {
        for (;;) {
            std::optional<Prepared> frame;
            std::optional<int> bitrate;
            std::optional<Kind> again; // the last picture coded again, and how
            bool key = false;
            {
                std::unique_lock guard(mutex_);
                while (!ended_ && !prepared_ && !bitrate_) {
                    // A frame still being prepared is waited for: it takes what is due.
                    const auto due = upstream() || !current_ ? std::nullopt : nextAgain();
                    if (!due) {
                        toWorker_.wait(guard);
                        continue;
                    }
                    if (Clock::now() >= due->first) {
                        again = due->second;
                        break;
                    }
                    toWorker_.wait_until(guard, due->first);
                }
                if (ended_) {
                    break;
                }
                if (prepared_) {
                    std::swap(frame, prepared_);
                    ++taken_;
                    again.reset();
                    if (current_) {
                        spare_.push_back(std::move(current_->planes));
                    }
                }
                if (frame || again == Kind::still) {
                    key = keyAsked_ || needKey_;
                    keyAsked_ = false;
                    needKey_ = false;
                }
                std::swap(bitrate, bitrate_);
                busy_ = frame.has_value() || again.has_value();
            }
            if (frame) {
                toPreparer_.notify_one();
            }
            if (bitrate) {
                rate_.setBitrate(*bitrate);
            }
            if (frame) {
                current_ = std::move(frame);
                encodeCurrent(key);
            } else if (again == Kind::still) {
                encodeStill(key);
            } else if (again == Kind::repeat) {
                repeatLast();
            }
            std::lock_guard guard(mutex_);
            busy_ = false;
        }
        stopPreparer();
        // What x265 still holds is never handed out; x265 is drained before it closes.
        while (output(nullptr) > 0) {
        }
        encoder_.reset();
    }

    // When the last picture is to be coded again, and how: as a key frame one frame interval
    // after it was asked for; at its own quantiser to push the frames in flight out (once
    // flushing, one after the other), so that the last picture of a change is not held back
    // and what a finer frame cost is known before the next; finer once the screen stayed still
    // a few frame intervals (a capture a little late is no still screen), then one interval
    // after the other, or once the link carried the frames before when they took longer.
    std::optional<std::pair<Clock::time_point, Kind>> nextAgain() const {
        if (keyAsked_ || (needKey_ && !keyRefused_)) {
            const auto since = keyAsked_ ? std::max(lastSubmit_, keyAskedAt_) : lastSubmit_;
            return std::pair{since + interval_, Kind::still};
        }
        if (waitingFrames_ > 0 || waitingStill_ > 0) {
            return std::pair{flushing_ ? lastSubmit_ : lastSubmit_ + flushAfter_, Kind::repeat};
        }
        if (refining_) {
            const auto now = Clock::now();
            const auto drained = capturedSeconds_
                                     ? now + seconds(rate_.backlog(stillTime(now)))
                                     : lastSubmit_ + seconds(rate_.backlog(std::nullopt));
            return std::pair{
                std::max({lastSubmit_ + interval_, capturedAt_ + refineAfter_, drained}),
                Kind::still};
        }
        return std::nullopt;
    }

    // The presentation time of the last picture coded again at `at`: the link time since it
    // was captured.
    std::optional<double> stillTime(Clock::time_point at) const {
        if (!capturedSeconds_) {
            return std::nullopt;
        }
        return *capturedSeconds_ + std::chrono::duration<double>(at - capturedAt_).count();
    }

    static Clock::duration seconds(double value) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
    }

    void encodeCurrent(bool asked) {
        const auto& capture = current_->capture;
        const auto& activity = current_->activity;
        InFlight next;
        next.pts = std::max(microseconds(capture.pts), lastPts_ + 1);
        next.frame.key = asked || sinceKey_ < 0 || sinceKey_ + 1 >= keyInterval_;
        next.frame.seconds =
            capture.pts.timescale > 0 ? std::optional<double>(capture.pts.seconds()) : std::nullopt;
        next.frame.changed = activity.changed;
        next.frame.total = activity.total;
        next.frame.unpredicted = activity.unpredicted;
        next.frame.changedArea = activity.changedShare;
        next.frame.key = next.frame.key || rate_.cut(next.frame);
        next.qp = rate_.quantiser(next.frame);
        capturedAt_ = Clock::now();
        capturedSeconds_ = next.frame.seconds;
        capturedPts_ = next.pts;
        stillQP_ = next.qp;
        sinceGain_ = 0;
        stillBits_ = 0;
        submitPicture(next);
    }

    // The last picture again, through the rate control: finer than it was coded, on the link
    // time since it was captured, or as a key frame.
    void encodeStill(bool key) {
        const auto& activity = current_->activity;
        InFlight next;
        next.pts = lastPts_ + 1;
        next.kind = Kind::still;
        next.frame.key = key;
        next.frame.seconds = stillTime(Clock::now());
        next.frame.total = activity.total;
        next.frame.still = true;
        next.qp = rate_.quantiser(next.frame);
        if (key) {
            stillBits_ = 0;
            stillQP_ = next.qp;
            sinceGain_ = 0;
        }
        submitPicture(next);
    }

    // The last picture again, at the last quantiser, outside the rate control: it changes
    // nothing on the device and costs almost nothing.
    void repeatLast() {
        InFlight next;
        next.pts = lastPts_ + 1;
        next.qp = lastQP_;
        next.kind = Kind::repeat;
        submitPicture(next);
        flushing_ = true;
    }

    void submitPicture(const InFlight& next) {
        if (next.frame.key) {
            sinceKey_ = 0;
        } else if (next.kind == Kind::captured) {
            ++sinceKey_; // the periodic key frame counts captured pictures only
        }
        lastQP_ = next.qp;
        lastPts_ = next.pts;
        flushing_ = false;
        const int chromaWidth = codedWidth_ / 2;
        x265_picture_init(param_.get(), input_.get());
        const auto& planes = current_->planes;
        const auto& luma = current_->capture.buffer->planes[0];
        // x265 only reads its input, and copies it before the call returns.
        input_->planes[0] =
            const_cast<uint8_t*>(planes.luma.empty() ? luma.data.data() : planes.luma.data());
        input_->planes[1] = const_cast<uint8_t*>(planes.chroma.data());
        input_->planes[2] = const_cast<uint8_t*>(planes.chroma.data() + planes.chroma.size() / 2);
        input_->stride[0] = planes.luma.empty() ? luma.bytesPerRow : codedWidth_;
        input_->stride[1] = chromaWidth;
        input_->stride[2] = chromaWidth;
        input_->pts = next.pts;
        input_->sliceType = next.frame.key ? X265_TYPE_IDR : X265_TYPE_AUTO;
        input_->forceqp = next.qp + 1; // 0 would leave the choice to x265
        if (refusedAt.load() == microseconds(current_->capture.pts) && refusals.fetch_sub(1) > 0) {
            input_->bitDepth = 0; // x265 refuses it
        }
        inFlight_.push_back(next);
        if (next.kind != Kind::repeat) {
            std::lock_guard guard(mutex_);
            ++waiting(next.kind);
        }
        lastSubmit_ = Clock::now();
        const bool refused = output(input_.get()) < 0;
        if (refused) {
            // x265 gives up for good after any error: the frames it held are lost with it, and
            // a new one starts the stream over with the next picture, a key frame.
            while (!inFlight_.empty()) {
                lose(inFlight_.begin());
            }
            encoder_.reset();
            encoder_.reset(x265_encoder_open(param_.get()));
            if (encoder_) {
                format_ = readFormat(encoder_.get());
            } else {
                log().error("EncodeFrame status={}", openFailedStatus);
            }
        }
        // A still picture is refined until it is as fine as one gets at the link's rate: as
        // far as a few seconds of the link take it, or until a frame brings it no finer. A step
        // down counts however little it codes (the first steps below a coarse picture code
        // nothing); a frame held at the same quantiser that codes only a trace shows the
        // picture gets no finer, and more of them would only keep the link from idling.
        const bool finer =
            sinceGain_ == 0 && stillBits_ < stillSeconds * rate_.frameBudget() * fps_;
        std::lock_guard guard(mutex_);
        // A new picture gets its own try; the last one coded again, once x265 takes it.
        if (next.kind == Kind::captured || !refused) {
            keyRefused_ = false;
        } else if (next.frame.key) {
            keyRefused_ = true;
        }
        refining_ = !keyRefused_ && (next.kind != Kind::repeat ? finer : refining_ && finer);
    }

    // A frame the device will not get: the frames after it are not handed out until a key
    // frame, which the next picture is.
    void lose(std::deque<InFlight>::iterator frame) {
        std::lock_guard guard(mutex_);
        if (frame->kind != Kind::repeat) {
            --waiting(frame->kind);
            rate_.lose();
        }
        inFlight_.erase(frame);
        needKey_ = true;
        untilKey_ = true;
    }

    // Encodes one picture (none: flushes) and hands its access unit on.
    int output(x265_picture* in) {
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        x265_picture_init(param_.get(), output_.get());
        const int status = x265_encoder_encode(encoder_.get(), &nals, &count, in, output_.get());
        if (status < 0) {
            log().error("EncodeFrame status={}", status);
            return status;
        }
        if (status == 0 || !in) {
            return status; // a flush only drains
        }
        const auto match = std::find_if(inFlight_.begin(), inFlight_.end(),
                                        [&](const InFlight& f) { return f.pts == output_->pts; });
        if (match == inFlight_.end()) {
            // A picture already given up: the frames still in flight keep their places.
            log().error("EncodeFrame unknown pts={}", output_->pts);
            return status;
        }
        // Frames x265 skipped over were dropped: lost.
        while (inFlight_.front().pts != output_->pts) {
            log().error("EncodeFrame dropped pts={}", inFlight_.front().pts);
            lose(inFlight_.begin());
        }
        InFlight done = inFlight_.front();
        inFlight_.pop_front();
        // The frame's own units, already length-prefixed: the parameter sets come from the
        // format, as they do for key frames.
        Bytes block;
        for (uint32_t i = 0; i < count; ++i) {
            if (!isParameterSet(nals[i].type)) {
                block.insert(block.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
            }
        }
        const bool isKey = output_->sliceType == X265_TYPE_IDR;
        auto unit = annexB(block, format_, isKey);
        if (done.kind != Kind::repeat) {
            done.frame.key = isKey;
            const size_t bytes = unit ? unit->size() : block.size();
            rate_.account(done.frame, done.qp, bytes);
            if (done.kind == Kind::still && !isKey && done.pts > capturedPts_) {
                stillBits_ += 8 * double(bytes);
                // Finer: a finer quantiser, or more than a trace coded again at the same one.
                const bool gained =
                    done.qp < stillQP_ || 8 * double(bytes) >= rate_.frameBudget() / 16;
                stillQP_ = std::min(stillQP_, done.qp);
                sinceGain_ = gained ? 0 : sinceGain_ + 1;
            }
        } else {
            // Coded again at the same quantiser, it still codes a little: the link carries it
            // and the next finer frame waits for it.
            const size_t bytes = unit ? unit->size() : block.size();
            rate_.sent(bytes);
            if (done.pts > capturedPts_) {
                stillBits_ += 8 * double(bytes);
            }
        }
        if (!unit) {
            if (isKey) {
                log().error("EncodeFrame key frame without parameter sets");
            } else {
                log().error("EncodeFrame unreadable frame");
            }
            std::lock_guard guard(mutex_);
            needKey_ = true;
            untilKey_ = true;
        } else if (isKey) {
            untilKey_ = false;
        }
        if (unit && !untilKey_) {
            deliver(std::move(*unit), isKey);
        }
        if (done.kind != Kind::repeat) {
            std::lock_guard guard(mutex_);
            --waiting(done.kind);
        }
        return status;
    }

    void deliver(Bytes unit, bool isKey) {
        {
            std::lock_guard guard(mutex_);
            if (ended_ || !onFrame_) {
                return;
            }
        }
        onFrame_(std::move(unit), isKey);
    }

    int width_;
    int height_;
    int keyInterval_;
    Clock::duration interval_;
    Clock::duration flushAfter_;
    Clock::duration refineAfter_;
    int fps_;
    // The worker's own.
    int sinceKey_ = -1;     // captured pictures submitted since the last key frame; none yet
    bool flushing_ = false; // the screen went still: repeats push the frames in flight out
    bool untilKey_ = false; // frames are lost until the next key frame comes out
    RateControl rate_;
    std::optional<Prepared> current_; // the last frame submitted, for a repeat
    int lastQP_ = firstQP;
    int64_t lastPts_ = 0;
    Clock::time_point lastSubmit_;
    // Of the last captured picture: when it was coded, its presentation time and its own in
    // x265; and the finest quantiser it was coded at since, with the still frames that came out
    // since it last got finer.
    Clock::time_point capturedAt_;
    std::optional<double> capturedSeconds_;
    int64_t capturedPts_ = 0;
    int stillQP_ = RateControl::maxQP;
    int sinceGain_ = 0;
    double stillBits_ = 0; // what coding it finer took so far
    std::deque<InFlight> inFlight_;
    ParamPtr param_;
    EncoderPtr encoder_;
    std::optional<Format> format_;
    FrameHandler onFrame_;
    int codedWidth_;
    int codedHeight_;
    PicturePtr input_;
    PicturePtr output_;
    // The preparer's own: the measure after the last frame the worker took, and that frame;
    // the measure after the frame prepared last, and that frame; and while a frame is prepared,
    // the same of the one before it when that one still waited for the worker.
    FrameActivity activity_;
    PixelBufferRef reference_;
    FrameActivity trial_;
    PixelBufferRef candidate_;
    uint64_t takenAtCandidate_ = 0;
    FrameActivity untakenTrial_;
    PixelBufferRef untaken_;
    std::mutex mutex_; // guards what follows
    std::condition_variable toPreparer_;
    std::condition_variable toWorker_;
    std::optional<Capture> pending_;
    bool preparing_ = false; // the preparer works on a frame taken from pending_
    std::optional<Prepared> prepared_;
    uint64_t taken_ = 0;        // prepared frames the worker took
    std::vector<Planes> spare_; // for the next frames
    std::optional<int> bitrate_;
    std::function<void(platform::MediaTime)> afterPreparing_;
    // Captured pictures, and the last one coded again through the rate control, submitted to
    // x265 and not out yet.
    int waitingFrames_ = 0;
    int waitingStill_ = 0;
    bool busy_ = false; // a picture is being submitted
    bool ended_ = false;
    bool keyAsked_ = false;
    Clock::time_point keyAskedAt_;
    // Written by the worker only.
    bool needKey_ = false;  // a frame was lost: the device must start over
    bool refining_ = false; // the last picture is to be coded finer
    // x265 refused the last picture coded again as a key frame too: the next picture is the key
    // frame, or the next request.
    bool keyRefused_ = false;
    std::thread preparer_;
    std::thread worker_;
};

HEVCEncoder::HEVCEncoder(int width, int height, int fps, int bitrate, FrameHandler onFrame) {
    EndingWorkers::shared(); // before x265 allocates anything
    ParamPtr param = makeParam(width, height, fps);
    EncoderPtr encoder(x265_encoder_open(param.get()));
    if (!encoder) {
        throw creationError(openFailedStatus);
    }
    session_ = std::make_shared<Session>(width, height, fps, bitrate, std::move(param),
                                         std::move(encoder), std::move(onFrame));
    session_->start();
}

HEVCEncoder::~HEVCEncoder() {
    invalidate();
}

void HEVCEncoder::encode(PixelBufferRef buffer, platform::MediaTime pts) {
    const auto session = currentSession();
    if (!session) {
        return;
    }
    if (!buffer || !fits(*buffer, session->width(), session->height())) {
        // A picture the device will not get: the stream starts over with a key frame.
        log().error("EncodeFrame status={}", invalidBufferStatus);
        session->requestKey();
        return;
    }
    session->submit(std::move(buffer), pts);
}

void HEVCEncoder::requestKeyFrame() {
    if (auto session = currentSession()) {
        session->requestKey();
    }
}

std::shared_ptr<HEVCEncoder::Session> HEVCEncoder::currentSession() {
    std::lock_guard guard(lock_);
    return session_;
}

void HEVCEncoder::setBitrate(int bitsPerSecond) {
    if (auto session = currentSession()) {
        session->setBitrate(bitsPerSecond);
    }
}

void HEVCEncoder::invalidate() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(lock_);
        session = std::move(session_);
    }
    if (session) {
        session->end();
    }
}

bool HEVCEncoder::holdsFrame() {
    const auto session = currentSession();
    return session && session->holdsFrame();
}

bool HEVCEncoder::settled() {
    const auto session = currentSession();
    return !session || session->settled();
}

bool HEVCEncoder::idle() {
    const auto session = currentSession();
    return !session || session->idle();
}

void HEVCEncoder::afterPreparing(std::function<void(platform::MediaTime)> hook) {
    if (auto session = currentSession()) {
        session->afterPreparing(std::move(hook));
    }
}

void HEVCEncoder::refusePicture(platform::MediaTime pts, int times) {
    refusals.store(times);
    refusedAt.store(microseconds(pts));
}

void HEVCEncoder::waitForEndedSessions() {
    EndingWorkers::shared().waitForAll();
}

std::optional<Bytes> HEVCEncoder::annexB(ByteView block, const std::optional<Format>& format,
                                         bool isKey) {
    size_t lengthSize = 4;
    if (format && format->nalLengthSize && *format->nalLengthSize >= 1 &&
        *format->nalLengthSize <= 4) {
        lengthSize = size_t(*format->nalLengthSize);
    } else if (isKey) {
        return std::nullopt;
    }
    Bytes out;
    if (isKey) {
        if (format->parameterSets.empty()) {
            return std::nullopt;
        }
        for (const auto& set : format->parameterSets) {
            if (set.empty()) {
                return std::nullopt;
            }
            out.insert(out.end(), std::begin(startCode), std::end(startCode));
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    const size_t total = block.size();
    if (total < 1) {
        return std::nullopt;
    }
    out.reserve(out.size() + total);
    size_t offset = 0;
    size_t emitted = 0;
    while (offset + lengthSize <= total) {
        size_t n = 0;
        for (size_t i = 0; i < lengthSize; ++i) {
            n = (n << 8) | block[offset + i];
        }
        if (n < 1 || n > total - (offset + lengthSize)) {
            break;
        }
        const auto unit = block.begin() + ptrdiff_t(offset + lengthSize);
        out.insert(out.end(), std::begin(startCode), std::end(startCode));
        out.insert(out.end(), unit, unit + ptrdiff_t(n));
        ++emitted;
        offset += lengthSize + n;
    }
    if (emitted == 0) {
        return std::nullopt;
    }
    return out;
}

} // namespace tandemvue
