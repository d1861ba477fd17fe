/*
 * Pins down the small decision rules of a device's connection: approval time-outs, reconnecting,
 * automatic USB acceptance, USB suppression and loopback recognition. The time-out, reconnect and
 * auto-connect rules are called with plain values, and times are passed in as numbers, so nothing
 * here waits on a clock. UsbSuppression is the one that carries state between calls, so the order
 * of the calls in its test is part of what is checked.
 */
#include "protocol/PeerPolicy.hpp"
#include "protocol/PendingApprovalTimeouts.hpp"
#include "protocol/ReconnectPolicy.hpp"
#include "protocol/UsbAutoConnectPolicy.hpp"
#include "protocol/UsbSuppression.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tandemvue;

TEST(PendingApprovalTimeoutsTest, OnlyUsbArmsTheApprovalAndConfigWaits) {
    using PendingApprovalTimeouts::rearm;
    EXPECT_EQ(rearm(false, PhoneState::pendingApproval), std::nullopt);
    EXPECT_EQ(rearm(false, PhoneState::awaitingConfig), std::nullopt);
    // The first argument selects USB. The two waiting states get different limits, 60 and 5, and
    // nullopt means that no timer is armed.
    EXPECT_EQ(rearm(true, PhoneState::pendingApproval), 60.0);
    EXPECT_EQ(rearm(true, PhoneState::awaitingConfig), 5.0);
    EXPECT_EQ(rearm(true, PhoneState::streaming), std::nullopt);
    EXPECT_EQ(rearm(true, PhoneState::helloSent), std::nullopt);
}

TEST(ReconnectPolicyTest, FirstMatchingRuleDecides) {
    // As the rows show, 30 is the grace period since the loss, 2 the least gap between dials and
    // 10 the window an attempt in progress is given.
    const ReconnectPolicy policy{30, 2, 10};
    using protocol::LinkKind;
    struct Case {
        const char* what;
        LinkKind kind;
        double lostAt, now;
        std::optional<double> lastAttemptAt;
        AttemptState attempt;
        ReconnectAction expected;
    };
    // Rows follow the precedence of the rules. At now = 30 the grace period has run out exactly,
    // and that already gives up, even on USB, which otherwise just waits. With now = 5, a dial at
    // 4 is 1 old and waits, while one at 2 is 3 old and may be repeated. For a connecting attempt
    // the limit is 10 instead: a start at 2 still waits, but one at -6 is 11 old and is redialled.
    const Case cases[] = {
        {"grace over, Wi-Fi", LinkKind::wifi, 0, 30, std::nullopt, AttemptState::none,
         ReconnectAction::giveUp},
        {"grace over, USB", LinkKind::usb, 0, 30, std::nullopt, AttemptState::none,
         ReconnectAction::giveUp},
        {"USB waits", LinkKind::usb, 0, 5, std::nullopt, AttemptState::none, ReconnectAction::wait},
        {"never dialled", LinkKind::wifi, 0, 5, std::nullopt, AttemptState::none,
         ReconnectAction::redial},
        {"dialled 1 s ago", LinkKind::wifi, 0, 5, 4.0, AttemptState::none, ReconnectAction::wait},
        {"dialled 3 s ago", LinkKind::wifi, 0, 5, 2.0, AttemptState::none, ReconnectAction::redial},
        {"attempt still in its window", LinkKind::wifi, 0, 5, 2.0, AttemptState::connecting,
         ReconnectAction::wait},
        {"attempt past its window", LinkKind::wifi, 0, 5, -6.0, AttemptState::connecting,
         ReconnectAction::redial},
        {"attempt ready", LinkKind::wifi, 0, 5, std::nullopt, AttemptState::ready,
         ReconnectAction::wait},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy.nextAction(c.kind, c.lostAt, c.now, c.lastAttemptAt, c.attempt),
                  c.expected)
            << c.what;
    }
}

TEST(UsbAutoConnectPolicyTest, AcceptsOnlyWhenEveryConditionHolds) {
    using UsbAutoConnectPolicy::decide;
    using UsbAutoConnectPolicy::Decision;
    // This is the one accepted combination; each of the four lines after it flips a single
    // argument, so every condition is shown to block by itself.
    EXPECT_EQ(decide(true, true, false, false), Decision::accept);
    EXPECT_EQ(decide(false, true, false, false), Decision::reject);
    EXPECT_EQ(decide(true, false, false, false), Decision::reject);
    EXPECT_EQ(decide(true, true, true, false), Decision::reject);
    EXPECT_EQ(decide(true, true, false, true), Decision::reject);
    EXPECT_EQ(UsbAutoConnectPolicy::sessionActivePhases(),
              (std::set<std::string>{"connecting", "pending", "live", "reconnecting"}));
}

TEST(UsbSuppressionTest, LastsUntilReconnectOrReturnFromBackground) {
    UsbSuppression s;
    EXPECT_FALSE(s.isSuppressed());
    s.usbLost();
    // Becoming active without a background phase first must not lift the suppression. Only the
    // pair didEnterBackground then didBecomeActive does that, as the next lines show.
    s.didBecomeActive();
    EXPECT_TRUE(s.isSuppressed());
    s.didEnterBackground();
    s.didBecomeActive();
    EXPECT_FALSE(s.isSuppressed());

    // The background phase is consumed by the return: a later stop holds again.
    s.userStoppedUsb();
    s.didBecomeActive();
    EXPECT_TRUE(s.isSuppressed());
    s.explicitReconnect();
    EXPECT_FALSE(s.isSuppressed());
}

TEST(PeerPolicyTest, RecognisesNumericLoopbackAddressesOnly) {
    const std::pair<std::string, bool> cases[] = {
        {" 127.0.0.1 ", true},
        {"\t127.0.0.1\u00A0", true},
        {"127.255.0.9", true},
        {"[::1]", true},
        {"::1%lo0", true},
        {"[::1%lo0]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"::FFFF:7f00:1", true},
        {"128.0.0.1", false},
        {"::ffff:128.0.0.1", false},
        {"[fe80::1%en0]", false},
        {"::", false},
        {"::127.0.0.1", false},
        {"::2", false},
        {"localhost", false},
        {"127.1", false},
        {"127.0.0.1.", false},
        {"0127.0.0.1", false},
        {"127.0.0.1\n", false},
        {"127.0.0.1x", false},
        {std::string("127.0.0.1\0evil", 14), false},
        {"[127.0.0.1", false},
        {"[]", false},
        {"", false},
        {"  ", false},
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(PeerPolicy::isLoopback(host), expected) << "host: \"" << host << "\"";
    }
}
