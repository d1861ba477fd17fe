#pragma once

#include <QAbstractButton>
#include <QString>

namespace tandemvue {

// One side of the picker: filled with the accent when selected. Its title shrinks down to 0.75
// of its size before it is cut. Only the controller changes the selection.
class SideButton : public QAbstractButton {
    Q_OBJECT

public:
    SideButton(const QString& title, bool selected, QWidget* parent = nullptr);

    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_;
};

} // namespace tandemvue
