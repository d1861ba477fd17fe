#pragma once

#include "protocol/Bytes.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/csp.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tandemvue::test {

// What the stream says of its colours, as the decoder reads it.
struct Colours {
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
};

// One decoded picture, planar 4:2:0.
struct Picture {
    int width = 0;
    int height = 0;
    Bytes y, u, v;
    Colours colours;

    // R, G, B of one pixel, converted as a device does: in the matrix and range the stream
    // signals; without a matrix, in the one decoders take for a picture of its size (BT.709
    // from 1280 by 720 on, BT.601 below), and in video range without a range.
    std::array<int, 3> rgbAt(int x, int yPos) const { return rgbAt(conversion(), x, yPos); }

    // For a stream that says nothing of its matrix, such as x265's own: read in BT.601, the
    // matrix the capture converted with, instead of the one decoders guess.
    Picture& unsignalledAsCaptured() {
        if (colours.matrix == AVCOL_SPC_UNSPECIFIED) {
            colours.matrix = AVCOL_SPC_SMPTE170M;
        }
        return *this;
    }

    // The whole picture so converted, as B, G, R, X rows.
    std::vector<uint8_t> bgrx() const {
        const Conversion by = conversion();
        std::vector<uint8_t> out(size_t(width) * size_t(height) * 4);
        uint8_t* p = out.data();
        for (int yPos = 0; yPos < height; ++yPos) {
            for (int x = 0; x < width; ++x, p += 4) {
                const auto [r, g, b] = rgbAt(by, x, yPos);
                p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r), p[3] = 0xff;
            }
        }
        return out;
    }

private:
    struct Conversion {
        double kr, kb;
        bool full;
    };

    Conversion conversion() const {
        const bool hd = width >= 1280 || height >= 720;
        const AVLumaCoefficients* signalled = av_csp_luma_coeffs_from_avcsp(colours.matrix);
        const AVLumaCoefficients* luma =
            signalled ? signalled
                      : av_csp_luma_coeffs_from_avcsp(hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M);
        return {av_q2d(luma->cr), av_q2d(luma->cb), colours.range == AVCOL_RANGE_JPEG};
    }

    std::array<int, 3> rgbAt(const Conversion& by, int x, int yPos) const {
        const double kr = by.kr, kb = by.kb, kg = 1 - kr - kb;
        const bool full = by.full;
        const int cw = (width + 1) / 2;
        const size_t c = size_t(yPos / 2) * size_t(cw) + size_t(x / 2);
        const double Y = full ? y[size_t(yPos) * size_t(width) + size_t(x)] / 255.0
                              : (y[size_t(yPos) * size_t(width) + size_t(x)] - 16.0) / 219.0;
        const double U = (u[c] - 128.0) / (full ? 255.0 : 224.0);
        const double V = (v[c] - 128.0) / (full ? 255.0 : 224.0);
        const double r = Y + 2 * (1 - kr) * V;
        const double b = Y + 2 * (1 - kb) * U;
        const double g = (Y - kr * r - kb * b) / kg;
        auto level = [](double value) {
            return int(std::lround(std::clamp(value, 0.0, 1.0) * 255));
        };
        return {level(r), level(g), level(b)};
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

    // What the decoder took of the stream's colours.
    Colours colours() const {
        return {context_->colorspace, context_->color_primaries, context_->color_trc,
                context_->color_range};
    }

    std::optional<Picture> decode(const Bytes& accessUnit) {
        Bytes padded = accessUnit;
        padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded.data();
        packet_->size = int(accessUnit.size());
        if (avcodec_send_packet(context_, packet_) < 0 ||
            avcodec_receive_frame(context_, frame_) < 0) {
            return std::nullopt;
        }
        Picture picture{frame_->width, frame_->height, {}, {}, {}, {}};
        picture.colours = {frame_->colorspace, frame_->color_primaries, frame_->color_trc,
                           frame_->color_range};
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
