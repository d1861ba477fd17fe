/*
 * Holds one screen side per device kind in memory, loaded from the user defaults at construction
 * and written back by setSide. Getters answer from memory, so a later change made directly in the
 * defaults is not noticed.
 */
#include "app/Settings/TandemvueSettings.hpp"

#include <QUuid>

namespace tandemvue {

TandemvueSettings::TandemvueSettings(std::shared_ptr<UserDefaults> defaults)
    : iphoneSide_(ScreenSide::right), ipadSide_(ScreenSide::right), defaults_(std::move(defaults)) {
    // defaults_ is declared after both sides and so is initialised last; read needs it, which is
    // why the loading waits for the body.
    iphoneSide_ = read(iphoneKey);
    ipadSide_ = read(ipadKey);
}

std::shared_ptr<TandemvueSettings> TandemvueSettings::ephemeral() {
    const std::string name = "app.tandemvue.ephemeral." +
                             QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    auto defaults = UserDefaults::suite(name);
    // Only the suite is cleared; the standard defaults, used when no suite opens, keep their
    // contents.
    if (!defaults) {
        defaults = UserDefaults::standard();
    } else {
        defaults->clear();
    }
    return std::make_shared<TandemvueSettings>(std::move(defaults));
}

ScreenSide TandemvueSettings::read(const char* key) const {
    if (auto stored = defaults_->string(key)) {
        if (auto side = screenSide(*stored)) {
            return *side;
        }
    }
    // Both a missing entry and a text that names no side end here.
    return ScreenSide::right;
}

ScreenSide TandemvueSettings::side(DeviceKind kind) const {
    return kind == DeviceKind::ipad ? ipadSide_ : iphoneSide_;
}

void TandemvueSettings::setSide(ScreenSide side, DeviceKind kind) {
    // Both signals go out even when the side is the same as before.
    emit objectWillChange();
    if (kind == DeviceKind::ipad) {
        ipadSide_ = side;
    } else {
        iphoneSide_ = side;
    }
    defaults_->set(kind == DeviceKind::ipad ? ipadKey : iphoneKey,
                   QString::fromUtf8(rawValue(side).data(), qsizetype(rawValue(side).size())));
    emit objectDidChange();
}

} // namespace tandemvue
