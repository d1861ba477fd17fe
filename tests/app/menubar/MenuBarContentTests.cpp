// The interface view on the real controller, driven into each state by the device half of the
// protocol over in-memory links on a manual clock. Each state is rendered offscreen; the texts
// shown, their order, the key colours of the picture and what each control calls are checked,
// and the pictures are kept under the build folder.
#include "Pictures.hpp"

#include "app/Design/ButtonStyles.hpp"
#include "app/Design/PlainButton.hpp"
#include "app/Design/StatusChip.hpp"
#include "app/Design/TandemvueTheme.hpp"
#include "app/Design/WrappedText.hpp"
#include "app/MenuBar/MenuBarContent.hpp"
#include "app/MenuBar/MenuText.hpp"
#include "app/controller/ControllerHarness.hpp"
#include "platform/Platform.hpp"
#include "platform/memory/MemoryDesktop.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

namespace tandemvue::test {
namespace {

// One text on screen: a label or a button, where it is in the view.
struct Shown {
    QString text;
    QRect rect; // view coordinates
    // Not owned. The view replaces its controls when it is built again, so a Shown taken before an
    // action must not be read after it; take a new one with find or shownTexts.
    QWidget* widget;
};

// Collects the text of the labels and buttons under the view's sections, then sorts them as a
// reader would meet them. The render comes first because the rectangles are meaningless until the
// layout has run.
std::vector<Shown> shownTexts(MenuBarContent& view) {
    (void)render(view); // lays out every child, as showing it would
    std::vector<Shown> out;
    for (QWidget* widget : view.sections()->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the widget would be seen if the view were shown, so this also
        // works on views that are never shown. isVisible would be false for all their children.
        if (!widget->isVisibleTo(&view)) {
            continue;
        }
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
        } else {
            // Containers and other widgets carry no text of their own; their labels and buttons
            // are reached separately, since findChildren goes down the whole tree.
            continue;
        }
        out.push_back({text, QRect(widget->mapTo(&view, QPoint(0, 0)), widget->size()), widget});
    }
    // Reading order: by line (centres within a few pixels share a line), then left to right.
    std::stable_sort(out.begin(), out.end(), [](const Shown a, const Shown b) {
        // First pass by height only. Comparing left edges here for nearly equal centres would not
        // be a consistent order for sort, so lines are formed in a second step.
        return a.rect.center().y() < b.rect.center().y();
    });
    // Cuts the sorted list into lines and orders each by left edge. The distance is measured from
    // the first text of the line, not the previous one: centres at 100, 103 and 106 give a line of
    // 100 and 103, then a new line at 106, because 106 - 100 is more than 4.
    for (size_t start = 0; start < out.size();) {
        size_t end = start + 1;
        while (end < out.size() && out[end].rect.center().y() - out[start].rect.center().y() <= 4) {
            ++end;
        }
        std::stable_sort(
            out.begin() + qsizetype(start), out.begin() + qsizetype(end),
            [](const Shown a, const Shown b) { return a.rect.left() < b.rect.left(); });
        start = end;
    }
    return out;
}

// The texts alone, in reading order. Each call renders and walks the view again, so the result
// follows whatever the controller has just changed.
QStringList texts(MenuBarContent& view) {
    QStringList out;
    for (const Shown& shown : shownTexts(view)) {
        out << shown.text;
    }
    return out;
}

// The name a screen reader would speak, which may differ from the text shown. A widget without an
// accessible interface gives an empty string, so a comparison with a real name fails instead of
// crashing.
QString accessibleName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

// Adds to the harness an in-memory platform and views whose clock, screen height, permissions and
// quit action are fields of the fixture. The tests work the controller, settings, trust store and
// fake displays inherited from the harness and read the result in a view.
class MenuBarContentTest : public ControllerHarness {
protected:
    void SetUp() override {
        // An address of no interface here: the Wi-Fi listener cannot listen on it.
        wifiOptions.address = QHostAddress("192.0.2.1");
        platform = platform::Platform::make("memory");
        // The same object seen as its concrete type: the tests use it to set what the system
        // grants and to read which prompts and settings pages were asked for.
        desktop = std::dynamic_pointer_cast<platform::MemoryDesktop>(platform->permissions);
        platform::Platform::install(platform);
        ControllerHarness::SetUp();
    }
    // The views go first: they were given the controller, and their callbacks capture this
    // fixture. Only then does the harness take its part down, and the platform is uninstalled
    // last, the reverse of SetUp.
    void TearDown() override {
        views.clear();
        ControllerHarness::TearDown();
        platform::Platform::install(nullptr);
    }

    // Builds a view on the shared controller and keeps it until TearDown. The returned reference
    // stays valid when more views are added, because the vector moves the pointers and not the
    // views. Several views can therefore follow the same controller at once.
    MenuBarContent& view(PanelStyle style = PanelStyle::menuBar(), bool constrainHeight = true) {
        MenuBarServices services;
        services.scheduler = scheduler;
        // The callbacks read the fields each time they are called, so a test can move the clock or
        // change the screen after the view exists.
        services.now = [this] { return clock; };
        services.visibleScreenHeight = [this] { return screenHeight; };
        services.terminate = [this] { ++terminated; };
        views.push_back(std::make_unique<MenuBarContent>(
            controller, style, constrainHeight,
            [this] {
                // Counted so that a test can tell a fresh read of the permissions from a rebuild
                // that uses the stored snapshot.
                ++permissionReads;
                return permissions;
            },
            services));
        return *views.back();
    }

    // A view shown on the offscreen screen, so it refreshes as on a desktop.
    MenuBarContent& shownView(PanelStyle style = PanelStyle::menuBar()) {
        MenuBarContent& shown = view(style);
        shown.show();
        return shown;
    }

    // Returns the first match in reading order. Where a text is shown several times, such as a
    // side in both pickers, that is the topmost one.
    Shown find(MenuBarContent& v, const QString& text) {
        const std::vector<Shown> all = shownTexts(v);
        auto it =
            std::find_if(all.begin(), all.end(), [&](const Shown s) { return s.text == text; });
        if (it == all.end()) {
            ADD_FAILURE() << "not shown: " << text.toStdString();
            // The failure recorded above does not stop the test, and the widget here is null. A
            // caller that goes on to use the widget directly should assert on it first.
            return Shown{};
        }
        return *it;
    }

    // Clicks the button with this text; index counts those with the same text from 0 in reading
    // order. With index 1 the first match compares 1 with 0 and leaves 0, and the second match is
    // clicked.
    void press(MenuBarContent& v, const QString& text, int index = 0) {
        cache = shownTexts(v);
        for (const Shown& shown : cache) {
            // The order of the two conditions matters: index goes down only when the text matches,
            // so other texts are not counted.
            if (shown.text == text && index-- == 0) {
                auto* button = qobject_cast<QAbstractButton*>(shown.widget);
                // A fatal assertion in a helper ends only the helper. After a wrong press the test
                // itself goes on, with the failure recorded.
                ASSERT_NE(button, nullptr) << text.toStdString();
                QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
                // Lets work queued by the click finish, so that the caller can check the
                // controller and the view straight after the press.
                drain();
                return;
            }
        }
        FAIL() << "no button " << text.toStdString();
    }

