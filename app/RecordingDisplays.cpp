/*
 * Passes display calls on to a base provider while keeping a copy of the last display obtained and
 * its request. The copy is written once the base has succeeded and before the caller resumes, and
 * it is dropped before a destruction is forwarded.
 */
#include "app/RecordingDisplays.hpp"

namespace tandemvue {

QCoro::Task<ProvidedDisplay> RecordingDisplays::makeDisplay(DisplayRequest request) {
    // Keeps this object alive while the coroutine is suspended in the base, even if its owners let
    // go meanwhile.
    auto self = shared_from_this();
    ProvidedDisplay provided = co_await base_->makeDisplay(request);
    self->record(provided, request);
    co_return provided;
}

QCoro::Task<ProvidedDisplay> RecordingDisplays::resizeDisplay(DisplayRequest request) {
    auto self = shared_from_this();
    if (onResizeBegin) {
        onResizeBegin();
    }
    std::optional<ProvidedDisplay> provided;
    std::exception_ptr error;
    try {
        provided = co_await base_->resizeDisplay(request);
    } catch (...) {
        error = std::current_exception();
    }
    // After a failed resize the record still describes the previous display, and the caller gets
    // the original exception once the handler has run.
    if (error) {
        if (self->onResizeFailure) {
            // Copied so that the handler can replace or clear onResizeFailure without destroying
            // the function being run.
            auto handler = self->onResizeFailure;
            handler();
        }
        std::rethrow_exception(error);
    }
    self->record(*provided, request);
    co_return *provided;
}

void RecordingDisplays::destroyDisplay(const DisplayLease& lease) {
    // Destroying a display under another lease leaves the record of the current one alone.
    if (request_ && request_->lease == lease) {
        clear();
    }
    base_->destroyDisplay(lease);
}

void RecordingDisplays::cancelDisplay(const DisplayLease& lease) {
    base_->cancelDisplay(lease);
}

void RecordingDisplays::destroyAllDisplays() {
    clear();
    base_->destroyAllDisplays();
}

LiveBounds RecordingDisplays::liveBounds(const DisplayLease& lease) {
    return base_->liveBounds(lease);
}

void RecordingDisplays::releaseStandby(const std::string& reason, bool immediate) {
    base_->releaseStandby(reason, immediate);
}

void RecordingDisplays::recheckStandbyAuthorization() {
    base_->recheckStandbyAuthorization();
}

void RecordingDisplays::updateBounds(const Rect& bounds) {
    if (provided_) {
        provided_->bounds = bounds;
    }
}

void RecordingDisplays::record(const ProvidedDisplay& provided, const DisplayRequest& request) {
    id_ = provided.id;
    // Each axis falls back by itself: a request for 1920x1080 answered with only an encoded width
    // of 1912 gives 1912x1080.
    size_ = Size{provided.encodedWidth.value_or(request.width),
                 provided.encodedHeight.value_or(request.height)};
    provided_ = provided;
    request_ = request;
}

void RecordingDisplays::clear() {
    id_.reset();
    size_.reset();
    provided_.reset();
    request_.reset();
}

} // namespace tandemvue
