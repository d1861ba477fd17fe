/*
 * Answers display queries and carries out display changes through the platform's display services.
 * Queries are passed on, with modes translated into the program's own types. Changes go through
 * configure(), which opens a transaction, lets a callback fill it in, then completes it or cancels
 * it when the callback reports failure. restoreMain() builds on the same path, but first compares
 * the live state with the saved one and looks for a matching mode, so no transaction is opened
 * when there is nothing to do.
 */
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"

#include "app/Diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace tandemvue {

namespace {

// Modes that leave here carry a positive rate: one reported as 0 or less becomes 60. No mode stays
// no mode, so callers can tell an unknown one apart.
std::optional<DisplayModeSpec> specOf(const std::optional<platform::DisplayMode>& mode) {
    if (!mode) {
        return std::nullopt;
    }
    return DisplayModeSpec{mode->width, mode->height, mode->pixelWidth, mode->pixelHeight,
                           mode->refreshRate > 0 ? mode->refreshRate : 60};
}

std::string describe(const platform::DisplayMode& m) {
    std::ostringstream out;
    out << m.width << "x" << m.height << "pt/" << m.pixelWidth << "x" << m.pixelHeight << "px";
    return out.str();
}

// Whole points for the display services, the fraction dropped toward zero; none for a
// coordinate that is not a number.
std::optional<int32_t> coordinate(double value) {
    if (std::isnan(value)) {
        return std::nullopt;
    }
    // Both limits are exact as doubles, so clamping before the conversion keeps it defined for
    // huge or infinite values: 1e12 becomes 2147483647, and -0.5 becomes 0.
    constexpr double low = std::numeric_limits<int32_t>::min();
    constexpr double high = std::numeric_limits<int32_t>::max();
    return int32_t(std::clamp(std::trunc(value), low, high));
}

// A NaN in either coordinate fails the step before the transaction is touched, and the callers
// pass that failure on so that configure() cancels.
bool configureOrigin(platform::DisplayConfiguration& config, uint32_t display, Point origin) {
    auto x = coordinate(origin.x);
    auto y = coordinate(origin.y);
    return x && y && config.configureOrigin(display, *x, *y);
}

} // namespace

LiveDisplayArranger::LiveDisplayArranger(std::shared_ptr<platform::DisplayServices> displays)
    : displays_(std::move(displays)) {}

uint32_t LiveDisplayArranger::mainDisplayID() {
    return displays_->mainDisplayID();
}

Rect LiveDisplayArranger::mainDisplayBounds() {
    return displays_->bounds(displays_->mainDisplayID());
}

std::string LiveDisplayArranger::describeModes(uint32_t display) {
    std::string line = "courant=";
    auto current = displays_->currentMode(display);
    line += current ? describe(*current) : "?";
    line += " liste=[";
    // Tracks whether a comma is due, giving "liste=[a,b]" for two modes and "liste=[]" for none.
    bool first = true;
    for (const auto& mode : displays_->allModes(display)) {
        if (!first) {
            line += ",";
        }
        first = false;
        line += describe(mode);
    }
    return line + "]";
}

std::optional<DisplayModeSpec> LiveDisplayArranger::currentModeSpec(uint32_t display) {
    return specOf(displays_->currentMode(display));
}

std::optional<DisplayModeSpec> LiveDisplayArranger::mainDisplayModeSpec() {
    return currentModeSpec(displays_->mainDisplayID());
}

bool LiveDisplayArranger::settle(uint32_t virtualDisplay, Point origin,
                                 const std::vector<uint32_t>& unmirror,
                                 std::optional<Size> selectMode) {
    // The callback runs inside configure() before settle() returns, so capturing the arguments by
    // reference is sound.
    return configure([&](platform::DisplayConfiguration& config) {
        for (uint32_t id : unmirror) {
            // Mirroring onto the null display takes this display out of its mirror set. One
            // refusal abandons the whole transaction, including displays already handled in this
            // loop.
            if (!config.configureMirror(id, platform::nullDisplay)) {
                return false;
            }
        }
        if (selectMode) {
            // The first mode with the wanted point size wins, whatever its pixel size or rate, so
            // the services' list order matters when several share a size. With no match, the
            // current mode stays and the move still goes ahead.
            for (const auto& mode : displays_->allModes(virtualDisplay)) {
                if (double(mode.width) == selectMode->width &&
                    double(mode.height) == selectMode->height) {
                    // A mode the system will not take leaves the mode as it is, not the move.
                    (void)config.configureMode(virtualDisplay, mode);
                    break;
                }
            }
        }
        // The move alone decides the outcome from here on, as the result of the mode selection is
        // ignored.
        return configureOrigin(config, virtualDisplay, origin);
    });
}

