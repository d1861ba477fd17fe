/*
 * Creates the four-digit pairing code and proves knowledge of it: key hashes code and salt, proof
 * authenticates a transcript with that key, and verify recomputes the proof and compares.
 */
#include "protocol/Pairing.hpp"

#include "protocol/Crypto.hpp"
#include "protocol/Labels.hpp"

#include <cstdio>

namespace tandemvue::Pairing {

std::string codeFor(uint32_t draw) {
    char text[8];
    // The remainder bounds the text to four digits: 42 gives "0042" and 10042 does too.
    std::snprintf(text, sizeof text, "%04u", draw % 10000);
    return text;
}

std::string makeCode() {
    // Rejection sampling keeps the draw uniform over 0 to 9999.
    constexpr uint32_t limit = UINT32_MAX - UINT32_MAX % 10000;
    uint32_t draw = 0;
    // The limit is 4294960000, a multiple of 10000. Without the redraw, the remainders 0 to 7295
    // would come up slightly more often.
    do {
        crypto::randomBytes(reinterpret_cast<uint8_t*>(&draw), sizeof draw);
    } while (draw >= limit);
    return codeFor(draw % 10000);
}

bool isValid(std::string_view code) {
    if (code.size() != 4) {
        return false;
    }
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

Bytes makeSalt() {
    return crypto::randomBytes(16);
}

Bytes key(std::string_view code, ByteView salt) {
    Bytes input(code.begin(), code.end());
    input.insert(input.end(), salt.begin(), salt.end());
    return crypto::sha256(input);
}

Bytes proof(ByteView key, ByteView transcript) {
    // The label comes first, so the same key and transcript under another label give another
    // result.
    Bytes message(labels::pairingProof.begin(), labels::pairingProof.end());
    message.insert(message.end(), transcript.begin(), transcript.end());
    return crypto::hmacSha256(key, message);
}

bool verify(ByteView proof, ByteView key, ByteView transcript) {
    return crypto::constantTimeEqual(proof, Pairing::proof(key, transcript));
}

} // namespace tandemvue::Pairing
