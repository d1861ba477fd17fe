#pragma once

namespace tandemvue {

// Remembers that the user does not want USB for now: until an explicit reconnect, or until the
// application has been in the background and comes back.
class UsbSuppression {
public:
    bool isSuppressed() const { return isSuppressed_; }

    void userStoppedUsb() { isSuppressed_ = true; }
    void usbLost() { isSuppressed_ = true; }
    void explicitReconnect() { isSuppressed_ = false; }
    void didEnterBackground() { wasBackgrounded_ = true; }
    void didBecomeActive() {
        if (wasBackgrounded_) {
            isSuppressed_ = false;
            wasBackgrounded_ = false;
        }
    }

    bool operator==(const UsbSuppression&) const = default;

private:
    bool isSuppressed_ = false;
    bool wasBackgrounded_ = false;
};

} // namespace tandemvue
