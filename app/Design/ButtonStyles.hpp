#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>

namespace tandemvue {

// What a full-width capsule button looks like.
struct ButtonStyle {
    QFont font;
    QColor textColor;
    QColor fill;
    bool centresLines = false; // lines of a wrapped title centred under each other
};

// The secondary button: text colour on the faint rail capsule.
struct RailButtonStyle {
    operator ButtonStyle() const;
};

// The primary button: white on the accent capsule.
struct AccentPillButtonStyle {
    operator ButtonStyle() const;
};

// A capsule button that fills the width it is given, padded by 10 vertically and 14
// horizontally, shrinking to 0.97 while pressed; only the capsule takes clicks.
class StyledButton : public QAbstractButton {
    Q_OBJECT

public:
    StyledButton(const QString& title, ButtonStyle style, QWidget* parent = nullptr);

    const ButtonStyle& style() const { return style_; }
    // 0.97 while pressed, 1 otherwise.
    qreal pressedScale() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    int textFlags() const;
    ButtonStyle style_;
};

} // namespace tandemvue
