#include "app/Termination.hpp"

#include "app/App.hpp"
#include "app/AppController.hpp"
#include "app/Transport/NWLink.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace tandemvue {

namespace {

// The whole ending, from its start to the end of the loop or of the process.
constexpr int endingMsecs = 2000;

int signalPipe[2] = {-1, -1};
// What started the ending; read by the signal handler.
enum Cause : int { none, notASignal, aHangUp, aSignal };
std::atomic<int> cause{none};
static_assert(std::atomic<int>::is_always_lock_free);
// The process's exit comes on the main thread, the signals on any.
std::atomic<Termination*> watching{nullptr};

void onSignal(int number) {
    // A hang-up is never asked again: a closing terminal sends one from the shell, then one from
    // the kernel as the shell goes, and systemd sends one with its SIGTERM, taken first or not.
    const bool hangUp = number == SIGHUP;
    int started = none;
    if (cause.compare_exchange_strong(started, hangUp ? aHangUp : aSignal)) {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
    } else if (started == aSignal && !hangUp) {
        // Asked again while it ends: at once, as the signal itself would.
        ::signal(number, SIG_DFL);
        ::raise(number);
    } else if (started == aHangUp && !hangUp) {
        cause.compare_exchange_strong(started, aSignal);
    }
    // An ending that something else started goes on: a power-off's SIGTERM follows logind's
    // word by moments.
}

void startedByOtherThanASignal() {
    int started = none;
    cause.compare_exchange_strong(started, notASignal);
}

} // namespace

// exit() called while the loop still runs (the toolkit's own end when its X connection broke).
// A thread's objects go before any static one, so everything still stands when this goes.
struct ExitWatch {
    ~ExitWatch() {
        if (Termination* termination = watching) {
            termination->endWithoutLoop();
        }
    }
};

Termination::Termination(std::shared_ptr<AppController> controller,
                         std::shared_ptr<platform::Workspace> workspace)
    : controller_(std::move(controller)), workspace_(std::move(workspace)) {
    if (workspace_) {
        observer_ = workspace_->addObserver(platform::SystemNotification::willTerminate, [this] {
            startedByOtherThanASignal();
            QMetaObject::invokeMethod(
                this, [this] { begin(); }, Qt::QueuedConnection);
        });
    }
}

Termination::~Termination() {
    if (watching == this) {
        watching = nullptr;
    }
    endEvents();
}

bool Termination::catchSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe");
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The terminal or the login session closing.
    ::sigaction(SIGHUP, &action, nullptr);
    return true;
}

void Termination::watchProcess() {
    if (signalPipe[0] >= 0) {
        // A signal caught before this is read at the loop's first turn.
        signals_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        connect(signals_.get(), &QSocketNotifier::activated, this, [this] {
            char byte = 0;
            while (::read(signalPipe[0], &byte, 1) > 0) {
            }
            begin();
        });
    }
    watching = this;
    thread_local ExitWatch exitWatch;
    (void)exitWatch;
}

void Termination::begin() {
    if (ending_) {
        return;
    }
    ending_ = true;
    startedByOtherThanASignal();
    deadline_ = QDeadlineTimer(endingMsecs);
    if (signals_) {
        signals_->setEnabled(false);
    }
    controller_->shutdown();
    // Lets the displays' removal go out, and the capture and the encoder end, and the links
    // write out what they hold (a bye last), before the loop ends; what does not end in time is
    // not waited for.
    QTimer::singleShot(200, this, [this] {
        auto* wait = new QTimer(this);
        connect(wait, &QTimer::timeout, this, [this, wait] {
            if ((!controller_->isRetiring() && !NWLink::closingHoldBytes()) ||
                deadline_.hasExpired()) {
                wait->stop();
                ended();
            }
        });
        wait->start(20);
    });
}

void Termination::ended() {
    ended_ = true;
    if (ownLoop_) {
        ownLoop_->quit();
    } else {
        QCoreApplication::quit();
    }
}

void Termination::finishAfterLoop() {
    if (ended_ || endedWithoutLoop_) {
        return;
    }
    // The loop ended without us (a session manager's die, a quit from elsewhere).
    begin();
    QEventLoop loop;
    ownLoop_ = &loop;
    loop.exec();
    ownLoop_ = nullptr;
}

void Termination::endWithoutLoop() {
    if (endedWithoutLoop_) {
        return;
    }
    endedWithoutLoop_ = true;
    if (!ending_) {
        ending_ = true;
        startedByOtherThanASignal();
        deadline_ = QDeadlineTimer(endingMsecs);
        controller_->shutdown();
    }
    NWLink::finishClosing(int(deadline_.remainingTime()));
    endEvents();
}

void Termination::endEvents() {
    if (eventsEnded_) {
        return;
    }
    eventsEnded_ = true;
    if (workspace_ && observer_) {
        workspace_->removeObserver(*observer_);
    }
    removeLiveObservers();
    if (workspace_) {
        workspace_->endEvents();
    }
}

} // namespace tandemvue
