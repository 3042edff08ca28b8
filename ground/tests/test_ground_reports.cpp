// The payload's reports on itself at the ground station: decoded into
// records and the operator's text, gaps in their sequence counts told, and
// the recorder's reports.jsonl and counts.
#include <gtest/gtest.h>

#include "Recorder.h"
#include "Reports.h"
#include "support/Ground.h"

using ground_test::packet;

namespace {

// Checks reports at the receiving end in three steps: payload bytes turned into a record, gaps
// worked out from sequence counts, and the recorder's files and totals, where both show together.
// VERIFY payloads are laid out here byte by byte, while well-formed STATUS and EVENT ones come
// from the telemetry library's encoders. Payloads too short to parse have to end as a problem
// text.
constexpr uint8_t FORMATTER = 0x01;
constexpr uint8_t STATUS = 0x20;
constexpr uint8_t VERIFY = 0x21;
constexpr uint8_t EVENT = 0x22;

// Builds 17 fixed bytes, numbers high byte first, and then the reply excerpt. reply_length is the
// length of the whole reply and is given apart from the excerpt, so a cut-off reply can be made:
// 100 becomes 00 00 00 64 while the count byte says 2.
std::vector<uint8_t> verify_bytes(uint16_t sequence, uint8_t stage, uint8_t detail, std::vector<uint8_t> reply = {},
                                  uint32_t reply_length = 0) {
    std::vector<uint8_t> bytes = {
        0x00, 0x00, 0x00, 0x10,                                                          // time stamp
        static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),            // sequence
        stage, 0x02, 0x84, 0x00, 0x05, detail,                                           // stage, command, number 5
        static_cast<uint8_t>(reply_length >> 24), static_cast<uint8_t>(reply_length >> 16),
        static_cast<uint8_t>(reply_length >> 8), static_cast<uint8_t>(reply_length),
        static_cast<uint8_t>(reply.size()),
    };
    for (const uint8_t byte : reply) bytes.push_back(byte);
    return bytes;
}

}  // namespace

TEST(GroundReports, VerifyStagesReadAsTheOperatorExpects) {
    struct Case {
        std::vector<uint8_t> payload;
        const char* text;
    };
    // The excerpt ends in dots only when the reply was longer, 100 bytes against 2, and an empty
    // reply shows no hex at all. A reason without a name, 0x77, appears as its number. The detail
    // of an accepted stage is not shown.
    const std::vector<Case> cases = {
        {verify_bytes(0, 1, 0x02), "accepted"},
        {verify_bytes(0, 2, 0x04), "refused: unknown command"},
        {verify_bytes(0, 2, 0x01), "refused: not from the ground station"},
        {verify_bytes(0, 3, 0x00), "forwarded"},
        {verify_bytes(0, 4, 0x00, {0x0a, 0x1b}, 2), "completed: reply 2 bytes 0a 1b"},
        {verify_bytes(0, 4, 0x00, {0x0a, 0x1b}, 100), "completed: reply 100 bytes 0a 1b ..."},
        {verify_bytes(0, 4, 0x00, {}, 0), "completed: reply 0 bytes"},
        {verify_bytes(0, 5, 0x10), "failed: time-out"},
        {verify_bytes(0, 5, 0x77), "failed: reason 0x77"},
    };
    for (const Case& c : cases) {
        const ground::ReportRecord record = ground::decode_report(VERIFY, c.payload);
        ASSERT_TRUE(record.problem.empty()) << c.text << ": " << record.problem;
        EXPECT_EQ(record.fields["text"], c.text);
        EXPECT_EQ(record.fields["command_number"], 5);
        EXPECT_EQ(record.fields["system_code"], 0x02);
        EXPECT_EQ(record.fields["command_code"], 0x84);
    }
    // Two bytes fall short of the 17 fixed ones. The fields must stay empty, so that no half-read
    // value passes for a report.
    const ground::ReportRecord bad = ground::decode_report(VERIFY, {0x00, 0x01});
    EXPECT_EQ(bad.problem, "verify report of 2 bytes does not parse");
    EXPECT_TRUE(bad.fields.empty());
}

