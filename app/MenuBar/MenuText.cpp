/*
 * Builds the interface's French labels by joining fixed text with device names, kinds, short
 * serials and screen sides. The functions keep no state, and the accessibility texts spell out
 * what the visible labels abbreviate or show as a sign.
 */
#include "app/MenuBar/MenuText.hpp"

#include <QString>
#include <QTextBoundaryFinder>

namespace tandemvue::MenuText {

namespace {

// Two-way choice: a kind other than ipad reads as iPhone, as in positionLabel.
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
    return std::string(arrow(side)) + " " + std::string(label(side));
}

std::string sideAccessibility(DeviceKind kind, ScreenSide side) {
    return positionLabel(kind) + " : " + std::string(label(side));
}

// Splits on grapheme boundaries, so an accented letter or a joined emoji stays whole. For "1234"
// the finder stops at 1, 2, 3 and 4, and each stop appends the piece since the previous one. The
// space goes in before a piece only once something is there, so none leads or trails; empty text
// stays empty.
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

} // namespace tandemvue::MenuText
