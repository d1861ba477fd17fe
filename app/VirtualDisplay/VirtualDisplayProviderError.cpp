/*
 * Maps each error case to a string literal, so what() can return it without allocating.
 */
#include "app/VirtualDisplay/VirtualDisplayProviderError.hpp"

namespace tandemvue {

const char* VirtualDisplayProviderError::name(Case value) noexcept {
    switch (value) {
    case neverOnline:
        return "VirtualDisplayProviderError.neverOnline";
    }
    return "VirtualDisplayProviderError";
}

} // namespace tandemvue
