#pragma once

// x265 alone on one picture, for a yardstick: one intra frame at a constant quantiser with the
// encoder's preset and tune and x265's defaults otherwise, counted as the stream counts a key frame
// (the access unit with its parameter sets).
#include "protocol/Bytes.hpp"

#include <x265.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace tandemvue::test {

class IntraAlone {
public:
    // A picture as the capture makes it: a luma plane and one of Cb, Cr pairs; even sides.
    IntraAlone(const uint8_t* luma, int lumaStride, const uint8_t* chroma, int chromaStride,
               int width, int height)
        : width_(width), height_(height), luma_(size_t(width) * size_t(height)),
          cb_(luma_.size() / 4), cr_(luma_.size() / 4) {
        for (int y = 0; y < height; ++y) {
            std::copy_n(luma + ptrdiff_t(y) * lumaStride, width,
                        luma_.begin() + ptrdiff_t(y) * width);
        }
        const int cw = width / 2;
        for (int y = 0; y < height / 2; ++y) {
            const uint8_t* pairs = chroma + ptrdiff_t(y) * chromaStride;
            for (int x = 0; x < cw; ++x) {
                cb_[size_t(y * cw + x)] = pairs[2 * x];
                cr_[size_t(y * cw + x)] = pairs[2 * x + 1];
            }
        }
    }

    // The access unit of the picture coded at this quantiser; nothing when x265 refuses.
    std::optional<Bytes> code(int qp) const {
        const std::unique_ptr<x265_param, decltype(&x265_param_free)> param(x265_param_alloc(),
                                                                            &x265_param_free);
        if (!param || x265_param_default_preset(param.get(), "ultrafast", "zerolatency") != 0) {
            return std::nullopt;
        }
        param->logLevel = X265_LOG_ERROR;
        param->sourceWidth = width_;
        param->sourceHeight = height_;
        param->internalCsp = X265_CSP_I420;
        param->fpsNum = 60;
        param->fpsDenom = 1;
        param->bAnnexB = 1;
        param->bRepeatHeaders = 1;
        param->bEmitInfoSEI = 0; // the settings as text, which the stream does not carry
        x265_param_parse(param.get(), "qp", std::to_string(qp).c_str());
        x265_param_apply_profile(param.get(), "main");
        const std::unique_ptr<x265_encoder, decltype(&x265_encoder_close)> encoder(
            x265_encoder_open(param.get()), &x265_encoder_close);
        const std::unique_ptr<x265_picture, decltype(&x265_picture_free)> picture(
            x265_picture_alloc(), &x265_picture_free);
        if (!encoder || !picture) {
            return std::nullopt;
        }
        x265_picture_init(param.get(), picture.get());
        picture->planes[0] = const_cast<uint8_t*>(luma_.data());
        picture->planes[1] = const_cast<uint8_t*>(cb_.data());
        picture->planes[2] = const_cast<uint8_t*>(cr_.data());
        picture->stride[0] = width_;
        picture->stride[1] = picture->stride[2] = width_ / 2;
        picture->sliceType = X265_TYPE_IDR;
        picture->forceqp = qp + 1; // 0 would leave the choice to x265
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        int status = x265_encoder_encode(encoder.get(), &nals, &count, picture.get(), nullptr);
        if (status == 0) { // held back: the flush hands it out
            status = x265_encoder_encode(encoder.get(), &nals, &count, nullptr, nullptr);
        }
        if (status <= 0) {
            return std::nullopt;
        }
        Bytes accessUnit;
        for (uint32_t i = 0; i < count; ++i) {
            accessUnit.insert(accessUnit.end(), nals[i].payload,
                              nals[i].payload + nals[i].sizeBytes);
        }
        return accessUnit;
    }

    struct Fit {
        int qp = 0;
        Bytes accessUnit;
    };
    // The finest quantiser whose frame takes no more than `budget` bytes.
    std::optional<Fit> finestWithin(size_t budget) const {
        for (int qp = 0; qp <= 51; ++qp) {
            if (auto accessUnit = code(qp); accessUnit && accessUnit->size() <= budget) {
                return Fit{qp, std::move(*accessUnit)};
            }
        }
        return std::nullopt;
    }

private:
    int width_, height_;
    Bytes luma_, cb_, cr_;
};

} // namespace tandemvue::test
