#pragma once

#include <cstdint>
#include <optional>

namespace tandemvue {

// The surface that hosts the interface: the tray's panel or the window "main".
class PanelStyle {
public:
    enum class Case : uint8_t { menuBar, window };

    static constexpr PanelStyle menuBar() { return PanelStyle(Case::menuBar); }
    static constexpr PanelStyle window() { return PanelStyle(Case::window); }

    constexpr Case value() const { return case_; }
    // Points: 300 for the panel, 360 for the window.
    constexpr double width() const { return case_ == Case::menuBar ? 300 : 360; }
    // The window's fixed height for the main screen's visible height; none for the panel.
    std::optional<double> height(std::optional<double> visibleScreenHeight) const;

    // 40 points shorter than the visible area, between 320 and 780; 780 without a screen.
    static double windowHeight(std::optional<double> visibleScreenHeight);
    // The same margin and floor, no cap; no limit without a screen.
    static std::optional<double> panelMaxHeight(std::optional<double> visibleScreenHeight);

    constexpr bool operator==(const PanelStyle&) const = default;

private:
    constexpr explicit PanelStyle(Case value) : case_(value) {}
    Case case_;
};

// The visible height (less panels and docks) of the screen with the keyboard focus, or of the
// primary screen; none without a screen.
std::optional<double> mainScreenVisibleHeight();

} // namespace tandemvue
