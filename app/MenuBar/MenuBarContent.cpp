/*
 * Builds the panel's widgets from the controller's state and replaces the whole stack whenever
 * that state or the permissions change. reload is the hub: it notes the keyboard focus and scroll
 * offset, lets build make a new stack and layOut size and place it, then puts offset and focus
 * back. The controller's change signal calls it directly, while the timer, showing the panel and
 * activating the application go through refresh, which reloads only on changed permissions.
 * Buttons call the controller through weak pointers, or a service, and leave the widgets to the
 * next reload.
 */
#include "app/MenuBar/MenuBarContent.hpp"

#include "app/Design/Accessibility.hpp"
#include "app/Design/ButtonStyles.hpp"
#include "app/Design/CardModifier.hpp"
#include "app/Design/PlainButton.hpp"
#include "app/Design/StatusChip.hpp"
#include "app/Design/TandemvueLogo.hpp"
#include "app/Design/TandemvueTheme.hpp"
#include "app/Design/WrappedText.hpp"
#include "app/MenuBar/MenuText.hpp"
#include "app/MenuBar/PermissionRequests.hpp"
#include "app/MenuBar/SettingsLinks.hpp"
#include "app/MenuBar/SideButton.hpp"
#include "app/Settings/TandemvueSettings.hpp"
#include "app/VirtualDisplay/StandbyText.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace tandemvue {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The control that had the keyboard focus in a stack that is being replaced, so the same
// control of the new stack takes it: its kind and title, and how many like it come before it;
// the place in the order serves when that control is gone.
struct FocusedControl {
    // Points at the class name held in the static meta-object, not in the widget, so it can still
    // be compared once the old control is deleted.
    const char* kind = nullptr;
    QString title;
    qsizetype sameBefore = 0;
    qsizetype place = 0;

    // Walks the buttons in findChildren order up to the focused one, counting all of them in place
    // and only its lookalikes in sameBefore. With the focus on the second of three "Retirer"
    // buttons, sameBefore is 1 and place is the number of buttons of any kind ahead of it.
    static std::optional<FocusedControl> in(QWidget* stack) {
        QWidget* focus = QApplication::focusWidget();
        if (stack == nullptr || focus == nullptr || !stack->isAncestorOf(focus)) {
            return std::nullopt;
        }
        const QList<QAbstractButton*> controls = stack->findChildren<QAbstractButton*>();
        FocusedControl found;
        found.kind = focus->metaObject()->className();
        if (auto* button = qobject_cast<QAbstractButton*>(focus)) {
            found.title = button->text();
        }
        for (QAbstractButton* control : controls) {
            if (control == focus) {
                return found;
            }
            ++found.place;
            if (found.matches(control)) {
                ++found.sameBefore;
            }
        }
        // The focus is inside the stack but on something other than a button, such as a selectable
        // label; it is not carried over.
        return std::nullopt;
    }

    bool matches(const QAbstractButton* control) const {
        return std::strcmp(control->metaObject()->className(), kind) == 0 &&
               control->text() == title;
    }

    // The control of the new stack that took the focus, if any.
    QWidget* giveTo(QWidget* stack) const {
        const QList<QAbstractButton*> controls = stack->findChildren<QAbstractButton*>();
        if (controls.isEmpty()) {
            return nullptr;
        }
        // The fallback is the control at the same place, held to the last one: place 9 in a stack
        // of 7 buttons gives index 6. The empty list has to be ruled out first, or the index would
        // be -1.
        QWidget* taker = controls[std::min(place, controls.size() - 1)];
        qsizetype seen = 0;
        for (QAbstractButton* control : controls) {
            // seen advances only when matches is true, because && skips its right side otherwise.
            // A sameBefore of 1 therefore picks the second lookalike; with fewer of them left, the
            // fallback stands.
            if (matches(control) && seen++ == sameBefore) {
                taker = control;
                break;
            }
        }
        taker->setFocus(Qt::OtherFocusReason);
        return taker;
    }
};

// Changes a copy of the widget's palette, so its other roles keep their colours. Both text roles
// are set because widgets differ in which of the two they draw with.
void colour(QWidget* widget, const QColor& color) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, color);
    colours.setColor(QPalette::Text, color);
    widget->setPalette(colours);
}

// A text that wraps onto as many lines as it needs while its width follows the container.
QLabel* makeText(const QString& text, const QFont& font, const QColor& color) {
    return new WrappedText(text, font, color);
}

