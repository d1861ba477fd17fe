#pragma once

#include "app/AppController.hpp"

#include <memory>

namespace tandemvue {

// Holder of the one controller of the process, made on first use and never released.
class AppEnvironment {
public:
    static AppEnvironment& shared();
    const std::shared_ptr<AppController>& controller() const { return controller_; }

private:
    AppEnvironment() : controller_(AppController::launch()) {}
    std::shared_ptr<AppController> controller_;
};

} // namespace tandemvue
