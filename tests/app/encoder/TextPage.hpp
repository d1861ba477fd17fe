#pragma once

#include "app/Pipeline.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <random>

namespace tandemvue::test {

// A bi-planar video-range picture of one luma and one chroma level, packed rows.
inline std::shared_ptr<platform::PixelBuffer> biPlanar(int width, int height, uint8_t luma,
                                                       uint8_t chroma) {
    auto buffer = std::make_shared<platform::PixelBuffer>();
    buffer->format = platform::pixelFormat420v;
    buffer->width = width;
    buffer->height = height;
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    buffer->planes.push_back({width, height, width, Bytes(size_t(width) * size_t(height), luma)});
    buffer->planes.push_back({cw, ch, cw * 2, Bytes(size_t(cw) * 2 * size_t(ch), chroma)});
    return buffer;
}

// A page of fine text in four dark colours on white filling the picture, as a document window
// shows it: glyphs of 5 by 7 pixels on lines 10 rows apart, words of a few letters. Luma and
// chroma as a capture gives them (video range, BT.601).
inline PixelBufferRef textPage(int width, int height, uint32_t seed = 1) {
    auto buffer = biPlanar(width, height, 235, 128);
    const int cw = (width + 1) / 2;
    auto& luma = buffer->planes[0].data;
    auto& chroma = buffer->planes[1].data;
    // Y, Cb, Cr of near black, dark blue, dark red and dark green.
    constexpr std::array<std::array<uint8_t, 3>, 4> colours{
        {{{30, 128, 128}}, {{45, 175, 110}}, {{55, 110, 180}}, {{70, 105, 95}}}};
    std::mt19937 random{seed};
    std::array<uint64_t, 40> glyphs{}; // 35 bits each
    for (auto& glyph : glyphs) {
        glyph = random() | (uint64_t(random()) << 32);
    }
    for (int line = 2; line + 8 <= height; line += 10) {
        int x = 3 + int(random() % 6);
        while (x + 5 < width) {
            const auto& colour = colours[random() % colours.size()];
            const int letters = 2 + int(random() % 8);
            for (int l = 0; l < letters && x + 5 < width; ++l, x += 6) {
                const uint64_t glyph = glyphs[random() % glyphs.size()];
                for (int r = 0; r < 7; ++r) {
                    for (int c = 0; c < 5; ++c) {
                        if ((glyph >> (r * 5 + c)) & 1) {
                            const int px = x + c, py = line + r;
                            luma[size_t(py) * size_t(width) + size_t(px)] = colour[0];
                            const size_t at = size_t(py / 2) * size_t(cw * 2) + size_t(px / 2) * 2;
                            chroma[at] = colour[1];
                            chroma[at + 1] = colour[2];
                        }
                    }
                }
            }
            x += 5;
        }
    }
    return buffer;
}

} // namespace tandemvue::test