// A box whose content is padded on every edge.
template <typename Layout> Layout* paddedBox(QWidget*& box, int padding, int spacing) {
    box = new QWidget;
    auto* layout = new Layout(box);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    return layout;
}

// The countdown of the display kept on standby, read again every second.
class StandbyRow : public QWidget {
public:
    StandbyRow(Date until, std::shared_ptr<Scheduler> scheduler, std::function<Date()> now,
               std::function<void()> release)
        : until_(until), scheduler_(std::move(scheduler)), now_(std::move(now)) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        line_ = makeText({}, TandemvueTheme::captionFont(), TandemvueTheme::muted());
        layout->addWidget(line_, 1, Qt::AlignVCenter);
        layout->addSpacing(4);
        auto* button = new PlainButton("Lib\u00e9rer maintenant", TandemvueTheme::captionFont(),
                                       TandemvueTheme::accent());
        button->setAccessibleName("Lib\u00e9rer maintenant l'\u00e9cran virtuel conserv\u00e9");
        button->setAccessibleDescription(
            "D\u00e9truit l'\u00e9cran virtuel tout de suite ; les fen\u00eatres peuvent bouger "
            "une fois");
        connect(button, &QAbstractButton::clicked, this, std::move(release));
        layout->addWidget(button, 0, Qt::AlignVCenter);
        makeAccessibilityGroup(this, {});
        // Comes last, since tick writes to line_. It fills the text at once, so the row does not
        // start out empty for a second, and arms the first timer.
        tick();
    }
    ~StandbyRow() override {
        if (timer_) {
            timer_->cancel();
        }
    }

private:
    // The remaining time is computed from the clock on each pass and not counted down, so a late
    // timer adds no lasting error. The chain goes on for as long as the row exists: once until_
    // has passed, the value handed to StandbyText::line is negative.
    void tick() {
        const double remaining = std::chrono::duration<double>(until_ - now_()).count();
        const QString text = q(StandbyText::line(remaining));
        line_->setText(text);
        line_->setAccessibleName(text);
        // The callback holds a bare this, so it first asks whether alive_ still exists. That flag
        // goes with the row, and a callback that runs later finds nothing to lock and stops.
        std::weak_ptr<bool> alive = alive_;
        timer_ = scheduler_->after(1.0, [this, alive] {
            if (alive.lock()) {
                tick();
            }
        });
    }

    Date until_;
    std::shared_ptr<Scheduler> scheduler_;
    std::function<Date()> now_;
    QLabel* line_;
    std::shared_ptr<Cancellable> timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

MenuBarContent::MenuBarContent(std::shared_ptr<AppController> controller, PanelStyle style,
                               bool constrainHeight, PermissionReader readPermissions,
                               MenuBarServices services, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)), style_(style),
      constrainHeight_(constrainHeight), readPermissions_(std::move(readPermissions)),
      services_(std::move(services)) {
    installInterfaceAccessibility();
    // An absent terminate is filled in here, so that quitButton can call it without checking.
    if (!services_.terminate) {
        services_.terminate = [] { QCoreApplication::quit(); };
    }

    // The fixed light look, whatever the desktop's theme.
    QPalette light;
    light.setColor(QPalette::Window, TandemvueTheme::background());
    light.setColor(QPalette::Base, TandemvueTheme::background());
    light.setColor(QPalette::WindowText, TandemvueTheme::text());
    light.setColor(QPalette::Text, TandemvueTheme::text());
    light.setColor(QPalette::Button, TandemvueTheme::surface());
    light.setColor(QPalette::ButtonText, TandemvueTheme::text());
    light.setColor(QPalette::Highlight, TandemvueTheme::accentHex.opacity(0.25).color());
    light.setColor(QPalette::HighlightedText, TandemvueTheme::text());
    setPalette(light);
    // A child widget does not paint its own background by default; without this the panel would
    // let its parent's colours through.
    setAutoFillBackground(true);

    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    root_->setSpacing(0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the scroll view stretch the stack to the viewport's height when the content is shorter.
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(true);
    // Tab goes from control to control, and the view scrolls to the one that takes the focus; the
    // scroll view itself, which shows no scroll bars, is no stop of its own.
    scroll_->setFocusPolicy(Qt::NoFocus);
    // Stays hidden until layOut decides whether this surface scrolls; otherwise the stack sits
    // directly in root_.
    scroll_->hide();
    root_->addWidget(scroll_);

    connect(controller_.get(), &AppController::objectDidChange, this, &MenuBarContent::reload);
    // Permissions are granted outside the application, so coming back to it is a likely moment for
    // them to have changed. This reads them even while the panel is hidden.
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) {
                    refresh();
                }
            });
    armRefreshTimer();
    reload();
}

