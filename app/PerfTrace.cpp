/*
 * Builds one text line per timing step of a named run and hands it to a sink. A start opens a run
 * and resets its times, each mark gives the time since that start and since the previous mark, and
 * markOnce filters repeats before passing on to mark. Name, times and seen steps share one lock.
 */
#include "app/PerfTrace.hpp"

#include "app/Diagnostics.hpp"

#include <cmath>

namespace tandemvue {

namespace {

// Halves away from zero.
long long ms(double seconds) {
    return std::llround(seconds * 1000.0);
}

} // namespace

PerfTrace::PerfTrace(Clock now, Sink sink)
    : now_(now ? std::move(now) : Clock(systemUptime)), sink_(std::move(sink)) {}

PerfTrace& PerfTrace::shared() {
    static PerfTrace trace;
    return trace;
}

void PerfTrace::osSink(const std::string& line) {
    // The journal has no signposts; the log line is the whole trace here.
    DiagLog::category("Perf").info("{}", line);
}

void PerfTrace::start(const std::string& name) {
    std::string line;
    {
        std::lock_guard guard(lock_);
        name_ = name;
        t0_ = now_();
        last_ = t0_;
        seen_.clear();
        line = name + ": start";
    }
    if (sink_) {
        sink_(line);
    }
}

void PerfTrace::mark(const std::string& step) {
    std::string line;
    {
        std::lock_guard guard(lock_);
        if (!name_) {
            return;
        }
        const double t = now_();
        // With a start at 10.0 s, a previous mark at 10.2 and now at 10.25, the line ends in "+250
        // ms (+50 ms)".
        line = *name_ + ": " + step + " +" + std::to_string(ms(t - t0_)) + " ms (+" +
               std::to_string(ms(t - last_)) + " ms)";
        last_ = t;
    }
    if (sink_) {
        sink_(line);
    }
}

void PerfTrace::markOnce(const std::string& step) {
    bool inserted = false;
    {
        // The scope ends before mark is called, because mark takes this same non-recursive lock.
        std::lock_guard guard(lock_);
        inserted = seen_.insert(step).second;
    }
    if (inserted) {
        mark(step);
    }
}

} // namespace tandemvue
