/*
 * Stands between a link and its holder, passing data through and telling a loss from the holder's
 * own close. make() installs handlers on the inner link; a loss reported there goes straight to
 * finish(). close() and closeAsLost() shut the inner link down first and then call finish(), whose
 * closed_ flag lets only the first end be reported.
 */
#include "app/Transport/ObservedLink.hpp"

namespace tandemvue {

std::shared_ptr<ObservedLink> ObservedLink::make(std::shared_ptr<Link> inner,
                                                 std::function<void(bool)> didClose) {
    std::shared_ptr<ObservedLink> link(new ObservedLink(std::move(inner), std::move(didClose)));
    // This object owns the inner link that receives the handlers, so a strong pointer in them
    // would form a cycle.
    std::weak_ptr<ObservedLink> weak = link;
    link->inner_->setOnData([weak](ByteView bytes) {
        if (auto self = weak.lock(); self && self->onData_) {
            self->onData_(bytes);
        }
    });
    link->inner_->setOnClose([weak] {
        if (auto self = weak.lock()) {
            self->finish(false);
        }
    });
    return link;
}

BackpressureLink::BackpressureHandler ObservedLink::onBackpressure() const {
    const auto* inner = dynamic_cast<const BackpressureLink*>(inner_.get());
    return inner != nullptr ? inner->onBackpressure() : nullptr;
}

void ObservedLink::setOnBackpressure(BackpressureHandler handler) {
    if (auto* inner = dynamic_cast<BackpressureLink*>(inner_.get())) {
        inner->setOnBackpressure(std::move(handler));
    }
}

void ObservedLink::close() {
    if (closed_) {
        return;
    }
    closeInner();
    finish(true);
}

void ObservedLink::closeAsLost() {
    if (closed_) {
        return;
    }
    closeInner();
    finish(false);
}

void ObservedLink::closeInner() {
    // Removed before the inner close, so that it cannot come back as a loss and reach
    // finish(false) ahead of the caller's own finish().
    inner_->setOnData(nullptr);
    inner_->setOnClose(nullptr);
    inner_->close();
}

void ObservedLink::finish(bool byHolder) {
    if (closed_) {
        return;
    }
    closed_ = true;
    auto self = shared_from_this();
    auto lost = std::move(onClose_);
    onData_ = nullptr;
    onClose_ = nullptr;
    if (didClose_) {
        didClose_(byHolder);
    }
    if (!byHolder && lost) {
        lost();
    }
}

} // namespace tandemvue