MenuBarContent::~MenuBarContent() {
    if (refreshTimer_) {
        refreshTimer_->cancel();
    }
}

// Each timer fires once and arms the next, so the chain runs until the destructor cancels it.
// While the panel is hidden the chain keeps going but reads no permissions. The alive check has to
// come before any member is touched.
void MenuBarContent::armRefreshTimer() {
    std::weak_ptr<bool> alive = alive_;
    refreshTimer_ = services_.scheduler->after(refreshInterval, [this, alive] {
        if (!alive.lock()) {
            return;
        }
        if (isOnScreen_) {
            refresh();
        }
        armRefreshTimer();
    });
}

void MenuBarContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    isOnScreen_ = true;
    // Brings the permissions up to date at once and not at the next timer. On the first show
    // permissions_ is still empty, which differs from any snapshot, so the stack is rebuilt.
    refresh();
}

void MenuBarContent::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    isOnScreen_ = false;
}

void MenuBarContent::refresh() {
    const PermissionSnapshot snapshot = readPermissions_();
    // Only a difference leads to a rebuild; without this test every timer tick would replace all
    // the widgets, and a text selection with them. The snapshot is stored before reload because
    // build reads permissions_.
    const bool changed = permissions_ != snapshot;
    permissions_ = snapshot;
    if (changed) {
        reload();
    }
}

void MenuBarContent::reload() {
    // Has to be read before build, which hides the old stack: a hidden widget loses the keyboard
    // focus.
    const std::optional<FocusedControl> focused = FocusedControl::in(stack_);
    // The new view is scrolled as far as the old one was, then to the control in use if that
    // is out of sight.
    const int scrolled = scrolls_ ? scroll_->verticalScrollBar()->value() : 0;
    build();
    layOut();
    // Tests the new value of scrolls_, while the offset was read under the old one. A surface that
    // has just begun to scroll starts at 0, and an offset past the new end is held to the range by
    // the scroll bar.
    if (scrolls_) {
        scroll_->verticalScrollBar()->setValue(scrolled);
    }
    if (!focused) {
        return;
    }
    if (QWidget* control = focused->giveTo(stack_); control != nullptr && scrolls_) {
        // The control's rectangle in viewport coordinates. A control that is only partly in sight
        // counts as out of sight, since the viewport must contain all of it.
        const QRect shown(control->mapTo(scroll_->viewport(), QPoint(0, 0)), control->size());
        if (!scroll_->viewport()->rect().contains(shown)) {
            scroll_->ensureWidgetVisible(control);
        }
    }
}

// Fills a complete new stack before the old one is retired, then leaves it in stack_ without a
// parent. layOut must follow to give it a place and an owner.
void MenuBarContent::build() {
    // Until the first refresh, every build reads the permissions afresh.
    const PermissionSnapshot snapshot = permissions_ ? *permissions_ : readPermissions_();
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    content(layout, snapshot);
    // Takes up the spare height when the surface is taller than its content, so the cards stay
    // together at the top.
    layout->addStretch(1);

    // The old stack may hold the button whose action caused this change: it goes once that
    // action has returned.
    if (QWidget* old = stack_) {
        // The scroll view has to let go of the old stack first: setWidget deletes the widget it
        // still holds on the spot, which would destroy a button in the middle of its own click.
        // takeWidget hands it back undeleted.
        if (scroll_->widget() == old) {
            scroll_->takeWidget();
        } else {
            root_->removeWidget(old);
        }
        old->hide();
        old->deleteLater();
    }
    stack_ = stack;
}

