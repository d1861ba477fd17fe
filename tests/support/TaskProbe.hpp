#pragma once

#include "support/MainLoop.hpp"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tandemvue::test {

// Starts a task and records how it ends (value or exception), so a test can drive it with a
// manual scheduler and look at the outcome. QCoro::waitFor hangs on a task that throws.
template <typename T> class TaskProbe {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

public:
    explicit TaskProbe(QCoro::Task<T>&& task) { run(std::move(task)); }
    TaskProbe(const TaskProbe&) = delete;
    TaskProbe& operator=(const TaskProbe&) = delete;

    bool done() const { return done_; }
    bool failed() const { return error_ != nullptr; }
    std::exception_ptr error() const { return error_; }
    // The value (true for a task without one); rethrows the task's exception.
    const Stored& value() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
        if (!value_) {
            throw std::logic_error("task not finished");
        }
        return *value_;
    }
    // The exception as E, when the task threw one.
    template <typename E> std::optional<E> errorAs() const {
        try {
            if (error_) {
                std::rethrow_exception(error_);
            }
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

private:
    QCoro::Task<> run(QCoro::Task<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                value_.emplace(true);
            } else {
                value_.emplace(co_await task);
            }
        } catch (...) {
            error_ = std::current_exception();
        }
        done_ = true;
    }

    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

} // namespace tandemvue::test
