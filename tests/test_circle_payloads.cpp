// What the slices and the start-up sequences decide on their own: the
// payload layouts they build for the ground, the reading of the canister
// status, and the CdTe power sequences of the two build variants.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Circle.h"

using Bytes = std::vector<uint8_t>;

TEST(HousekeepingPayload, TagZeroTimeStampThenTheRepliesInOrder) {
    const Bytes expected = {
        0x07, 0x00,              // tag of the INTRO packet, reserved byte
        0x65, 0x8A, 0x3C, 0x10,  // time stamp 1703558160, most significant first
        0xC1, 0xC2,              // first reply (clock)
        0x5A,                    // second reply (status)
                                 // third reply empty: contributes nothing
    };
    EXPECT_EQ(payloads::housekeeping(0x07, 1703558160u, {{0xC1, 0xC2}, {0x5A}, {}}), expected);
}

TEST(HousekeepingPayload, EmptyReplyLeavesHeaderAndTimeStamp) {
    EXPECT_EQ(payloads::housekeeping(0x04, 0x01020304u, {{}}), (Bytes{0x04, 0x00, 0x01, 0x02, 0x03, 0x04}));
}

TEST(TimepixPayload, RepliesAreCutOrPaddedToTheirLengths) {
    const Bytes expected = {
        0x0B, 0x00,              // timepix code, reserved byte
        0x00, 0x00, 0x01, 0x00,  // time stamp 256
        0xA1, 0xA2, 0xA3, 0xA4,  // first reply, 6 bytes long, cut to 4
        0xB1, 0x00, 0x00, 0x00,  // second reply, 1 byte, padded to 8
        0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00,              // third reply missing: 2 zero bytes
    };
    const Bytes payload =
        payloads::timepix(0x0B, 256u, {{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, {0xB1}, {}}, {4, 8, 2});
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(payload.size(), 20u);
}

TEST(CanisterStatus, EachNonZeroByteMarksItsCanisterPresent) {
    struct Case {
        Bytes status;
        std::array<uint8_t, 4> states;
    };
    const std::vector<Case> cases = {
        {{0x01, 0x00, 0x01, 0x01}, {1, 7, 1, 1}},
        {{0xFF, 0x02, 0x00, 0x00, 0x00}, {1, 1, 7, 7}},  // bytes past the fourth are not read
        {{0x00, 0x00, 0x00, 0x00}, {7, 7, 7, 7}},
        {{0x01, 0x01, 0x01}, {7, 7, 7, 7}},  // too short: all abandoned
        {{}, {7, 7, 7, 7}},                  // no reply at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startup::canister_states(c.status), c.states) << "status of " << c.status.size() << " bytes";
    }
}

TEST(CdteSequence, VariantsDifferInWaitsAndTheExtraCommand) {
    struct Case {
        BUILD_VARIANT variant;
        std::vector<uint8_t> codes;
        uint32_t total_wait_ms;
    };
    const std::vector<Case> cases = {
        {BUILD_VARIANT::FIRST, {0x09, 0x0A, 0x0B, 0x13, 0x11}, 35000},
        {BUILD_VARIANT::SECOND, {0x09, 0x0A, 0x0B, 0x13, 0x19, 0x11}, 14000},
    };
    for (const auto& c : cases) {
        const auto steps = startup::cdte_power_sequence(c.variant);
        std::vector<uint8_t> codes;
        uint32_t total = startup::cdte_first_wait_ms(c.variant);
        for (const auto& step : steps) {
            codes.push_back(step.code);
            total += step.wait_after_ms;
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(total, c.total_wait_ms);
    }
    const auto first = startup::cdte_power_sequence(BUILD_VARIANT::FIRST);
    EXPECT_EQ(first.front().wait_after_ms, 10000u);  // the long settle after 0x09
    const auto second = startup::cdte_power_sequence(BUILD_VARIANT::SECOND);
    EXPECT_EQ(second[1].message_before, "trying new write...\n");
    EXPECT_EQ(second[1].code, 0x0A);
}