// Picks one of three heights. A constrained window has its height set by PanelStyle and scrolls
// even when the content would fit. A constrained menu bar panel takes its natural height up to a
// limit. Anything else, including a menu bar panel whose screen height is unknown or zero, takes
// its natural height without scrolling.
void MenuBarContent::layOut() {
    const std::optional<double> visible = services_.visibleScreenHeight();
    const int width = int(style_.width());
    stack_->ensurePolished();
    // The height the stack needs at the surface's width. Wrapped texts grow taller as they get
    // narrower, so the plain size hint serves only when nothing in the layout depends on width.
    // activate makes the layout take in the widgets just added.
    auto natural = [&] {
        QLayout* layout = stack_->layout();
        layout->activate();
        return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                           : layout->totalSizeHint().height();
    };

    bool scrolls = false;
    int height = 0;
    if (constrainHeight_ && style_ == PanelStyle::window()) {
        scrolls = true;
        height = int(PanelStyle::windowHeight(visible));
    } else if (constrainHeight_ && style_ == PanelStyle::menuBar() && visible && *visible > 0) {
        const int limit = int(*PanelStyle::panelMaxHeight(visible));
        const int wanted = natural();
        // With a limit of 700, content of 640 gives a panel 640 high without scrolling, and
        // content of 820 gives one 700 high that scrolls. Content exactly at the limit does not
        // scroll.
        scrolls = wanted > limit;
        height = scrolls ? limit : wanted;
    } else {
        height = natural();
    }

    scrolls_ = scrolls;
    // The stack is laid out at the surface's width whatever its content asks for: a long text
    // wraps or is cut, it never widens the view past its right edge.
    stack_->setFixedWidth(width);
    // Either branch makes the stack a child of its new container, which then owns it. build later
    // undoes whichever was taken by asking the scroll view what it holds.
    if (scrolls) {
        scroll_->setWidget(stack_);
        scroll_->show();
    } else {
        scroll_->hide();
        root_->addWidget(stack_);
    }
    // A widget added to a parent that is already visible stays hidden until it is shown
    // explicitly, as happens on every reload after the first show.
    stack_->show();
    setFixedSize(width, height);
}

// The order of the calls is the order on screen, and also the order in which buttons are found
// when the focus is handed over. Optional rows leave no gap, because they are not added at all.
void MenuBarContent::content(QVBoxLayout* stack, const PermissionSnapshot& permissions) {
    const AppController& c = *controller_;
    stack->addWidget(header(), 0, Qt::AlignLeft);
    // Aligned on both axes, the chip takes its height for the width it gets, not its one line.
    stack->addWidget(statusChip(), 0, Qt::AlignLeft | Qt::AlignTop);
    if (permissions.accessibilityGranted) {
        stack->addWidget(windowGuardLine());
    }
    if (c.standbyUntil()) {
        stack->addWidget(standbyRow(*c.standbyUntil()));
    }
    if (c.pendingApproval()) {
        stack->addWidget(approvalCard(*c.pendingApproval()));
    }
    for (const MutedDevice& device : c.mutedDevices()) {
        stack->addWidget(mutedRow(device));
    }
    stack->addWidget(codeCard());
    stack->addWidget(newCodeButton());
    if (permissions.showsAccessibilityCard()) {
        stack->addWidget(permissionCard(
            "Accessibilit\u00e9 requise. D\u00e9j\u00e0 coch\u00e9e ? Retirez Tandemvue puis "
            "rajoutez-le.",
            "Ouvrir les r\u00e9glages", [] {
                // The request goes out before the settings page is opened.
                PermissionRequests::requestAccessibility();
                SettingsLinks::open(SettingsLinks::accessibility);
            }));
    }
    if (permissions.showsScreenRecordingCard()) {
        stack->addWidget(permissionCard(
            "Enregistrement de l'\u00e9cran requis. D\u00e9j\u00e0 coch\u00e9 ? Retirez "
            "Tandemvue puis rajoutez-le.",
            "Ouvrir les r\u00e9glages", [] {
                PermissionRequests::requestScreenRecording();
                SettingsLinks::open(SettingsLinks::screenRecording);
            }));
    }
    stack->addWidget(positionSection());
    stack->addWidget(trustedSection());
    stack->addWidget(quitButton());
}

QWidget* MenuBarContent::header() {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new TandemvueLogo(28), 0, Qt::AlignVCenter);
    auto* title = makeText("Tandemvue", TandemvueTheme::titleFont(), TandemvueTheme::text());
    layout->addWidget(title, 0, Qt::AlignVCenter);
    return box;
}

QWidget* MenuBarContent::statusChip() {
    const AppStatus& status = controller_->status();
    auto* chip = new StatusChip(q(status.text()), TandemvueTheme::chipTone(status));
    chip->setAccessibleName("Statut : " + q(status.text()));
    return chip;
}

QWidget* MenuBarContent::windowGuardLine() {
    return makeText(q(GuardStatusText::line(true, controller_->windowGuardReport())),
                    TandemvueTheme::captionFont(), TandemvueTheme::muted());
}