    // A USB device waiting for approval.
    std::unique_ptr<Phone> pendingUsbPhone(int deviceID, const std::string& serial,
                                           const std::string& name = "iPhone de Lea") {
        // The caller must keep the returned phone for as long as the device should stay connected;
        // the tests reset it to unplug the device.
        auto phone = std::make_unique<Phone>(PhoneAuth::usb(), 1170, 2532, DeviceKind::iphone,
                                             StreamMode::extend, name);
        // The serial and device ID come with the transport, while the name comes from the phone.
        // The approval is pending only once the hello has been sent and drained.
        controller->handle(phone->link, LinkTransport::usb(serial, deviceID));
        phone->hello();
        drain();
        return phone;
    }

    // A USB device refused by not answering in time.
    void mutedPhone(int deviceID, const std::string& serial,
                    const std::string& name = "iPhone de Lea") {
        // The phone is local, so it is gone when this returns. The refusal stays in the
        // controller, which is what the callers look for.
        auto phone = pendingUsbPhone(deviceID, serial, name);
        // Lets the whole approval time pass. Any other device waiting for approval would run out
        // of time too, so this has to come before the pending device a test wants to keep.
        advance(AppController::approvalTimeout);
    }

    // Renders the view as it is and keeps the picture.
    QImage picture(MenuBarContent& v, const QString& name) {
        const QImage image = render(v);
        keep(image, name);
        // The corner pixel lies outside every section, so it shows the bare background in each
        // state that is pictured.
        EXPECT_TRUE(near(pixel(image, {1, 1}), Qt::white)) << "the background is white";
        return image;
    }

    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<platform::MemoryDesktop> desktop;
    std::vector<std::unique_ptr<MenuBarContent>> views;
    // Holds the list that press is walking while the click changes the view. Its widget pointers
    // are of no use after that.
    std::vector<Shown> cache;
    // What the view is told on its next read: accessibility first, then screen recording. It is
    // separate from what the in-memory desktop grants, so a test can make the two disagree.
    PermissionSnapshot permissions{true, true};
    int permissionReads = 0;
    // Read by the views for the standby countdown. Advancing the scheduler directly does not move
    // it; a test that wants a second to pass on screen changes both.
    Date clock = Date{} + std::chrono::hours(1000);
    // High enough for the panel to show all its content without scrolling. An empty value means
    // that there is no screen to measure.
    std::optional<double> screenHeight = 1400;
    int terminated = 0;
};

const QString waitingStatus = QString::fromUtf8("En attente d'un appareil");
const QString guardNoReport =
    QString::fromUtf8("Fen\u00eatres : surveillance activ\u00e9e (aucun changement d'\u00e9cran "
                      "encore)");
const QString codeHint = "Saisissez ce code sur votre iPhone";
const QString hint =
    QString::fromUtf8("C\u00f4t\u00e9 de l'\u00e9cran de l'ordinateur o\u00f9 se trouve "
                      "l'appareil : le curseur y passe en franchissant ce bord.");
// In the order of MenuText::pickerSides: the tests press sides[i] and expect pickerSides[i] to be
// stored, so the two lists must be kept in step.
const QStringList sides = {QString::fromUtf8("\u2190 Gauche"), QString::fromUtf8("\u2192 Droite"),
                           QString::fromUtf8("\u2191 Haut"), QString::fromUtf8("\u2193 Bas")};

// The picker section from its title to its hint. The iPhone row comes before the iPad row, which
// is why index 0 of a side's text in press means the iPhone and index 1 the iPad.
QStringList positions() {
    return QStringList{"Position des appareils", "Position de l'iPhone"} + sides +
           QStringList{"Position de l'iPad"} + sides + QStringList{hint};
}

TEST_F(MenuBarContentTest, WaitingShowsTheSectionsInOrderOnBothSurfaces) {
    for (PanelStyle style : {PanelStyle::menuBar(), PanelStyle::window()}) {
        const bool panel = style == PanelStyle::menuBar();
        SCOPED_TRACE(panel ? "panel" : "window");
        MenuBarContent& v = view(style);
        const QImage image = picture(v, panel ? "panel-waiting" : "window-waiting");
        // The whole list is compared, so an added, missing or moved text fails here, and both
        // surfaces must show the same texts.
        EXPECT_EQ(texts(v),
                  QStringList({"Tandemvue", waitingStatus, guardNoReport, "4 8 2 1", codeHint,
                               "Nouveau code"}) +
                      positions() +
                      QStringList({"Appareils de confiance",
                                   QString::fromUtf8("Aucun appareil autoris\u00e9."), "Quitter"}));
        EXPECT_EQ(v.width(), panel ? 300 : 360);

        // The accent chip, the code in the accent colour on its card, a white background.
        const Shown chip = find(v, waitingStatus);
        // The chip's fill is compared as it looks laid over the white background, because that
        // blended colour is what the picture contains.
        EXPECT_TRUE(
            holds(image, chip.rect, overWhite(TandemvueTheme::chipFill(ChipTone::accent)), 4));
        EXPECT_TRUE(holds(image, chip.rect, TandemvueTheme::accent(), 40));
        EXPECT_EQ(accessibleName(chip.widget), "Statut : " + waitingStatus);
        const Shown code = find(v, "4 8 2 1");
        EXPECT_TRUE(holds(image, code.rect, TandemvueTheme::accent(), 12));
        // The most frequent colour behind the digits must be the card's surface: the accent
        // belongs to the digits and not to the card.
        EXPECT_EQ(dominant(image, code.rect), TandemvueTheme::surface().rgb());
        // The accessible name separates the digits with commas, so the code is read digit by digit
        // and not as a number.
        EXPECT_EQ(accessibleName(code.widget), "Code d'appairage : 4, 8, 2, 1");
        EXPECT_TRUE(qobject_cast<QLabel*>(code.widget)->textInteractionFlags() &
                    Qt::TextSelectableByMouse);
        // The iPhone's side is on the right by default: its second button is the accent one.
        const Shown right = find(v, sides[1]);
        // Sampled one pixel in from the left edge at half height, where there is neither title nor
        // corner, so the pixel is the button's fill. The other side checks sample the same spot.
        EXPECT_TRUE(near(pixel(image, right.rect.topLeft() + QPoint(1, right.rect.height() / 2)),
                         TandemvueTheme::accent()))
            << pixel(image, right.rect.topLeft() + QPoint(1, right.rect.height() / 2)) << " at "
            << right.rect.x() << "," << right.rect.y();
        const Shown left = find(v, sides[0]);
        EXPECT_TRUE(near(pixel(image, left.rect.topLeft() + QPoint(1, left.rect.height() / 2)),
                         TandemvueTheme::surface2()));
        EXPECT_TRUE(holds(image, find(v, "Quitter").rect, overWhite(TandemvueTheme::muted()), 20));
    }
}

// The harness hands out 4821 first and 1357 next. The view must show the new code spaced out and
// drop the old one without being built by the test again.
TEST_F(MenuBarContentTest, NewCodeShowsTheNextCode) {
    MenuBarContent& v = view();
    press(v, "Nouveau code");
    EXPECT_EQ(controller->code(), "1357");
    EXPECT_TRUE(texts(v).contains("1 3 5 7"));
    EXPECT_FALSE(texts(v).contains("4 8 2 1"));
    picture(v, "panel-code-shown");
}

// Takes one controller and one view through five states. Each cause starts from the state the
// previous case left, so the cases cannot be reordered or run alone.
TEST_F(MenuBarContentTest, StatusChipTones) {
    struct Case {
        const char* name;
        std::function<void()> cause;
        QString text;
        ChipTone tone;
    };
    // Shared by the causes, which capture it by reference: the phone made while connecting is the
    // one that says hello in the next case and is dropped in the last.
    std::unique_ptr<Phone> phone;
    const Case cases[] = {
        {"waiting", [] {}, waitingStatus, ChipTone::accent},
        {"connecting",
         [&] {
             // Pairs with the code valid at that moment. Until the phone says hello the link is
             // only connecting, which is the state this case needs.
             phone = std::make_unique<Phone>(PhoneAuth::code(controller->code()));
             controller->handle(phone->link, LinkTransport::wifi());
         },
         QString::fromUtf8("Connexion Wi-Fi\u2026"), ChipTone::accent},
        {"streaming",
         [&] {
             phone->hello();
             drain();
         },
         QString::fromUtf8("Connect\u00e9 en Wi-Fi"), ChipTone::good},
        {"error-no-frames", [&] { advance(2 * AppController::watchdogStage); },
         "Erreur : Capture : aucune image recue", ChipTone::bad},
        {"error",
         [&] {
             // The earlier phone has to leave before a new one connects. Recording is disallowed
             // before the new hello, because the session that follows the hello is what fails on
             // it.
             phone.reset();
             drain();
             recordingAllowed = false;
             phone = std::make_unique<Phone>(PhoneAuth::code(controller->code()));
             controller->handle(phone->link, LinkTransport::wifi());
             phone->hello();
             drain();
         },
         QString::fromUtf8("Erreur : Enregistrement de l'\u00e9cran requis"), ChipTone::bad},
    };
    MenuBarContent& v = view();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.cause();
        // The tone is checked twice, from the controller's status here and on the chip widget
        // below, so a wrong mapping and a chip left out of date can be told apart.
        EXPECT_EQ(TandemvueTheme::chipTone(controller->status()), c.tone)
            << controller->status().text();
        const QImage image = picture(v, QString("panel-status-") + c.name);
        const Shown chip = find(v, c.text);
        // find returns a null widget when the text is missing, and the static_cast below would
        // then be used on null.
        ASSERT_NE(chip.widget, nullptr);
        EXPECT_EQ(static_cast<StatusChip*>(chip.widget)->tone(), c.tone);
        EXPECT_TRUE(holds(image, chip.rect, overWhite(TandemvueTheme::chipFill(c.tone)), 4));
        EXPECT_TRUE(holds(image, chip.rect, TandemvueTheme::ink(c.tone), 40));
        // Index 0 is the title, so the chip comes straight after it whatever the status says.
        EXPECT_EQ(texts(v).indexOf(c.text), 1);
    }
}

