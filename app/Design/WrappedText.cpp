/*
 * Draws a label's plain text with its own line breaking instead of QLabel's. Measuring and
 * painting both go through lay(), which breaks the text at a given width and elides the last line
 * allowed, so the height promised to the layout matches the lines painted. Nothing is cached: each
 * call starts again from the current text, font and width.
 */
#include "app/Design/WrappedText.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tandemvue {

namespace {

// How a text is broken: between words, and inside a word only when it does not fit alone.
QTextOption wrapping() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

constexpr QChar noBreak(0x00a0);

// French typography keeps guillemets and the signs ":", ";", "?" and "!" on the line of the
// word they go with; the text itself keeps its ordinary spaces.
QString joined(QString text) {
    // Each replacement swaps one space for one no-break space, so the length and every character
    // index stay those of the original; lay() relies on this to cut text() at positions found in
    // the joined string.
    text.replace(QString::fromUtf8("\u00ab "), QString(QChar(0x00ab)) + noBreak);
    for (const char* sign : {" \u00bb", " :", " ;", " ?", " !"}) {
        const QString spaced = QString::fromUtf8(sign);
        text.replace(spaced, noBreak + spaced.mid(1));
    }
    return text;
}

} // namespace

WrappedText::WrappedText(const QString& text, const QFont& font, const QColor& color, int maxLines,
                         QWidget* parent)
    : QLabel(text, parent), maxLines_(maxLines) {
    // Without this, QLabel guesses the format, and a text that looks like markup would be treated
    // as rich text.
    setTextFormat(Qt::PlainText);
    setFont(font);
    setWordWrap(true);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, color);
    colours.setColor(QPalette::Text, color);
    setPalette(colours);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

WrappedText::Laid WrappedText::lay(int width) const {
    Laid laid;
    // Margins wider than the widget give a negative width; at least one pixel is kept.
    const qreal room = std::max(width, 1);
    const QString shown = joined(text());
    QTextLayout layout(shown, font());
    layout.setTextOption(wrapping());
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        // This line is one too many. With maxLines_ 2, the third line leads here: the second is
        // rebuilt from its own start to the end of the text, then elided to the width.
        if (maxLines_ > 0 && laid.lines.size() == maxLines_) {
            // The text goes on past the last line allowed: that line takes the rest, cut.
            const QString rest = text().mid(layout.lineAt(maxLines_ - 1).textStart());
            laid.lines.back() =
                QFontMetricsF(font()).elidedText(rest.simplified(), Qt::ElideRight, room);
            laid.elided = true;
            break;
        }
        // The same characters in the text: only the spaces differ.
        laid.lines << text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // An empty text still counts as one line, so the label keeps a line's height.
    if (laid.lines.isEmpty()) {
        laid.lines << QString();
    }
    return laid;
}

int WrappedText::heightOf(int lines) const {
    const QFontMetricsF metrics(font());
    const QMargins m = contentsMargins();
    // Leading separates lines, so the last one has none below it: with a spacing of 18 and a
    // leading of 2, three lines take 3 * 18 - 2 = 52, plus margins.
    return int(std::ceil(lines * metrics.lineSpacing() - metrics.leading())) + m.top() + m.bottom();
}

QSize WrappedText::sizeHint() const {
    // One line as long as the text.
    QTextLayout layout(text(), font());
    QTextOption unwrapped;
    unwrapped.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(unwrapped);
    layout.beginLayout();
    qreal widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::numeric_limits<int>::max() / 2);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    const QMargins m = contentsMargins();
    // Rounded up, as a width even a fraction short would wrap the last word.
    const int width = int(std::ceil(widest)) + m.left() + m.right();
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return {QFontMetrics(font()).averageCharWidth() * 4 + m.left() + m.right(), heightOf(1)};
}

int WrappedText::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return heightOf(int(lay(width - m.left() - m.right()).lines.size()));
}

void WrappedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect inner = contentsRect();
    const Laid laid = lay(inner.width());
    const qreal step = QFontMetricsF(font()).lineSpacing();
    const int block =
        heightOf(int(laid.lines.size())) - contentsMargins().top() - contentsMargins().bottom();
    qreal y = inner.top();
    if (alignment() & Qt::AlignVCenter) {
        // A block taller than the room starts at the top rather than above it. With 100 of room
        // and a block of 52, centring adds 24 and bottom alignment 48.
        y += std::max(0, inner.height() - block) / 2.0;
    } else if (alignment() & Qt::AlignBottom) {
        y += std::max(0, inner.height() - block);
    }
    const Qt::Alignment across = alignment() & Qt::AlignHorizontal_Mask;
    for (const QString& line : laid.lines) {
        painter.drawText(QRectF(inner.left(), y, inner.width(), step), across | Qt::AlignTop, line);
        y += step;
    }
}

} // namespace tandemvue
