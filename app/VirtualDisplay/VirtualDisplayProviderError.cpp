#include "app/VirtualDisplay/VirtualDisplayProviderError.hpp"

namespace tandemvue {

const char* VirtualDisplayProviderErrorCases::name(Case value) noexcept {
    switch (value) {
    case neverOnline:
        return "VirtualDisplayProviderError.neverOnline";
    }
    return "VirtualDisplayProviderError";
}

} // namespace tandemvue
