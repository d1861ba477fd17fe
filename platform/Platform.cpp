#include "platform/Platform.hpp"

#include "platform/memory/MemoryDesktop.hpp"

#include <cstdlib>
#include <mutex>

namespace tandemvue::platform {

namespace {

std::mutex installedMutex;
std::shared_ptr<Platform> installed;

} // namespace

std::vector<std::string> Platform::backends() {
    return {"memory"};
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

std::shared_ptr<Platform> Platform::fromEnvironment() {
    if (const char* chosen = std::getenv("TANDEMVUE_PLATFORM"); chosen && *chosen) {
        if (auto platform = make(chosen)) {
            return platform;
        }
    }
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        if (auto platform = make("x11")) {
            return platform;
        }
    }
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
