/*
 * Copies rectangles of an X root window into memory that callers read as 32-bit pixels. A
 * constructor keeps the connection only if the server's pixel layout fits, so a null connection
 * marks an unusable grabber and makes each grab return nullptr. A grab first tries a shared-memory
 * segment, kept from one call to the next, and otherwise receives the pixels over the connection
 * into a vector. Both routes share one picture, which is why a new grab invalidates the previous
 * result.
 */
#include "platform/x11/X11Grabber.hpp"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

namespace tandemvue::platform::x11 {

namespace {

// Only 32 bits per pixel, in the server's byte order of this machine, are read as they come.
bool serverHas32BitPixels(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    auto formats = xcb_setup_pixmap_formats_iterator(setup);
    for (; formats.rem; xcb_format_next(&formats)) {
        // The format entry for the root's depth decides: a 24-bit root may be stored in 32 bits
        // per pixel, which passes, or packed in 24, which does not.
        if (formats.data->depth == screen->root_depth) {
            return formats.data->bits_per_pixel == 32;
        }
    }
    return false;
}

bool hasShm(xcb_connection_t* c) {
    const auto* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) {
        return false;
    }
    auto* version = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
    bool ok = version != nullptr;
    std::free(version);
    return ok;
}

} // namespace

Grabber::Grabber(const std::string& displayName) {
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    // xcb_connect returns an object even on failure, and that too must be released with
    // xcb_disconnect. The members keep their defaults, so the destructor does not disconnect it
    // again.
    if (xcb_connection_has_error(c) || !serverHas32BitPixels(c)) {
        xcb_disconnect(c);
        return;
    }
    connection_ = c;
    owned_ = true;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    shm_ = hasShm(c);
}

// The shm_ initializer reads connection_, so connection_ must stay declared before it. owned_
// stays false, which leaves the connection open on destruction.
Grabber::Grabber(xcb_connection_t* connection, uint32_t root, bool useShm)
    : connection_(serverHas32BitPixels(connection) ? connection : nullptr), root_(root),
      shm_(useShm && connection_ && hasShm(connection)) {}

Grabber::~Grabber() {
    // Detaching sends a request, so it has to come before the disconnect.
    detach(picture_);
    if (owned_ && connection_) {
        xcb_disconnect(connection_);
    }
}

bool Grabber::attach(Picture& picture, size_t size) {
    // A segment is replaced only by a larger one: after a 1920x1080 grab, 800x600 reuses the same
    // 8294400 bytes.
    if (picture.shared && picture.capacity >= size) {
        return true;
    }
    detach(picture);
    picture.shmID = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (picture.shmID < 0) {
        return false;
    }
    void* address = shmat(picture.shmID, nullptr, 0);
    // Marked for removal at once: it goes away with the last process that holds it.
    shmctl(picture.shmID, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
        picture.shmID = -1;
        return false;
    }
    picture.segment = xcb_generate_id(connection_);
    // Waits for the server's answer, because it may be unable to map the segment. On failure grab
    // uses the connection instead, and shm_ stays set, so the next grab tries again.
    auto* error =
        xcb_request_check(connection_, xcb_shm_attach_checked(connection_, picture.segment,
                                                              uint32_t(picture.shmID), 0));
    if (error) {
        std::free(error);
        shmdt(address);
        picture.shmID = -1;
        picture.segment = 0;
        return false;
    }
    picture.shared = static_cast<uint8_t*>(address);
    picture.capacity = size;
    return true;
}

void Grabber::detach(Picture& picture) {
    if (picture.shared) {
        if (connection_ && !xcb_connection_has_error(connection_)) {
            std::free(xcb_request_check(connection_,
                                        xcb_shm_detach_checked(connection_, picture.segment)));
        }
        // Our own mapping is released even when the connection has broken and the server can't be
        // told.
        shmdt(picture.shared);
    }
    picture.shared = nullptr;
    picture.capacity = 0;
    picture.shmID = -1;
    picture.segment = 0;
    picture.pixels = nullptr;
    picture.size = 0;
}

const uint8_t* Grabber::grab(int x, int y, int width, int height) {
    if (!connection_ || width <= 0 || height <= 0 || xcb_connection_has_error(connection_)) {
        return nullptr;
    }
    Picture& picture = picture_;
    picture.pixels = nullptr;
    picture.size = 0;
    // Widened before multiplying, so the product is not computed in int.
    size_t size = size_t(width) * size_t(height) * 4;
    if (shm_ && attach(picture, size)) {
        auto* reply = xcb_shm_get_image_reply(
            connection_,
            xcb_shm_get_image(connection_, root_, int16_t(x), int16_t(y), uint16_t(width),
                              uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, picture.segment, 0),
            nullptr);
        bool ok = reply != nullptr;
        std::free(reply);
        // A refused region ends the grab without trying the other route; the segment stays
        // attached for the next one.
        if (!ok) {
            return nullptr;
        }
        picture.pixels = picture.shared;
    } else {
        auto* reply = xcb_get_image_reply(connection_,
                                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                        root_, int16_t(x), int16_t(y),
                                                        uint16_t(width), uint16_t(height), ~0u),
                                          nullptr);
        // A reply shorter than four bytes per pixel is rejected, since the copy below reads
        // exactly size bytes.
        if (!reply || size_t(xcb_get_image_data_length(reply)) < size) {
            std::free(reply);
            return nullptr;
        }
        picture.copy.assign(xcb_get_image_data(reply), xcb_get_image_data(reply) + size);
        std::free(reply);
        picture.pixels = picture.copy.data();
    }
    picture.size = size;
    return picture.pixels;
}

} // namespace tandemvue::platform::x11
