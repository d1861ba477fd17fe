#include "app/Termination.hpp"

#include "app/App.hpp"
#include "app/AppController.hpp"
#include "app/Transport/NWLink.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace tandemvue {

namespace {

int signalPipe[2] = {-1, -1};
// Set by the first way out; read by the signal handler.
std::atomic<bool> stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Messages come from any thread.
std::atomic<Termination*> watching{nullptr};
QtMessageHandler previousHandler = nullptr;

void onSignal(int number) {
    if (stopping.exchange(true)) {
        // Asked again while it ends: at once, as the signal itself would.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

Termination::Termination(std::shared_ptr<AppController> controller,
                         std::shared_ptr<platform::Workspace> workspace)
    : controller_(std::move(controller)), workspace_(std::move(workspace)) {
    if (workspace_) {
        observer_ = workspace_->addObserver(platform::SystemNotification::willTerminate, [this] {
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
    previousHandler = qInstallMessageHandler(onMessage);
    std::atexit(atExit);
}

// Qt's xcb platform says this, then calls exit() itself, when its connection to the X server
// breaks: the last moment at which everything still stands.
void Termination::onMessage(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) {
        if (Termination* termination = watching) {
            termination->endWithoutLoop();
        }
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    }
}

void Termination::begin() {
    if (ending_) {
        return;
    }
    ending_ = true;
    stopping = true;
    if (signals_) {
        signals_->setEnabled(false);
    }
    controller_->shutdown();
    // Lets the last bytes (a bye) and the displays' removal go out, and the capture and the
    // encoder end, before the loop ends; a capture that does not stop is not waited for long.
    QTimer::singleShot(200, this, [this] {
        auto* wait = new QTimer(this);
        connect(wait, &QTimer::timeout, this, [this] {
            if (!controller_->isRetiring() || ++waited_ > 100) {
                QCoreApplication::quit();
            }
        });
        wait->start(20);
    });
}

// exit() called while the loop still runs. The statics made since watchProcess() are gone by
// now: only what stands until the end is touched.
void Termination::atExit() {
    if (Termination* termination = watching) {
        NWLink::finishClosing(1000);
        termination->endEvents();
    }
}

void Termination::endWithoutLoop() {
    if (endedWithoutLoop_) {
        return;
    }
    endedWithoutLoop_ = true;
    if (!ending_) {
        ending_ = true;
        stopping = true;
        controller_->shutdown();
    }
    NWLink::finishClosing(1000);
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
