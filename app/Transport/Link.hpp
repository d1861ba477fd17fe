#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/Geometry.hpp"
#include "protocol/Handshake.hpp"
#include "protocol/TouchEvent.hpp"
#include "protocol/TypedError.hpp"

#include <QUuid>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

// What a device session reaches the outside world through. Every call and every callback of
// these seams happens on the main thread.
namespace tandemvue {

// The kind of the current session's link (the protocol has its own, ordered the other way).
enum class LinkKind : uint8_t { usb, wifi };

inline std::ostream& operator<<(std::ostream& os, LinkKind kind) {
    return os << (kind == LinkKind::usb ? "usb" : "wifi");
}

// A USB device waiting for the user's approval.
struct DeviceIdentity {
    std::string serial; // as the transport gave it, not normalised
    int deviceID = 0;
    std::string displayName;
    DeviceKind kind = DeviceKind::iphone;
    QUuid promptID; // fresh per prompt, so an answer to an older prompt never matches

    std::string shortSerial() const;
    std::string kindLabel() const;

    bool operator==(const DeviceIdentity&) const = default;
};

// Byte-stream connection to the device, without framing. Links are shared objects
// (std::shared_ptr); setting a callback to empty removes it.
class Link {
public:
    using DataHandler = std::function<void(ByteView)>;
    using CloseHandler = std::function<void()>;

    virtual ~Link() = default;

    // Never fails towards the caller; bytes sent after the link ended are dropped.
    virtual void send(ByteView bytes) = 0;

    // Every chunk from the device, in order, with arbitrary boundaries.
    virtual DataHandler onData() const = 0;
    virtual void setOnData(DataHandler handler) = 0;

    // At most once, when the link ends without a local close(); no data follows it.
    virtual CloseHandler onClose() const = 0;
    virtual void setOnClose(CloseHandler handler) = 0;

    // Local close: no callback afterwards, bytes already sent are still flushed. Idempotent.
    virtual void close() = 0;
};

class BackpressureLink : public Link {
public:
    using BackpressureHandler = std::function<void(bool)>;

    // true when unsent bytes rise above the high mark, false once back at the low mark;
    // the calls alternate, starting with true.
    virtual BackpressureHandler onBackpressure() const = 0;
    virtual void setOnBackpressure(BackpressureHandler handler) = 0;
};

// A link whose callbacks are plain fields, read and written as they are.
class StoredCallbacksLink : public BackpressureLink {
public:
    DataHandler onData() const override { return onData_; }
    void setOnData(DataHandler handler) override { onData_ = std::move(handler); }
    CloseHandler onClose() const override { return onClose_; }
    void setOnClose(CloseHandler handler) override { onClose_ = std::move(handler); }
    BackpressureHandler onBackpressure() const override { return onBackpressure_; }
    void setOnBackpressure(BackpressureHandler handler) override {
        onBackpressure_ = std::move(handler);
    }

protected:
    DataHandler onData_;
    CloseHandler onClose_;
    BackpressureHandler onBackpressure_;
};

class InputInjecting {
public:
    virtual ~InputInjecting() = default;
    // `rect` is in global desktop points.
    virtual void inject(const TouchEvent& event, const Rect& rect) = 0;
    // Ends a press in progress, if any.
    virtual void release() = 0;
};

// Identity token of one display request of one session. Copies name the same lease; every
// default-constructed lease is a new one.
class DisplayLease {
public:
    DisplayLease() : identity_(std::make_shared<Identity>()) {}

    bool operator==(const DisplayLease& other) const { return identity_ == other.identity_; }
    size_t hash() const { return std::hash<const void*>()(identity_.get()); }

private:
    struct Identity {
        char unused = 0;
    };
    std::shared_ptr<const Identity> identity_;
};

struct DisplayRequest {
    int width = 0;
    int height = 0;
    double scale = 1;
    StreamMode mode = StreamMode::extend;
    DeviceKind device = DeviceKind::iphone;
    DisplayLease lease;

