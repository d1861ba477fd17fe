#pragma once

#include "protocol/Geometry.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandemvue {

using Date = std::chrono::system_clock::time_point;

// A main display's mode and origin as once saved, judged once at launch.
struct MainDisplayState {
    uint32_t id = 0;
    Point origin;   // global points
    Size pointSize; // points
    Size pixelSize; // pixels
    int32_t modeID = 0;
    std::optional<std::string> displayUUID;
    Date savedAt;

    bool operator==(const MainDisplayState&) const = default;

    // JSON with the keys "id", "origin", "pointSize", "pixelSize", "modeID", "displayUUID" (left
    // out when none) and "savedAt" (seconds since 2001-01-01 00:00:00 UTC).
    std::string encode() const;
    // None for anything that is not such an object.
    static std::optional<MainDisplayState> decode(const std::string& json);

    // Whether the display's current state differs from the saved one in origin or size.
    static bool needsRestore(const MainDisplayState& saved,
                             const std::optional<MainDisplayState>& current);
    struct ModeInfo {
        int32_t modeID = 0;
        Size pointSize;
        Size pixelSize;
        bool operator==(const ModeInfo&) const = default;
    };
    // The mode of the saved sizes, the saved mode id first.
    static std::optional<size_t> pickMode(const std::vector<ModeInfo>& modes,
                                          const MainDisplayState& saved);
};

using DisplayModeInfo = MainDisplayState::ModeInfo;

enum class RestoreOutcome : uint8_t { notNeeded, restored, failed, impossible };
const char* name(RestoreOutcome outcome);
inline std::ostream& operator<<(std::ostream& os, RestoreOutcome outcome) {
    return os << name(outcome);
}

} // namespace tandemvue
