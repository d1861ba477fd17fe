#pragma once

#include "app/Transport/Link.hpp"

#include <functional>
#include <memory>

namespace tandemvue {

// Wraps a USB link so that the connector hears of every close, while the holder hears only of a
// loss, never of its own close.
class ObservedLink final : public BackpressureLink,
                           public std::enable_shared_from_this<ObservedLink> {
public:
    // `didClose(byHolder)` is called exactly once.
    static std::shared_ptr<ObservedLink> make(std::shared_ptr<Link> inner,
                                              std::function<void(bool byHolder)> didClose);

    void send(ByteView bytes) override { inner_->send(bytes); }
    DataHandler onData() const override { return onData_; }
    void setOnData(DataHandler handler) override { onData_ = std::move(handler); }
    CloseHandler onClose() const override { return onClose_; }
    void setOnClose(CloseHandler handler) override { onClose_ = std::move(handler); }
    // Handed to the inner link when it has backpressure; dropped otherwise.
    BackpressureHandler onBackpressure() const override;
    void setOnBackpressure(BackpressureHandler handler) override;
    void close() override;

    // The device went away: the holder hears onClose.
    void closeAsLost();
    bool isClosed() const { return closed_; }

private:
    ObservedLink(std::shared_ptr<Link> inner, std::function<void(bool)> didClose)
        : inner_(std::move(inner)), didClose_(std::move(didClose)) {}
    void closeInner();
    void finish(bool byHolder);

    std::shared_ptr<Link> inner_;
    bool closed_ = false;
    DataHandler onData_;
    CloseHandler onClose_;
    std::function<void(bool)> didClose_;
};

} // namespace tandemvue