    // The lease is deliberately left out: the same five values are the same request.
    bool operator==(const DisplayRequest& other) const {
        return width == other.width && height == other.height && scale == other.scale &&
               mode == other.mode && device == other.device;
    }
};

struct ProvidedDisplay {
    uint32_t id = 0;
    Rect bounds;     // global desktop points
    int cropTop = 0; // pixels left out at the top (under the menu bar); 0 in mirror mode
    double scale = 1;
    std::optional<int> encodedWidth; // absent: the requested width applies
    std::optional<int> encodedHeight;
    std::optional<Rect> sourceRect; // points, when not the whole display
    bool placementFailed = false;

    bool operator==(const ProvidedDisplay&) const = default;
};

struct DisplayErrorCases {
    enum class Case : uint8_t { unsupported, displayLost, cancelled };
    static constexpr Case unsupported = Case::unsupported;
    static constexpr Case displayLost = Case::displayLost;
    static constexpr Case cancelled = Case::cancelled;
    static const char* name(Case value) noexcept;
};
using DisplayError = TypedError<DisplayErrorCases>;

inline std::ostream& operator<<(std::ostream& os, DisplayError::Case v) {
    return os << DisplayError::name(v);
}

// What the provider knows of a lease's display right now.
class LiveBounds {
public:
    enum class Case : uint8_t { live, unknown, offline };

    static LiveBounds live(const Rect& display, const Rect& mainDisplay) {
        return LiveBounds(Case::live, display, mainDisplay);
    }
    static LiveBounds unknown() { return LiveBounds(Case::unknown, {}, {}); }
    static LiveBounds offline() { return LiveBounds(Case::offline, {}, {}); }

    Case value() const { return case_; }
    // Meaningful only for live values.
    const Rect& display() const { return display_; }
    const Rect& mainDisplay() const { return main_; }

    bool operator==(const LiveBounds&) const = default;

private:
    LiveBounds(Case value, const Rect& display, const Rect& mainDisplay)
        : case_(value), display_(display), main_(mainDisplay) {}
    Case case_;
    Rect display_;
    Rect main_;
};

// The virtual-display subsystem as a session sees it. Providers are shared objects.
class DisplayProviding {
public:
    virtual ~DisplayProviding() = default;

    virtual QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest request) = 0;
    // Throws DisplayError::unsupported unless the provider supplies its own.
    virtual QCoro::Task<ProvidedDisplay> resizeDisplay(DisplayRequest request);
    // The owning session ended; the provider may keep the display on standby.
    virtual void destroyDisplay(const DisplayLease& lease) = 0;
    // The session ended before its display was delivered.
    virtual void cancelDisplay(const DisplayLease&) {}
    virtual void destroyAllDisplays() {}
    virtual LiveBounds liveBounds(const DisplayLease&) { return LiveBounds::unknown(); }
    virtual void releaseStandby(const std::string& /*reason*/, bool /*immediate*/) {}
    virtual void recheckStandbyAuthorization() {}
};

class Cancellable {
public:
    virtual ~Cancellable() = default;
    // Stops the action if it has not started; later or repeated calls do nothing. Dropping the
    // token does not cancel.
    virtual void cancel() = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs the action once on the main thread after `seconds`, unless cancelled first.
    virtual std::shared_ptr<Cancellable> after(double seconds, std::function<void()> action) = 0;
};

// The scheduler of the running program, on the main queue.
class MainScheduler : public Scheduler {
public:
    std::shared_ptr<Cancellable> after(double seconds, std::function<void()> action) override;
};

// `co_await sleepFor(scheduler, seconds)` resumes the coroutine from a scheduler action, so a
// test's manual clock drives the wait.
class SchedulerSleep {
public:
    SchedulerSleep(Scheduler& scheduler, double seconds)
        : scheduler_(scheduler), seconds_(seconds) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        scheduler_.after(seconds_, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}

private:
    Scheduler& scheduler_;
    double seconds_;
};

inline SchedulerSleep sleepFor(Scheduler& scheduler, double seconds) {
    return SchedulerSleep(scheduler, seconds);
}

} // namespace tandemvue

template <> struct std::hash<tandemvue::DisplayLease> {
    size_t operator()(const tandemvue::DisplayLease& lease) const { return lease.hash(); }
};
