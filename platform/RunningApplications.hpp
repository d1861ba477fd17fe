#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tandemvue::platform {

struct RunningApplication {
    int32_t pid = 0;
    bool isTerminated = false;
};

// The applications running on this desktop, by the identifier of their application.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // Every process of that application, this one included when it is one.
    virtual std::vector<RunningApplication> withIdentifier(const std::string& identifier) = 0;
    // The identifier of this process's application; empty when it has none.
    virtual std::string ownIdentifier() = 0;
};

// The processes of this machine: an application is identified by its executable, and this
// process's identifier is the one it is given.
class ProcessRunningApplications final : public RunningApplications {
public:
    explicit ProcessRunningApplications(std::string ownIdentifier)
        : ownIdentifier_(std::move(ownIdentifier)) {}
    std::vector<RunningApplication> withIdentifier(const std::string& identifier) override;
    std::string ownIdentifier() override { return ownIdentifier_; }

private:
    std::string ownIdentifier_;
};

// Applications a test starts and ends; this process is one of them from the start.
class MemoryRunningApplications final : public RunningApplications {
public:
    explicit MemoryRunningApplications(std::string ownIdentifier);
    std::vector<RunningApplication> withIdentifier(const std::string& identifier) override;
    std::string ownIdentifier() override;

    void launch(const std::string& identifier, int32_t pid);
    // Still listed, as terminated.
    void terminate(int32_t pid);

private:
    struct Entry {
        std::string identifier;
        RunningApplication application;
    };
    std::mutex mutex_;
    std::string ownIdentifier_;
    std::vector<Entry> entries_;
};

} // namespace tandemvue::platform
