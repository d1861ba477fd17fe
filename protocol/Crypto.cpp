/*
 * Wraps OpenSSL for random bytes, hashing, key derivation and authenticated encryption. Failures
 * in the free functions and in setting up an Aead abort the process, so their callers have no
 * error to handle. seal and open instead return false when an OpenSSL step fails, which for open
 * includes a message that does not authenticate. An Aead holds one context for sealing and one for
 * opening, and each call changes the state of its context, so two threads must not seal, or open,
 * through the same object at once.
 */
#include "protocol/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tandemvue::crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "tandemvue: %s failed\n", what);
    std::abort();
}

// OpenSSL takes these lengths as int. Aborting is better than a narrowed, possibly negative,
// length.
int intSize(size_t size) {
    if (size > INT_MAX) {
        fatal("size check");
    }
    return static_cast<int>(size);
}

} // namespace

void randomBytes(uint8_t* out, size_t count) {
    if (count > 0 && RAND_bytes(out, intSize(count)) != 1) {
        fatal("RAND_bytes");
    }
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    randomBytes(out.data(), count);
    return out;
}

Bytes sha256(ByteView data) {
    Bytes out(32);
    if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        fatal("SHA-256");
    }
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(32);
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), intSize(key.size()), data.data(), data.size(), out.data(),
             &length) == nullptr ||
        length != 32) {
        fatal("HMAC-SHA256");
    }
    return out;
}

Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once. Freeing
    // null does nothing, which covers a failed fetch.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) {
        fatal("HKDF");
    }
    // A writable array, because the parameter constructor takes a non-const char pointer. A length
    // of 0 there means that the string's own length is used.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) {
        fatal("HKDF");
    }
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    // Sizes are compared first and may return early. Only the contents are compared in constant
    // time, and CRYPTO_memcmp needs equal lengths to stay within both buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(void* data, size_t size) {
    // Unlike a plain memset, this is not optimised away when the memory is never read again.
    OPENSSL_cleanse(data, size);
}

void Aead::ContextFree::operator()(evp_cipher_ctx_st* context) const noexcept {
    EVP_CIPHER_CTX_free(context);
}

Aead::Aead(ByteView key) : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    // The cipher and key are installed here without a nonce, which seal and open supply for each
    // message.
    if (!encrypt_ || !decrypt_ || key.size() != aeadKeySize ||
        EVP_EncryptInit_ex(encrypt_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(decrypt_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) !=
            1) {
        fatal("ChaCha20-Poly1305 set-up");
    }
}

bool Aead::seal(const uint8_t* nonce, ByteView aad, ByteView plaintext, uint8_t* out) {
    int length = 0;
    if (plaintext.size() > INT_MAX ||
        EVP_EncryptInit_ex(encrypt_.get(), nullptr, nullptr, nullptr, nonce) != 1) {
        return false;
    }
    if (!aad.empty() &&
        EVP_EncryptUpdate(encrypt_.get(), nullptr, &length, aad.data(), intSize(aad.size())) != 1) {
        return false;
    }
    if (!plaintext.empty() && EVP_EncryptUpdate(encrypt_.get(), out, &length, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1) {
        return false;
    }
    // Produces no more ciphertext, as this is a stream cipher, but completes the tag, which can
    // only be fetched afterwards.
    if (EVP_EncryptFinal_ex(encrypt_.get(), out + plaintext.size(), &length) != 1) {
        return false;
    }
    return EVP_CIPHER_CTX_ctrl(encrypt_.get(), EVP_CTRL_AEAD_GET_TAG, aeadTagSize,
                               out + plaintext.size()) == 1;
}

bool Aead::open(const uint8_t* nonce, ByteView aad, ByteView sealed, uint8_t* out) {
    // Exactly 16 bytes is valid and means an empty plaintext. Anything shorter would make the
    // subtraction below wrap.
    if (sealed.size() < aeadTagSize || sealed.size() > INT_MAX) {
        return false;
    }
    const size_t textSize = sealed.size() - aeadTagSize;
    int length = 0;
    if (EVP_DecryptInit_ex(decrypt_.get(), nullptr, nullptr, nullptr, nonce) != 1) {
        return false;
    }
    if (!aad.empty() &&
        EVP_DecryptUpdate(decrypt_.get(), nullptr, &length, aad.data(), intSize(aad.size())) != 1) {
        return false;
    }
    if (textSize > 0 && EVP_DecryptUpdate(decrypt_.get(), out, &length, sealed.data(),
                                          static_cast<int>(textSize)) != 1) {
        return false;
    }
    // The expected tag must be set before the final call, which does the comparison. The cast is
    // needed because the control call takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(decrypt_.get(), EVP_CTRL_AEAD_SET_TAG, aeadTagSize,
                            const_cast<uint8_t*>(sealed.data() + textSize)) != 1) {
        return false;
    }
    // The plaintext is already in out before the tag is checked, so a caller that gets false must
    // discard it.
    return EVP_DecryptFinal_ex(decrypt_.get(), out + textSize, &length) == 1;
}

} // namespace tandemvue::crypto
