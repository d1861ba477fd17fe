#pragma once

#include "app/VirtualDisplay/DisplayArranging.hpp"
#include "platform/DisplayServices.hpp"

#include <functional>
#include <memory>

namespace tandemvue {

// The arrangement seam over the platform's display services. It keeps no state of its own:
// every call reads or reconfigures the displays as they are at that moment. Every change is one
// configuration transaction for the login session.
class LiveDisplayArranger final : public DisplayArranging {
public:
    explicit LiveDisplayArranger(std::shared_ptr<platform::DisplayServices> displays);

    uint32_t mainDisplayID() override;
    Rect mainDisplayBounds() override;
    std::string describeModes(uint32_t display) override;
    std::optional<DisplayModeSpec> currentModeSpec(uint32_t display) override;
    std::optional<DisplayModeSpec> mainDisplayModeSpec() override;
    bool settle(uint32_t virtualDisplay, Point origin, const std::vector<uint32_t>& unmirror,
                std::optional<Size> selectMode) override;
    Size mainDisplayPixelSize() override;
    Rect bounds(uint32_t display) override;
    bool isOnline(uint32_t display) override;
    bool setOrigin(Point origin, uint32_t display) override;
    RestoreOutcome restoreMain(const MainDisplayState& saved) override;
    std::vector<Rect> otherDisplayBounds(const std::set<uint32_t>& excluding) override;

    // The display's stable identifier text, none when the system has none for it.
    static std::optional<std::string> uuidString(platform::DisplayServices& displays,
                                                 uint32_t display);

private:
    // Begin, body, then complete; a body that fails cancels the whole transaction.
    bool configure(const std::function<bool(platform::DisplayConfiguration&)>& body);

    std::shared_ptr<platform::DisplayServices> displays_;
};

} // namespace tandemvue
