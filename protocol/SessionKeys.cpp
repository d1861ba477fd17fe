/*
 * Derives the 32-byte key of a session from an X25519 exchange. The own private key and the peer's
 * public key give a shared secret, which goes through HKDF-SHA256 with the salt and an info string
 * naming the hello digest and both public keys. Input of a wrong size and a failed exchange throw
 * HandshakeError, while a failure to compute the own public key ends the process.
 */
#include "protocol/SessionKeys.hpp"

#include "protocol/Handshake.hpp"
#include "protocol/Labels.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tandemvue {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Gives a null pointer when OpenSSL refuses the key, so callers test the result before using it.
PkeyPtr privateKeyOf(const PrivateKey& key) {
    return {
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.raw().data(), PrivateKey::size),
        &EVP_PKEY_free};
}

void appendView(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendLabel(Bytes& out, std::string_view label) {
    out.insert(out.end(), label.begin(), label.end());
}

} // namespace

Bytes PrivateKey::publicKey() const {
    const auto pkey = privateKeyOf(*this);
    Bytes out(32);
    size_t length = out.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) != 1 ||
        length != 32) {
        std::abort();
    }
    return out;
}

namespace SessionKeys {

KeyPair makeKeyPair() {
    std::array<uint8_t, PrivateKey::size> raw{};
    crypto::randomBytes(raw.data(), raw.size());
    PrivateKey key(raw);
    // Wipes the local copy at once; the copies inside PrivateKey objects are wiped by their
    // destructor.
    crypto::cleanse(raw.data(), raw.size());
    auto publicKey = key.publicKey();
    return KeyPair{key, std::move(publicKey)};
}

Bytes helloDigest(ByteView helloPayload) {
    return crypto::sha256(helloPayload);
}

Bytes sessionKey(const PrivateKey& privateKey, SecureChannel::Role role, ByteView peerEpk,
                 ByteView salt, ByteView helloDigest, const std::optional<Bytes>& codeKey) {
    // All sizes are checked before any key work. Fixed sizes also keep the concatenations below
    // unambiguous, since no field can run into the next.
    if (peerEpk.size() != 32) {
        throw HandshakeError(HandshakeError::invalidPublicKey);
    }
    if (salt.size() != 16) {
        throw HandshakeError(HandshakeError::invalidSalt);
    }
    if (helloDigest.size() != 32) {
        throw HandshakeError(HandshakeError::invalidDigest);
    }
    if (codeKey && codeKey->size() != 32) {
        throw HandshakeError(HandshakeError::invalidProof);
    }
    const Bytes ownKey = privateKey.publicKey();
    // Orders the two public keys by role, not by who is computing. The mac puts its own key second
    // and the phone puts its own first, so both ends build the same info bytes.
    const ByteView deviceKey = role == SecureChannel::Role::mac ? peerEpk : ByteView(ownKey);
    const ByteView macKey = role == SecureChannel::Role::mac ? ByteView(ownKey) : peerEpk;

    Bytes secret(32);
    {
        const auto own = privateKeyOf(privateKey);
        const PkeyPtr peer(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerEpk.data(), peerEpk.size()),
            &EVP_PKEY_free);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr, &EVP_PKEY_CTX_free);
        size_t length = secret.size();
        const bool derived = peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                             EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                             EVP_PKEY_derive(ctx.get(), secret.data(), &length) == 1 &&
                             length == 32;
        // A peer key of low order gives an all-zero secret whatever the own key is, so such a
        // result is refused like a failed derivation.
        const bool allZero =
            std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; });
        if (!derived || allZero) {
            crypto::cleanse(secret.data(), secret.size());
            throw HandshakeError(HandshakeError::keyAgreementFailed);
        }
    }

    Bytes ikm = secret;
    crypto::cleanse(secret.data(), secret.size());
    // With a code key the input is 64 bytes, the shared secret and then the code key, so both ends
    // need the same code to reach the same session key.
    if (codeKey) {
        appendView(ikm, *codeKey);
    }
    Bytes info;
    // Three fields of 32 bytes take 96, which leaves 17 for the label.
    info.reserve(113);
    appendLabel(info, codeKey ? labels::codeSession : labels::usbSession);
    appendView(info, helloDigest);
    appendView(info, deviceKey);
    appendView(info, macKey);
    auto key = crypto::hkdfSha256(ikm, salt, info, 32);
    crypto::cleanse(ikm.data(), ikm.size());
    return key;
}

} // namespace SessionKeys
} // namespace tandemvue
