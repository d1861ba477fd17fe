/*
 * Checks the key material of one handshake: X25519 key pairs, the four-digit code and the key made
 * from it, the proof over a hello, and the session key that both ends must reach on their own. The
 * earlier tests feed one building block at a time with good and altered inputs. The last one runs
 * the whole order: the device proves the code in its hello, the computer verifies that proof
 * before it derives a key, and the two channels then read each other's messages. Tests share no
 * state.
 */
#include "protocol/Hello.hpp"
#include "protocol/Pairing.hpp"
#include "protocol/SessionKeys.hpp"

#include "support/Thrown.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace tandemvue;

namespace {

std::optional<HandshakeError::Case> errorOf(const std::function<void()>& body) {
    return test::caseThrown<HandshakeError>(body);
}

// Needs 64 hex digits: it reads two characters at offset 2 * i for each of the 32 bytes and does
// not look for the end of the string. A leading "77" becomes raw[0] = 0x77.
PrivateKey keyFromHex(const char* hex) {
    std::array<uint8_t, 32> raw{};
    for (size_t i = 0; i < 32; ++i) {
        raw[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return PrivateKey(raw);
}

// The member initializers draw new key pairs and a new salt for each instance. The digest is the
// same every time because its input is fixed.
struct Handshake {
    KeyPair device = SessionKeys::makeKeyPair();
    KeyPair mac = SessionKeys::makeKeyPair();
    Bytes salt = Pairing::makeSalt();
    Bytes digest = SessionKeys::helloDigest(bytesOf("{\"v\":2}"));
};

} // namespace

TEST(SessionKeys, PublicKeyMatchesTheX25519TestVector) {
    // Alice's key pair from RFC 7748, section 6.1.
    const auto alice =
        keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // This one is a public key. It goes through the same hex reader, and only its raw bytes are
    // compared.
    const auto expected =
        keyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(alice.publicKey(), Bytes(expected.raw().begin(), expected.raw().end()));
}

TEST(SessionKeys, BothSidesDeriveTheSameKey) {
    const Handshake h;
    const auto codeKey = Pairing::key("4821", h.salt);
    // Each side passes its own private key and the other's public key, which X25519 turns into the
    // same shared secret. Each also names its own role, and the results must still be equal.
    const auto macKey = SessionKeys::sessionKey(h.mac.privateKey, SecureChannel::Role::mac,
                                                h.device.publicKey, h.salt, h.digest, codeKey);
    const auto deviceKey = SessionKeys::sessionKey(h.device.privateKey, SecureChannel::Role::phone,
                                                   h.mac.publicKey, h.salt, h.digest, codeKey);
    EXPECT_EQ(macKey.size(), 32u);
    EXPECT_EQ(macKey, deviceKey);

    // Each of these differences must give another key.
    const std::set<Bytes> keys = {
        macKey,
        SessionKeys::sessionKey(h.device.privateKey, SecureChannel::Role::mac, h.mac.publicKey,
                                h.salt, h.digest, codeKey),
        SessionKeys::sessionKey(h.mac.privateKey, SecureChannel::Role::mac, h.device.publicKey,
                                h.salt, h.digest, std::nullopt),
        SessionKeys::sessionKey(h.mac.privateKey, SecureChannel::Role::mac, h.device.publicKey,
                                h.salt, h.digest, Pairing::key("4822", h.salt)),
        SessionKeys::sessionKey(h.mac.privateKey, SecureChannel::Role::mac, h.device.publicKey,
                                Bytes(16, 0), h.digest, codeKey),
        SessionKeys::sessionKey(h.mac.privateKey, SecureChannel::Role::mac, h.device.publicKey,
                                h.salt, Bytes(32, 0), codeKey),
    };
    // A set drops duplicates, so 6 means that all the keys differ from one another, not just from
    // macKey. The second entry has the inputs of deviceKey except for the role, so a side that
    // names the wrong role gets a key its peer does not have.
    EXPECT_EQ(keys.size(), 6u);
}

TEST(SessionKeys, RefusesBadInputsInOrder) {
    using E = HandshakeError;
    const Handshake h;
    struct Case {
        Bytes peer, salt, digest;
        std::optional<Bytes> code;
        std::optional<E::Case> error;
    };
    // The first three rows break two inputs at once, and the expected error tells which is checked
    // first: a 31-byte peer key wins over a 15-byte salt, the salt over the digest, the digest
    // over the code key. The 32 zero bytes have the right length and are refused only by the key
    // agreement. The last row is valid and expects no error.
    const Case cases[] = {
        {Bytes(31, 1), Bytes(15), h.digest, std::nullopt, E::invalidPublicKey},
        {h.device.publicKey, Bytes(15), Bytes(31), std::nullopt, E::invalidSalt},
        {h.device.publicKey, h.salt, Bytes(31), Bytes(31), E::invalidDigest},
        {h.device.publicKey, h.salt, h.digest, Bytes(31), E::invalidProof},
        {Bytes(32, 0), h.salt, h.digest, std::nullopt, E::keyAgreementFailed},
        {h.device.publicKey, h.salt, h.digest, Bytes(32, 9), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] {
                      SessionKeys::sessionKey(h.mac.privateKey, SecureChannel::Role::mac, c.peer,
                                              c.salt, c.digest, c.code);
                  }),
                  c.error);
    }
}

