#pragma once

#include <memory>
#include <string>

namespace tandemvue::bench {

// A page of small anti-aliased text in four dark colours on white, as an editor or a browser
// shows it: 8-point DejaVu Sans drawn through Xft at 96 dots an inch a desktop pixel (192 at
// scale 2), by a client of its own, in a window that no window manager places. Its picture is
// drawn into the window's background before the window maps, so that the whole page appears
// at once. The same page each run.
class TextPage {
public:
    TextPage(const std::string& display, int x, int y, int width, int height, int scale);
    ~TextPage();
    TextPage(const TextPage&) = delete;
    TextPage& operator=(const TextPage&) = delete;

    // Empty when the page is shown, else why not.
    const std::string& failure() const { return failure_; }
    // The face as the font library matched it: file, pixel size, anti-aliasing.
    const std::string& face() const { return face_; }

private:
    struct Client;
    std::unique_ptr<Client> client_;
    std::string failure_;
    std::string face_;
};

} // namespace tandemvue::bench
