#include "app/InertDoubles.hpp"

namespace tandemvue {

QCoro::Task<ProvidedDisplay> InertDisplays::makeDisplay(DisplayRequest) {
    // There is no display to wait for.
    throw DisplayError(DisplayError::unsupported);
    co_return ProvidedDisplay{};
}

} // namespace tandemvue
