/*
 * Encrypts a standalone byte string under a caller's key and opens it again, with the nonce stored
 * at the front of the box.
 */
#include "protocol/SecureBox.hpp"

#include "protocol/Crypto.hpp"

namespace tandemvue::SecureBox {

Bytes seal(ByteView plaintext, ByteView key) {
    if (key.size() != crypto::aeadKeySize) {
        throw Failure(Failure::badKey);
    }
    crypto::Aead aead(key);
    Bytes box(overhead + plaintext.size());
    // A fresh nonce is drawn for each box because reusing one under the same key breaks the
    // encryption.
    crypto::randomBytes(box.data(), crypto::aeadNonceSize);
    if (!aead.seal(box.data(), {}, plaintext, box.data() + crypto::aeadNonceSize)) {
        throw Failure(Failure::corrupted);
    }
    return box;
}

Bytes open(ByteView box, ByteView key) {
    if (key.size() != crypto::aeadKeySize) {
        throw Failure(Failure::badKey);
    }
    // Without this check the subtraction below would wrap around to a huge size.
    if (box.size() < overhead) {
        throw Failure(Failure::corrupted);
    }
    crypto::Aead aead(key);
    Bytes plaintext(box.size() - overhead);
    if (!aead.open(box.data(), {}, box.subspan(crypto::aeadNonceSize), plaintext.data())) {
        throw Failure(Failure::corrupted);
    }
    return plaintext;
}

} // namespace tandemvue::SecureBox
