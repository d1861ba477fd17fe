#pragma once

class QString;
class QWidget;

namespace tandemvue {

// Roles Qt cannot infer for the interface's own widgets: the logo is left out of the tree
// (the title beside it says the same), and a grouped section is read out as one element.
void installInterfaceAccessibility();

// Marks a container as one accessible element with that name.
void makeAccessibilityGroup(QWidget* widget, const QString& name);

} // namespace tandemvue
