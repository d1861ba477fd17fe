#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tandemvue::platform::x11 {

// Reads regions of the root window as 32-bit B, G, R, X pixels, through a shared-memory
// segment when the server offers one (else through the connection itself).
class Grabber {
public:
    // On its own connection to the named display.
    explicit Grabber(const std::string& displayName);
    // On a connection owned elsewhere; `useShm` false reads through the connection.
    Grabber(xcb_connection_t* connection, uint32_t root, bool useShm);
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    bool ok() const { return connection_ != nullptr; }
    xcb_connection_t* connection() const { return connection_; }
    uint32_t root() const { return root_; }
    // The region's pixels, rows of width * 4 bytes, valid until the next grab; nullptr when
    // the server refuses the region (outside the root window).
    const uint8_t* grab(int x, int y, int width, int height);

private:
    struct Picture {
        int shmID = -1;
        uint32_t segment = 0;
        uint8_t* shared = nullptr;
        size_t capacity = 0;
        std::vector<uint8_t> copy; // without shared memory
        const uint8_t* pixels = nullptr;
        size_t size = 0;
    };

    bool attach(Picture& picture, size_t size);
    void detach(Picture& picture);

    xcb_connection_t* connection_ = nullptr;
    bool owned_ = false;
    uint32_t root_ = 0;
    bool shm_ = false;
    Picture picture_;
};

} // namespace tandemvue::platform::x11
