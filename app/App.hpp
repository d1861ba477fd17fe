#pragma once

#include "app/AppController.hpp"

#include "platform/RunningApplications.hpp"

#include <cstdint>
#include <memory>
#include <vector>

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

// The process ids of the other running instances of this application: same identifier, not
// terminated, not this process.
std::vector<int32_t> otherInstancePIDs(platform::RunningApplications& applications);

// Takes back the system observers that AppController::live() installed: once this returns none
// of them runs or will. Main thread, at the end of the process.
void removeLiveObservers();

class DisplayArranging;
class MainDisplayStoring;
// The clean-up of an earlier run's leftovers: our displays out of every mirror set, and the
// saved main-display state judged (and restored through the arranger when it fits).
void runLaunchCleanup(platform::DisplayServices& displays, MainDisplayStoring& store,
                      DisplayArranging& arranger);

} // namespace tandemvue
