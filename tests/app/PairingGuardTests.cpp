/*
 * Exercises PairingGuard, which counts failed tries at a pairing code and remembers salts and keys
 * it has seen. Failures build up to a burned code, which rotate() clears along with the salts and
 * keys from recordSuccess(). What recordUsb() stores sits in a second memory that outlives the
 * rotation.
 */
#include "app/Transport/PairingGuard.hpp"

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

// Distinct 16-byte salts and 32-byte keys.
Bytes salt(int n) {
    // The low 16 bits of n fill the first two bytes, so values from 0 to 65535 give distinct
    // salts; 500 becomes F4 01.
    Bytes b(16, 0);
    b[0] = uint8_t(n);
    b[1] = uint8_t(n >> 8);
    return b;
}
Bytes key(int n) {
    Bytes b(32, 0xEE);
    b[0] = uint8_t(n);
    b[1] = uint8_t(n >> 8);
    return b;
}

TEST(PairingGuardTest, FailureAtTheLimitBurnsTheCodeOnce) {
    PairingGuard guard(3);
    EXPECT_FALSE(guard.recordFailure());
    EXPECT_FALSE(guard.recordFailure());
    EXPECT_FALSE(guard.isBurned());
    // The third failure reaches the limit and returns true. The fourth returns false and leaves
    // the count at 3, so a caller is told of the burn a single time.
    EXPECT_TRUE(guard.recordFailure());
    EXPECT_TRUE(guard.isBurned());
    EXPECT_FALSE(guard.recordFailure());
    EXPECT_EQ(guard.failures(), 3);

    guard.rotate();
    EXPECT_FALSE(guard.isBurned());
    EXPECT_EQ(guard.failures(), 0);
    EXPECT_EQ(guard.epoch(), 1);
}

TEST(PairingGuardTest, SuccessResetsTheFailureCount) {
    PairingGuard guard(3);
    guard.recordFailure();
    guard.recordFailure();
    guard.recordSuccess(salt(1), key(1));
    // Without the reset these would be failures three and four, and the first of them would burn
    // the code.
    EXPECT_FALSE(guard.recordFailure());
    EXPECT_FALSE(guard.recordFailure());
    EXPECT_FALSE(guard.isBurned());
}

TEST(PairingGuardTest, RotationForgetsCodeHellosButKeepsUsbOnes) {
    PairingGuard guard(3);
    guard.recordSuccess(salt(1), key(1));
    guard.recordUsb(salt(2), key(2));
    EXPECT_TRUE(guard.hasSeenSalt(salt(1)));
    EXPECT_TRUE(guard.hasSeenKey(key(1)));
    EXPECT_FALSE(guard.hasSeenSalt(key(1)));
    guard.rotate();
    EXPECT_FALSE(guard.hasSeenSalt(salt(1)));
    EXPECT_FALSE(guard.hasSeenKey(key(1)));
    EXPECT_EQ(guard.epoch(), 1);
    EXPECT_TRUE(guard.hasSeenUsb(salt(2), key(99)));
    EXPECT_TRUE(guard.hasSeenUsb(salt(99), key(2)));
}

TEST(PairingGuardTest, CodeAndUsbMemoriesAreSeparate) {
    PairingGuard guard(3);
    guard.recordUsb(salt(1), key(1));
    EXPECT_FALSE(guard.hasSeenSalt(salt(1)));
    EXPECT_FALSE(guard.hasSeenKey(key(1)));
    guard.recordSuccess(salt(2), key(2));
    EXPECT_FALSE(guard.hasSeenUsb(salt(2), key(2)));
}

TEST(PairingGuardTest, UsbMemoryKeepsTheLatest256Entries) {
    PairingGuard guard(3);
    // One call stores a salt and a key, so 129 calls make 258 entries and the first pair drops
    // out, leaving pairs 1 to 128.
    for (int i = 0; i < 129; ++i) {
        guard.recordUsb(salt(i), key(i));
    }
    EXPECT_FALSE(guard.hasSeenUsb(salt(0), key(0)));
    // A match on either half is enough: key 500 was not recorded.
    EXPECT_TRUE(guard.hasSeenUsb(salt(1), key(500)));
    EXPECT_TRUE(guard.hasSeenUsb(salt(500), key(1)));
    EXPECT_TRUE(guard.hasSeenUsb(salt(128), key(500)));
    // One more pair pushes out exactly the second call's pair.
    guard.recordUsb(salt(129), key(129));
    EXPECT_FALSE(guard.hasSeenUsb(salt(1), key(1)));
    EXPECT_TRUE(guard.hasSeenUsb(salt(2), key(2)));
}

TEST(PairingGuardTest, MemoryIsFullAt1024Salts) {
    PairingGuard guard(3);
    for (int i = 0; i < 1023; ++i) {
        guard.recordSuccess(salt(i), key(i));
    }
    EXPECT_FALSE(guard.seenIsFull());
    guard.recordSuccess(salt(1023), key(1023));
    EXPECT_TRUE(guard.seenIsFull());
    guard.rotate();
    EXPECT_FALSE(guard.seenIsFull());
}

} // namespace
} // namespace tandemvue
