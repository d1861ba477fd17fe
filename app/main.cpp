// The Tandemvue application: listens for devices on Wi-Fi and USB until SIGINT, SIGTERM or
// SIGHUP, or until the session or the machine ends.
#include "app/App.hpp"
#include "app/Diagnostics.hpp"
#include "app/MenuBar/MenuBarScenes.hpp"
#include "app/Termination.hpp"
#include "platform/Platform.hpp"
#include "platform/x11/InstanceClaim.hpp"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// The port and the pairing code as the window shows them, each time one changes. The code only
// ever goes to standard output, never to the log channels.
class Announcer {
public:
    explicit Announcer(const tandemvue::AppController& controller) : controller_(controller) {}

    void update() {
        if (const uint16_t port = controller_.wifiPort(); port != 0 && port != port_) {
            port_ = port;
            std::printf("Port : %u\n", unsigned(port));
        }
        if (controller_.code() != code_) {
            code_ = controller_.code();
            std::printf("Code : %s\n", code_.c_str());
        }
        std::fflush(stdout);
    }

private:
    const tandemvue::AppController& controller_;
    uint16_t port_ = 0;
    std::string code_;
};

} // namespace

int main(int argc, char** argv) {
    // Without a display server (the in-process desktop on a headless machine) the windows are
    // drawn offscreen, so the program still runs and prints its code.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tandemvue");
    QApplication::setQuitOnLastWindowClosed(false);

    // One instance drives an X display's outputs: a second one leaves before touching anything.
    std::unique_ptr<tandemvue::platform::x11::InstanceClaim> claim;
    if (const QByteArray chosen = qgetenv("TANDEMVUE_PLATFORM"), display = qgetenv("DISPLAY");
        (chosen.isEmpty() || chosen == "x11") && !display.isEmpty() &&
        tandemvue::platform::x11::InstanceClaim::take(display.toStdString(), claim) ==
            tandemvue::platform::x11::InstanceClaim::Outcome::heldElsewhere) {
        tandemvue::DiagLog::display().error(
            "lancement : une autre instance tourne deja sur l'affichage {}, arret",
            display.toStdString());
        std::fprintf(stderr,
                     "Tandemvue tourne déjà sur l'affichage %s : cette instance s'arrête.\n",
                     display.constData());
        return 3;
    }

    if (!tandemvue::Termination::catchSignals()) {
        return 1;
    }

    tandemvue::platform::Platform::install(tandemvue::platform::Platform::fromEnvironment());
    auto controller = tandemvue::AppEnvironment::shared().controller();

    Announcer announcer(*controller);
    QObject::connect(controller.get(), &tandemvue::AppController::objectDidChange, &app,
                     [&announcer] { announcer.update(); });
    // The listener may come back on a new port after a failure.
    QTimer portWatch;
    QObject::connect(&portWatch, &QTimer::timeout, &app, [&announcer] { announcer.update(); });
    portWatch.start(1000);
    announcer.update();

    // Goes before the application object: nothing calls back into it afterwards.
    tandemvue::Termination termination(controller,
                                       tandemvue::platform::Platform::shared()->workspace);
    termination.watchProcess();
    tandemvue::MenuBarScenes scenes(controller, [&termination] { termination.begin(); });
    scenes.start();

    const int code = app.exec();
    termination.finishAfterLoop();
    return code;
}
