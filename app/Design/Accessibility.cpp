/*
 * Gives Qt's accessibility layer custom interfaces for the logo, for grouped containers and for
 * buttons that carry a selected state. The marking functions store a dynamic property on a widget,
 * and the factory reads it when Qt first asks for that widget's interface. Qt then caches the
 * interface, so the property has to be there before the first request. The selected value itself
 * is read afresh on each state query and can change later.
 */
#include "app/Design/Accessibility.hpp"

#include "app/Design/TandemvueLogo.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>
#include <QWidget>

namespace tandemvue {

namespace {

constexpr const char* groupProperty = "tandemvueAccessibilityGroup";
constexpr const char* selectedProperty = "tandemvueSelected";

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

class SelectableButton : public QAccessibleWidget {
public:
    explicit SelectableButton(QAbstractButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {
        // Objects connected to this signal are reported as controlled by the button.
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }
    QString text(QAccessible::Text t) const override {
        QString text = QAccessibleWidget::text(t);
        // A name set on the widget wins; the caption is used only when the base class finds none.
        if (t == QAccessible::Name && text.isEmpty()) {
            text = button()->text();
        }
        return text;
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = button()->property(selectedProperty).toBool();
        return state;
    }
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            // click() takes the button's normal path, so it emits the usual signals and does
            // nothing while the button is disabled.
            button()->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    // The cast holds because the constructor accepts nothing but a QAbstractButton.
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* interfaceFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) {
        return nullptr;
    }
    if (qobject_cast<TandemvueLogo*>(widget) != nullptr) {
        return new HiddenWidget(widget);
    }
    // Tests that the property exists, not that it is true: an unselected button stores false and
    // still needs this interface.
    if (auto* button = qobject_cast<QAbstractButton*>(widget);
        button != nullptr && widget->property(selectedProperty).isValid()) {
        return new SelectableButton(button);
    }
    if (widget->property(groupProperty).toBool()) {
        return new GroupWidget(widget);
    }
    // Null leaves the object to Qt's other factories and its built-in interfaces.
    return nullptr;
}

} // namespace

void installInterfaceAccessibility() {
    // The static's initializer runs once, so repeated calls install a single factory.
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

void makeSelectableButton(QAbstractButton* button, bool selected) {
    installInterfaceAccessibility();
    button->setProperty(selectedProperty, selected);
}

} // namespace tandemvue
