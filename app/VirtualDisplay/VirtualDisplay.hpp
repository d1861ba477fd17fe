#pragma once

#include "app/VirtualDisplay/DisplayModeSpec.hpp"
#include "platform/VirtualDisplays.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tandemvue {

// One virtual display of this program, from its parameters to a live display and back. The
// display exists for exactly as long as this object holds it: destroy() or the object's end
// removes it. Main thread only.
class VirtualDisplay {
public:
    struct Parameters {
        int width = 0;  // pixels
        int height = 0; // pixels
        int refresh = 60;
        int ppi = 220; // gives the physical size the display reports
        uint32_t serialNum = 1;
        uint32_t productID = 1;
        int backingScale = 1; // 1 or 2
        std::optional<DisplayModeSpec> extraMode = {};
        bool extraFirst = false;
        // Whether the system can make virtual displays; empty asks the system itself.
        std::function<bool()> supportCheck = {};
    };

    static constexpr const char* displayName = "Tandemvue";

    // Throws VirtualDisplayError::invalidParameters for a size below 1 pixel, a scale other
    // than 1 or 2 or a density below 1; touches nothing of the system.
    VirtualDisplay(std::shared_ptr<platform::VirtualDisplays> system, Parameters parameters);
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // The live display's id; a display already made returns its id without asking the system
    // again. Throws VirtualDisplayError::unavailable, leaving nothing behind.
    uint32_t create();
    // Removes the display; harmless when there is none.
    void destroy();

    std::optional<uint32_t> displayID() const { return displayID_; }
    const Parameters& parameters() const { return parameters_; }

    static bool isSupported(platform::VirtualDisplays& system);

private:
    std::shared_ptr<platform::VirtualDisplays> system_;
    Parameters parameters_;
    std::unique_ptr<platform::VirtualDisplayHandle> display_;
    std::optional<uint32_t> displayID_;
};

} // namespace tandemvue