QWidget* MenuBarContent::standbyRow(Date until) {
    std::weak_ptr<AppController> weak = controller_;
    // The row keeps the date it was built with; a new standby date shows only when a reload builds
    // another row. The weak pointer keeps a row awaiting deletion from prolonging the controller's
    // life.
    return new StandbyRow(until, services_.scheduler, services_.now, [weak] {
        if (auto controller = weak.lock()) {
            controller->releaseStandbyNow();
        }
    });
}

QWidget* MenuBarContent::approvalCard(const DeviceIdentity& identity) {
    QWidget* box = nullptr;
    auto* layout = paddedBox<QVBoxLayout>(box, 12, 8);
    const QString title = q(MenuText::approvalTitle(identity));
    layout->addWidget(makeText(title, TandemvueTheme::bodyFont(), TandemvueTheme::text()));
    layout->addWidget(makeText(q(MenuText::approvalDetail(identity)), TandemvueTheme::captionFont(),
                               TandemvueTheme::muted()));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* allow = new StyledButton("Autoriser", AccentPillButtonStyle());
    auto* refuse = new StyledButton("Refuser", RailButtonStyle());
    std::weak_ptr<AppController> weak = controller_;
    // The identity shown on the card, not the one published when the button is pressed.
    connect(allow, &QAbstractButton::clicked, this, [weak, identity] {
        if (auto controller = weak.lock()) {
            controller->approvePending(identity);
        }
    });
    connect(refuse, &QAbstractButton::clicked, this, [weak, identity] {
        if (auto controller = weak.lock()) {
            controller->refusePending(identity);
        }
    });
    buttons->addWidget(allow, 1);
    buttons->addWidget(refuse, 1);
    layout->addLayout(buttons);
    CardModifier* card = tandemvueCard(box, 16);
    makeAccessibilityGroup(card, "Autorisation USB : " + title);
    return card;
}

QWidget* MenuBarContent::mutedRow(const MutedDevice& device) {
    QWidget* box = nullptr;
    auto* layout = paddedBox<QHBoxLayout>(box, 12, 8);
    auto* label = new WrappedText(q(MenuText::mutedLabel(device)), TandemvueTheme::captionFont(),
                                  TandemvueTheme::text(), 2);
    layout->addWidget(label, 1, Qt::AlignVCenter);
    layout->addSpacing(4);
    auto* retry =
        new PlainButton("R\u00e9essayer", TandemvueTheme::captionFont(), TandemvueTheme::accent());
    std::weak_ptr<AppController> weak = controller_;
    // The device is copied into the handler because the parameter refers to an element of the
    // controller's list, which may change while the button is still there.
    connect(retry, &QAbstractButton::clicked, this, [weak, device] {
        if (auto controller = weak.lock()) {
            controller->retryMuted(device);
        }
    });
    layout->addWidget(retry, 0, Qt::AlignVCenter);
    return tandemvueCard(box, 16);
}

QWidget* MenuBarContent::codeCard() {
    QWidget* box = nullptr;
    auto* layout = paddedBox<QVBoxLayout>(box, 16, 6);
    const std::string& code = controller_->code();
    // Four spaced digits always fit on one line; a plain label keeps the selection drawn.
    auto* digits = new QLabel(q(MenuText::spaced(code)));
    digits->setTextFormat(Qt::PlainText);
    digits->setFont(TandemvueTheme::codeFont());
    colour(digits, TandemvueTheme::accent());
    digits->setAlignment(Qt::AlignCenter);
    digits->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label shows spaced digits, so the spoken name is made from the code itself and not from
    // the text on display.
    digits->setAccessibleName("Code d'appairage : " +
                              q(TandemvueTheme::codeAccessibilityLabel(code)));
    layout->addWidget(digits);
    auto* hint = makeText("Saisissez ce code sur votre iPhone", TandemvueTheme::captionFont(),
                          TandemvueTheme::muted());
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(hint);
    return tandemvueCard(box, 24);
}

QWidget* MenuBarContent::newCodeButton() {
    auto* button = new StyledButton("Nouveau code", RailButtonStyle());
    std::weak_ptr<AppController> weak = controller_;
    connect(button, &QAbstractButton::clicked, this, [weak] {
        if (auto controller = weak.lock()) {
            controller->newCode();
        }
    });
    return button;
}

