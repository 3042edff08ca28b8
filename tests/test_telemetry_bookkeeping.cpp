// The bookkeeping behind the reports: the per-cycle event limit with its
// suppression notice, and the verification record that ties each stage of
// a ground command to its acceptance.
#include <gtest/gtest.h>

#include "CommandVerification.h"
#include "EventLimiter.h"

TEST(EventLimiter, AdmitsTheLimitPerCycleThenOneNoticeWithinTheNextCyclesLimit) {
    EventLimiter limiter(3);
    int admitted = 0;
    for (int i = 0; i < 10000; ++i) admitted += limiter.admit() ? 1 : 0;
    EXPECT_EQ(admitted, 3);
    // Of 10000 events 3 were admitted, and the other 9997 are counted, not stored.
    EXPECT_EQ(limiter.suppressed_in_cycle(), 9997u);

    // The notice takes one of the next cycle's places.
    EXPECT_EQ(limiter.next_cycle(), "9997 events suppressed");
    EXPECT_TRUE(limiter.admit());
    EXPECT_TRUE(limiter.admit());
    // The limit is 3 and the notice used one place, so the third event of this cycle is turned
    // away. It becomes the "1 event suppressed" of the next call, in the singular.
    EXPECT_FALSE(limiter.admit());
    EXPECT_EQ(limiter.next_cycle(), "1 event suppressed");

    // A quiet cycle gives no notice and the whole limit again.
    EXPECT_TRUE(limiter.admit());
    // An empty string means there is nothing to report, and then no place is taken, so all three
    // are free below.
    EXPECT_EQ(limiter.next_cycle(), "");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit());
    // The total runs across cycles: 9997 from the first and 1 from the second.
    EXPECT_EQ(limiter.suppressed_total(), 9998u);
}

TEST(EventLimiter, NoPlaceMeansNoNotice) {
    // With a limit of zero there is no place for a notice either, so next_cycle stays empty
    // although an event was suppressed. The total still counts it.
    EventLimiter limiter(0);
    EXPECT_FALSE(limiter.admit());
    EXPECT_EQ(limiter.next_cycle(), "");
    EXPECT_EQ(limiter.suppressed_total(), 1u);
}

TEST(CommandVerification, EveryStageCarriesTheNumberOfItsAcceptance) {
    CommandVerification record;
    const telemetry::Verify first = record.accept(0x02, 0x84, 0x02);
    // A refused command uses up a number but is not queued: it takes 1, the next acceptance gets
    // 2, and only three of the four commands are pending.
    const telemetry::Verify refused = record.refuse(0x7F, 0x01, REASON::UNKNOWN_SYSTEM);
    const telemetry::Verify second = record.accept(0x02, 0x85, 0x02);
    const telemetry::Verify other = record.accept(0x0D, 0x01, 0x0D);

    EXPECT_EQ(first.stage, VERIFY_STAGE::ACCEPTED);
    EXPECT_EQ(first.detail, 0x02);  // the queue
    EXPECT_EQ(first.command_number, 0);
    EXPECT_EQ(refused.stage, VERIFY_STAGE::REFUSED);
    // What detail means depends on the stage: the queue for an acceptance, the reason for a
    // refusal or a failure.
    EXPECT_EQ(refused.detail, static_cast<uint8_t>(REASON::UNKNOWN_SYSTEM));
    EXPECT_EQ(refused.command_number, 1);
    EXPECT_EQ(second.command_number, 2);
    EXPECT_EQ(other.command_number, 3);
    EXPECT_EQ(record.pending(), 3u);

    // Queues hand out in filing order; the other queue is not disturbed.
    const auto taken = record.take(0x02);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->command_code, 0x84);
    EXPECT_EQ(taken->number, 0);
    // The later stages are built from the taken entry alone, without the record. take has already
    // removed it there, so the caller must keep the entry until its last report is made.
    const telemetry::Verify forwarded = CommandVerification::forwarded(*taken);
    EXPECT_EQ(forwarded.stage, VERIFY_STAGE::FORWARDED);
    EXPECT_EQ(forwarded.command_number, 0);
    EXPECT_EQ(forwarded.system_code, 0x02);
    EXPECT_EQ(forwarded.command_code, 0x84);

    const std::vector<uint8_t> reply(100, 0xAB);
    const telemetry::Verify completed = CommandVerification::completed(*taken, reply);
    EXPECT_EQ(completed.stage, VERIFY_STAGE::COMPLETED);
    EXPECT_EQ(completed.command_number, 0);
    EXPECT_EQ(completed.reply_length, 100u);
    // The reply's full length of 100 is reported, but the excerpt stops at its first 64 bytes.
    EXPECT_EQ(completed.reply_excerpt, std::vector<uint8_t>(64, 0xAB));

    const auto next = record.take(0x02);
    ASSERT_TRUE(next);
    // Number 1 was refused and 3 waits in queue 0x0D, so the next command in this queue is number
    // 2.
    EXPECT_EQ(next->number, 2);
    const telemetry::Verify failed = CommandVerification::failed(*next, REASON::TIMEOUT);
    EXPECT_EQ(failed.stage, VERIFY_STAGE::FAILED);
    EXPECT_EQ(failed.detail, static_cast<uint8_t>(REASON::TIMEOUT));
    EXPECT_EQ(failed.command_number, 2);

    EXPECT_FALSE(record.take(0x02));  // nothing left there
    EXPECT_FALSE(record.take(0x08));  // never used
    EXPECT_EQ(record.take(0x0D)->number, 3);
    EXPECT_EQ(record.pending(), 0u);
}

TEST(CommandVerification, AFullQueueIsToldAndNumbersWrap) {
    CommandVerification record;
    for (std::size_t i = 0; i < CommandVerification::PENDING_PER_QUEUE; ++i) {
        // Checked before each acceptance: the queue may report full only once the last place is
        // taken. Fullness belongs to one queue, and a single take makes room again.
        EXPECT_FALSE(record.queue_full(0x08));
        record.accept(0x08, 0x01, 0x08);
    }
    EXPECT_TRUE(record.queue_full(0x08));
    EXPECT_FALSE(record.queue_full(0x09));
    record.take(0x08);
    EXPECT_FALSE(record.queue_full(0x08));

    // Refusals use up numbers without filling a queue. The 256 stands for the numbers already
    // taken by the acceptances above, so this count must change along with PENDING_PER_QUEUE.
    // After 65536 numbers in all, the next one is 0 again.
    for (int i = 0; i < 65536 - 256; ++i) record.refuse(0x00, 0x00, REASON::WRONG_LENGTH);
    EXPECT_EQ(record.refuse(0x00, 0x00, REASON::WRONG_LENGTH).command_number, 0);
}
