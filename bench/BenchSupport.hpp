#pragma once

// What the benchmarks that run the composed controller on this thread's event loop share.
#include "support/DeviceDriver.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <vector>

namespace tandemvue::bench {

// Runs the event loop for that long, busy.
inline void pumpFor(double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (double(timer.elapsed()) < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// For the device driver's waits: the program runs meanwhile.
inline void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// The device says goodbye and waits until the computer has closed the link.
inline void endSession(test::DeviceDriver& device) {
    device.sendBye();
    device.waitForClosed(test::DeviceDriver::defaultTimeout, pump);
}

inline double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

} // namespace tandemvue::bench
