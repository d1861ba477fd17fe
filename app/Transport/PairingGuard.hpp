#pragma once

#include "protocol/Bytes.hpp"

#include <deque>
#include <set>

namespace tandemvue {

// Guards the pairing code of the process against guessing and replay. Main thread only;
// nothing is persisted.
class PairingGuard {
public:
    explicit PairingGuard(int maxFailures) : maxFailures_(maxFailures) {}

    int maxFailures() const { return maxFailures_; }
    int failures() const { return failures_; }
    bool isBurned() const { return isBurned_; }
    int epoch() const { return epoch_; }

    // A new code generation; the USB memory is kept.
    void rotate();
    // True when this very failure burned the code; nothing is counted on a burned code.
    bool recordFailure();
    void recordSuccess(ByteView salt, ByteView epk);
    bool hasSeenSalt(ByteView salt) const;
    bool hasSeenKey(ByteView epk) const;
    // So many accepted hellos on one code that it must not be used any more.
    bool seenIsFull() const { return seenSalts_.size() >= 1024; }

    void recordUsb(ByteView salt, ByteView epk);
    bool hasSeenUsb(ByteView salt, ByteView epk) const;

    static constexpr size_t usbMemory = 256;

private:
    const int maxFailures_;
    int failures_ = 0;
    bool isBurned_ = false;
    int epoch_ = 0;
    std::set<Bytes> seenSalts_;
    std::set<Bytes> seenKeys_;
    std::deque<Bytes> usbSeen_; // oldest first
};

} // namespace tandemvue
