#pragma once

#include "app/VirtualDisplay/ScreenSide.hpp"
#include "platform/UserDefaults.hpp"
#include "protocol/Handshake.hpp"

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

namespace tandemvue {

// The side of the main display on which each kind of device gets its display, kept in the user
// defaults. Main thread only.
class TandemvueSettings : public QObject {
    Q_OBJECT

public:
    static constexpr const char* iphoneKey = "tandemvue.side.iphone";
    static constexpr const char* ipadKey = "tandemvue.side.ipad";

    // Reads both sides; writes nothing.
    explicit TandemvueSettings(std::shared_ptr<UserDefaults> defaults);

    // On a fresh, empty throw-away suite, for a process hosted by a test runner.
    static std::shared_ptr<TandemvueSettings> ephemeral();

    ScreenSide iphoneSide() const { return iphoneSide_; }
    ScreenSide ipadSide() const { return ipadSide_; }
    ScreenSide side(DeviceKind kind) const;
    // Announces the change, sets the side and stores it under the kind's key.
    void setSide(ScreenSide side, DeviceKind kind);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

signals:
    // Before each change takes effect.
    void objectWillChange();
    // Once the change is in place.
    void objectDidChange();

private:
    ScreenSide read(const char* key) const;

    ScreenSide iphoneSide_;
    ScreenSide ipadSide_;
    std::shared_ptr<UserDefaults> defaults_;
};

} // namespace tandemvue
