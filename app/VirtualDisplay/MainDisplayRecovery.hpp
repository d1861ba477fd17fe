#pragma once

#include "app/Trust/TrustStore.hpp"
#include "platform/DisplayServices.hpp"
#include "platform/UserDefaults.hpp"
#include "protocol/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandemvue {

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

class MainDisplayStoring {
public:
    virtual ~MainDisplayStoring() = default;
    virtual std::optional<MainDisplayState> load() = 0;
    virtual void clear() = 0;
};

// The saved state as the data value of one user-defaults key.
class UserDefaultsMainDisplayStore final : public MainDisplayStoring {
public:
    static constexpr const char* defaultKey = "app.tandemvue.mainDisplayState";

    UserDefaultsMainDisplayStore(std::shared_ptr<UserDefaults> defaults,
                                 std::string key = defaultKey)
        : defaults_(std::move(defaults)), key_(std::move(key)) {}
    std::optional<MainDisplayState> load() override;
    void clear() override { defaults_->remove(key_); }

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
};

struct RecoveryContext {
    Date now;
    uint32_t mainID = 0;
    std::optional<std::string> mainUUID;
    bool tandemvueDisplayOnline = false;
};

struct RecoveryVerdict {
    bool restore = false;
    std::string reason; // why not, for a skip

    static RecoveryVerdict doRestore() { return {true, {}}; }
    static RecoveryVerdict skip(std::string why) { return {false, std::move(why)}; }
    bool operator==(const RecoveryVerdict&) const = default;
};

enum class RestoreOutcome : uint8_t { notNeeded, restored, failed, impossible };
const char* name(RestoreOutcome outcome);
inline std::ostream& operator<<(std::ostream& os, RestoreOutcome outcome) {
    return os << name(outcome);
}

namespace MainDisplayRecovery {
RecoveryVerdict verdict(const MainDisplayState& saved, const RecoveryContext& context);
// Judges the saved state, restores it when the verdict says so, and removes it in every case.
std::optional<RestoreOutcome>
run(MainDisplayStoring& store,
    const std::function<RestoreOutcome(const MainDisplayState&)>& restoreMain,
    const RecoveryContext& context);
} // namespace MainDisplayRecovery

// Puts the saved mode and origin back on the main display in one configuration transaction,
// when the display is online and differs from the saved state.
RestoreOutcome restoreMain(platform::DisplayServices& displays, const MainDisplayState& saved);

namespace LaunchCleanup {
// Only when no other instance of the application runs.
inline bool shouldRun(const std::vector<int32_t>& otherInstancePIDs) {
    return otherInstancePIDs.empty();
}
} // namespace LaunchCleanup

} // namespace tandemvue
