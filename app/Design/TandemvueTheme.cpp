/*
 * Turns the theme's constant colours into QColor values, builds its fonts from the platform's
 * defaults and maps an application status to a chip tone. A tone leads to one ink, from which both
 * the chip's text colour and its pale fill are made, so the two cannot drift apart. The last
 * function spells out a code for screen readers.
 */
#include "app/Design/TandemvueTheme.hpp"

#include "app/AppController.hpp"

#include <QFontDatabase>
#include <QString>
#include <QTextBoundaryFinder>

namespace tandemvue::TandemvueTheme {

QColor background() {
    return backgroundHex.color();
}
QColor surface() {
    return surfaceHex.color();
}
QColor surface2() {
    return surface2Hex.color();
}
QColor text() {
    return textHex.color();
}
QColor muted() {
    return mutedHex.color();
}
QColor faint() {
    return faintHex.color();
}
QColor accent() {
    return accentHex.color();
}
QColor onAccent() {
    return onAccentHex.color();
}
QColor bad() {
    return badHex.color();
}
QColor rail() {
    return railHex.color();
}
QColor cardRim() {
    return cardRimHex.color();
}

namespace {

QFont systemFont(QFontDatabase::SystemFont kind, QFont::StyleHint hint, int size,
                 QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(kind);
    // The hint guides Qt's choice of a substitute when the system family cannot be matched.
    font.setStyleHint(hint);
    // Sizes are logical pixels, so the interface keeps its proportions at any screen density.
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

QFont sans(int size, QFont::Weight weight) {
    return systemFont(QFontDatabase::GeneralFont, QFont::SansSerif, size, weight);
}

} // namespace

QFont titleFont() {
    return sans(17, QFont::Bold);
}
QFont chipFont() {
    return sans(12, QFont::DemiBold);
}
QFont bodyFont() {
    return sans(13, QFont::Normal);
}
QFont captionFont() {
    return sans(12, QFont::Normal);
}
QFont buttonFont() {
    return sans(14, QFont::Bold);
}
QFont railFont() {
    return sans(14, QFont::DemiBold);
}
QFont codeFont() {
    return systemFont(QFontDatabase::FixedFont, QFont::Monospace, 34, QFont::DemiBold);
}

ChipTone chipTone(const AppStatus& status) {
    switch (status.value()) {
    case AppStatus::Case::streaming:
        return ChipTone::good;
    case AppStatus::Case::error:
        return ChipTone::bad;
    case AppStatus::Case::connecting:
    case AppStatus::Case::waiting:
    case AppStatus::Case::awaitingApproval:
        break;
    }
    // The remaining statuses break out of the switch to reach this shared result.
    return ChipTone::accent;
}

ThemeColor inkHex(ChipTone tone) {
    switch (tone) {
    case ChipTone::good:
        return goodHex;
    case ChipTone::bad:
        return badHex;
    case ChipTone::accent:
        break;
    }
    return accentHex;
}

QColor ink(ChipTone tone) {
    return inkHex(tone).color();
}
QColor chipFill(ChipTone tone) {
    // The fill is the tone's ink at an opacity of 0.12, so what lies behind the chip shows
    // through.
    return inkHex(tone).opacity(0.12).color();
}

std::string codeAccessibilityLabel(std::string_view code) {
    const QString text = QString::fromUtf8(code.data(), qsizetype(code.size()));
    // Splitting by grapheme keeps a letter and its combining accent together, where splitting by
    // code unit would separate them.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    QString joined;
    qsizetype start = 0;
    // The finder starts at 0, so the first step already lands on the end of the first character.
    // "482" gives ends 1, 2 and 3 and the result "4, 8, 2"; an empty code gives an empty string.
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (!joined.isEmpty()) {
            joined += QStringLiteral(", ");
        }
        joined += text.mid(start, end - start);
        start = end;
    }
    return joined.toStdString();
}

} // namespace tandemvue::TandemvueTheme
