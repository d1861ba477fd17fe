#include "app/Settings/TandemvueSettings.hpp"

#include <QUuid>

#include <array>
#include <string_view>

namespace tandemvue {

namespace {

// The sides in their declared order, with the values stored for them.
constexpr std::array<std::string_view, 4> rawValues{"left", "right", "top", "bottom"};
constexpr auto right = static_cast<ScreenSide>(1);

std::optional<ScreenSide> sideFromRaw(std::string_view raw) {
    for (size_t i = 0; i < rawValues.size(); ++i) {
        if (rawValues[i] == raw) {
            return static_cast<ScreenSide>(i);
        }
    }
    return std::nullopt;
}

std::string rawValue(ScreenSide side) {
    return std::string(rawValues.at(static_cast<size_t>(side)));
}

} // namespace

TandemvueSettings::TandemvueSettings(std::shared_ptr<UserDefaults> defaults)
    : iphoneSide_(right), ipadSide_(right), defaults_(std::move(defaults)) {
    iphoneSide_ = read(iphoneKey);
    ipadSide_ = read(ipadKey);
}

std::shared_ptr<TandemvueSettings> TandemvueSettings::ephemeral() {
    const std::string name = "app.tandemvue.ephemeral." +
                             QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    auto defaults = UserDefaults::suite(name);
    if (!defaults) {
        defaults = UserDefaults::standard();
    } else {
        defaults->clear();
    }
    return std::make_shared<TandemvueSettings>(std::move(defaults));
}

ScreenSide TandemvueSettings::read(const char* key) const {
    if (auto stored = defaults_->string(key)) {
        if (auto side = sideFromRaw(*stored)) {
            return *side;
        }
    }
    return right;
}

ScreenSide TandemvueSettings::side(DeviceKind kind) const {
    return kind == DeviceKind::ipad ? ipadSide_ : iphoneSide_;
}

void TandemvueSettings::setSide(ScreenSide side, DeviceKind kind) {
    emit objectWillChange();
    if (kind == DeviceKind::ipad) {
        ipadSide_ = side;
    } else {
        iphoneSide_ = side;
    }
    defaults_->set(kind == DeviceKind::ipad ? ipadKey : iphoneKey,
                   QString::fromStdString(rawValue(side)));
    emit objectDidChange();
}

} // namespace tandemvue