TEST_F(MenuBarContentTest, ApprovalCardAllowsTheDeviceShownOnIt) {
    MenuBarContent& v = view();
    // Held to the end of the test, so that the device is still connected when it is approved and
    // the status can become connected.
    auto phone = pendingUsbPhone(3, "0123456789abc");
    const QString title =
        QString::fromUtf8("\u00ab iPhone de Lea \u00bb (iPhone) branch\u00e9 en USB");
    const QImage image = picture(v, "panel-approval-pending");
    const QStringList shown = texts(v);
    // A long serial is shown as its first four and last four characters: 0123456789abc becomes
    // 0123, an ellipsis and 9abc. The case is the device's own here; the trusted row further down
    // shows it in capitals.
    const QString detail = QString::fromUtf8(
        "Nom d\u00e9clar\u00e9 par l'appareil. Num\u00e9ro de s\u00e9rie : 0123\u20269abc");
    EXPECT_EQ(shown.mid(0, 7), QStringList({"Tandemvue", "En attente d'autorisation", guardNoReport,
                                            title, detail, "Autoriser", "Refuser"}));
    EXPECT_LT(shown.indexOf("Refuser"), shown.indexOf("4 8 2 1"));

    // The two buttons share the row; the primary one is on the accent colour.
    const Shown allow = find(v, "Autoriser");
    const Shown refuse = find(v, "Refuser");
    // One pixel of difference is allowed, since an odd width cannot be split into two equal
    // halves.
    EXPECT_NEAR(allow.rect.width(), refuse.rect.width(), 1);
    EXPECT_EQ(allow.rect.top(), refuse.rect.top());
    // A third of the width to the left of the centre is still inside the button but clear of its
    // short title, so the pixel shows the fill.
    EXPECT_TRUE(near(pixel(image, allow.rect.center() + QPoint(-allow.rect.width() / 3, 0)),
                     TandemvueTheme::accent()));
    EXPECT_TRUE(near(pixel(image, refuse.rect.center() + QPoint(-refuse.rect.width() / 3, 0)),
                     overColor(TandemvueTheme::rail(), TandemvueTheme::surface())));

    // The card is one accessible group named after the device.
    QWidget* card = allow.widget->parentWidget()->parentWidget();
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), "Autorisation USB : " + title);

    // One press must do everything: no approval is left, the device is on the trusted list, the
    // card is gone and the session is connected.
    press(v, "Autoriser");
    EXPECT_FALSE(controller->pendingApproval());
    ASSERT_EQ(controller->trustedDevices().size(), 1u);
    EXPECT_FALSE(texts(v).contains("Autoriser"));
    EXPECT_TRUE(
        texts(v).contains(QString::fromUtf8("iPhone de Lea (iPhone) \u00b7 0123\u20269ABC")));
    EXPECT_TRUE(texts(v).contains(QString::fromUtf8("Connect\u00e9 en USB")));
    picture(v, "panel-approved");
}

// Covers both ways to be refused, by the button and by letting the time run out. They must give
// the same row, and retrying one must leave the other refused.
TEST_F(MenuBarContentTest, RefusingMutesTheDeviceAndRetryingUnmutesOnlyThatOne) {
    MenuBarContent& v = view();
    auto phone = pendingUsbPhone(3, "abc");
    press(v, "Refuser");
    // The entry keeps the device ID of the connection and the serial in capitals: abc went in, ABC
    // is stored.
    EXPECT_EQ(controller->mutedDevices(), (std::vector{MutedDevice{3, "ABC", "iPhone de Lea"}}));
    phone.reset();
    drain();
    mutedPhone(4, "def");
    ASSERT_EQ(controller->mutedDevices().size(), 2u);

    const QString refused = QString::fromUtf8("Appareil refus\u00e9 : iPhone de Lea");
    const QImage image = picture(v, "panel-muted-devices");
    const QStringList shown = texts(v);
    // Both devices carry the same name on purpose. The rows cannot be told apart by their text, so
    // the retry below proves that a button acts on its own device and not on a name.
    EXPECT_EQ(shown.count(refused), 2);
    EXPECT_EQ(shown.count(QString::fromUtf8("R\u00e9essayer")), 2);
    EXPECT_LT(shown.lastIndexOf(QString::fromUtf8("R\u00e9essayer")), shown.indexOf("4 8 2 1"));
    EXPECT_GT(shown.indexOf(refused), shown.indexOf(guardNoReport));
    EXPECT_TRUE(holds(image, find(v, QString::fromUtf8("R\u00e9essayer")).rect,
                      TandemvueTheme::accent(), 40));

    // The first row is device 3, refused first. Only device 4 may remain.
    press(v, QString::fromUtf8("R\u00e9essayer"), 0);
    EXPECT_EQ(controller->mutedDevices(), (std::vector{MutedDevice{4, "DEF", "iPhone de Lea"}}));
    EXPECT_EQ(texts(v).count(refused), 1);
}

