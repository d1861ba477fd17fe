/*
 * Adds a ring-buffer sink to an existing logger for the object's life, so a test can read back
 * formatted messages.
 */
#pragma once

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

namespace tandemvue::test {

// Collects what one logger writes, as "level message", while it lives.
class LogCapture {
public:
    // Past 200 messages the oldest are dropped.
    explicit LogCapture(spdlog::logger& logger)
        : logger_(logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)) {
        // The empty line ending keeps each entry free of a trailing newline.
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%l %v", spdlog::pattern_time_type::local, ""));
        logger_.sinks().push_back(sink_);
    }
    // The last sink goes, so captures on one logger must end in reverse order.
    ~LogCapture() { logger_.sinks().pop_back(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    spdlog::logger& logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

} // namespace tandemvue::test
