#pragma once

#include "app/Transport/Link.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace tandemvue {

// The display provider as every session sees it: forwards each call and remembers the last
// display handed out with the request that produced it, for the controller's pipeline and
// placement. Main thread only; build it with std::make_shared.
class RecordingDisplays final : public DisplayProviding,
                                public std::enable_shared_from_this<RecordingDisplays> {
public:
    struct Size {
        int w = 0;
        int h = 0;
        bool operator==(const Size&) const = default;
    };

    explicit RecordingDisplays(std::shared_ptr<DisplayProviding> base) : base_(std::move(base)) {}

    QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest request) override;
    QCoro::Task<ProvidedDisplay> resizeDisplay(DisplayRequest request) override;
    void destroyDisplay(const DisplayLease& lease) override;
    void cancelDisplay(const DisplayLease& lease) override;
    void destroyAllDisplays() override;
    LiveBounds liveBounds(const DisplayLease& lease) override;
    void releaseStandby(const std::string& reason, bool immediate) override;
    void recheckStandbyAuthorization() override;

    // Replaces the recorded display's bounds; nothing when none is recorded.
    void updateBounds(const Rect& bounds);

    const std::shared_ptr<DisplayProviding>& base() const { return base_; }
    std::optional<uint32_t> id() const { return id_; }
    // What the encoder must produce for the recorded display.
    std::optional<Size> size() const { return size_; }
    const std::optional<ProvidedDisplay>& provided() const { return provided_; }
    const std::optional<DisplayRequest>& request() const { return request_; }

    std::function<void()> onResizeBegin;
    std::function<void()> onResizeFailure;

private:
    void record(const ProvidedDisplay& provided, const DisplayRequest& request);
    void clear();

    std::shared_ptr<DisplayProviding> base_;
    std::optional<uint32_t> id_;
    std::optional<Size> size_;
    std::optional<ProvidedDisplay> provided_;
    std::optional<DisplayRequest> request_;
};

} // namespace tandemvue