TEST_F(MenuBarContentTest, TrustedDevicesAreListedAndRemoved) {
    MenuBarContent& v = view();
    const QString emptyList = QString::fromUtf8("Aucun appareil autoris\u00e9.");
    EXPECT_TRUE(texts(v).contains(emptyList));
    // Written straight to the trust store, which the controller does not notice. The view would go
    // on showing the empty list until the controller publishes it again.
    trust->add("0123456789ABC", "Atelier", DeviceKind::ipad, Date{});
    trust->add("XYZ", "Mon iPhone", DeviceKind::iphone, Date{});
    controller->removeTrusted("absent"); // refreshes the published list
    drain();

    const QString atelier = QString::fromUtf8("Atelier (iPad) \u00b7 0123\u20269ABC");
    const QImage image = picture(v, "panel-trusted-list");
    const QStringList shown = texts(v);
    EXPECT_FALSE(shown.contains(emptyList));
    // The section is located by its title, so the check does not depend on how many texts come
    // before it. The two devices are expected in the order they were added.
    const qsizetype title = shown.indexOf("Appareils de confiance");
    EXPECT_EQ(shown.mid(title, 6), QStringList({"Appareils de confiance", atelier, "Retirer",
                                                QString::fromUtf8("Mon iPhone (iPhone) \u00b7 XYZ"),
                                                "Retirer", "Quitter"}));
    const Shown remove = find(v, "Retirer");
    EXPECT_TRUE(holds(image, remove.rect, TandemvueTheme::bad(), 40));
    // Every row has the same button text, so the accessible name has to say which device it
    // removes, with the serial shortened as in the row.
    EXPECT_EQ(accessibleName(remove.widget),
              QString::fromUtf8("Retirer Atelier, num\u00e9ro de s\u00e9rie 0123\u20269ABC, des "
                                "appareils de confiance"));

    // Index 0 is the first row, Atelier; the other device must stay trusted.
    press(v, "Retirer", 0);
    ASSERT_EQ(controller->trustedDevices().size(), 1u);
    EXPECT_EQ(controller->trustedDevices()[0].serial, "XYZ");
    EXPECT_FALSE(texts(v).contains(atelier));
}

TEST_F(MenuBarContentTest, StandbyRowCountsDownAndReleases) {
    MenuBarContent& v = view();
    // 119.01 seconds are left and the row says 120: the remainder is rounded up. One second later
    // 118.01 are left, shown as 119. After 125 more the remainder is negative and is held at 0.
    controller->setStandbyUntil(clock + std::chrono::milliseconds(119010));
    const QString line = QString::fromUtf8("\u00c9cran virtuel conserv\u00e9 encore 120 s");
    const QString release = QString::fromUtf8("Lib\u00e9rer maintenant");
    const QImage image = picture(v, "panel-standby-countdown");
    const QStringList shown = texts(v);
    EXPECT_EQ(shown.mid(2, 3), QStringList({guardNoReport, line, release}));
    const Shown button = find(v, release);
    EXPECT_TRUE(holds(image, button.rect, TandemvueTheme::accent(), 40));
    EXPECT_EQ(accessibleName(button.widget),
              QString::fromUtf8("Lib\u00e9rer maintenant l'\u00e9cran virtuel conserv\u00e9"));
    EXPECT_EQ(button.widget->accessibleDescription(),
              QString::fromUtf8("D\u00e9truit l'\u00e9cran virtuel tout de suite ; les "
                                "fen\u00eatres peuvent bouger une fois"));
    EXPECT_EQ(accessibleName(find(v, line).widget), line);
    // The line and its button share a parent that is one accessible group, as with the approval
    // card.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button.widget->parentWidget())->role(),
              QAccessible::Grouping);

    // Each second the line is read again from the clock.
    clock += std::chrono::seconds(1);
    // The clock alone changes nothing on screen; the tick of the scheduler is what makes the row
    // read it again.
    scheduler->advance(1);
    EXPECT_TRUE(
        texts(v).contains(QString::fromUtf8("\u00c9cran virtuel conserv\u00e9 encore 119 s")));
    // Past the end, until the controller clears it, the row shows 0 s.
    clock += std::chrono::seconds(125);
    scheduler->advance(1);
    EXPECT_TRUE(
        texts(v).contains(QString::fromUtf8("\u00c9cran virtuel conserv\u00e9 encore 0 s")));

    press(v, release);
    // The fake displays record each release with its reason and flag. One entry shows that the
    // press asked exactly once.
    EXPECT_EQ(displays->releases, (std::vector<std::pair<std::string, bool>>{{"bouton", false}}));
    // The end of the standby is cleared by hand here, and the row must go with it.
    controller->setStandbyUntil(std::nullopt);
    EXPECT_FALSE(texts(v).contains(release));
}

TEST_F(MenuBarContentTest, WindowGuardLineFollowsTheLastReport) {
    MenuBarContent& v = view();
    // Of the five values the line shows three: a snapshot of 12 windows, 3 to put back and 2 put
    // back. The last one does not appear in the text.
    controller->setWindowGuardReport(GuardReport{true, 12, 3, 2, 1});
    EXPECT_EQ(texts(v)[2], QString::fromUtf8("Fen\u00eatres : prot\u00e9g\u00e9es \u00b7 "
                                             "derni\u00e8re restauration : 2 remises sur 3 "
                                             "(clich\u00e9 de 12)"));
    const QImage image = picture(v, "panel-window-guard");
    EXPECT_TRUE(holds(image, find(v, texts(v)[2]).rect, overWhite(TandemvueTheme::muted()), 20));
}

