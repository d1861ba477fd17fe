#pragma once

// Stand-ins for what a computer-side session reaches through its seams: an in-memory link whose
// far end the test plays, a display provider whose builds the test can hold back or fail, and
// an injector that records what it is given. Header-only: only the app tests use them.

#include "app/Transport/Link.hpp"

#include <coroutine>
#include <optional>
#include <vector>

namespace tandemvue::test {

// The computer's end of an in-memory connection; the device's end is the test.
class MemoryLink : public StoredCallbacksLink {
public:
    // --- The computer's side (what the session sees) ---
    void send(ByteView bytes) override {
        if (!ended()) {
            sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        }
    }
    void close() override {
        if (!closed_) {
            closed_ = true;
            onData_ = nullptr;
            onClose_ = nullptr;
        }
    }

    // --- The device's side ---
    // Bytes from the device, as one chunk.
    void deliver(ByteView bytes) {
        if (!ended() && onData_) {
            auto handler = onData_;
            handler(bytes);
        }
    }
    // The connection dies under the computer.
    void lose() {
        if (ended()) {
            return;
        }
        lost_ = true;
        onData_ = nullptr;
        if (auto handler = std::move(onClose_)) {
            handler();
        }
    }
    void backpressure(bool on) {
        if (auto handler = onBackpressure_) {
            handler(on);
        }
    }
    // Everything the computer sent since the last call.
    Bytes takeSent() { return std::exchange(sent_, {}); }

    bool closedLocally() const { return closed_; }
    bool ended() const { return closed_ || lost_; }
    bool hasHandlers() const { return onData_ || onClose_; }

private:
    Bytes sent_;
    bool closed_ = false;
    bool lost_ = false;
};

// A provider whose displays are made at once, or held until the test lets them go.
class FakeDisplays : public DisplayProviding {
public:
    // What a build delivers; its size follows the request unless encoded sizes are set.
    ProvidedDisplay provided{7, Rect(1512, 0, 390, 844), 0, 3, {}, {}, {}, false};
    // Applied when a held build is let go, or at once when nothing is held.
    std::optional<DisplayError> makeError;
    std::optional<DisplayError> resizeError;
    bool resizeSupported = true;
    bool hold = false;
    LiveBounds live = LiveBounds::unknown();

    std::vector<DisplayRequest> made;
    std::vector<DisplayRequest> resized;
    std::vector<DisplayLease> destroyed;
    std::vector<DisplayLease> cancelled;
    std::vector<DisplayLease> liveAsked;

    QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest request) override {
        made.push_back(request);
        co_await Held{*this};
        if (makeError) {
            throw *makeError;
        }
        co_return provided;
    }

    QCoro::Task<ProvidedDisplay> resizeDisplay(DisplayRequest request) override {
        resized.push_back(request);
        co_await Held{*this};
        if (!resizeSupported) {
            throw DisplayError(DisplayError::unsupported);
        }
        if (resizeError) {
            throw *resizeError;
        }
        ProvidedDisplay display = provided;
        display.bounds.size = {request.width / request.scale, request.height / request.scale};
        display.scale = request.scale;
        co_return display;
    }

    void destroyDisplay(const DisplayLease& lease) override { destroyed.push_back(lease); }
    void cancelDisplay(const DisplayLease& lease) override { cancelled.push_back(lease); }
    LiveBounds liveBounds(const DisplayLease& lease) override {
        liveAsked.push_back(lease);
        return live;
    }

    size_t heldCount() const { return held_.size(); }
    // Lets every held build finish, with the errors as they are set now.
    void release() {
        auto held = std::exchange(held_, {});
        for (auto handle : held) {
            handle.resume();
        }
    }
    // Fails what is still held, so no task outlives a test.
    void finishAll() {
        hold = false;
        makeError = DisplayError(DisplayError::cancelled);
        resizeError = DisplayError(DisplayError::cancelled);
        release();
    }

private:
    struct Held {
        FakeDisplays& owner;
        bool await_ready() const noexcept { return !owner.hold; }
        void await_suspend(std::coroutine_handle<> handle) { owner.held_.push_back(handle); }
        void await_resume() const noexcept {}
    };
    std::vector<std::coroutine_handle<>> held_;
};

class RecordingInjector : public InputInjecting {
public:
    struct Injected {
        TouchEvent event;
        Rect rect;
    };
    void inject(const TouchEvent& event, const Rect& rect) override {
        injected.push_back({event, rect});
    }
    void release() override { ++releases; }

    std::vector<Injected> injected;
    int releases = 0;
};

} // namespace tandemvue::test
