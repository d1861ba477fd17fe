/*
 * Builds repeatable 4:2:0 pictures with different kinds of motion: a partly scrolling desktop, a
 * full page of scrolling text, a panning picture, and stillness broken by whole-screen changes.
 * The constructors do the costly drawing once, with fixed random seeds, so that runs see the same
 * content. frame then fills a new buffer from that material, at a position derived from the index
 * alone, so frames can be asked for in any order. Indexes must not be negative, since they become
 * offsets into the prepared data.
 */
#pragma once

// Synthetic screens for the encoder benchmark: each frame(i) is cheap (row copies out of
// prepared planes), so the benchmark measures the encoder and not the content.
#include "app/Pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace tandemvue::bench {

class Screen {
public:
    virtual ~Screen() = default;
    virtual PixelBufferRef frame(int index) = 0;
};

// The luma rows are packed without padding, which the drawing code relies on when it uses the
// width as the stride. Chroma is one plane of interleaved pairs, its size rounded up for odd
// dimensions: 5 by 3 pixels give 3 by 2 pairs, 6 bytes a row. The value 128 means no colour.
inline std::shared_ptr<platform::PixelBuffer> blank(int width, int height, uint8_t luma) {
    auto b = std::make_shared<platform::PixelBuffer>();
    b->format = platform::pixelFormat420v;
    b->width = width;
    b->height = height;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    b->planes.push_back({width, height, width, Bytes(size_t(width) * size_t(height), luma)});
    b->planes.push_back({cw, ch, cw * 2, Bytes(size_t(cw) * 2 * size_t(ch), 128)});
    return b;
}

// Clips at the right and bottom edges but not at the left and top, so x and y must not be
// negative.
inline void fillRect(platform::PixelBuffer& b, int x, int y, int w, int h, uint8_t luma, uint8_t cb,
                     uint8_t cr) {
    for (int row = y; row < y + h && row < b.height; ++row) {
        std::fill_n(b.planes[0].data.begin() + row * b.width + x, std::min(w, b.width - x), luma);
    }
    auto& c = b.planes[1];
    // Both ends are halved and rounded down, so a thin rectangle may touch no chroma: x 4 with w 1
    // covers no column, x 5 with w 1 covers column 2.
    for (int row = y / 2; row < (y + h) / 2 && row < (b.height + 1) / 2; ++row) {
        for (int col = x / 2; col < (x + w) / 2 && col < c.width; ++col) {
            c.data[size_t(row * c.bytesPerRow + col * 2)] = cb;
            c.data[size_t(row * c.bytesPerRow + col * 2 + 1)] = cr;
        }
    }
}

// Lines of dark glyph-like marks on white, as text in a window.
inline void drawText(Bytes& luma, int stride, int x, int y, int w, int h, std::mt19937& random) {
    // The bound keeps the nine rows of marks inside the area. In the menu bar, 24 rows high, the
    // line at 6 fits and the one at 22 does not.
    for (int line = y + 6; line + 10 < y + h; line += 16) {
        int col = x + 8;
        while (col < x + w - 12) {
            const int word = 3 + int(random() % 8);
            for (int g = 0; g < word && col < x + w - 12; ++g, col += 6) {
                for (int r = 0; r < 9; ++r) {
                    for (int k = 0; k < 4; ++k) {
                        // About three in four pixels of a mark turn dark, which gives irregular
                        // shapes.
                        if ((random() & 3) != 0) {
                            luma[size_t((line + r) * stride + col + k)] = 30;
                        }
                    }
                }
            }
            col += 6;
        }
    }
}

// A desktop: windows of text, a title bar, and one window whose document scrolls two rows a
// frame, with a progress bar that grows.
class DesktopScreen final : public Screen {
public:
    DesktopScreen(int width, int height) : base_(blank(width, height, 60)) {
        std::mt19937 random(7);
        auto& b = *base_;
        fillRect(b, 0, 0, width, 24, 225, 128, 128); // menu bar
        drawText(b.planes[0].data, width, 0, 0, width / 2, 24, random);
        fillRect(b, width / 20, height / 8, width / 3, height * 2 / 3, 235, 128, 128);
        fillRect(b, width / 20, height / 8, width / 3, 20, 170, 150, 110);
        drawText(b.planes[0].data, width, width / 20, height / 8 + 20, width / 3,
                 height * 2 / 3 - 20, random);
        scroll_ = {width * 2 / 5, height / 6, width / 2, height * 2 / 3};
        fillRect(b, scroll_.x, scroll_.y - 20, scroll_.w, 20, 170, 110, 150);
        document_ = Bytes(size_t(scroll_.w) * size_t(scroll_.h * 8), 235);
        drawText(document_, scroll_.w, 0, 0, scroll_.w, scroll_.h * 8, random);
    }

    PixelBufferRef frame(int index) override {
        auto b = std::make_shared<platform::PixelBuffer>(*base_);
        // The document is eight areas high, and the offset stays below seven, so a full area of
        // rows is left to copy. On a screen 1080 high the area has 720 rows and the offset wraps
        // at 5040, after 2520 frames.
        const int rows = scroll_.h * 7;
        const int offset = (index * 2) % rows;
        for (int r = 0; r < scroll_.h; ++r) {
            std::copy_n(document_.begin() + (offset + r) * scroll_.w, scroll_.w,
                        b->planes[0].data.begin() + (scroll_.y + r) * b->width + scroll_.x);
        }
        // Grows three pixels a frame, then starts again. On a screen 1920 wide the modulus is 940:
        // frame 313 gives 939 and frame 314 gives 2.
        const int bar = (index * 3) % (scroll_.w - 20);
        fillRect(*b, scroll_.x + 10, scroll_.y + scroll_.h + 10, bar + 1, 8, 120, 170, 100);
        return b;
    }

private:
    struct Area {
        int x, y, w, h;
    };
    std::shared_ptr<platform::PixelBuffer> base_;
    Area scroll_{};
    Bytes document_;
};

