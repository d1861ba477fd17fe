#pragma once

#include <QWidget>

namespace tandemvue {

// The rounded card behind a section: a surface fill and a 1-point rim laid inside its edge. It
// adds no padding; the sections pad their own content.
class CardModifier : public QWidget {
    Q_OBJECT

public:
    CardModifier(QWidget* content, qreal radius, QWidget* parent = nullptr);

    qreal radius() const { return radius_; }
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_;
    qreal radius_;
};

// Puts the content on a card of that corner radius (16 for sections, 24 for the pairing code).
CardModifier* tandemvueCard(QWidget* content, qreal radius);

} // namespace tandemvue
