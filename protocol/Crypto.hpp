#pragma once

// Thin wrappers over OpenSSL for the primitives the protocol uses.

#include "protocol/Bytes.hpp"

#include <memory>

struct evp_cipher_ctx_st;

namespace tandemvue::crypto {

inline constexpr size_t aeadKeySize = 32;
inline constexpr size_t aeadNonceSize = 12;
inline constexpr size_t aeadTagSize = 16;

// Fills from the system's secure random source; a source that fails aborts the process.
void randomBytes(uint8_t* out, size_t count);
Bytes randomBytes(size_t count);

Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length);
bool constantTimeEqual(ByteView a, ByteView b);
void cleanse(void* data, size_t size);

// ChaCha20-Poly1305 under one key; the key schedule is set up once and reused for every call.
class Aead {
public:
    explicit Aead(ByteView key);

    // Writes plaintext.size() bytes of ciphertext then the tag to `out`.
    bool seal(const uint8_t* nonce, ByteView aad, ByteView plaintext, uint8_t* out);
    // `sealed` is ciphertext then tag; writes sealed.size() - 16 bytes to `out`.
    bool open(const uint8_t* nonce, ByteView aad, ByteView sealed, uint8_t* out);

private:
    struct ContextFree {
        void operator()(evp_cipher_ctx_st* context) const noexcept;
    };
    using Context = std::unique_ptr<evp_cipher_ctx_st, ContextFree>;

    Context encrypt_;
    Context decrypt_;
};

} // namespace tandemvue::crypto
