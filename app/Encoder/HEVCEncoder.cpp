#include "app/Encoder/HEVCEncoder.hpp"

#include "app/Diagnostics.hpp"
#include "app/Encoder/FrameActivity.hpp"
#include "app/Encoder/RateControl.hpp"
#include "platform/PlatformError.hpp"

#include <libyuv/planar_functions.h>
#include <x265.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

namespace tandemvue {

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = DiagLog::category("HEVCEncoder");
    return logger;
}

constexpr int invalidBufferStatus = -1;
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

// Worker threads of x265's pool: more than this only wait on each other. A literal, as x265
// keeps the pointer and never frees a string of its own parsing.
constexpr const char* poolThreads = "8";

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
    param->frameNumThreads = 1;
    param->numaPools = poolThreads;
    // No slices: x265 3.5 then hands each frame out only with the next one (a frame of delay),
    // and asking for it with a flush at once hangs now and then.
    param->maxSlices = 1;
    param->scenecutThreshold = 0; // key frames come where the encoder asks for them
    set(param.get(), "rc-lookahead", "0");
    set(param.get(), "bframes", "0");
    set(param.get(), "fps", std::to_string(fps));
    set(param.get(), "keyint", std::to_string(2 * fps));
    // Faster, and text stays sharper without it.
    set(param.get(), "deblock", "false");
    // Measured faster at no visible cost.
    set(param.get(), "psy-rd", "0");
    set(param.get(), "rdoq-level", "0");
    // Text needs coding units and transforms finer than ultrafast's to stay sharp at a few
    // megabits per second (4 dB more on a desktop at 8 Mbit/s, for a third of the speed).
    set(param.get(), "min-cu-size", "8");
    set(param.get(), "tu-intra-depth", "2");
    set(param.get(), "tu-inter-depth", "2");
    set(param.get(), "qp", std::to_string(firstQP));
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

// The x265 encoder and the thread that feeds it.
class HEVCEncoder::Session {
public:
    Session(int width, int height, int fps, int bitrate, ParamPtr param, EncoderPtr encoder,
            FrameHandler onFrame)
        : width_(width), height_(height), keyInterval_(2 * std::max(fps, 1)), rate_(bitrate, fps),
          param_(std::move(param)), encoder_(std::move(encoder)),
          format_(readFormat(encoder_.get())), onFrame_(std::move(onFrame)),
          codedWidth_(param_->sourceWidth), codedHeight_(param_->sourceHeight),
          chroma_(size_t(codedWidth_ / 2) * size_t(codedHeight_ / 2) * 2),
          input_(x265_picture_alloc()), output_(x265_picture_alloc()) {
        if (!input_ || !output_) {
            throw creationError(openFailedStatus);
        }
        if (codedWidth_ != width_ || codedHeight_ != height_) {
            luma_.resize(size_t(codedWidth_) * size_t(codedHeight_));
        }
        worker_ = std::thread([this] { run(); });
    }

    ~Session() { finish(); }

    int width() const { return width_; }
    int height() const { return height_; }

    void submit(PixelBufferRef buffer, platform::MediaTime pts, bool key) {
        {
            std::lock_guard guard(mutex_);
            if (pending_) {
                key = key || pending_->key; // the replaced frame's request is not lost
            }
            pending_ = Frame{std::move(buffer), pts, key};
        }
        wake_.notify_one();
    }

    void setBitrate(int bitsPerSecond) {
        {
            std::lock_guard guard(mutex_);
            bitrate_ = bitsPerSecond;
        }
        wake_.notify_one();
    }

    // Encodes what is pending, drains x265 and closes it.
    void finish() {
        {
            std::lock_guard guard(mutex_);
            if (finishing_) {
                return;
            }
            finishing_ = true;
        }
        wake_.notify_one();
        worker_.join();
        encoder_.reset();
    }

private:
    struct Frame {
        PixelBufferRef buffer;
        platform::MediaTime pts;
        bool key = false;
    };

    void run() {
        for (;;) {
            std::optional<Frame> frame;
            std::optional<int> bitrate;
            bool last = false;
            {
                std::unique_lock guard(mutex_);
                wake_.wait(guard, [&] { return pending_ || bitrate_ || finishing_; });
                std::swap(frame, pending_);
                std::swap(bitrate, bitrate_);
                last = finishing_;
            }
            if (bitrate) {
                rate_.setBitrate(*bitrate);
            }
            if (frame) {
                encodeOne(*frame);
            }
            if (last && !frame) {
                drain();
                return;
            }
        }
    }

    // The luma plane as x265 takes it: the capture's own rows when the size is even, else a
    // copy with the last column and row repeated.
    const uint8_t* lumaOf(const platform::PixelPlane& plane, int& stride) {
        if (luma_.empty()) {
            stride = plane.bytesPerRow;
            return plane.data.data();
        }
        for (int y = 0; y < codedHeight_; ++y) {
            const uint8_t* from =
                plane.data.data() + size_t(std::min(y, height_ - 1)) * size_t(plane.bytesPerRow);
            uint8_t* to = luma_.data() + size_t(y) * size_t(codedWidth_);
            std::memcpy(to, from, size_t(width_));
            std::fill(to + width_, to + codedWidth_, from[width_ - 1]);
        }
        stride = codedWidth_;
        return luma_.data();
    }