Size LiveDisplayArranger::mainDisplayPixelSize() {
    const auto main = displays_->mainDisplayID();
    return {double(displays_->pixelsWide(main)), double(displays_->pixelsHigh(main))};
}

Rect LiveDisplayArranger::bounds(uint32_t display) {
    return displays_->bounds(display);
}

bool LiveDisplayArranger::isOnline(uint32_t display) {
    return displays_->isOnline(display);
}

bool LiveDisplayArranger::setOrigin(Point origin, uint32_t display) {
    return configure([&](platform::DisplayConfiguration& config) {
        return configureOrigin(config, display, origin);
    });
}

std::vector<Rect> LiveDisplayArranger::otherDisplayBounds(const std::set<uint32_t>& excluding) {
    std::vector<Rect> result;
    const auto ids = displays_->activeDisplays();
    // A failed listing gives the same empty result as having no other displays, so callers cannot
    // tell the two apart.
    if (!ids) {
        return result;
    }
    for (uint32_t id : *ids) {
        if (excluding.count(id) == 0) {
            result.push_back(displays_->bounds(id));
        }
    }
    return result;
}

std::optional<std::string> LiveDisplayArranger::uuidString(platform::DisplayServices& displays,
                                                           uint32_t display) {
    return displays.uuidString(display);
}

// Runs one transaction from start to end. The body only adds steps and returns whether they were
// accepted; it must not complete or cancel the configuration itself, since that happens here. True
// means that the body succeeded and the services also accepted the completed transaction.
bool LiveDisplayArranger::configure(
    const std::function<bool(platform::DisplayConfiguration&)>& body) {
    auto config = displays_->beginConfiguration();
    if (!config) {
        return false;
    }
    if (!body(*config)) {
        config->cancel();
        return false;
    }
    return config->complete();
}

// Works in stages: the display must be online, its live state must differ from the saved one, and
// a listed mode must match. Only then is a transaction opened. The outcome separates a display
// that needs nothing from one with no suitable mode and from a change that was refused.
RestoreOutcome LiveDisplayArranger::restoreMain(const MainDisplayState& saved) {
    auto& displays = *displays_;
    auto& log = DiagLog::display();
    if (!displays.isOnline(saved.id)) {
        log.error("restauration ecran principal impossible : ecran hors ligne");
        return RestoreOutcome::failed;
    }
    // Stays empty when the display reports no current mode; needsRestore() is still asked and
    // decides what that means.
    std::optional<MainDisplayState> current;
    if (auto mode = displays.currentMode(saved.id)) {
        current = MainDisplayState{saved.id,
                                   displays.bounds(saved.id).origin,
                                   {double(mode->width), double(mode->height)},
                                   {double(mode->pixelWidth), double(mode->pixelHeight)},
                                   mode->ioModeID,
                                   displays.uuidString(saved.id),
                                   std::chrono::system_clock::now()};
    }
    if (!MainDisplayState::needsRestore(saved, current)) {
        return RestoreOutcome::notNeeded;
    }
    const auto modes = displays.allModes(saved.id);
    // Built in the same order as `modes`, because the picked index refers to this list but is used
    // on that one. Filtering or sorting only one of them would select the wrong mode.
    std::vector<DisplayModeInfo> infos;
    for (const auto& mode : modes) {
        infos.push_back({mode.ioModeID,
                         {double(mode.width), double(mode.height)},
                         {double(mode.pixelWidth), double(mode.pixelHeight)}});
    }
    const auto picked = MainDisplayState::pickMode(infos, saved);
    if (!picked) {
        log.error("restauration ecran principal : aucun mode correspondant (points + pixels)");
        return RestoreOutcome::impossible;
    }
    // Unlike in settle(), a refused mode fails the whole transaction here. The saved origin is
    // applied only while the display is the main one; otherwise the mode alone is put back and the
    // display keeps its place.
    const bool done = configure([&](platform::DisplayConfiguration& config) {
        return config.configureMode(saved.id, modes[*picked]) &&
               (!displays.isMain(saved.id) || configureOrigin(config, saved.id, saved.origin));
    });
    if (!done) {
        log.error("restauration ecran principal echouee ({} mode(s) essaye(s))", 1);
        return RestoreOutcome::failed;
    }
    return RestoreOutcome::restored;
}

} // namespace tandemvue
