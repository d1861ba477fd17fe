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

spdlog::logger& log() {
    static spdlog::logger logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_pattern("%Y-%m-%d %H:%M:%S.%e [app.tandemvue.mac:%n] %l: %v");
        spdlog::logger made("Platform", sink);
        made.set_level(spdlog::level::info);
        return made;
    }();
    return logger;
}

} // namespace

std::vector<std::string> Platform::backends() {
    return {"memory", "x11"};
}

std::shared_ptr<Platform> Platform::make(std::string_view backend) {
    if (backend == "memory") {
        return MemoryDesktop::makeWithBuiltinDisplay()->platform();
    }
    if (backend == "x11") {
        auto desktop = X11Desktop::open();
        return desktop ? desktop->platform() : nullptr;
    }
    return nullptr;
}

std::shared_ptr<Platform> Platform::fromEnvironment() {
    if (const char* chosen = std::getenv("TANDEMVUE_PLATFORM"); chosen && *chosen) {
        if (auto platform = make(chosen)) {
            log().info("bureau : {} (TANDEMVUE_PLATFORM)", platform->backend);
            return platform;
        }
        log().error("bureau : TANDEMVUE_PLATFORM={} indisponible", chosen);
    }
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        if (X11Desktop::serverHasMonitors(display)) {
            if (auto platform = make("x11")) {
                log().info("bureau : x11 sur {}", display);
                return platform;
            }
        }
        log().info("bureau : {} sans RandR 1.5 utilisable", display);
    }
    log().info("bureau : memory (aucun serveur X)");
    return make("memory");
}

void Platform::install(std::shared_ptr<Platform> platform) {
    std::lock_guard lock(installedMutex);
    installed = std::move(platform);
}

std::shared_ptr<Platform> Platform::shared() {
    std::lock_guard lock(installedMutex);
    if (!installed) {
        installed = fromEnvironment();
    }
    return installed;
}

} // namespace tandemvue::platform
