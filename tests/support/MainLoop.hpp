#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tandemvue::test {

// Spins the real main loop until `done()` holds or a generous limit passes; false on a hang.
template <typename Done> bool spinUntil(Done done, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
}

} // namespace tandemvue::test
