#pragma once

#include <stdexcept>
#include <string>

namespace tandemvue::platform {

// A failure reported by a platform service: an error domain, a code and a readable message.
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string domain, int code, const std::string& message)
        : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

private:
    std::string domain_;
    int code_;
};

// Errors of our own backends.
inline constexpr const char* platformErrorDomain = "tandemvue.platform";

// A capture of a display that is not there (any more).
inline PlatformError displayMissing() {
    return PlatformError(platformErrorDomain, 1, "ecran introuvable pour la capture");
}

} // namespace tandemvue::platform
