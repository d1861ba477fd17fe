/*
 * Works out how tall each surface may be from the height of the screen in use, treating an unknown
 * height and one of zero or less alike.
 */
#include "app/MenuBar/PanelStyle.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace tandemvue {

namespace {

std::optional<double> usable(std::optional<double> visible) {
    if (visible && *visible > 0) {
        return visible;
    }
    return std::nullopt;
}

} // namespace

std::optional<double> PanelStyle::height(std::optional<double> visibleScreenHeight) const {
    if (case_ == Case::menuBar) {
        return std::nullopt;
    }
    return windowHeight(visibleScreenHeight);
}

double PanelStyle::windowHeight(std::optional<double> visibleScreenHeight) {
    if (auto v = usable(visibleScreenHeight)) {
        // The floor is applied last, so it wins on small screens: 900 gives 780, 600 gives 560,
        // and 300 gives 260, raised to 320.
        return std::max(std::min(*v - 40, 780.0), 320.0);
    }
    return 780;
}

std::optional<double> PanelStyle::panelMaxHeight(std::optional<double> visibleScreenHeight) {
    if (auto v = usable(visibleScreenHeight)) {
        return std::max(*v - 40, 320.0);
    }
    return std::nullopt;
}

std::optional<double> mainScreenVisibleHeight() {
    QScreen* screen = nullptr;
    // There is no focus window while another application is active, so the primary screen stands
    // in.
    if (QWindow* focus = QGuiApplication::focusWindow()) {
        screen = focus->screen();
    }
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return std::nullopt;
    }
    return double(screen->availableGeometry().height());
}

} // namespace tandemvue
