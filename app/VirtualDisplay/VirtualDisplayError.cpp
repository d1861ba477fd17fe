/*
 * Maps each error case to a fixed text; a value outside the two cases falls past the switch to the
 * bare type name.
 */
#include "app/VirtualDisplay/VirtualDisplayError.hpp"

namespace tandemvue {

const char* VirtualDisplayErrorCases::name(Case value) noexcept {
    switch (value) {
    case unavailable:
        return "VirtualDisplayError.unavailable";
    case invalidParameters:
        return "VirtualDisplayError.invalidParameters";
    }
    return "VirtualDisplayError";
}

} // namespace tandemvue
