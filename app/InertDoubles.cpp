#include "app/InertDoubles.hpp"

#include "app/VirtualDisplay/VirtualDisplayProviderError.hpp"

namespace tandemvue {

QCoro::Task<ProvidedDisplay> InertDisplays::makeDisplay(DisplayRequest) {
    throw VirtualDisplayProviderError(VirtualDisplayProviderError::neverOnline);
    co_return ProvidedDisplay{};
}

} // namespace tandemvue
