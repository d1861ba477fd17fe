// X11 desktop: the XShm grab of a virtual display plus its conversion to 4:2:0, per frame.
#include "Figures.hpp"

#include "platform/x11/X11Desktop.hpp"
#include "platform/x11/X11Grabber.hpp"
#include "support/VirtualXServer.hpp"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tandemvue;
using namespace tandemvue::platform;

int main() {
    test::VirtualXServer server;
    if (std::string why = server.start(); !why.empty()) {
        std::printf("no X server: %s\n", why.c_str());
        return 1;
    }
    auto desktop = X11Desktop::open(server.display(), {.virtualDisplayOnlineDelay = 0});
    if (!desktop) {
        std::printf("the X11 desktop did not open\n");
        return 1;
    }
    constexpr int width = 2532, height = 1170;
    auto handle = desktop->create({"Tandemvue", width, height, {292, 135}, 0x5456, 1, 1});
    if (!handle || !handle->applySettings({false, {{width, height, 60}}})) {
        std::printf("no virtual display of %dx%d\n", width, height);
        return 1;
    }
    // Something to show: the display sits right of the main one, at the root's top.
    Rect bounds = desktop->bounds(handle->displayID());
    server.run({"xsetroot", "-solid", "#3a7bd5"});
    x11::Grabber grabber(server.display());
    std::vector<uint8_t> luma(size_t(width) * height);
    std::vector<uint8_t> chroma(size_t(width + 1) / 2 * 2 * size_t(height + 1) / 2);
    std::vector<double> samples;
    for (int i = 0; i < 300; ++i) {
        auto start = std::chrono::steady_clock::now();
        const uint8_t* pixels =
            grabber.grab(int(bounds.minX() - desktop->desktopOrigin().x),
                         int(bounds.minY() - desktop->desktopOrigin().y), width, height);
        if (!pixels) {
            std::printf("the grab was refused\n");
            return 1;
        }
        libyuv::ARGBToNV12(pixels, width * 4, luma.data(), width, chroma.data(),
                           (width + 1) / 2 * 2, width, height);
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(samples.begin(), samples.end());
    double median = samples[samples.size() / 2];
    std::printf("x11 capture %dx%d: median %.3f ms, p95 %.3f ms over %zu frames\n", width, height,
                median, samples[samples.size() * 95 / 100], samples.size());
    Figures::shared().set("x11_capture_ms_2532x1170", median, "ms");
    Figures::shared().print();
    return 0;
}