TEST(GroundReports, StatusFieldsCarryNamesOfLinksAndSystems) {
    telemetry::Status status;
    status.version_patch = 4;
    // Position 3 counts the reason that a VERIFY carries as 0x04: both read "unknown command".
    status.uplink_refused = {0, 0, 0, 3, 0};
    status.links.push_back({4, false, 12, 2, 1, 7, 9});
    status.systems.push_back({0x08, 100, 1, 2, 3, 4, 5, 6, 900, 7, 12});
    // The packet holds codes and no names. The function passed last turns system code 8 into
    // cdte1, while link code 4 becomes downlink without its help.
    const ground::ReportRecord record = ground::decode_report(STATUS, telemetry::status_payload(status),
                                                              [](uint8_t code) { return code == 8 ? "cdte1" : "?"; });
    ASSERT_TRUE(record.problem.empty()) << record.problem;
    EXPECT_EQ(record.fields["version"], "0.0.4");
    EXPECT_EQ(record.fields["uplink_refused"]["unknown command"], 3);
    EXPECT_EQ(record.fields["links"][0]["link"], "downlink");
    EXPECT_EQ(record.fields["links"][0]["up"], false);
    EXPECT_EQ(record.fields["links"][0]["reconnects"], 1);
    EXPECT_EQ(record.fields["systems"][0]["system"], "cdte1");
    EXPECT_EQ(record.fields["systems"][0]["slices"], 900);
}

// Each call compares the count with the last one seen of the same type and then remembers the new
// one. From 11 to 14 the counts 12 and 13 are absent, so the answer is 2.
TEST(GroundReports, SequenceGapsAreCountedPerType) {
    ground::ReportSequences sequences;
    EXPECT_EQ(sequences.missed(STATUS, 10), 0u);  // the first seen
    EXPECT_EQ(sequences.missed(STATUS, 11), 0u);
    EXPECT_EQ(sequences.missed(EVENT, 500), 0u);  // its own count
    EXPECT_EQ(sequences.missed(STATUS, 14), 2u);
    EXPECT_EQ(sequences.missed(STATUS, 14), 0u);  // a repeat
    EXPECT_EQ(sequences.missed(STATUS, 3), 0u);   // went back: a restart
    // In 16 bits, 500 to 65535 is 65035 steps forward or 501 back. It is taken as going back, so
    // nothing is counted, and 65535 becomes the new reference.
    EXPECT_EQ(sequences.missed(EVENT, 65535), 0u);
    EXPECT_EQ(sequences.missed(EVENT, 1), 1u);  // wrapped past 0
    EXPECT_EQ(sequences.missed_total(), 3u);
}

TEST(GroundReports, RecorderWritesEachReportAndCountsTheBadAndTheMissing) {
    ground::Setup setup;
    setup.system_names = {{FORMATTER, "formatter"}, {0x02, "housekeeping"}, {0x0C, "gse"}};
    setup.gse_address = "127.0.0.4";
    setup.gse_port = 9999;
    setup.layouts = ground::make_layouts(setup.deck);
    const std::string dir = test_support::make_temp_dir("ground-reports");
    ground::Recorder recorder(setup, dir);
    std::string error;
    ASSERT_TRUE(recorder.open(&error)) << error;

    const telemetry::Event event{7, 0, 3, 0x02, "housekeeping 127.0.0.1:1: link down"};
    recorder.record_datagram(packet(FORMATTER, 1, 1, VERIFY, verify_bytes(0, 1, 0x02)), 1.0);
    // Sequence 3 straight after 0 leaves out 1 and 2, the two expected in missed_before.
    recorder.record_datagram(packet(FORMATTER, 1, 1, VERIFY, verify_bytes(3, 3, 0x00)), 2.0);
    recorder.record_datagram(packet(FORMATTER, 1, 1, EVENT, telemetry::event_payload(event)), 3.0);
    // The type is known although the three bytes do not parse, so this counts as a bad report and
    // not under unknown_type, and the bytes are kept as hex.
    recorder.record_datagram(packet(FORMATTER, 1, 1, STATUS, {0x01, 0x02, 0x03}), 4.0);
    recorder.finish(5.0);

    const auto records = ground_test::read_jsonl(dir + "/reports.jsonl");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["report"], "verify");
    EXPECT_EQ(records[0]["stage"], "accepted");
    EXPECT_EQ(records[0]["system"], "housekeeping");
    EXPECT_EQ(records[1]["missed_before"], 2);
    EXPECT_EQ(records[2]["report"], "event");
    EXPECT_EQ(records[2]["text"], event.text);
    EXPECT_EQ(records[2]["severity"], 3);
    EXPECT_EQ(records[3]["problem"], "status report of 3 bytes does not parse");
    EXPECT_EQ(records[3]["payload"], "010203");

    const nlohmann::json summary = recorder.summary();
    EXPECT_EQ(summary["reports"]["verify"], 2);
    EXPECT_EQ(summary["reports"]["event"], 1);
    EXPECT_EQ(summary["reports"]["bad"], 1);
    EXPECT_EQ(summary["reports"]["missing"], 2);
    EXPECT_EQ(summary["dropped"]["unknown_type"], 0);
    const auto packets = ground_test::read_jsonl(dir + "/packets.jsonl");
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0]["type"], "verify");
    EXPECT_EQ(packets[0]["kind"], "report");
}
