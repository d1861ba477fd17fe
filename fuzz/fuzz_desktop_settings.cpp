#include "platform/x11/XSettings.hpp"

#include <cstdlib>
#include <vector>

using namespace tandemvue;

// The settings another client keeps on its window. Bytes after the last entry change nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView settings(data, size);
    const auto factor = platform::x11::settingsInteger(settings, "Gdk/WindowScalingFactor");
    if (factor) {
        Bytes longer(data, data + size);
        longer.insert(longer.end(), {0xff, 0, 0, 0});
        if (platform::x11::settingsInteger(longer, "Gdk/WindowScalingFactor") != factor) {
            std::abort();
        }
    }
    return 0;
}
