#pragma once

// A stream's pictures as a device shows them: decoded with libavcodec and converted to RGB by
// the colours the stream signals (BT.601 in limited range, what the capture converts with,
// where it signals none).
#include "protocol/Bytes.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandemvue::bench {

// Colours as B, G, R, X rows, and how they were read from the stream.
struct ShownPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgrx;
    std::string colours;
};

class ShownDecoder {
public:
    ShownDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        // As the device decodes: each access unit's picture out at once.
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->thread_count = 1;
        if (!codec || avcodec_open2(context_, codec, nullptr) < 0) {
            throw std::runtime_error("no HEVC decoder");
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        shown_ = av_frame_alloc();
    }
    ~ShownDecoder() {
        av_frame_free(&shown_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    ShownDecoder(const ShownDecoder&) = delete;
    ShownDecoder& operator=(const ShownDecoder&) = delete;

    // Whether the access unit gave a picture; the device goes on showing the last one.
    bool decode(const Bytes& accessUnit) {
        Bytes padded = accessUnit;
        padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded.data();
        packet_->size = int(accessUnit.size());
        if (avcodec_send_packet(context_, packet_) < 0 ||
            avcodec_receive_frame(context_, frame_) < 0) {
            return false;
        }
        av_frame_unref(shown_);
        av_frame_move_ref(shown_, frame_);
        return true;
    }

    // The picture the device shows now, in RGB; nothing before the first.
    std::optional<ShownPicture> shown() const {
        if (!shown_->data[0]) {
            return std::nullopt;
        }
        return toRgb(*shown_);
    }

private:
    static ShownPicture toRgb(const AVFrame& frame) {
        // Red and blue weights of the luma, by the matrix signalled.
        double kr = 0.299, kb = 0.114;
        switch (frame.colorspace) {
        case AVCOL_SPC_BT709:
            kr = 0.2126, kb = 0.0722;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            kr = 0.2627, kb = 0.0593;
            break;
        case AVCOL_SPC_SMPTE240M:
            kr = 0.212, kb = 0.087;
            break;
        case AVCOL_SPC_FCC:
            kr = 0.30, kb = 0.11;
            break;
        default:
            break; // BT.601 (470BG, 170M) and unspecified
        }
        const bool full =
            frame.color_range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P;
        const double lumaScale = full ? 255.0 / 255 : 255.0 / 219;
        const double chromaScale = full ? 255.0 / 255 : 255.0 / 224;
        const double lumaZero = full ? 0 : 16;
        const double kg = 1 - kr - kb;
        ShownPicture picture{frame.width, frame.height, {}, {}};
        picture.colours = std::string(av_color_space_name(frame.colorspace)) + ", " +
                          (full ? "full" : "limited") + " range";
        picture.bgrx.resize(size_t(frame.width) * size_t(frame.height) * 4);
        auto level = [](double value) {
            return uint8_t(std::clamp(std::lround(value), long(0), long(255)));
        };
        for (int y = 0; y < frame.height; ++y) {
            const uint8_t* lumaRow = frame.data[0] + ptrdiff_t(y) * frame.linesize[0];
            const uint8_t* cbRow = frame.data[1] + ptrdiff_t(y / 2) * frame.linesize[1];
            const uint8_t* crRow = frame.data[2] + ptrdiff_t(y / 2) * frame.linesize[2];
            uint8_t* out = picture.bgrx.data() + size_t(y) * size_t(frame.width) * 4;
            for (int x = 0; x < frame.width; ++x, out += 4) {
                const double luma = (lumaRow[x] - lumaZero) * lumaScale;
                const double cb = (cbRow[x / 2] - 128.0) * chromaScale;
                const double cr = (crRow[x / 2] - 128.0) * chromaScale;
                const double r = luma + 2 * (1 - kr) * cr;
                const double b = luma + 2 * (1 - kb) * cb;
                const double g = (luma - kr * r - kb * b) / kg;
                out[0] = level(b);
                out[1] = level(g);
                out[2] = level(r);
                out[3] = 0xff;
            }
        }
        return picture;
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* shown_ = nullptr;
};

} // namespace tandemvue::bench
