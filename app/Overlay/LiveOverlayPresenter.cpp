/*
 * Turns overlay items into panel windows and fades or drops them. Panels live in panels_ while
 * shown; hide() moves them out, and a fade keeps them in closing_ until its completion hides them.
 * They are shared pointers, so a window is destroyed when its last holder lets go, be it a
 * container or the fade's completion. A new show() or hide() first cuts a running fade short, so
 * at most one fade runs.
 */
#include "app/Overlay/LiveOverlayPresenter.hpp"

#include "platform/Platform.hpp"

#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

#include <cmath>

namespace tandemvue {

namespace {

QRect rounded(const Rect& r) {
    return QRect(int(std::lround(r.minX())), int(std::lround(r.minY())),
                 int(std::lround(r.width())), int(std::lround(r.height())));
}

} // namespace

LiveOverlayPresenter::Services LiveOverlayPresenter::Services::live() {
    auto p = platform::Platform::shared();
    return {p->windows, p->workspace};
}

LiveOverlayPresenter::LiveOverlayPresenter(Services services) : services_(std::move(services)) {}

// Qt places top-level windows in the window system's coordinates, which start at the desktop's
// top-left corner rather than at the main display's, and may count in other units than points.
QRect LiveOverlayPresenter::geometryOf(const Rect& frame) const {
    return rounded(services_.windows ? services_.windows->windowSystemRect(frame) : frame);
}

LiveOverlayPresenter::~LiveOverlayPresenter() {
    if (fade_) {
        // Deleting the group also deletes its child animations and the completion with its hold on
        // the panels.
        fade_->stop();
        delete fade_.data();
    }
    std::vector<Panel> all = closing_;
    for (const auto& [id, panel] : panels_) {
        all.push_back(panel);
    }
    orderOut(all);
}

LiveOverlayPresenter::Panel LiveOverlayPresenter::makePanel(const OverlayItem& item) {
    const QRect geometry = geometryOf(item.frame);
    auto windows = services_.windows;
    // The deleter holds the service itself, as a panel may outlive the presenter. internalWinId()
    // is 0 when there is no native window, whereas winId() would create one.
    Panel panel(new VeilPanel(item.image, geometry.size()), [windows](VeilPanel* p) {
        if (windows && p->internalWinId()) {
            windows->setExcludedFromCapture(uint64_t(p->internalWinId()), false);
        }
        delete p;
    });
    if (windows) {
        // winId() creates the native window, so the exclusion is requested before the panel is
        // first shown.
        windows->setExcludedFromCapture(uint64_t(panel->winId()), true);
    }
    panel->setGeometry(geometry);
    panel->show();
    panel->raise();
    if (windows) {
        // Takes the frame unconverted, while setGeometry() got window-system coordinates.
        windows->placeOwnWindow(uint64_t(panel->winId()), item.frame);
    }
    return panel;
}

void LiveOverlayPresenter::orderOut(const std::vector<Panel>& panels) {
    for (const auto& panel : panels) {
        panel->hide();
    }
}

void LiveOverlayPresenter::show(const std::vector<OverlayItem>& items) {
    hide(false);
    for (const auto& item : items) {
        panels_[item.id] = makePanel(item);
    }
}

void LiveOverlayPresenter::hide(bool animated) {
    std::vector<Panel> panels;
    for (auto& [id, panel] : panels_) {
        panels.push_back(std::move(panel));
    }
    // From here reposition() no longer finds these panels, so a fading one stays where it is.
    panels_.clear();
    // An earlier fade is cut short.
    if (fade_) {
        fade_->stop();
        delete fade_.data();
    }
    orderOut(closing_);
    closing_.clear();
    if (panels.empty()) {
        return;
    }
    const bool reduceMotion = services_.workspace && services_.workspace->reduceMotion();
    if (!animated || reduceMotion) {
        orderOut(panels);
        return;
    }
    closing_ = panels;
    auto* group = new QParallelAnimationGroup;
    for (const auto& panel : panels) {
        auto* fade = new QPropertyAnimation(panel.get(), "windowOpacity", group);
        fade->setDuration(fadeMilliseconds);
        // No start value is set, so the fade begins at the window's current opacity.
        fade->setEndValue(0.0);
        group->addAnimation(fade);
    }
    // The copy of panels keeps the animated windows alive until the group is deleted; the weak
    // pointer avoids holding the presenter.
    QObject::connect(group, &QAbstractAnimation::finished, group,
                     [weak = weak_from_this(), panels, group] {
                         group->deleteLater();
                         orderOut(panels);
                         if (auto self = weak.lock()) {
                             std::erase_if(self->closing_, [&](const Panel& p) {
                                 return std::find(panels.begin(), panels.end(), p) != panels.end();
                             });
                         }
                     });
    // A QPointer, so it turns null once the finished group has deleted itself.
    fade_ = group;
    group->start();
}

void LiveOverlayPresenter::reposition(const std::map<uint32_t, Rect>& frames) {
    for (const auto& [id, frame] : frames) {
        if (auto it = panels_.find(id); it != panels_.end()) {
            it->second->setGeometry(geometryOf(frame));
            if (services_.windows) {
                services_.windows->placeOwnWindow(uint64_t(it->second->winId()), frame);
            }
        }
    }
}

} // namespace tandemvue
