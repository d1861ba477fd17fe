#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>

namespace tandemvue {

// A text whose width follows its container and which wraps onto as many lines as it needs: at
// word boundaries, and inside a word only when that word alone is wider than the line (a long
// device name). With a line limit, the last line allowed ends in an ellipsis when the text
// needs more. Its smallest width is a few characters, so it never widens what holds it.
class WrappedText : public QLabel {
    Q_OBJECT

public:
    // maxLines 0: no limit.
    WrappedText(const QString& text, const QFont& font, const QColor& color, int maxLines = 0,
                QWidget* parent = nullptr);

    int maxLines() const { return maxLines_; }
    // The lines as they are drawn at the current width, the last one elided if need be.
    QStringList shownLines() const { return lay(contentsRect().width()).lines; }
    bool isElided() const { return lay(contentsRect().width()).elided; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Laid {
        QStringList lines;
        bool elided = false;
    };
    Laid lay(int width) const;
    int heightOf(int lines) const;

    int maxLines_;
};

} // namespace tandemvue
