#pragma once

#include "app/Design/TandemvueTheme.hpp"
#include "app/Design/WrappedText.hpp"

#include <QString>

namespace tandemvue {

// The status capsule: the text in the tone's colour on a pale fill of the same tone. As wide as
// its text, never wider than its container: a longer text wraps and the capsule grows in
// height. Placed in a layout with a horizontal and a vertical alignment, it takes the height
// of the lines it needs.
class StatusChip : public WrappedText {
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
