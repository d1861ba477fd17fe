// The Tandemvue application: listens for devices on Wi-Fi and USB until SIGINT, SIGTERM or
// SIGHUP, or until the session or the machine ends.
#include "app/App.hpp"
#include "app/Diagnostics.hpp"
#include "app/MenuBar/MenuBarScenes.hpp"
#include "platform/Platform.hpp"
#include "platform/x11/InstanceClaim.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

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

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The terminal or the login session closing.
    ::sigaction(SIGHUP, &action, nullptr);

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

    QSocketNotifier stopper(signalPipe[0], QSocketNotifier::Read);
    bool stopping = false;
    auto terminate = [&] {
        if (stopping) {
            return;
        }
        stopping = true;
        stopper.setEnabled(false);
        controller->shutdown();
        // Lets the last bytes (a bye) and the displays' removal go out, and the capture and the
        // encoder end, before the loop ends; a capture that does not stop is not waited for
        // long.
        QTimer::singleShot(200, &app, [&app, controller] {
            auto* wait = new QTimer(&app);
            auto waited = std::make_shared<int>(0);
            QObject::connect(wait, &QTimer::timeout, &app, [controller, waited] {
                if (!controller->isRetiring() || ++*waited > 100) {
                    QCoreApplication::quit();
                }
            });
            wait->start(20);
        });
    };
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
        }
        terminate();
    });

    // The display server going away, or the machine shutting down.
    if (auto platform = tandemvue::platform::Platform::shared(); platform->workspace) {
        platform->workspace->addObserver(
            tandemvue::platform::SystemNotification::willTerminate, [&app, &terminate] {
                QMetaObject::invokeMethod(&app, terminate, Qt::QueuedConnection);
            });
    }

    tandemvue::MenuBarScenes scenes(controller, terminate);
    scenes.start();

    return app.exec();
}