TEST_F(MenuBarContentTest, MissingPermissionsShowTheirCardsAndOpenTheirSettings) {
    permissions = {false, false};
    // The view chooses its cards from the permissions field, while a press asks the desktop. Both
    // are set to missing here, and they are made to differ at the end of the test.
    desktop->setAccessibilityTrusted(false);
    desktop->setScreenCaptureAllowed(false);
    MenuBarContent& v = shownView();
    const QString accessibility = QString::fromUtf8(
        "Accessibilit\u00e9 requise. D\u00e9j\u00e0 coch\u00e9e ? Retirez Tandemvue puis "
        "rajoutez-le.");
    const QString recording = QString::fromUtf8(
        "Enregistrement de l'\u00e9cran requis. D\u00e9j\u00e0 coch\u00e9 ? Retirez Tandemvue "
        "puis rajoutez-le.");
    const QString open = QString::fromUtf8("Ouvrir les r\u00e9glages");
    const QImage image = picture(v, "panel-permissions-missing");
    const QStringList shown = texts(v);
    EXPECT_FALSE(shown.contains(guardNoReport));
    // The cards stand between the code and the pickers, accessibility first. Both buttons have the
    // same text, so the presses below tell them apart by index.
    EXPECT_EQ(shown.mid(shown.indexOf("Nouveau code"), 6),
              QStringList({"Nouveau code", accessibility, open, recording, open,
                           "Position des appareils"}));
    const Shown button = find(v, open);
    EXPECT_TRUE(near(pixel(image, button.rect.center() + QPoint(-button.rect.width() / 3, 0)),
                     TandemvueTheme::accent()));

    press(v, open, 0);
    press(v, open, 1);
    // One press gives one prompt and opens one settings page, and the pages are recorded in the
    // order of the presses.
    EXPECT_EQ(desktop->accessibilityRequests(), 1);
    EXPECT_EQ(desktop->screenCaptureRequests(), 1);
    const auto opened = desktop->openedURLs();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].ends_with("#Privacy_Accessibility"));
    EXPECT_TRUE(opened[1].ends_with("#Privacy_ScreenCapture"));
    // The cards stay until a refresh finds the permission granted.
    EXPECT_TRUE(texts(v).contains(recording));
    // Grants recording alone. The field is not looked at until the refresh interval has passed,
    // and then just that card goes.
    permissions = {false, true};
    scheduler->advance(MenuBarContent::refreshInterval);
    EXPECT_FALSE(texts(v).contains(recording));
    EXPECT_TRUE(texts(v).contains(accessibility));

    // A granted permission never prompts again; the settings page still opens. The cards
    // show from the view's snapshot while the system already grants both.
    permissions = {false, false};
    scheduler->advance(MenuBarContent::refreshInterval);
    ASSERT_TRUE(texts(v).contains(recording));
    desktop->setAccessibilityTrusted(true);
    desktop->setScreenCaptureAllowed(true);
    press(v, open, 0);
    press(v, open, 1);
    EXPECT_EQ(desktop->accessibilityRequests(), 1) << "no second prompt";
    EXPECT_EQ(desktop->screenCaptureRequests(), 1) << "no second request";
    const auto again = desktop->openedURLs();
    // The desktop keeps every page opened since the start: entries 0 and 1 are from the first
    // presses, 2 and 3 from these.
    ASSERT_EQ(again.size(), 4u);
    EXPECT_TRUE(again[2].ends_with("#Privacy_Accessibility"));
    EXPECT_TRUE(again[3].ends_with("#Privacy_ScreenCapture"));
}

TEST_F(MenuBarContentTest, PermissionsAreReadOnlyWhileShownOrOnActivation) {
    MenuBarContent& v = view();
    // Before the first showing each build reads afresh.
    const int before = permissionReads;
    EXPECT_GE(before, 1);
    // A new code makes the view build itself again, which is used here to see where the
    // permissions come from. With no snapshot stored yet, the build costs exactly one read.
    controller->newCode();
    EXPECT_EQ(permissionReads, before + 1);
    // Nothing is stored before the first showing, which is why each build so far had to read.
    EXPECT_FALSE(v.permissions());
    scheduler->advance(10);
    EXPECT_EQ(permissionReads, before + 1) << "not shown: the timer reads nothing";

    v.show();
    EXPECT_TRUE(v.isOnScreen());
    ASSERT_TRUE(v.permissions());
    // Taken after show, so the reads that the showing itself makes are not counted below.
    const int shown = permissionReads;
    controller->newCode(); // rebuilt from the stored snapshot
    EXPECT_EQ(permissionReads, shown);
    scheduler->advance(MenuBarContent::refreshInterval);
    EXPECT_EQ(permissionReads, shown + 1);
    // One read per interval: one from the step before and three here make four.
    scheduler->advance(3 * MenuBarContent::refreshInterval);
    EXPECT_EQ(permissionReads, shown + 4);

    // Hiding stops the periodic reads, and ten more seconds add none.
    v.hide();
    EXPECT_FALSE(v.isOnScreen());
    scheduler->advance(10);
    EXPECT_EQ(permissionReads, shown + 4);
    // Activation of the application reads, shown or not.
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(permissionReads, shown + 5);
}

TEST_F(MenuBarContentTest, SidePickersShowAndSetTheStoredSides) {
    // Stored before the view is built, so the first build must already show it.
    settings->setSide(MenuText::pickerSides[2], DeviceKind::ipad);
    MenuBarContent& v = view();
    const QImage image = picture(v, "panel-sides");
    // Filled in reading order: 0 to 3 are the iPhone's sides and 4 to 7 the iPad's.
    std::vector<QAbstractButton*> buttons;
    for (const Shown& shown : shownTexts(v)) {
        if (sides.contains(shown.text)) {
            buttons.push_back(qobject_cast<QAbstractButton*>(shown.widget));
        }
    }
    ASSERT_EQ(buttons.size(), 8u);
    // The iPhone has its default, the right, at index 1. The iPad was set to the top, at 4 + 2 =
    // 6.
    const std::vector<bool> selected = {false, true, false, false, false, false, true, false};
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(buttons[i])->state().selected, selected[i]);
        const QRect rect(buttons[i]->mapTo(&v, QPoint(0, 0)), buttons[i]->size());
        EXPECT_TRUE(near(pixel(image, rect.topLeft() + QPoint(1, rect.height() / 2)),
                         selected[i] ? TandemvueTheme::accent() : TandemvueTheme::surface2()));
        EXPECT_TRUE(holds(image, rect,
                          selected[i] ? TandemvueTheme::onAccent() : TandemvueTheme::text(), 40));
        EXPECT_GE(rect.height(), 28);
        EXPECT_NEAR(rect.width(), buttons[0]->width(), 1) << "the row is shared equally";
    }
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(buttons[6]);
    EXPECT_EQ(top->text(QAccessible::Name), "Position de l'iPad : Haut");
    EXPECT_TRUE(top->state().selected);
    // The choice is exposed as a selected button, not as a checkbox, so a screen reader must not
    // announce it as something to tick.
    EXPECT_FALSE(top->state().checkable);
    EXPECT_EQ(top->role(), QAccessible::Button);

    // Pressing a side sets it for that kind; pressing the selected one calls it all the same.
    int announced = 0;
    // Counts the announcements of the settings. The second press below chooses the side already
    // stored, so a total of 2 shows that it is not skipped.
    QObject::connect(settings.get(), &TandemvueSettings::objectDidChange, [&] { ++announced; });
    press(v, sides[0], 0);
    EXPECT_EQ(settings->side(DeviceKind::iphone), MenuText::pickerSides[0]);
    // The press on the iPhone's row must leave the iPad's side alone.
    EXPECT_EQ(settings->side(DeviceKind::ipad), MenuText::pickerSides[2]);
    press(v, sides[2], 1);
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(settings->side(DeviceKind::ipad), MenuText::pickerSides[2]);
    const QImage after = picture(v, "panel-sides-after");
    const Shown left = find(v, sides[0]);
    EXPECT_TRUE(near(pixel(after, left.rect.topLeft() + QPoint(1, left.rect.height() / 2)),
                     TandemvueTheme::accent()));
}

