#pragma once

#include "app/VirtualDisplay/DisplayArranging.hpp"
#include "app/VirtualDisplay/MainDisplayState.hpp"
#include "platform/UserDefaults.hpp"
#include "protocol/Geometry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandemvue {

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

namespace MainDisplayRecovery {
RecoveryVerdict verdict(const MainDisplayState& saved, const RecoveryContext& context);
// Judges the saved state, restores it when the verdict says so, and removes it in every case.
std::optional<RestoreOutcome> run(MainDisplayStoring& store, DisplayArranging& arranger,
                                  const RecoveryContext& context);
} // namespace MainDisplayRecovery

namespace LaunchCleanup {
// Only when no other instance of the application runs.
inline bool shouldRun(const std::vector<int32_t>& otherInstancePIDs) {
    return otherInstancePIDs.empty();
}
} // namespace LaunchCleanup

} // namespace tandemvue