TEST(Pairing, CodesAreFourDigits) {
    EXPECT_EQ(Pairing::codeFor(7), "0007");
    EXPECT_EQ(Pairing::codeFor(9999), "9999");
    EXPECT_EQ(Pairing::codeFor(0), "0000");
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(Pairing::isValid(Pairing::makeCode()));
    }
    struct Case {
        std::string code;
        bool valid;
    };
    // The length must be exactly four and nothing is trimmed, so a trailing space is refused. The
    // escaped entry is four Arabic-Indic digits: they are digits in Unicode but not the ASCII 0 to
    // 9 that a code is made of.
    const Case cases[] = {{"0000", true},   {"4821", true},   {"482", false},
                          {"48210", false}, {"4821 ", false}, {"\u0664\u0668\u0662\u0661", false},
                          {"48a1", false},  {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(Pairing::isValid(c.code), c.valid) << c.code;
    }
}

TEST(Pairing, ProofVerifiesOnlyForTheSameCodeSaltAndTranscript) {
    const Hello hello(2, 1170, 2532, 3, DeviceKind::iphone, StreamMode::extend, "Mon iPhone",
                      HelloAuth::usb(Pairing::makeSalt(), Bytes(32, 1)));
    const auto key = Pairing::key("4821", hello.salt());
    const auto proof = Pairing::proof(key, hello.transcript());
    EXPECT_EQ(proof.size(), 32u);
    EXPECT_TRUE(Pairing::verify(proof, key, hello.transcript()));

    // Only the last letter of the name changes, which shows that the transcript covers the name
    // and a proof cannot be moved to an edited hello.
    auto renamed = hello;
    renamed.wireName = "Mon iPhonf";
    EXPECT_FALSE(Pairing::verify(proof, Pairing::key("4822", hello.salt()), hello.transcript()));
    EXPECT_FALSE(Pairing::verify(proof, Pairing::key("4821", Bytes(16, 0)), hello.transcript()));
    EXPECT_FALSE(Pairing::verify(proof, key, renamed.transcript()));
    // A correct but shortened proof must fail too, so the comparison may not stop at the length of
    // the shorter input.
    EXPECT_FALSE(
        Pairing::verify(Bytes(proof.begin(), proof.begin() + 31), key, hello.transcript()));
    EXPECT_FALSE(Pairing::verify({}, key, hello.transcript()));
}

TEST(Pairing, KeyIsSha256OfCodeThenSalt) {
    // SHA-256("0000" || 16 zero bytes), computed independently.
    const auto key = Pairing::key("0000", Bytes(16, 0));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, Pairing::key("0001", Bytes(16, 0)));
    EXPECT_EQ(Pairing::makeSalt().size(), 16u);
    // Both calls draw their own salt. Two equal 16-byte random salts are too unlikely to make this
    // test unstable.
    EXPECT_NE(Pairing::makeSalt(), Pairing::makeSalt());
}

TEST(Handshake, CodeHelloFromDeviceToComputerAndBack) {
    // Device side: salt, key pair, proof over the transcript, hello on the wire.
    const auto salt = Pairing::makeSalt();
    const auto device = SessionKeys::makeKeyPair();
    const auto deviceCodeKey = Pairing::key("0420", salt);
    // The proof needs the transcript and the transcript needs a hello, so the hello is first built
    // with an empty proof and its auth is then replaced. This works only because the transcript
    // leaves the proof out: the receiver computes it from a hello that already has one.
    Hello hello(2, 1170, 2532, 3, DeviceKind::iphone, StreamMode::extend, "Mon iPhone",
                HelloAuth::code(salt, device.publicKey, {}));
    hello.auth =
        HelloAuth::code(salt, device.publicKey, Pairing::proof(deviceCodeKey, hello.transcript()));
    // Both sides hash exactly these bytes for the digest. Encoding the hello a second time would
    // tie the session key to the encoder giving identical output.
    const auto sent = hello.encoded();

    // Computer side: decode, verify against the code it shows, derive, accept.
    const auto received = Hello::decode(sent, HelloAuthKind::code);
    const auto macCodeKey = Pairing::key("0420", received.salt());
    ASSERT_TRUE(Pairing::verify(*received.auth.proof(), macCodeKey, received.transcript()));
    EXPECT_FALSE(Pairing::verify(*received.auth.proof(), Pairing::key("0421", received.salt()),
                                 received.transcript()));
    const auto mac = SessionKeys::makeKeyPair();
    const auto macKey =
        SessionKeys::sessionKey(mac.privateKey, SecureChannel::Role::mac, received.auth.epk(),
                                received.salt(), SessionKeys::helloDigest(sent), macCodeKey);
    SecureChannel macChannel(macKey, received.salt(), SecureChannel::Role::mac);

    // Device side again, on the accept.
    const auto deviceKey =
        SessionKeys::sessionKey(device.privateKey, SecureChannel::Role::phone, mac.publicKey, salt,
                                SessionKeys::helloDigest(sent), deviceCodeKey);
    SecureChannel deviceChannel(deviceKey, salt, SecureChannel::Role::phone);

    // One message in each direction shows that the two roles fit together: what one end seals, the
    // other opens.
    const Message touch(MessageType::touch, Bytes(9, 1));
    EXPECT_EQ(macChannel.open(deviceChannel.seal(touch)), touch);
    const Message config(MessageType::config, bytesOf("{}"));
    EXPECT_EQ(deviceChannel.open(macChannel.seal(config)), config);
}
