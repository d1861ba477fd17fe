#pragma once

#include "app/Overlay/OverlayPresenting.hpp"
#include "app/Overlay/VeilPanel.hpp"
#include "platform/WindowServices.hpp"
#include "platform/Workspace.hpp"

#include <QPointer>
#include <QRect>

#include <map>
#include <memory>
#include <vector>

class QParallelAnimationGroup;

namespace tandemvue {

// The veil's panels as real top-level windows. Build it with std::make_shared: a fade's
// completion holds it weakly. Main thread only.
class LiveOverlayPresenter final : public OverlayPresenting,
                                   public std::enable_shared_from_this<LiveOverlayPresenter> {
public:
    struct Services {
        // Keeps the panels out of this program's own capture.
        std::shared_ptr<platform::WindowServices> windows;
        // The user's Reduce Motion setting.
        std::shared_ptr<platform::Workspace> workspace;

        // The process-wide platform.
        static Services live();
    };

    static constexpr int fadeMilliseconds = 120;

    explicit LiveOverlayPresenter(Services services = Services::live());
    ~LiveOverlayPresenter() override;

    void show(const std::vector<OverlayItem>& items) override;
    void hide(bool animated) override;
    void reposition(const std::map<uint32_t, Rect>& frames) override;

    // The panels shown, by display id, and those still fading out.
    const std::map<uint32_t, std::shared_ptr<VeilPanel>>& panels() const { return panels_; }
    const std::vector<std::shared_ptr<VeilPanel>>& closing() const { return closing_; }

private:
    using Panel = std::shared_ptr<VeilPanel>;

    Panel makePanel(const OverlayItem& item);
    QRect geometryOf(const Rect& frame) const;
    static void orderOut(const std::vector<Panel>& panels);

    Services services_;
    std::map<uint32_t, Panel> panels_;
    std::vector<Panel> closing_;
    QPointer<QParallelAnimationGroup> fade_;
};

} // namespace tandemvue
