#pragma once

#include "app/Transport/Link.hpp"
#include "app/VirtualDisplay/DisplayArranging.hpp"

namespace tandemvue {

// Do-nothing collaborators for a process hosted by a test runner: no display is ever made and
// no touch is ever posted.
class InertDisplays final : public DisplayProviding {
public:
    QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest request) override;
    void destroyDisplay(const DisplayLease&) override {}
};

class InertInjector final : public InputInjecting {
public:
    void inject(const TouchEvent&, const Rect&) override {}
    void release() override {}
};

// Knows no display and changes nothing.
class InertArranger final : public DisplayArranging {
public:
    uint32_t mainDisplayID() override { return 0; }
    Rect mainDisplayBounds() override { return {}; }
    std::string describeModes(uint32_t) override { return {}; }
    std::optional<DisplayModeSpec> currentModeSpec(uint32_t) override { return std::nullopt; }
    std::optional<DisplayModeSpec> mainDisplayModeSpec() override { return std::nullopt; }
    bool settle(uint32_t, Point, const std::vector<uint32_t>&, std::optional<Size>) override {
        return false;
    }
    Size mainDisplayPixelSize() override { return {}; }
    Rect bounds(uint32_t) override { return {}; }
    bool isOnline(uint32_t) override { return false; }
    bool setOrigin(Point, uint32_t) override { return false; }
    RestoreOutcome restoreMain(const MainDisplayState&) override {
        return RestoreOutcome::notNeeded;
    }
    std::vector<Rect> otherDisplayBounds(const std::set<uint32_t>&) override { return {}; }
};

} // namespace tandemvue
