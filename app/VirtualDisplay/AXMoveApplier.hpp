#pragma once

#include "app/VirtualDisplay/WindowAccess.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace tandemvue {

// Turns planned moves into Accessibility calls. An application that cannot be read or refuses
// a move joins `abandoned` and is not asked again by this applier.
struct AXMoveApplier {
    AXWindowProviding& provider;
    std::set<int32_t> abandoned;

    // The number of moves that succeeded.
    int apply(const std::vector<WindowMove>& moves);
};

} // namespace tandemvue
