/*
 * Builds a set of desktop services from a backend name or from the environment, and keeps one set
 * for the whole process. The environment is tried in order: a named backend, then an X11 server,
 * then the in-memory desktop. A real session that cannot be used gives an in-memory platform whose
 * virtual displays carry the reason instead. The shared platform is built this way on first use
 * when nothing has been installed.
 */
#include "platform/Platform.hpp"

#include "platform/memory/MemoryDesktop.hpp"
#include "platform/x11/X11Desktop.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace tandemvue::platform {

namespace {

std::mutex installedMutex;
std::shared_ptr<Platform> installed;

} // namespace

spdlog::logger& desktopLog() {
    // Built directly rather than through the spdlog registry, so spdlog::get does not find it.
    // Lines below info are dropped.
    static spdlog::logger logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_pattern("%Y-%m-%d %H:%M:%S.%e [app.tandemvue.mac:%n] %l: %v");
        spdlog::logger made("Platform", sink);
        made.set_level(spdlog::level::info);
        return made;
    }();
    return logger;
}

std::vector<std::string> Platform::backends() {
    return {"memory", "x11"};
}

namespace {

// The identifier of this application, by which its other running instances are found.
constexpr const char* applicationIdentifier = "app.tandemvue.mac";

std::shared_ptr<Platform> made(std::string_view backend) {
    if (backend == "memory") {
        auto platform = MemoryDesktop::makeWithBuiltinDisplay()->platform();
        platform->runningApplications =
            std::make_shared<MemoryRunningApplications>(applicationIdentifier);
        return platform;
    }
    if (backend == "x11") {
        // A known name can still give nullptr, when the X11 desktop does not open.
        auto desktop = X11Desktop::open();
        return desktop ? desktop->platform() : nullptr;
    }
    return nullptr;
}

} // namespace

std::shared_ptr<Platform> Platform::make(std::string_view backend) {
    auto platform = made(backend);
    if (platform && !platform->runningApplications) {
        platform->runningApplications =
            std::make_shared<ProcessRunningApplications>(applicationIdentifier);
    }
    return platform;
}

namespace {

// A real desktop that cannot take virtual displays: said in the log and to the user, and never
// stood in for by the in-process desktop's displays.
std::shared_ptr<Platform> unavailable(const std::string& why) {
    desktopLog().error("bureau : {}", why);
    auto platform = Platform::make("memory");
    platform->backend = "unavailable";
    platform->virtualDisplays = std::make_shared<UnavailableVirtualDisplays>(why);
    return platform;
}

} // namespace

std::shared_ptr<Platform> Platform::fromEnvironment() {
    if (const char* chosen = std::getenv("TANDEMVUE_PLATFORM"); chosen && *chosen) {
        if (auto platform = make(chosen)) {
            desktopLog().info("bureau : {} (TANDEMVUE_PLATFORM)", platform->backend);
            return platform;
        }
        // A failed choice is logged and the search goes on below, so the caller still gets a
        // platform.
        desktopLog().error("bureau : TANDEMVUE_PLATFORM={} indisponible", chosen);
    }
    // Empty variables count as unset. WAYLAND_DISPLAY is read only when DISPLAY is unset or empty,
    // so a session that sets both is taken as X11.
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        std::string why;
        if (auto desktop = X11Desktop::open(display, {}, &why)) {
            auto platform = desktop->platform();
            platform->runningApplications =
                std::make_shared<ProcessRunningApplications>(applicationIdentifier);
            desktopLog().info("bureau : x11 sur {}", display);
            return platform;
        }
        // A server that answers but cannot be used is reported as unavailable; one that does not
        // answer falls through to the in-memory desktop.
        if (X11Desktop::serverAnswers(display)) {
            return unavailable("x11 inutilisable sur " + std::string(display) + " : " + why);
        }
    } else if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        return unavailable("session Wayland : seules les sessions X11 sont prises en charge");
    }
    desktopLog().info("bureau : memory (aucun serveur X)");
    return make("memory");
}

void Platform::install(std::shared_ptr<Platform> platform) {
    std::lock_guard lock(installedMutex);
    installed = std::move(platform);
}

std::shared_ptr<Platform> Platform::shared() {
    std::lock_guard lock(installedMutex);
    // The lock is held while the platform is built, so threads that arrive together get the same
    // one. Nothing called from fromEnvironment may call shared or install, as this mutex cannot be
    // locked twice by one thread.
    if (!installed) {
        installed = fromEnvironment();
    }
    return installed;
}

} // namespace tandemvue::platform