    void encodeOne(const Frame& frame) {
        const auto& planes = frame.buffer->planes;
        const int chromaWidth = codedWidth_ / 2;
        const int chromaHeight = codedHeight_ / 2;
        uint8_t* u = chroma_.data();
        uint8_t* v = u + chroma_.size() / 2;
        libyuv::SplitUVPlane(planes[1].data.data(), planes[1].bytesPerRow, u, chromaWidth, v,
                             chromaWidth, chromaWidth, chromaHeight);
        int lumaStride = 0;
        const uint8_t* luma = lumaOf(planes[0], lumaStride);

        const FrameActivity::Plane current{planes[0].data.data(), planes[0].bytesPerRow, width_,
                                           height_};
        std::optional<FrameActivity::Plane> before;
        if (previous_) {
            const auto& plane = previous_->planes[0];
            before = FrameActivity::Plane{plane.data.data(), plane.bytesPerRow, width_, height_};
        }
        const auto activity = activity_.measure(current, before ? &*before : nullptr);
        previous_ = frame.buffer;

        inFlight_.key = frame.key || sinceKey_ < 0 || sinceKey_ + 1 >= keyInterval_;
        inFlight_.seconds =
            frame.pts.timescale > 0 ? std::optional<double>(frame.pts.seconds()) : std::nullopt;
        inFlight_.changed = activity.changed;
        inFlight_.total = activity.total;
        inFlight_.unpredicted = activity.unpredicted;
        inFlight_.changedArea = activity.changedShare;
        inFlight_.key = inFlight_.key || rate_.cut(inFlight_);
        const bool key = inFlight_.key;
        inFlightQP_ = rate_.quantiser(inFlight_);

        x265_picture_init(param_.get(), input_.get());
        input_->planes[0] = const_cast<uint8_t*>(luma); // x265 only reads its input
        input_->planes[1] = u;
        input_->planes[2] = v;
        input_->stride[0] = lumaStride;
        input_->stride[1] = chromaWidth;
        input_->stride[2] = chromaWidth;
        input_->pts = microseconds(frame.pts);
        input_->sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
        input_->forceqp = inFlightQP_ + 1; // 0 would leave the choice to x265
        output(input_.get());
    }

    void drain() {
        while (output(nullptr) > 0) {
        }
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
        if (status == 0) {
            return 0;
        }
        // The frame's own units, already length-prefixed: the parameter sets come from the
        // format, as they do for key frames.
        Bytes block;
        for (uint32_t i = 0; i < count; ++i) {
            if (!isParameterSet(nals[i].type)) {
                block.insert(block.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
            }
        }
        const bool isKey = output_->sliceType == X265_TYPE_IDR;
        sinceKey_ = isKey ? 0 : sinceKey_ + 1;
        auto unit = annexB(block, format_, isKey);
        inFlight_.key = isKey;
        rate_.account(inFlight_, inFlightQP_, unit ? unit->size() : block.size());
        if (unit && onFrame_) {
            onFrame_(std::move(*unit), isKey);
        }
        return status;
    }

    int width_;
    int height_;
    int keyInterval_;
    int sinceKey_ = -1; // frames since the last key frame; none yet
    RateControl rate_;
    FrameActivity activity_;
    PixelBufferRef previous_;
    RateControl::Frame inFlight_;
    int inFlightQP_ = firstQP;
    ParamPtr param_;
    EncoderPtr encoder_;
    std::optional<Format> format_;
    FrameHandler onFrame_;
    int codedWidth_;
    int codedHeight_;
    Bytes luma_;   // only for odd sizes
    Bytes chroma_; // U then V, planar
    PicturePtr input_;
    PicturePtr output_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Frame> pending_;
    std::optional<int> bitrate_;
    bool finishing_ = false;
    std::thread worker_;
};

HEVCEncoder::HEVCEncoder(int width, int height, int fps, int bitrate, FrameHandler onFrame)
    : onFrame_(std::move(onFrame)) {
    ParamPtr param = makeParam(width, height, fps);
    EncoderPtr encoder(x265_encoder_open(param.get()));
    if (!encoder) {
        throw creationError(openFailedStatus);
    }
    session_ = std::make_shared<Session>(width, height, fps, bitrate, std::move(param),
                                         std::move(encoder), onFrame_);
}

HEVCEncoder::~HEVCEncoder() {
    invalidate();
}

void HEVCEncoder::encode(PixelBufferRef buffer, platform::MediaTime pts) {
    std::shared_ptr<Session> session;
    bool key = false;
    {
        std::lock_guard guard(lock_);
        if (!session_) {
            return;
        }
        key = forceKeyFrame_;
        forceKeyFrame_ = false;
        session = session_;
    }
    if (!buffer || !fits(*buffer, session->width(), session->height())) {
        log().error("EncodeFrame status={}", invalidBufferStatus);
        return;
    }
    session->submit(std::move(buffer), pts, key);
}

void HEVCEncoder::requestKeyFrame() {
    std::lock_guard guard(lock_);
    forceKeyFrame_ = true;
}

void HEVCEncoder::setBitrate(int bitsPerSecond) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(lock_);
        session = session_;
    }
    if (session) {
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
        session->finish();
    }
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
