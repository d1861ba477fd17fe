#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tandemvue::test {

// A window that another client draws itself, as a video or an animation would: no window
// manager places it (override-redirect), its pixels are painted with the client's own requests
// and it moves itself. Nothing of it goes through the desktop under test.
class PaintingClient {
public:
    PaintingClient(const std::string& display, int x, int y, int width, int height)
        : width_(width), height_(height) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) {
            return;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        uint32_t values[] = {0x000000, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, int16_t(x),
                          int16_t(y), uint16_t(width), uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, window_, 0, nullptr);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
    }
    ~PaintingClient() {
        if (connection_) {
            xcb_disconnect(connection_);
        }
    }
    PaintingClient(const PaintingClient&) = delete;
    PaintingClient& operator=(const PaintingClient&) = delete;

    // Fills the whole window with one colour, 0xRRGGBB, and waits until the server did it.
    void paint(uint32_t rgb) {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t all{0, 0, uint16_t(width_), uint16_t(height_)};
        xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
        sync();
    }
    // A picture that changes all over at every step: stripes that move by a few pixels on a
    // background, and a square of the given grey in the upper left quarter.
    void paintPattern(int step, int grey) {
        uint32_t background = 0x203040;
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &background);
        const xcb_rectangle_t all{0, 0, uint16_t(width_), uint16_t(height_)};
        xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
        uint32_t stripe = 0xc0a060;
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &stripe);
        std::vector<xcb_rectangle_t> stripes;
        for (int x = (step * 3) % 40; x < width_; x += 40) {
            stripes.push_back({int16_t(x), 0, 12, uint16_t(height_)});
        }
        xcb_poly_fill_rectangle(connection_, window_, gc_, uint32_t(stripes.size()),
                                stripes.data());
        uint32_t square = uint32_t(grey) * 0x010101u;
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &square);
        const xcb_rectangle_t code{0, 0, uint16_t(width_ / 4), uint16_t(height_ / 2)};
        xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &code);
        sync();
    }
    // One-pixel rows of two colours in turn, the first on top: a picture that any scaling
    // blurs.
    void paintRows(uint32_t first, uint32_t second) {
        paint(first);
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &second);
        std::vector<xcb_rectangle_t> rows;
        for (int y = 1; y < height_; y += 2) {
            rows.push_back({0, int16_t(y), uint16_t(width_), 1});
        }
        xcb_poly_fill_rectangle(connection_, window_, gc_, uint32_t(rows.size()), rows.data());
        sync();
    }
    // Moves to (x, y) of the root window.
    void move(int x, int y) {
        const uint32_t at[] = {uint32_t(x), uint32_t(y)};
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        sync();
    }

private:
    // Waits until the server has done every request sent so far.
    void sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0;
    uint32_t gc_ = 0;
    int width_;
    int height_;
};

} // namespace tandemvue::test