// The window "main" by keyboard alone: Tab walks the controls in reading order with a visible
// ring, Space works them, and the rebuilt view keeps the focus on the control just used.
TEST_F(MenuBarContentTest, TheWindowWorksFromTheKeyboard) {
    MenuBarContent& v = shownView(PanelStyle::window());
    v.activateWindow();
    // Keyboard focus exists only in the active window; without this wait the focus widget could
    // still be null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    // Looks the focus up anew on each call, because the control that had it is replaced when the
    // view is rebuilt. Null also means that the focus is on something other than a button.
    auto focused = [] { return qobject_cast<QAbstractButton*>(QApplication::focusWidget()); };
    auto tab = [&] {
        QWidget* at = QApplication::focusWidget();
        QTest::keyClick(at != nullptr ? at : &v, Qt::Key_Tab);
    };

    // The window gives the first control the focus; Tab goes on from there.
    ASSERT_NE(focused(), nullptr);
    QStringList order{focused()->text()};
    // Ten controls in all: the code button, four sides twice and the quit button. The first
    // already has the focus, so nine presses reach the last, and the tenth below comes round
    // again.
    for (int i = 0; i < 9; ++i) {
        tab();
        ASSERT_NE(focused(), nullptr) << "a press of Tab lands on a control";
        order << focused()->text();
    }
    EXPECT_EQ(order, QStringList({"Nouveau code"}) + sides + sides + QStringList({"Quitter"}));
    tab();
    EXPECT_EQ(focused()->text(), "Nouveau code") << "the order goes round";

    // Space asks for a new code; the rebuilt view shows it and its button keeps the ring.
    QAbstractButton* used = focused();
    QTest::keyClick(used, Qt::Key_Space);
    drain();
    EXPECT_EQ(controller->code(), "1357");
    EXPECT_TRUE(texts(v).contains("1 3 5 7"));
    ASSERT_NE(focused(), nullptr);
    EXPECT_NE(focused(), used) << "a control of the new view";
    EXPECT_EQ(focused()->text(), "Nouveau code");
    EXPECT_TRUE(v.isAncestorOf(focused()));
    // Measured after the rebuild, from the button that now has the focus. The ring is looked for
    // one pixel below its top edge, at mid-width.
    const QRect button(focused()->mapTo(&v, QPoint(0, 0)), focused()->size());
    QImage image = picture(v, "window-keyboard-focus");
    EXPECT_TRUE(
        near(pixel(image, {button.center().x(), button.top() + 1}), TandemvueTheme::accent(), 40))
        << pixel(image, {button.center().x(), button.top() + 1});

    // The iPad's "Haut": Space selects it, and the focus stays on it, now filled.
    for (int i = 0; i < 7; ++i) {
        tab();
    }
    ASSERT_EQ(focused()->text(), sides[2]);
    QTest::keyClick(focused(), Qt::Key_Space);
    drain();
    // Both rows have a button with this text; the stored side and the accessible name below show
    // that the iPad's was used.
    EXPECT_EQ(settings->side(DeviceKind::ipad), MenuText::pickerSides[2]);
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused()->text(), sides[2]);
    EXPECT_EQ(accessibleName(focused()), "Position de l'iPad : Haut");
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(focused())->state().selected);
    const QRect side(focused()->mapTo(&v, QPoint(0, 0)), focused()->size());
    image = picture(v, "window-keyboard-side");
    // The selected button is filled with the accent, on which an accent ring would not be seen.
    // Its ring is drawn in the colour used on the accent, a little inside the edge.
    EXPECT_TRUE(
        near(pixel(image, {side.center().x(), side.top() + 3}), TandemvueTheme::onAccent(), 40))
        << "the ring on the accent";
    EXPECT_TRUE(near(pixel(image, side.topLeft() + QPoint(1, side.height() / 2)),
                     TandemvueTheme::accent()));
}

// In a short window the view scrolls to the control the keyboard is on, and is back there
// after the rebuild that its action causes.
TEST_F(MenuBarContentTest, TheKeyboardScrollsAShortWindowToItsControl) {
    screenHeight = 360; // a window of 320
    MenuBarContent& v = shownView(PanelStyle::window());
    v.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    ASSERT_TRUE(v.scrolls());
    auto* scroll = v.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    auto focused = [] { return qobject_cast<QAbstractButton*>(QApplication::focusWidget()); };
    // True only when the whole button lies inside the visible part of the scroll area. A button
    // cut at the edge does not count.
    auto inView = [&] {
        const QRect shown(focused()->mapTo(scroll->viewport(), QPoint(0, 0)), focused()->size());
        return scroll->viewport()->rect().contains(shown);
    };
    // The iPad's "Bas", the last side button, below the window's height.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_NE(focused(), nullptr);
    ASSERT_EQ(focused()->text(), sides[3]);
    // Measured in the content, not in the window: the button starts beyond the 320 visible, so it
    // can be in view only because the area has scrolled.
    EXPECT_GT(focused()->mapTo(v.sections(), QPoint(0, 0)).y(), 320);
    EXPECT_TRUE(inView());

    QTest::keyClick(focused(), Qt::Key_Space);
    drain();
    EXPECT_EQ(settings->side(DeviceKind::ipad), MenuText::pickerSides[3]);
    // The rebuild has made new buttons and could have left the area at the top; focus and position
    // must both be restored.
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused()->text(), sides[3]);
    EXPECT_TRUE(inView()) << "scrolled back to it";
    picture(v, "window-keyboard-scrolled");

    // A click on a side in sight, in a view scrolled by hand, keeps the view where it was.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
    const int scrolled = scroll->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    QAbstractButton* seen = nullptr;
    for (auto* button : v.sections()->findChildren<QAbstractButton*>()) {
        const QRect shown(button->mapTo(scroll->viewport(), QPoint(0, 0)), button->size());
        // Only a button entirely in sight will do: one partly hidden would give the view a reason
        // to scroll.
        if (sides.contains(button->text()) && scroll->viewport()->rect().contains(shown)) {
            seen = button;
            break;
        }
    }
    ASSERT_NE(seen, nullptr);
    // Shows that the click really caused a change and so a rebuild. Without it the unchanged
    // scroll position could simply mean that nothing happened.
    QSignalSpy changes(controller.get(), &AppController::objectDidChange);
    QTest::mouseClick(seen, Qt::LeftButton, {}, seen->rect().center());
    drain();
    EXPECT_GE(changes.count(), 1) << "the view was built again";
    // Read through the same scroll area as before: the rebuild replaces the sections' controls and
    // not the area around them.
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
}

