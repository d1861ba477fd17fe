#pragma once

class QAbstractButton;
class QString;
class QWidget;

namespace tandemvue {

// Roles Qt cannot infer for the interface's own widgets: the logo is left out of the tree
// (the title beside it says the same), and a grouped section is read out as one element.
void installInterfaceAccessibility();

// Marks a container as one accessible element with that name. Call these before anything that
// announces an accessibility change (a text, a name), which fixes the widget's interface.
void makeAccessibilityGroup(QWidget* widget, const QString& name);

// Makes the button read out as a plain button that carries the selected state (a choice among
// several, not a toggle of its own).
void makeSelectableButton(QAbstractButton* button, bool selected);

} // namespace tandemvue
