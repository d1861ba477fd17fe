#include "app/Trust/TrustStore.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <vector>

namespace tandemvue {

namespace {

// Byte offsets of the grapheme-cluster boundaries of UTF-8 text, 0 and the end included.
std::vector<size_t> graphemeBoundaries(std::string_view text) {
    std::vector<size_t> offsets;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
    if (U_SUCCESS(status)) {
        ubrk_setUText(it, utext, &status);
    }
    if (U_SUCCESS(status)) {
        for (int32_t p = ubrk_first(it); p != UBRK_DONE; p = ubrk_next(it)) {
            offsets.push_back(static_cast<size_t>(p));
        }
    } else {
        // Without ICU's data fall back to bytes rather than fail a display helper.
        for (size_t i = 0; i <= text.size(); ++i) {
            offsets.push_back(i);
        }
    }
    ubrk_close(it);
    utext_close(utext);
    return offsets;
}

} // namespace

std::string shortenedSerial(std::string_view serial) {
    const auto bounds = graphemeBoundaries(serial);
    const size_t characters = bounds.empty() ? 0 : bounds.size() - 1;
    if (characters < 13) {
        return std::string(serial);
    }
    std::string out(serial.substr(0, bounds[4]));
    out += "\u2026";
    out += serial.substr(bounds[characters - 4]);
    return out;
}

std::string DeviceIdentity::shortSerial() const {
    return shortenedSerial(serial);
}

std::string DeviceIdentity::kindLabel() const {
    return kind == DeviceKind::ipad ? "iPad" : "iPhone";
}

} // namespace tandemvue