// One document of text over the whole screen, scrolling three rows a frame.
class ScrollingTextScreen final : public Screen {
public:
    ScrollingTextScreen(int width, int height)
        : width_(width), height_(height), rows_(height * 6),
          document_(size_t(width) * size_t(rows_ + height), 235) {
        std::mt19937 random(5);
        drawText(document_, width, 0, 0, width, rows_ + height, random);
    }

    PixelBufferRef frame(int index) override {
        auto b = blank(width_, height_, 235);
        // The document has one screen height beyond rows_, so the copy stays inside it even at the
        // largest offset.
        const int offset = (index * 3) % rows_;
        std::copy_n(document_.begin() + ptrdiff_t(offset) * width_, size_t(width_) * height_,
                    b->planes[0].data.begin());
        return b;
    }

private:
    // rows_ has to stay declared before document_, whose size is computed from it.
    int width_, height_, rows_;
    Bytes document_;
};

// Full-motion content: a textured picture panning three pixels right and two down a frame.
class MotionScreen final : public Screen {
public:
    MotionScreen(int width, int height)
        : width_(width), height_(height), tw_(width + 600), th_(height + 400),
          texture_(size_t(tw_) * size_t(th_)), chroma_(size_t(tw_) * size_t(th_)) {
        std::mt19937 random(11);
        for (int y = 0; y < th_; ++y) {
            for (int x = 0; x < tw_; ++x) {
                const double v = 120 + 50 * std::sin(x * 0.013 + std::sin(y * 0.007) * 3) +
                                 30 * std::cos(y * 0.021 - x * 0.004) + double(random() % 24);
                texture_[size_t(y * tw_ + x)] = uint8_t(std::clamp(v, 16.0, 235.0));
                chroma_[size_t(y * tw_ + x)] = uint8_t(128 + 40 * std::sin(x * 0.002 + y * 0.003));
            }
        }
    }

    PixelBufferRef frame(int index) override {
        auto b = blank(width_, height_, 0);
        // The limits equal the margins added to the texture in the constructor, so the copied
        // window stays inside it. Both offsets return to zero at frame 200, where the pan starts
        // over.
        const int dx = (index * 3) % 600, dy = (index * 2) % 400;
        for (int y = 0; y < height_; ++y) {
            std::copy_n(texture_.begin() + (y + dy) * tw_ + dx, width_,
                        b->planes[0].data.begin() + y * width_);
        }
        auto& c = b->planes[1];
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // The chroma texture has full resolution and is sampled at every second pixel with
                // the luma's offsets, so colour and brightness move together.
                const uint8_t v = chroma_[size_t((2 * y + dy) * tw_ + 2 * x + dx)];
                c.data[size_t(y * c.bytesPerRow + 2 * x)] = v;
                c.data[size_t(y * c.bytesPerRow + 2 * x + 1)] = uint8_t(255 - v);
            }
        }
        return b;
    }

private:
    // tw_ and th_ have to stay declared before the textures, which are sized from them.
    int width_, height_, tw_, th_;
    Bytes texture_, chroma_;
};

// 5 s of a still desktop with a blinking cursor, then every second the whole screen changes to
// another desktop (the cursor goes on blinking in between).
class QuietThenChangeScreen final : public Screen {
public:
    static constexpr int quietFrames = 300;

    QuietThenChangeScreen(int width, int height) : width_(width), height_(height) {
        for (uint32_t seed = 0; seed < 4; ++seed) {
            std::mt19937 random(seed + 21);
            auto b = blank(width, height, uint8_t(40 + 30 * seed));
            for (int w = 0; w < 3; ++w) {
                const int x = int(random() % uint32_t(width / 2)),
                          y = int(random() % uint32_t(height / 2));
                const int ww = width / 3 + int(random() % uint32_t(width / 4));
                const int wh = height / 3 + int(random() % uint32_t(height / 3));
                // drawText does not clip to the picture, so the window is cut to fit here. At
                // width 1920, x can reach 959 and ww 1119, which together would pass the right
                // edge.
                const int cw = std::min(ww, width - x - 1), chh = std::min(wh, height - y - 1);
                fillRect(*b, x, y, cw, chh, 235, uint8_t(110 + 20 * w), 128);
                drawText(b->planes[0].data, width, x, y, cw, chh, random);
            }
            pages_.push_back(std::move(b));
        }
    }

    PixelBufferRef frame(int index) override {
        // Frames 0 to 299 show page 0, 300 to 359 page 1, 360 to 419 page 2. At 480 the number is
        // 4, which wraps to page 0.
        const int page = index < quietFrames ? 0 : 1 + (index - quietFrames) / 60;
        auto b = std::make_shared<platform::PixelBuffer>(*pages_[size_t(page) % pages_.size()]);
        // Thirty frames on, thirty off.
        if ((index / 30) % 2 == 0) {
            fillRect(*b, width_ / 2, height_ / 2, 2, 18, 16, 128, 128);
        }
        return b;
    }

private:
    int width_, height_;
    std::vector<std::shared_ptr<platform::PixelBuffer>> pages_;
};

} // namespace tandemvue::bench
