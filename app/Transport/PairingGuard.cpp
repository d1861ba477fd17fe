/*
 * Counts failed pairing attempts and remembers salts and keys already used. Reaching the limit
 * burns the code until rotate() clears the count and the per-code sets and starts a new epoch; a
 * success resets the count but does not lift a burn. USB values live in a separate bounded queue.
 */
#include "app/Transport/PairingGuard.hpp"

#include <algorithm>

namespace tandemvue {

namespace {

Bytes copy(ByteView bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

bool contains(const std::deque<Bytes>& list, ByteView value) {
    return std::any_of(list.begin(), list.end(), [&](const Bytes& entry) {
        return std::equal(entry.begin(), entry.end(), value.begin(), value.end());
    });
}

} // namespace

void PairingGuard::rotate() {
    failures_ = 0;
    isBurned_ = false;
    seenSalts_.clear();
    seenKeys_.clear();
    epoch_ += 1;
}

bool PairingGuard::recordFailure() {
    if (isBurned_) {
        return false;
    }
    failures_ += 1;
    // With a limit of 3, the third failure returns true and a fourth returns false without being
    // counted.
    if (failures_ >= maxFailures_) {
        isBurned_ = true;
        return true;
    }
    return false;
}

void PairingGuard::recordSuccess(ByteView salt, ByteView epk) {
    failures_ = 0;
    seenSalts_.insert(copy(salt));
    seenKeys_.insert(copy(epk));
}

bool PairingGuard::hasSeenSalt(ByteView salt) const {
    return seenSalts_.contains(copy(salt));
}

bool PairingGuard::hasSeenKey(ByteView epk) const {
    return seenKeys_.contains(copy(epk));
}

void PairingGuard::recordUsb(ByteView salt, ByteView epk) {
    usbSeen_.push_back(copy(salt));
    usbSeen_.push_back(copy(epk));
    // Salts and keys share the queue, two entries per call, so 256 entries cover the last 128
    // calls.
    while (usbSeen_.size() > usbMemory) {
        usbSeen_.pop_front();
    }
}

bool PairingGuard::hasSeenUsb(ByteView salt, ByteView epk) const {
    return contains(usbSeen_, salt) || contains(usbSeen_, epk);
}

} // namespace tandemvue
