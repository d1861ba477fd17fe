#pragma once

#include "app/VirtualDisplay/WindowAccess.hpp"
#include "platform/DisplayServices.hpp"
#include "platform/EventPosting.hpp"
#include "platform/Permissions.hpp"
#include "platform/WindowServices.hpp"

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tandemvue {

// Window access over the platform's window list and Accessibility services. Main thread only.
class LiveWindowAccess final : public WindowAccess, public AXWindowProviding {
public:
    struct Services {
        std::shared_ptr<platform::Permissions> permissions;
        std::shared_ptr<platform::DisplayServices> displays;
        std::shared_ptr<platform::WindowServices> windows;
        std::shared_ptr<platform::EventPosting> events;

        // The process-wide platform.
        static Services live();
    };

    // Bound on every Accessibility call of an application, seconds.
    static constexpr double messagingTimeout = 0.25;

    explicit LiveWindowAccess(Services services = Services::live());

    bool isTrusted() override;
    int32_t ownPID() override;
    Displays displays() override;
    std::vector<GuardedWindow> onScreenWindows() override;
    WindowCensus census() override;
    bool isUserDragging() override;
    int apply(const std::vector<WindowMove>& moves) override;
    void transitionEnded() override;

    std::optional<std::vector<AXWindowCandidate>> candidates(int32_t pid) override;
    bool setFrame(int32_t pid, int index, const Rect& frame) override;

private:
    Services services_;
    std::set<int32_t> abandonedPIDs_; // given up on for the rest of the transition
    // The window elements last read per application, which setFrame addresses by index.
    std::map<int32_t, std::vector<platform::AXWindowRef>> elements_;
};

} // namespace tandemvue
