#pragma once

#include "platform/DisplayServices.hpp"
#include "platform/VirtualDisplays.hpp"

#include <memory>
#include <vector>

namespace tandemvue::platform {

// One step of a configuration transaction.
struct ConfigurationStep {
    enum class Kind { origin, mirror, mode } kind;
    DisplayID display;
    Point origin;
    DisplayID source;
    DisplayMode mode;
};

// What a desktop does for its transactions and its virtual displays' handles.
class LayoutOwner {
public:
    virtual ~LayoutOwner() = default;
    // Whether the step can be taken now (checked again, all steps together, at completion).
    virtual bool checkStep(const ConfigurationStep& step) = 0;
    // All steps at once, or none.
    virtual bool applySteps(const std::vector<ConfigurationStep>& steps) = 0;
    virtual void releaseVirtual(DisplayID id) = 0;
    virtual bool applyVirtualSettings(DisplayID id, const VirtualDisplaySettings& settings) = 0;
};

// A transaction: steps checked as they come, applied together on completion.
class LayoutTransaction final : public DisplayConfiguration {
public:
    explicit LayoutTransaction(std::weak_ptr<LayoutOwner> owner) : owner_(std::move(owner)) {}

    bool configureOrigin(DisplayID display, int32_t x, int32_t y) override {
        return add({ConfigurationStep::Kind::origin,
                    display,
                    Point{double(x), double(y)},
                    nullDisplay,
                    {}});
    }
    bool configureMirror(DisplayID display, DisplayID source) override {
        return add({ConfigurationStep::Kind::mirror, display, {}, source, {}});
    }
    bool configureMode(DisplayID display, const DisplayMode& mode) override {
        return add({ConfigurationStep::Kind::mode, display, {}, nullDisplay, mode});
    }
    bool complete() override {
        auto owner = owner_.lock();
        if (done_ || !owner) {
            return false;
        }
        done_ = true;
        return owner->applySteps(steps_);
    }
    void cancel() override {
        done_ = true;
        steps_.clear();
    }

private:
    bool add(const ConfigurationStep& step) {
        auto owner = owner_.lock();
        if (done_ || !owner || !owner->checkStep(step)) {
            return false;
        }
        steps_.push_back(step);
        return true;
    }

    std::weak_ptr<LayoutOwner> owner_;
    std::vector<ConfigurationStep> steps_;
    bool done_ = false;
};

// A virtual display's handle: dropping it releases the display; it never outlives its desktop's
// use of it.
class OwnedVirtualDisplay final : public VirtualDisplayHandle {
public:
    OwnedVirtualDisplay(std::weak_ptr<LayoutOwner> owner, DisplayID id)
        : owner_(std::move(owner)), id_(id) {}
    ~OwnedVirtualDisplay() override {
        if (auto owner = owner_.lock()) {
            owner->releaseVirtual(id_);
        }
    }
    DisplayID displayID() const override { return id_; }
    bool applySettings(const VirtualDisplaySettings& settings) override {
        auto owner = owner_.lock();
        return owner && owner->applyVirtualSettings(id_, settings);
    }

private:
    std::weak_ptr<LayoutOwner> owner_;
    DisplayID id_;
};

} // namespace tandemvue::platform
