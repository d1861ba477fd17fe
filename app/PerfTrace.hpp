#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tandemvue {

// Timing lines from the acceptance of a session to its first encoded frame. Safe from any
// thread; the sink is called outside the lock, so it may be slow or log.
class PerfTrace {
public:
    using Clock = std::function<double()>; // seconds
    using Sink = std::function<void(const std::string&)>;

    explicit PerfTrace(Clock now = nullptr, Sink sink = osSink);

    // Uptime clock, lines to the "Perf" logger.
    static PerfTrace& shared();
    static void osSink(const std::string& line);

    void start(const std::string& name);
    // Nothing before the first start.
    void mark(const std::string& step);
    // Once per run; a step marked before the first start stays suppressed until a start.
    void markOnce(const std::string& step);

private:
    std::mutex lock_;
    Clock now_;
    Sink sink_;
    std::optional<std::string> name_;
    double t0_ = 0;
    double last_ = 0;
    std::set<std::string> seen_;
};

} // namespace tandemvue
