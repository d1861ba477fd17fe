#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tandemvue {

// Advertises one DNS-SD service through the Avahi daemon. Avahi runs on its own thread; every
// result is posted to the main queue and dropped once the advertiser is gone.
class DnsSdAdvertiser {
public:
    using FailureHandler = std::function<void(const std::string& description)>;
    using EstablishedHandler = std::function<void(const std::string& name)>;

    // An empty name advertises under the host's name. `onFailure` gets a French description.
    DnsSdAdvertiser(std::string type, uint16_t port, std::string name, FailureHandler onFailure,
                    EstablishedHandler onEstablished = {});
    ~DnsSdAdvertiser();
    DnsSdAdvertiser(const DnsSdAdvertiser&) = delete;
    DnsSdAdvertiser& operator=(const DnsSdAdvertiser&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tandemvue
