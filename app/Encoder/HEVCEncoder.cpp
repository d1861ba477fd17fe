#include "app/Encoder/HEVCEncoder.hpp"

#include "app/Diagnostics.hpp"
#include "platform/PlatformError.hpp"

#include <libyuv/convert.h>
#include <x265.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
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

// x265's own rate control holds screen content 20-30% under the target (more so with a VBV)
// and needs a lookahead pass that costs a third of each frame's time; the encoder instead sets
// each frame's quantiser itself (RateControl below) and x265 only encodes at it.
constexpr int firstQP = 32;
constexpr int minQP = 10;
constexpr int maxQP = 48;

void setConstantQP(x265_param* param) {
    set(param, "qp", std::to_string(firstQP));
}

// Holds the produced rate on the asked one: each frame's quantiser follows the ratio of its
// bits to what is left of the budget, the excess or shortfall being paid back within a second.
class RateControl {
public:
    RateControl(int bitsPerSecond, int fps)
        : bitrate_(std::max(bitsPerSecond, 1000)), fps_(std::max(fps, 1)) {}

    int qp() const { return int(std::lround(qp_)); }

    // The new target holds from the next frame on; the quantiser goes on from where it is.
    void setBitrate(int bitsPerSecond) {
        bitrate_ = std::max(bitsPerSecond, 1000);
        debt_ = 0;
    }

    void account(size_t bytes, bool key) {
        const double perFrame = bitrate_ / fps_;
        const double bits = double(bytes) * 8;
        debt_ = std::clamp(debt_ + bits - perFrame, -bitrate_, bitrate_);
        if (key) {
            return; // a key frame's size tells nothing of the frames that follow it
        }
        const double allowed = std::clamp(perFrame - debt_ / fps_, perFrame / 4, perFrame * 2);
        const double step = gain * 6 * std::log2(std::max(bits, 1.0) / allowed);
        qp_ = std::clamp(qp_ + std::clamp(step, -2.0, 2.0), double(minQP), double(maxQP));
    }

private:
    static constexpr double gain = 0.15;
    double bitrate_;
    double fps_;
    double qp_ = firstQP;
    double debt_ = 0; // bits produced over the plan so far
};

platform::PlatformError creationError(int status) {
    return platform::PlatformError("HEVCEncoder", status,
                                   "HEVCEncoder error " + std::to_string(status));
}

// The settings, one at a time in x265's own terms; x265 wants the profile applied last.
x265_param* makeParam(int width, int height, int fps) {
    x265_param* param = x265_param_alloc();
    if (!param) {
        throw creationError(openFailedStatus);
    }
    if (int status = x265_param_default_preset(param, "ultrafast", "zerolatency"); status != 0) {
        x265_param_free(param);
        throw creationError(status);
    }
    param->logLevel = X265_LOG_ERROR;
    param->sourceWidth = width;
    param->sourceHeight = height;
    param->internalCsp = X265_CSP_I420;
    param->bAnnexB = 0;        // 4-byte length fields, read back by annexB()
    param->bRepeatHeaders = 0; // the parameter sets come from the headers, as the format
    param->bEmitInfoSEI = 0;
    param->bOpenGOP = 0; // every key frame an IDR, not only the first
    param->frameNumThreads = 1;
    set(param, "rc-lookahead", "0");
    set(param, "bframes", "0");
    set(param, "fps", std::to_string(fps));
    set(param, "keyint", std::to_string(2 * fps));
    // Faster, and text stays sharper without it.
    set(param, "deblock", "false");
    // Measured faster at no visible cost; more pool threads than this only wait on each other.
    set(param, "psy-rd", "0");
    set(param, "rdoq-level", "0");
    set(param, "pools", "8");
    setConstantQP(param);
    if (int status = x265_param_apply_profile(param, "main"); status != 0) {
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

// The x265 encoder and the thread that feeds it.
class HEVCEncoder::Session {
public:
    Session(int fps, int bitrate, x265_param* param, x265_encoder* encoder, FrameHandler onFrame)
        : fps_(fps), rate_(bitrate, fps), param_(param), encoder_(encoder),
          format_(readFormat(encoder)), onFrame_(std::move(onFrame)), width_(param->sourceWidth),
          height_(param->sourceHeight), luma_(size_t(width_) * size_t(height_)),
          chroma_(size_t((width_ + 1) / 2) * size_t((height_ + 1) / 2) * 2) {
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
        x265_encoder_close(encoder_);
        x265_param_free(param_);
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

    void encodeOne(const Frame& frame) {
        const auto& planes = frame.buffer->planes;
        const int chromaWidth = (width_ + 1) / 2;
        uint8_t* u = chroma_.data();
        uint8_t* v = u + chroma_.size() / 2;
        libyuv::NV12ToI420(planes[0].data.data(), planes[0].bytesPerRow, planes[1].data.data(),
                           planes[1].bytesPerRow, luma_.data(), width_, u, chromaWidth, v,
                           chromaWidth, width_, height_);
        x265_picture picture;
        x265_picture_init(param_, &picture);
        picture.planes[0] = luma_.data();
        picture.planes[1] = u;
        picture.planes[2] = v;
        picture.stride[0] = width_;
        picture.stride[1] = chromaWidth;
        picture.stride[2] = chromaWidth;
        picture.pts = frame.pts.timescale > 0 ? frame.pts.value * 1000000 / frame.pts.timescale
                                              : frame.pts.value;
        picture.sliceType = frame.key ? X265_TYPE_IDR : X265_TYPE_AUTO;
        picture.forceqp = rate_.qp() + 1; // 0 would leave the choice to x265
        output(&picture);
    }

    void drain() {
        while (output(nullptr) > 0) {
        }
    }

    // Encodes one picture (none: flushes) and hands its access unit on.
    int output(x265_picture* in) {
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        x265_picture out;
        x265_picture_init(param_, &out);
        const int status = x265_encoder_encode(encoder_, &nals, &count, in, &out);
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
        const bool isKey = out.sliceType == X265_TYPE_IDR;
        rate_.account(block.size(), isKey);
        if (auto unit = annexB(block, format_, isKey); unit && onFrame_) {
            onFrame_(std::move(*unit), isKey);
        }
        return status;
    }

    int fps_;
    RateControl rate_;
    x265_param* param_;
    x265_encoder* encoder_;
    std::optional<Format> format_;
    FrameHandler onFrame_;
    int width_;
    int height_;
    Bytes luma_;
    Bytes chroma_; // U then V, planar
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Frame> pending_;
    std::optional<int> bitrate_;
    bool finishing_ = false;
    std::thread worker_;
};

HEVCEncoder::HEVCEncoder(int width, int height, int fps, int bitrate, FrameHandler onFrame)
    : onFrame_(std::move(onFrame)) {
    x265_param* param = makeParam(width, height, fps);
    x265_encoder* encoder = x265_encoder_open(param);
    if (!encoder) {
        x265_param_free(param);
        throw creationError(openFailedStatus);
    }
    session_ = std::make_shared<Session>(fps, bitrate, param, encoder, onFrame_);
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