// The action passes into the connection and lives there until the button or this view is
// destroyed, so whatever it captures must last as long.
QWidget* MenuBarContent::permissionCard(const QString& text, const QString& button,
                                        std::function<void()> action) {
    QWidget* box = nullptr;
    auto* layout = paddedBox<QVBoxLayout>(box, 12, 8);
    layout->addWidget(makeText(text, TandemvueTheme::captionFont(), TandemvueTheme::text()));
    auto* open = new StyledButton(button, AccentPillButtonStyle());
    connect(open, &QAbstractButton::clicked, this, std::move(action));
    layout->addWidget(open);
    return tandemvueCard(box, 16);
}

QWidget* MenuBarContent::positionSection() {
    QWidget* box = nullptr;
    auto* layout = paddedBox<QVBoxLayout>(box, 12, 8);
    layout->addWidget(
        makeText("Position des appareils", TandemvueTheme::captionFont(), TandemvueTheme::muted()));
    layout->addWidget(sidePicker(DeviceKind::iphone));
    layout->addWidget(sidePicker(DeviceKind::ipad));
    layout->addWidget(makeText("C\u00f4t\u00e9 de l'\u00e9cran de l'ordinateur o\u00f9 se "
                               "trouve l'appareil : le curseur y passe en franchissant ce bord.",
                               TandemvueTheme::captionFont(), TandemvueTheme::faint()));
    return tandemvueCard(box, 16);
}

QWidget* MenuBarContent::sidePicker(DeviceKind kind) {
    // The side is read once, when the picker is built. A click only tells the controller; the
    // highlighted button changes when a reload builds the picker again.
    const ScreenSide current = controller_->settings()->side(kind);
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(makeText(q(MenuText::positionLabel(kind)), TandemvueTheme::bodyFont(),
                               TandemvueTheme::text()));
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    std::weak_ptr<AppController> weak = controller_;
    for (ScreenSide side : MenuText::pickerSides) {
        auto* button = new SideButton(q(MenuText::sideOption(side)), side == current);
        button->setAccessibleName(q(MenuText::sideAccessibility(kind, side)));
        connect(button, &QAbstractButton::clicked, this, [weak, side, kind] {
            if (auto controller = weak.lock()) {
                controller->setSide(side, kind);
            }
        });
        row->addWidget(button, 1);
    }
    layout->addLayout(row);
    return box;
}

QWidget* MenuBarContent::trustedSection() {
    QWidget* box = nullptr;
    auto* layout = paddedBox<QVBoxLayout>(box, 12, 6);
    layout->addWidget(
        makeText("Appareils de confiance", TandemvueTheme::captionFont(), TandemvueTheme::muted()));
    // The reference is used only while the section is built. Each handler keeps its own copy of
    // the serial, so it still names the right device after the list has changed.
    const std::vector<TrustedDevice>& devices = controller_->trustedDevices();
    if (devices.empty()) {
        layout->addWidget(makeText("Aucun appareil autoris\u00e9.", TandemvueTheme::captionFont(),
                                   TandemvueTheme::faint()));
    }
    std::weak_ptr<AppController> weak = controller_;
    for (const TrustedDevice& device : devices) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        // One line, cut at the tail when the row is too narrow.
        row->addWidget(new WrappedText(q(MenuText::trustedLabel(device)),
                                       TandemvueTheme::bodyFont(), TandemvueTheme::text(), 1),
                       1, Qt::AlignVCenter);
        row->addSpacing(4);
        auto* remove =
            new PlainButton("Retirer", TandemvueTheme::captionFont(), TandemvueTheme::bad());
        remove->setAccessibleName(q(MenuText::removeAccessibility(device)));
        connect(remove, &QAbstractButton::clicked, this, [weak, serial = device.serial] {
            if (auto controller = weak.lock()) {
                controller->removeTrusted(serial);
            }
        });
        row->addWidget(remove, 0, Qt::AlignVCenter);
        layout->addLayout(row);
    }
    return tandemvueCard(box, 16);
}

QWidget* MenuBarContent::quitButton() {
    auto* button =
        new PlainButton("Quitter", TandemvueTheme::bodyFont(), TandemvueTheme::muted(), true);
    button->setAccessibleName("Quitter Tandemvue");
    // Only the menu bar panel binds Ctrl+Q to this button; in other styles it answers to clicks
    // and the usual button keys alone.
    if (style_ == PanelStyle::menuBar()) {
        button->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    }
    // Capturing this is enough here: the view is also the connection's context object, so the
    // connection ends when the view is destroyed.
    connect(button, &QAbstractButton::clicked, this, [this] { services_.terminate(); });
    return button;
}

} // namespace tandemvue
