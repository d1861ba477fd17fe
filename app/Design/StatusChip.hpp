#pragma once

#include "app/Design/TandemvueTheme.hpp"

#include <QLabel>
#include <QString>

namespace tandemvue {

// The status capsule: the text in the tone's colour on a pale fill of the same tone. As wide as
// its text; it does not stretch.
class StatusChip : public QLabel {
    Q_OBJECT

public:
    StatusChip(const QString& text, ChipTone tone, QWidget* parent = nullptr);

    ChipTone tone() const { return tone_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ChipTone tone_;
};

} // namespace tandemvue
