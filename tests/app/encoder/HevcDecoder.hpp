/*
 * Decodes HEVC access units into tightly packed 8-bit planes and measures how far two planes
 * differ. A decoder keeps its codec context between calls, so access units go in stream order, and
 * one packet and one frame are reused for each. The planes are copied out of the frame, so a
 * picture outlives the next decode and the decoder itself.
 */
#pragma once

#include "protocol/Bytes.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace tandemvue::test {

// One decoded picture, planar 4:2:0.
struct Picture {
    int width = 0;
    int height = 0;
    Bytes y, u, v;

    // R, G, B of one pixel (video range, BT.601).
    std::array<int, 3> rgbAt(int x, int yPos) const {
        // Rounded up as in decode(), so an odd width keeps its last chroma column: 5 pixels have
        // 3.
        const int cw = (width + 1) / 2;
        const double Y = y[size_t(yPos) * size_t(width) + size_t(x)] - 16.0;
        // One chroma sample serves a 2x2 block: in a picture 8 wide, pixel (5, 3) reads index 1 *
        // 4 + 2 = 6.
        const size_t c = size_t(yPos / 2) * size_t(cw) + size_t(x / 2);
        const double U = u[c] - 128.0;
        const double V = v[c] - 128.0;
        auto clamp = [](double value) { return int(std::clamp(value, 0.0, 255.0)); };
        return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V),
                clamp(1.164 * Y + 2.017 * U)};
    }
};

// libavcodec's HEVC decoder as the device runs it: one access unit in, its picture out.
class HevcDecoder {
public:
    HevcDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        // Without these the decoder holds pictures back and a test compares the wrong frames.
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->thread_count = 1;
        if (!codec || avcodec_open2(context_, codec, nullptr) < 0) {
            throw std::runtime_error("no HEVC decoder");
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~HevcDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    // The destructor frees the raw pointers, so a copy would free them twice.
    HevcDecoder(const HevcDecoder&) = delete;
    HevcDecoder& operator=(const HevcDecoder&) = delete;

    std::optional<Picture> decode(const Bytes& accessUnit) {
        // libavcodec may read past the end of its input, so the copy adds zeroed padding that
        // packet_->size leaves out.
        Bytes padded = accessUnit;
        padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded.data();
        packet_->size = int(accessUnit.size());
        // Empty both on an error and when the decoder has no picture to give yet.
        if (avcodec_send_packet(context_, packet_) < 0 ||
            avcodec_receive_frame(context_, frame_) < 0) {
            return std::nullopt;
        }
        Picture picture{frame_->width, frame_->height, {}, {}, {}};
        copyPlane(0, frame_->width, frame_->height, picture.y);
        copyPlane(1, (frame_->width + 1) / 2, (frame_->height + 1) / 2, picture.u);
        copyPlane(2, (frame_->width + 1) / 2, (frame_->height + 1) / 2, picture.v);
        av_frame_unref(frame_);
        return picture;
    }

private:
    void copyPlane(int plane, int width, int height, Bytes& out) const {
        out.resize(size_t(width) * size_t(height));
        for (int row = 0; row < height; ++row) {
            // linesize can exceed the width because of alignment, so rows are copied one by one.
            const uint8_t* from = frame_->data[plane] + ptrdiff_t(row) * frame_->linesize[plane];
            std::copy(from, from + width, out.begin() + ptrdiff_t(row) * width);
        }
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Peak signal-to-noise ratio of two 8-bit planes of the same size, in dB.
inline double psnr(const uint8_t* a, const uint8_t* b, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Equal planes would divide by zero and get 99. A difference of 1 in every sample gives about
    // 48.1 dB.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(count) / sum);
}

} // namespace tandemvue::test
