#pragma once

// A stream's pictures as a device shows them: decoded and converted to RGB as the tests do,
// by the colours the stream signals (BT.601 in limited range, what the capture converts with,
// where it signals none).
#include "app/encoder/HevcDecoder.hpp"
#include "protocol/Bytes.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <optional>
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
    // Whether the access unit gave a picture; the device goes on showing the last one.
    bool decode(const Bytes& accessUnit) {
        auto picture = decoder_.decode(accessUnit);
        if (!picture) {
            return false;
        }
        shown_ = std::move(*picture);
        return true;
    }

    // The picture the device shows now, in RGB; nothing before the first.
    std::optional<ShownPicture> shown() const {
        if (!shown_) {
            return std::nullopt;
        }
        test::Picture picture = *shown_;
        const bool full = picture.colours.range == AVCOL_RANGE_JPEG;
        std::string colours = std::string(av_color_space_name(picture.colours.matrix)) + ", " +
                              (full ? "full" : "limited") + " range";
        return ShownPicture{picture.width, picture.height, picture.unsignalledAsCaptured().bgrx(),
                            std::move(colours)};
    }

private:
    test::HevcDecoder decoder_;
    std::optional<test::Picture> shown_;
};

} // namespace tandemvue::bench
