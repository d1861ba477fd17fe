#pragma once

#include "app/Pipeline.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "app/encoder/TextPage.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandemvue::test {

// A dense page of 8-point anti-aliased text at 96 dots per inch in four dark colours on white,
// drawn with FreeType's grey-level rendering as desktops draw text; `scale` draws it that much
// larger, as on a desktop of that scale. The pixels as the display holds them (B, G, R, X in
// memory), and the picture the capture makes of them (libyuv, BT.601 video range).
struct AntiAliasedPage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgrx;
    PixelBufferRef picture;

    AntiAliasedPage(int w, int h, int scale, uint32_t seed = 1)
        : width(w), height(h), bgrx(size_t(w) * size_t(h) * 4, 255) {
        draw(scale, seed);
        auto buffer = biPlanar(w, h, 0, 0);
        libyuv::ARGBToNV12(bgrx.data(), w * 4, buffer->planes[0].data.data(), w,
                           buffer->planes[1].data.data(), buffer->planes[1].bytesPerRow, w, h);
        picture = buffer;
    }

    // The luma of the display's own pixels against that of a decoded picture shown as RGB,
    // read as the capture converted it.
    double lumaDb(const Picture& shown) const {
        const std::vector<uint8_t> rgb = Picture(shown).unsignalledAsCaptured().bgrx();
        double sum = 0;
        for (size_t i = 0; i < rgb.size(); i += 4) {
            const uint8_t* p = bgrx.data() + i;
            const uint8_t* q = rgb.data() + i;
            const double d = luma(q[2], q[1], q[0]) - luma(p[2], p[1], p[0]);
            sum += d * d;
        }
        return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(width) * height / sum);
    }

private:
    static double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

    void draw(int scale, uint32_t seed) {
        FT_Library library = nullptr;
        FT_Face face = nullptr;
        if (FT_Init_FreeType(&library) != 0 ||
            FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face) !=
                0) {
            throw std::runtime_error("no DejaVu Sans");
        }
        FT_Set_Char_Size(face, 0, 8 * 64 * scale, 96, 96);
        // Near black, dark blue, dark red and dark green, as R, G, B.
        constexpr std::array<std::array<int, 3>, 4> colours{
            {{{20, 20, 20}}, {{20, 40, 150}}, {{150, 20, 20}}, {{20, 110, 40}}}};
        const std::string letters =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::mt19937 random{seed};
        const int lineHeight = int(face->size->metrics.height >> 6);
        const int ascent = int(face->size->metrics.ascender >> 6);
        for (int top = 2 * scale; top + lineHeight <= height; top += lineHeight) {
            int pen = 3 * scale + int(random() % 6) * scale;
            const int baseline = top + ascent;
            while (pen < width) {
                const auto& colour = colours[random() % colours.size()];
                const int count = 2 + int(random() % 8);
                for (int l = 0; l < count && pen < width; ++l) {
                    if (FT_Load_Char(face, FT_ULong(letters[random() % letters.size()]),
                                     FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) {
                        continue;
                    }
                    const FT_GlyphSlot glyph = face->glyph;
                    blend(glyph->bitmap, pen + glyph->bitmap_left, baseline - glyph->bitmap_top,
                          colour);
                    pen += int(glyph->advance.x >> 6);
                }
                pen += 4 * scale;
            }
        }
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }

    void blend(const FT_Bitmap& bitmap, int left, int top, const std::array<int, 3>& colour) {
        for (int r = 0; r < int(bitmap.rows); ++r) {
            for (int c = 0; c < int(bitmap.width); ++c) {
                const int x = left + c, y = top + r;
                if (x < 0 || y < 0 || x >= width || y >= height) {
                    continue;
                }
                const int a = bitmap.buffer[r * bitmap.pitch + c];
                uint8_t* p = bgrx.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
                for (int k = 0; k < 3; ++k) {
                    // B, G, R in memory; the colour is R, G, B.
                    p[k] = uint8_t((p[k] * (255 - a) + colour[size_t(2 - k)] * a + 127) / 255);
                }
            }
        }
    }
};

} // namespace tandemvue::test
