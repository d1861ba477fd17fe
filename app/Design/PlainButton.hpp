#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>

namespace tandemvue {

// A button that is only its text, in the given font and colour ("Réessayer", "Retirer",
// "Quitter"). Stretched, it fills the width with its text centred; otherwise it is as wide as
// its text.
class PlainButton : public QAbstractButton {
    Q_OBJECT

public:
    PlainButton(const QString& title, const QFont& font, const QColor& color,
                bool stretched = false, QWidget* parent = nullptr);

    QColor color() const { return color_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    bool stretched_;
};

} // namespace tandemvue
