/*
 * Finds the processes of an application in two ways. One scans /proc at each request and compares
 * executables, keeping no list between calls. The other answers from a list in memory that launch
 * and terminate edit; one mutex guards it, and callers get copies of its entries.
 */
#include "platform/RunningApplications.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace tandemvue::platform {

namespace {

// An unreadable link gives an empty path instead of an exception.
std::filesystem::path executableOf(const std::filesystem::path& process) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(process / "exe", error);
    return error ? std::filesystem::path() : target;
}

// A process that has ended but was not reaped yet.
bool isZombie(const std::filesystem::path& process) {
    std::ifstream stat(process / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain ')', so the last one counts: in "42 (my)app) Z 1"
    // it is at index 10 and the state letter at 12.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace

std::vector<RunningApplication>
ProcessRunningApplications::withIdentifier(const std::string& identifier) {
    std::vector<RunningApplication> found;
    if (identifier != ownIdentifier_) {
        return found;
    }
    const auto own = executableOf("/proc/self");
    // An empty path would equal that of each process whose link can't be read.
    if (own.empty()) {
        return found;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Entries such as "self" are no process numbers, and std::stol below would throw on them.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (executableOf(entry.path()) == own) {
            found.push_back({int32_t(std::stol(name)), isZombie(entry.path())});
        }
    }
    return found;
}

MemoryRunningApplications::MemoryRunningApplications(std::string ownIdentifier)
    : ownIdentifier_(std::move(ownIdentifier)) {
    entries_.push_back({ownIdentifier_, {int32_t(::getpid()), false}});
}

std::vector<RunningApplication>
MemoryRunningApplications::withIdentifier(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> found;
    for (const auto& entry : entries_) {
        if (entry.identifier == identifier) {
            found.push_back(entry.application);
        }
    }
    return found;
}

std::string MemoryRunningApplications::ownIdentifier() {
    std::lock_guard lock(mutex_);
    return ownIdentifier_;
}

void MemoryRunningApplications::launch(const std::string& identifier, int32_t pid) {
    std::lock_guard lock(mutex_);
    entries_.push_back({identifier, {pid, false}});
}

// Marks each entry with this pid, as launch accepts duplicates; an unknown pid changes nothing.
void MemoryRunningApplications::terminate(int32_t pid) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.application.pid == pid) {
            entry.application.isTerminated = true;
        }
    }
}

} // namespace tandemvue::platform
