#pragma once

#include "app/Transport/Link.hpp"

namespace tandemvue {

// Do-nothing collaborators for a process hosted by a test runner: no display is ever made and
// no touch is ever posted.
class InertDisplays final : public DisplayProviding {
public:
    QCoro::Task<ProvidedDisplay> makeDisplay(DisplayRequest request) override;
    void destroyDisplay(const DisplayLease&) override {}
};

class InertInjector final : public InputInjecting {
public:
    void inject(const TouchEvent&, const Rect&) override {}
    void release() override {}
};

} // namespace tandemvue
