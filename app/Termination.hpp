#pragma once

#include "platform/Workspace.hpp"

#include <QDeadlineTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QtGlobal>

#include <memory>
#include <optional>

class QEventLoop;

namespace tandemvue {

class AppController;
struct ExitWatch;

// How the process ends, whichever way out it takes. Quit, SIGINT, SIGTERM and SIGHUP, the
// desktop's will-terminate (logind, the X server gone) and an event loop that another ended (a
// session manager's die) run the controller's shutdown once, then end the event loop once the
// capture and the encoder are done and the closing links wrote out what they hold, 2 s at most.
// A second SIGINT or SIGTERM while it ends ends the process at once, when a signal started the
// ending. When the toolkit ends the process itself from inside the loop (the X connection
// broke), the same shutdown runs on the way out and the device's bye is written without the
// loop. Destroying it, before the application object goes, takes back every observer and ends
// the desktop's events, so that no callback runs after that. One per process, on the main
// thread.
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
    // After the event loop returned: an ending that did not run, or did not finish, runs to its
    // end in a loop of its own.
    void finishAfterLoop();

private:
    friend struct ExitWatch;
    void ended();
    void endWithoutLoop();
    void endEvents();

    std::shared_ptr<AppController> controller_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::optional<platform::ObserverToken> observer_;
    std::unique_ptr<QSocketNotifier> signals_;
    QDeadlineTimer deadline_;
    QEventLoop* ownLoop_ = nullptr;
    bool ending_ = false;
    bool ended_ = false;
    bool eventsEnded_ = false;
    bool endedWithoutLoop_ = false;
};

} // namespace tandemvue
