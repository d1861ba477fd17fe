#include "app/MenuBar/MenuText.hpp"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace tandemvue::MenuText {

namespace {

// By the sides' declared order.
constexpr std::array<std::string_view, 4> arrows = {"\u2190", "\u2192", "\u2191", "\u2193"};
constexpr std::array<std::string_view, 4> labels = {"Gauche", "Droite", "Haut", "Bas"};

std::string_view arrowOf(ScreenSide side) {
    return arrows.at(static_cast<size_t>(side));
}
std::string_view labelOf(ScreenSide side) {
    return labels.at(static_cast<size_t>(side));
}

std::string kindName(DeviceKind kind) {
    return kind == DeviceKind::ipad ? "iPad" : "iPhone";
}

} // namespace

std::string approvalTitle(const DeviceIdentity& identity) {
    return "\u00ab " + identity.displayName + " \u00bb (" + identity.kindLabel() +
           ") branch\u00e9 en USB";
}

std::string approvalDetail(const DeviceIdentity& identity) {
    return "Nom d\u00e9clar\u00e9 par l'appareil. Num\u00e9ro de s\u00e9rie : " +
           identity.shortSerial();
}

std::string mutedLabel(const MutedDevice& device) {
    return "Appareil refus\u00e9 : " + device.displayName;
}

std::string trustedLabel(const TrustedDevice& device) {
    return device.displayName + " (" + kindName(device.kind) + ") \u00b7 " + device.shortSerial();
}

std::string removeAccessibility(const TrustedDevice& device) {
    return "Retirer " + device.displayName + ", num\u00e9ro de s\u00e9rie " + device.shortSerial() +
           ", des appareils de confiance";
}

std::string positionLabel(DeviceKind kind) {
    return kind == DeviceKind::ipad ? "Position de l'iPad" : "Position de l'iPhone";
}

std::string sideOption(ScreenSide side) {
    return std::string(arrowOf(side)) + " " + std::string(labelOf(side));
}

std::string sideAccessibility(DeviceKind kind, ScreenSide side) {
    return positionLabel(kind) + " : " + std::string(labelOf(side));
}

std::string spaced(std::string_view text) {
    const QString source = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, source);
    QString joined;
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        if (!joined.isEmpty()) {
            joined += QLatin1Char(' ');
        }
        joined += source.mid(start, finder.position() - start);
        start = finder.position();
    }
    return joined.toStdString();
}

std::string standbyLine(double remaining) {
    // Not a number reads as nothing left; a huge remainder is capped before it becomes an integer.
    const double left = std::isnan(remaining) ? 0 : std::ceil(std::max(0.0, remaining));
    const auto seconds = left > 1e15 ? int64_t(1e15) : int64_t(left);
    return "\u00c9cran virtuel conserv\u00e9 encore " + std::to_string(seconds) + " s";
}

} // namespace tandemvue::MenuText
