#pragma once

#include "platform/DisplayServices.hpp"
#include "platform/EventPosting.hpp"
#include "platform/Permissions.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/VirtualDisplays.hpp"
#include "platform/WindowServices.hpp"
#include "platform/Workspace.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace tandemvue::platform {

// The desktop backends' log lines.
spdlog::logger& desktopLog();

// The services of one backend, chosen at start-up.
struct Platform {
    std::string backend;
    std::shared_ptr<DisplayServices> displays;
    std::shared_ptr<VirtualDisplays> virtualDisplays;
    std::shared_ptr<WindowServices> windows;
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<EventPosting> events;
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<Workspace> workspace;
    // Filled by make() when the backend leaves it out: the processes of this machine.
    std::shared_ptr<RunningApplications> runningApplications;

    // The backends this build has, by name ("memory", ...).
    static std::vector<std::string> backends();
    // A fresh platform of the named backend; nullptr for an unknown name.
    static std::shared_ptr<Platform> make(std::string_view backend);
    // The backend named by TANDEMVUE_PLATFORM, else the real desktop when there is one, else
    // the in-memory desktop.
    static std::shared_ptr<Platform> fromEnvironment();

    // The process-wide platform, for code that has no other way to reach it.
    static void install(std::shared_ptr<Platform> platform);
    static std::shared_ptr<Platform> shared();
};

} // namespace tandemvue::platform
