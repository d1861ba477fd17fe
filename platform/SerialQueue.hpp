#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tandemvue::platform {

// One worker thread running its tasks one after the other, in the order they are due.
// Destroying the queue drops the tasks not yet started and waits for the running one, except
// when a task destroys its own queue: the worker then finishes that task and exits by itself.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void post(std::function<void()> task);
    // Runs the task once the delay has passed, after the tasks already due by then.
    void postAfter(double seconds, std::function<void()> task);
    bool isCurrent() const;

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace tandemvue::platform
