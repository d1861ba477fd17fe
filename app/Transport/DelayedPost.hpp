#pragma once

#include <functional>

namespace tandemvue {

// A plain delayed dispatch onto the main queue (not cancellable). The transports take it as a
// parameter so tests can run their fixed retry delays on a manual clock.
using DelayedPost = std::function<void(double seconds, std::function<void()> work)>;

DelayedPost mainQueueAfter();

} // namespace tandemvue
