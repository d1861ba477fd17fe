#pragma once

#include "platform/Workspace.hpp"

#include <QObject>
#include <QSocketNotifier>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace tandemvue {

class AppController;

// How the process ends, whichever way out it takes. Quit, SIGINT, SIGTERM and SIGHUP, and the
// desktop's will-terminate (logind, the X server gone) run the controller's shutdown, then end
// the event loop once the capture and the encoder are done, 2 s at most; a signal while it ends
// ends the process at once. When the toolkit ends the process itself from inside the loop (the
// X connection broke), the same shutdown runs on the way out and the device's bye is written
// without the loop. Destroying it, before the application object goes, takes back every
// observer and ends the desktop's events, so that no callback runs after that.
// One per process, on the main thread.
class Termination : public QObject {
public:
    Termination(std::shared_ptr<AppController> controller,
                std::shared_ptr<platform::Workspace> workspace);
    ~Termination() override;
    Termination(const Termination&) = delete;
    Termination& operator=(const Termination&) = delete;

    // Catches SIGINT, SIGTERM and SIGHUP from now on, for the instance made later; false when
    // they cannot be caught.
    static bool catchSignals();
    // Takes the signals caught and the process's exit.
    void watchProcess();
    // Every way out comes here; only the first does anything.
    void begin();

private:
    static void atExit();
    static void onMessage(QtMsgType type, const QMessageLogContext& context,
                          const QString& message);
    void endWithoutLoop();
    void endEvents();

    std::shared_ptr<AppController> controller_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::optional<platform::ObserverToken> observer_;
    std::unique_ptr<QSocketNotifier> signals_;
    bool ending_ = false;
    bool eventsEnded_ = false;
    bool endedWithoutLoop_ = false;
    int waited_ = 0;
};

} // namespace tandemvue