TEST_F(MenuBarContentTest, QuitHasTheShortcutOnlyInThePanel) {
    // Both surfaces are alive together on one controller, so the shortcut must be decided by each
    // view's style and not by shared state.
    MenuBarContent& panel = view(PanelStyle::menuBar());
    MenuBarContent& window = view(PanelStyle::window());
    auto* panelQuit = qobject_cast<QAbstractButton*>(find(panel, "Quitter").widget);
    auto* windowQuit = qobject_cast<QAbstractButton*>(find(window, "Quitter").widget);
    ASSERT_TRUE(panelQuit && windowQuit);
    // Qt maps this modifier to the Command key on macOS.
    EXPECT_EQ(panelQuit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(windowQuit->shortcut().isEmpty());
    EXPECT_EQ(accessibleName(panelQuit), "Quitter Tandemvue");
    // The panel is 300 wide with 16 kept free on each side, which leaves 268.
    EXPECT_EQ(panelQuit->width(), 300 - 32) << "stretched to the full width";
    press(panel, "Quitter");
    press(window, "Quitter");
    EXPECT_EQ(terminated, 2);
}

TEST_F(MenuBarContentTest, SurfacesSizeAndScrollByTheScreen) {
    struct Case {
        const char* name;
        PanelStyle style;
        bool constrain;
        std::optional<double> screen;
        bool scrolls;
        std::optional<int> height; // none: the content's natural height
    };
    // The window takes the screen less 40, up to 780: 900 gives 780 and 500 gives 460. Without a
    // screen it takes the full 780. The panel scrolls only when its content does not fit, and is
    // still 320 high on a screen of 300. Unconstrained, both ignore the screen and take their
    // natural height.
    const Case cases[] = {
        {"panel on a tall screen", PanelStyle::menuBar(), true, 1400, false, std::nullopt},
        {"panel on a short screen", PanelStyle::menuBar(), true, 300, true, 320},
        {"panel without a screen", PanelStyle::menuBar(), true, std::nullopt, false, std::nullopt},
        {"window", PanelStyle::window(), true, 900, true, 780},
        {"window on a short screen", PanelStyle::window(), true, 500, true, 460},
        {"window without a screen", PanelStyle::window(), true, std::nullopt, true, 780},
        {"window unconstrained", PanelStyle::window(), false, 300, false, std::nullopt},
        {"panel unconstrained", PanelStyle::menuBar(), false, 300, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the view is built, so the view is sized for this case from the start.
        screenHeight = c.screen;
        MenuBarContent& v = view(c.style, c.constrain);
        EXPECT_EQ(v.scrolls(), c.scrolls);
        EXPECT_EQ(v.width(), int(c.style.width()));
        // The height the sections need at this style's width. It is worked out from the layout
        // because it depends on the fonts and on how the texts wrap.
        const int natural = v.sections()->layout()->totalHeightForWidth(int(c.style.width()));
        EXPECT_EQ(v.height(), c.height.value_or(natural));
        if (c.scrolls) {
            auto* scroll = v.findChild<QScrollArea*>();
            ASSERT_NE(scroll, nullptr);
            EXPECT_EQ(scroll->widget(), v.sections());
            // The scroll bar stays hidden, so the sections keep the full width while the content
            // can still be scrolled.
            EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        }
    }
    screenHeight = 300;
    picture(view(PanelStyle::menuBar()), "panel-scrolled");
}

// Why a text is not read in full where it is shown; empty when it is. A text with a line limit
// may end in an ellipsis.
QString textFault(QWidget* widget) {
    // Has to come before the plain label check: a wrapped text is also found as a label, and that
    // check would measure all its lines as one.
    if (auto* wrapped = qobject_cast<WrappedText*>(widget)) {
        const QRect inner = wrapped->contentsRect();
        const QFontMetricsF metrics(wrapped->font());
        const QStringList lines = wrapped->shownLines();
        for (const QString& line : lines) {
            // Half a pixel is allowed because text widths are fractional while the label's width
            // is a whole number.
            if (metrics.horizontalAdvance(line) > inner.width() + 0.5) {
                return "a line wider than its label: " + line;
            }
        }
        // The last line needs no leading below it. Three lines with a spacing of 16 and a leading
        // of 1 need 3 * 16 - 1 = 47.
        if (double(lines.size()) * metrics.lineSpacing() - metrics.leading() > inner.height() + 1) {
            return QString("%1 lines in a label %2 high").arg(lines.size()).arg(inner.height());
        }
        // Only the two-line refused row and the one-line trusted rows may be cut.
        const bool elided = wrapped->isElided();
        // A limit of 0 means no limit, so an ellipsis there is a loss and not a choice.
        if (elided && wrapped->maxLines() == 0) {
            return "cut without a line limit";
        }
        // Wrapping drops the spaces at the line breaks, so both sides are compared without spaces;
        // any other difference is a lost character.
        if (!elided && lines.join("").remove(' ') != QString(wrapped->text()).remove(' ')) {
            return "characters lost: " + lines.join('|');
        }
        return {};
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const QFontMetrics metrics(label->font());
        if (metrics.horizontalAdvance(label->text()) > label->contentsRect().width() ||
            metrics.height() > label->contentsRect().height()) {
            return "one line larger than its label";
        }
        return {};
    }
    if (auto* plain = qobject_cast<PlainButton*>(widget)) {
        return QFontMetrics(plain->font()).horizontalAdvance(plain->text()) > plain->width()
                   ? "a button narrower than its title"
                   : QString();
    }
    if (auto* styled = qobject_cast<StyledButton*>(widget)) {
        // The title may wrap, so the question is not its width but whether the button is as high
        // as the wrapped title needs.
        return styled->heightForWidth(styled->width()) > styled->height()
                   ? QString("a button lower than its title: %1 for %2")
                         .arg(styled->height())
                         .arg(styled->heightForWidth(styled->width()))
                   : QString();
    }
    // The side buttons shrink their title, then cut it, as their design allows.
    return {};
}

// The program's longest texts, each on both surfaces: every status it can show, device names of
// the 64 bytes a hello allows with and without spaces, and a refusal three lines long. Nothing
// passes the surface's right edge, and no text is cut but where a line limit is set.
TEST_F(MenuBarContentTest, TheLongestTextsFitOnBothSurfaces) {
    const std::string spaced = "Tablette de la salle de r\u00e9union du troisi\u00e8me \u00e9tage "
                               "c\u00f4t\u00e9 mer";
    const std::string unbroken =
        "TabletteDeLaSalleDeR\u00e9unionDuTroisi\u00e8me\u00c9tageC\u00f4t\u00e9JardinNum\u00e9ro";
    // Counted in UTF-8 bytes, where an accented letter takes two: the name with spaces has 59
    // characters. The checks stop an edited name from quietly falling short of the limit.
    ASSERT_EQ(spaced.size(), 64u);
    ASSERT_EQ(unbroken.size(), 64u);

    std::unique_ptr<Phone> phone;
    // Brings the controller back to waiting between cases: a pending device is refused, the phone
    // unplugged, the session's grace waited out and the injected failures cleared. Refusing leaves
    // the device muted, which named undoes for its own cases.
    auto drop = [&] {
        if (controller->pendingApproval()) {
            controller->refusePending(*controller->pendingApproval());
        }
        phone.reset();
        // Past the grace a session keeps after its link is gone.
        advance(AppController::graceSeconds + 1);
        encoders->error.reset();
        displays->makeError.reset();
        recordingAllowed = true;
        controller->setWindowGuardReport(std::nullopt);
        controller->setStandbyUntil(std::nullopt);
    };
    // Stops at the connecting state, before the hello. It is a case of its own, and the cases that
    // need a failing session call it first and set their failure before the phone says hello.
    auto wifiPhone = [&] {
        drop();
        phone = std::make_unique<Phone>(PhoneAuth::code(controller->code()));
        controller->handle(phone->link, LinkTransport::wifi());
    };
    // One device waiting for approval, one refused and one trusted, all with the name.
    auto named = [&](const std::string& name) {
        // The name is copied into the returned function, which runs long after this call has
        // ended. The rest is captured by reference and lives as long as the test.
        return [&, name] {
            drop();
            controller->removeTrusted("LONG0000000");
            // A copy, because retrying a device takes it off the controller's list while this loop
            // goes through it.
            const std::vector<MutedDevice> muted = controller->mutedDevices();
            for (const MutedDevice& device : muted) {
                controller->retryMuted(device);
            }
            trust->add("LONG0000000", name, DeviceKind::ipad, Date{});
            controller->removeTrusted("absent"); // publishes the list again
            // The refused device must come first: mutedPhone lets the approval time run out, which
            // would refuse the pending one as well.
            mutedPhone(9, "muted0000000", name);
            phone = pendingUsbPhone(8, "pending0000", name);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> cause;
        QString status;
        std::optional<std::string> device; // shown in the approval, refused and trusted rows
    };
    // Run in order on one controller. The streaming cases carry on from the connecting case before
    // them, and the refused capture needs the Wi-Fi session that is streaming at that point.
    const Case cases[] = {
        {"waiting", [] {}, "En attente d'un appareil", {}},
        // The longest window-guard line and the standby countdown with its button.
        {"guard-and-standby",
         [&] {
             controller->setWindowGuardReport(GuardReport{true, 12345, 9999, 9998, 1, 42});
             controller->setStandbyUntil(clock + std::chrono::seconds(600));
         },
         "En attente d'un appareil",
         {}},
        {"connecting-wifi", wifiPhone, "Connexion Wi-Fi\u2026", {}},
        {"streaming-wifi",
         [&] {
             phone->hello();
             drain();
         },
         "Connect\u00e9 en Wi-Fi",
         {}},
        {"capture-refused",
         [&] {
             // Calls the error handler that the session gave to its capture, as a failing capture
             // would. The message of the exception ends up in the status after its prefix.
             capture().onError(std::make_exception_ptr(
                 std::runtime_error("capture d'ecran refusee par le serveur X")));
             drain();
         },
         "Erreur : Capture : capture d'ecran refusee par le serveur X",
         {}},
        {"no-frames",
         [&] {
             wifiPhone();
             phone->hello();
             drain();
             // No frame is ever delivered, so after two stages of the watchdog the session is
             // reported as failed.
             advance(2 * AppController::watchdogStage);
         },
         "Erreur : Capture : aucune image recue",
         {}},
        {"encoder",
         [&] {
             wifiPhone();
             // Set after wifiPhone, whose drop clears the injected errors, and before the hello,
             // which starts the session that meets it. The display and recording cases follow the
             // same order.
             encoders->error = "HEVCEncoder error -2147483648";
             phone->hello();
             drain();
         },
         "Erreur : Encodeur : HEVCEncoder error -2147483648",
         {}},
        {"display",
         [&] {
             wifiPhone();
             displays->makeError = DisplayError(DisplayError::unsupported);
             phone->hello();
             drain();
         },
         "Erreur : \u00c9cran virtuel indisponible",
         {}},
        {"recording",
         [&] {
             wifiPhone();
             recordingAllowed = false;
             phone->hello();
             drain();
         },
         "Erreur : Enregistrement de l'\u00e9cran requis",
         {}},
        {"wifi-listen",
         [&] {
             drop();
             controller->startTransports();
         },
         "Erreur : Wi-Fi : \u00e9coute impossible (adresse absente de cette machine)",
         {}},
        {"connecting-usb",
         [&] {
             // The failed listener of the case before is stopped first, so that its error does not
             // stay in the status.
             controller->stopTransports();
             drop();
             phone = std::make_unique<Phone>(PhoneAuth::usb());
             controller->handle(phone->link, LinkTransport::usb("usb000000000", 5));
         },
         "Connexion USB\u2026",
         {}},
        {"streaming-usb",
         [&] {
             phone->hello();
             drain();
             // A USB device is connected only after approval, so the pending one that the hello
             // has just created is approved here.
             controller->approvePending(*controller->pendingApproval());
             drain();
         },
         "Connect\u00e9 en USB",
         {}},
        {"name-with-spaces", named(spaced), "En attente d'autorisation", spaced},
        {"name-without-spaces", named(unbroken), "En attente d'autorisation", unbroken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is caused once and then looked at on both surfaces; causing it again for the
        // second would start from a different state.
        c.cause();
        for (PanelStyle style : {PanelStyle::menuBar(), PanelStyle::window()}) {
            const bool panel = style == PanelStyle::menuBar();
            SCOPED_TRACE(panel ? "panel" : "window");
            MenuBarContent& v = view(style);
            picture(v, QString("long-%1-%2").arg(c.name, panel ? "panel" : "window"));
            const Shown chip = find(v, c.status);
            EXPECT_NE(qobject_cast<StatusChip*>(chip.widget), nullptr) << "the status chip";
            EXPECT_EQ(v.sections()->width(), v.width());

            for (QWidget* widget : v.findChildren<QWidget*>()) {
                // Just the widgets inside the sections matter; the scroll area's own parts around
                // them have no text to fit.
                if (!widget->isVisibleTo(&v) || v.sections() == nullptr ||
                    !v.sections()->isAncestorOf(widget)) {
                    continue;
                }
                const QRect rect(widget->mapTo(&v, QPoint(0, 0)), widget->size());
                EXPECT_GE(rect.left(), 0) << widget->metaObject()->className();
                // QRect counts its right edge as the last pixel inside, so in a panel 300 wide the
                // largest value allowed is 299.
                EXPECT_LE(rect.right(), v.width() - 1)
                    << widget->metaObject()->className() << " at " << rect.left() << "+"
                    << rect.width();
                const QString fault = textFault(widget);
                EXPECT_TRUE(fault.isEmpty()) << fault.toStdString();
            }
            if (!c.device) {
                continue;
            }
            const QString name = QString::fromStdString(*c.device);
            const QString refused = QString::fromUtf8("Appareil refus\u00e9 : ") + name;
            const Shown row = find(v, refused);
            auto* label = qobject_cast<WrappedText*>(row.widget);
            ASSERT_NE(label, nullptr);
            // Three lines of text, two shown, the second ending in an ellipsis.
            const WrappedText whole(refused, label->font(), Qt::black);
            // The same text in a label without a limit needs at least three lines at this width.
            // That proves the two lines shown are cut by the limit and that the name is long
            // enough to test it.
            EXPECT_GE(whole.heightForWidth(label->width()), 3 * label->fontMetrics().lineSpacing());
            const QStringList lines = label->shownLines();
            ASSERT_EQ(lines.size(), 2);
            EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8("Appareil refus\u00e9 :")))
                << lines[0];
            EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1];
            EXPECT_TRUE(label->isElided());
            // The approval title has no such cut: the full name must be there, since it is what
            // the user decides on.
            EXPECT_TRUE(
                texts(v).contains(QString::fromUtf8("\u00ab ") + name +
                                  QString::fromUtf8(" \u00bb (iPhone) branch\u00e9 en USB")));
        }
    }
    controller->stopTransports();
}

} // namespace
} // namespace tandemvue::test
