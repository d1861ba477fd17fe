#include "app/Design/Accessibility.hpp"

#include "app/Design/TandemvueLogo.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>
#include <QWidget>

namespace tandemvue {

namespace {

constexpr const char* groupProperty = "tandemvueAccessibilityGroup";

class HiddenWidget : public QAccessibleWidget {
public:
    explicit HiddenWidget(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
};

class GroupWidget : public QAccessibleWidget {
public:
    explicit GroupWidget(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Grouping) {}
};

QAccessibleInterface* interfaceFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) {
        return nullptr;
    }
    if (qobject_cast<TandemvueLogo*>(widget) != nullptr) {
        return new HiddenWidget(widget);
    }
    if (widget->property(groupProperty).toBool()) {
        return new GroupWidget(widget);
    }
    return nullptr;
}

} // namespace

void installInterfaceAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(interfaceFactory);
        return true;
    }();
    (void)installed;
}

void makeAccessibilityGroup(QWidget* widget, const QString& name) {
    installInterfaceAccessibility();
    widget->setProperty(groupProperty, true);
    widget->setAccessibleName(name);
}

} // namespace tandemvue
