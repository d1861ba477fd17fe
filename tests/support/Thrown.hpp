#pragma once

#include <optional>

namespace tandemvue::test {

// The case of the typed error that `body` throws, or nothing when it returns normally. Any other
// exception passes through and fails the test.
template <typename Error, typename Body>
std::optional<typename Error::Case> caseThrown(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error.value();
    }
    return std::nullopt;
}

} // namespace tandemvue::test
