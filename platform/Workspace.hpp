#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tandemvue::platform {

enum class SystemNotification {
    screenIsLocked,
    screenSaverDidStart,
    willSleep,
    sessionDidResignActive,
    screensDidSleep,
    didChangeScreenParameters,
    willTerminate,
};

using ObserverToken = uint64_t;

// System notifications and settings, and the opening of links. Observers run on a thread of the
// platform, one notification at a time; whoever needs the main queue posts there itself.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual ObserverToken addObserver(SystemNotification name, std::function<void()> observer) = 0;
    // Once this returns the observer is not running and will not run again (unless called from
    // inside the observer itself).
    virtual void removeObserver(ObserverToken token) = 0;
    // For the end of the process: the desktop's notifications and reconfiguration callbacks end
    // for good. Once this returns none of them runs or will, and the threads that delivered them
    // are joined.
    virtual void endEvents() = 0;

    // The user's setting that asks for less animation.
    virtual bool reduceMotion() = 0;
    // Opens a link with the user's handler for it; false when it cannot be opened.
    virtual bool openURL(const std::string& url) = 0;
};

} // namespace tandemvue::platform
