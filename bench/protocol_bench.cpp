/*
 * Measures how fast protocol frames are decoded and how much of the raw cipher's speed the secure
 * channel keeps. Each benchmark reports the bytes it handled, and main turns the rates gathered by
 * the reporter into two printed figures. The channel and the plain OpenSSL run handle the same
 * payload size and count it the same way, so dividing one rate by the other is meaningful. The
 * reporter has to finish its run before its rates are read.
 */
#include "Figures.hpp"

#include "protocol/FrameCodec.hpp"
#include "protocol/SecureChannel.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

using namespace tandemvue;

namespace {

constexpr size_t frameSize = 200 * 1024;
constexpr size_t chunkSize = 64 * 1024;
constexpr size_t sealSize = 100 * 1024;

// A link delivers 64 KB chunks; the receiver appends each and takes off every whole frame.
void frameDecode(benchmark::State& state) {
    const auto frame = FrameCodec::encode(Message(MessageType::frame, Bytes(frameSize, 0x5A)));
    Bytes stream;
    // Sixteen payloads of 200 KB fill exactly 50 chunks; the bytes the headers add spill into a
    // short 51st, so frame ends drift against chunk ends.
    for (int i = 0; i < 16; ++i) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    Bytes buffer;
    // Less than one whole frame is left before each append, so frame plus one chunk nearly
    // suffices; the second chunk leaves room for the header.
    buffer.reserve(frameSize + 2 * chunkSize);
    size_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += chunkSize) {
            const size_t end = std::min(stream.size(), at + chunkSize);
            buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + end);
            while (auto message = FrameCodec::decode(buffer)) {
                benchmark::DoNotOptimize(message->payload.data());
                ++frames;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    benchmark::DoNotOptimize(frames);
}
BENCHMARK(frameDecode)->MinTime(1.0);

void channelSealOpen(benchmark::State& state) {
    const Bytes key(32, 1);
    const Bytes salt(16, 2);
    // Both ends share key and salt but take opposite roles, so what one seals the other can open.
    SecureChannel mac(key, salt, SecureChannel::Role::mac);
    SecureChannel phone(key, salt, SecureChannel::Role::phone);
    const Message frame(MessageType::frame, Bytes(sealSize, 0x33));
    for (auto _ : state) {
        const auto opened = phone.open(mac.seal(frame));
        benchmark::DoNotOptimize(opened.payload.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sealSize));
}
BENCHMARK(channelSealOpen)->MinTime(1.0);

// The same bytes through OpenSSL alone: one context per direction, buffers made once.
void rawAeadSealOpen(benchmark::State& state) {
    const Bytes key(32, 1);
    const Bytes plain(sealSize, 0x33);
    Bytes sealed(sealSize + 16);
    Bytes opened(sealSize);
    uint8_t nonce[12];
    const uint8_t aad[9] = {3};
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Cipher and key are set once here; the later calls pass null for both, which keeps them and
    // changes only the nonce.
    EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    for (auto _ : state) {
        int n = 0;
        RAND_bytes(nonce, sizeof nonce);
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        // A null output marks these bytes as authenticated but not encrypted; they must go in
        // before the payload, identically on both sides.
        EVP_EncryptUpdate(enc, nullptr, &n, aad, sizeof aad);
        EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(enc, sealed.data() + sealSize, &n);
        // The tag exists only after the final call, and goes into the 16 bytes kept behind the
        // ciphertext.
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + sealSize);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(dec, nullptr, &n, aad, sizeof aad);
        EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(sealSize));
        // The expected tag must be set before the final call, which compares it and returns 1 only
        // on a match.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + sealSize);
        if (EVP_DecryptFinal_ex(dec, opened.data() + sealSize, &n) != 1) {
            state.SkipWithError("raw AEAD failed to open");
        }
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sealSize));
}
BENCHMARK(rawAeadSealOpen)->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& figures = Figures::shared();
    const auto& r = reporter.rates;
    // MinTime adds the suffix to the name. The check matters because a filter on the command line
    // can leave a benchmark out, and at() would throw.
    if (r.count("frameDecode/min_time:1.000") != 0U) {
        figures.set("frame_decode", r.at("frameDecode/min_time:1.000") / 1e9, "GB/s");
    }
    if (r.count("channelSealOpen/min_time:1.000") != 0U &&
        r.count("rawAeadSealOpen/min_time:1.000") != 0U) {
        // A ratio of 0.8 would mean the channel reaches 80% of the raw rate.
        figures.set("seal_open_vs_raw_aead",
                    r.at("channelSealOpen/min_time:1.000") / r.at("rawAeadSealOpen/min_time:1.000"),
                    "ratio");
    }
    figures.print();
    return 0;
}
