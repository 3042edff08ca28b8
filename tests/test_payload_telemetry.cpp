// The program's own report packets on the wire: STATUS, VERIFY and EVENT
// against worked examples written out by hand, both ways, with truncated
// and corrupted copies refused; and the "telemetry" settings they obey.
#include <gtest/gtest.h>

#include "PayloadTelemetry.h"

namespace {

// STATUS with one link and one system.
const std::vector<uint8_t> STATUS_EXAMPLE = {
    0x65, 0x43, 0x21, 0x00,  // time stamp
    0x01, 0x02,              // sequence count 258
    0x00, 0x00, 0x04,        // version 0.0.4
    0x01, 0x01, 0x00,        // one link, one system, spare
    0x00, 0x00, 0x0E, 0x10,  // uptime 3600 s
    0x00, 0x00, 0x07, 0x08,  // 1800 cycles
    0x00, 0x03,              // downlink queue depth 3
    0x00, 0x00, 0x00, 0x02,  // downlink packets dropped 2
    0x00, 0x00, 0x00, 0x11,  // uplink accepted 17
    0x00, 0x00, 0x00, 0x01,  // refused: not from the ground station
    0x00, 0x00, 0x00, 0x02,  //          wrong length
    0x00, 0x00, 0x00, 0x03,  //          unknown system
    0x00, 0x00, 0x00, 0x04,  //          unknown command
    0x00, 0x00, 0x00, 0x05,  //          queue full
    0x00, 0x01, 0x00, 0x00,  // log records written 65536
    0x00, 0x00, 0x00, 0x07,  // log records lost 7
    // link block at 58
    0x00, 0x01,              // bridge, up
    0x00, 0x00, 0x00, 0x2A,  // 42 s in that state
    0x00, 0x00, 0x00, 0x01,  // failures 1
    0x00, 0x00, 0x00, 0x01,  // reconnects 1
    0x00, 0x00, 0x00, 0x00,  // datagrams refused
    0x00, 0x00, 0x00, 0x09,  // packets dropped 9
    // system block at 80
    0x08,                    // cdte1
    0x00, 0x00, 0x00, 0x64,  // frames read 100
    0x00, 0x00, 0x00, 0x01,  // frames dropped
    0x00, 0x00, 0x00, 0x02,  // time-outs
    0x00, 0x00, 0x00, 0x03,  // refused replies
    0x00, 0x00, 0x00, 0x04,  // stale replies
    0x00, 0x00, 0x00, 0x05,  // missing replies
    0x00, 0x00, 0x00, 0x06,  // skipped commands
    0x00, 0x00, 0x03, 0x84,  // slices 900
    0x00, 0x00, 0x00, 0x07,  // overruns
    0x00, 0x0C,              // worst lateness 12 ms
};

// The same report as STATUS_EXAMPLE in structure form, used for building and as the expected
// result of parsing. A value changed here must be changed in the bytes above too, as nothing
// derives one from the other. Fields not set here, such as the other version parts, rely on their
// defaults being zero.
telemetry::Status status_example() {
    telemetry::Status status;
    status.time_stamp = 0x65432100;
    // 258 is 0x0102, so its two bytes differ and a swapped byte order would show.
    status.sequence = 258;
    status.version_patch = 4;
    status.uptime_s = 3600;
    status.cycles = 1800;
    status.downlink_queue_depth = 3;
    status.downlink_dropped = 2;
    status.uplink_accepted = 17;
    // In wire order: not from the ground station, wrong length, unknown system, unknown command,
    // queue full. Five different numbers, so counters exchanged on the way would not compare
    // equal.
    status.uplink_refused = {1, 2, 3, 4, 5};
    status.log_records_written = 65536;
    status.log_records_lost = 7;
    status.links.push_back({0, true, 42, 1, 1, 0, 9});
    // Positional, in the order of the system block: code, frames read and dropped, time-outs,
    // refused, stale and missing replies, skipped commands, slices, overruns, worst lateness in
    // ms. A member inserted into the structure would shift these values.
    status.systems.push_back({0x08, 100, 1, 2, 3, 4, 5, 6, 900, 7, 12});
    return status;
}

// VERIFY of a completed command with a 3-byte reply.
const std::vector<uint8_t> VERIFY_EXAMPLE = {
    0x00, 0x00, 0x01, 0x00,  // time stamp 256
    0xFF, 0xFF,              // sequence count 65535
    0x04,                    // completed
    0x02, 0x84,              // command: housekeeping 0x84
    0x00, 0x2A,              // command number 42
    0x00,                    // no detail
    0x00, 0x00, 0x00, 0x03,  // reply length 3
    0x03,                    // three reply bytes follow
    0x0A, 0x1B, 0x2C,
};

// EVENT of a warning about cmos1.
const std::vector<uint8_t> EVENT_EXAMPLE = {
    0x00, 0x00, 0x00, 0x05,  // time stamp
    0x00, 0x07,              // sequence count
    0x04,                    // warning
    0x0E,                    // cmos1
    0x07,                    // 7 bytes of text
    'l', 'i', 'n', 'k', ' ', 'u', 'p',
};

// The first size bytes as a new vector. size must not exceed bytes.size(), since the end iterator
// is computed without a check; the cast is there because iterator offsets are signed.
std::vector<uint8_t> cut(const std::vector<uint8_t>& bytes, std::size_t size) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

}  // namespace

// Building and parsing are each held against the handwritten bytes, not against each other: a
// field misplaced in the same way by both would survive a round trip but not this.
TEST(PayloadTelemetryWire, StatusBuildsAndParsesTheWorkedExample) {
    EXPECT_EQ(telemetry::status_payload(status_example()), STATUS_EXAMPLE);

    telemetry::Status parsed;
    // Fatal on failure, because a refused parse fills in nothing and every comparison below would
    // fail with it.
    ASSERT_TRUE(telemetry::parse_status(STATUS_EXAMPLE, parsed));
    const telemetry::Status expected = status_example();
    EXPECT_EQ(parsed.time_stamp, expected.time_stamp);
    EXPECT_EQ(parsed.sequence, expected.sequence);
    EXPECT_EQ(parsed.version_patch, 4);
    EXPECT_EQ(parsed.uptime_s, 3600u);
    EXPECT_EQ(parsed.cycles, 1800u);
    EXPECT_EQ(parsed.downlink_queue_depth, 3);
    EXPECT_EQ(parsed.downlink_dropped, 2u);
    EXPECT_EQ(parsed.uplink_accepted, 17u);
    EXPECT_EQ(parsed.uplink_refused, expected.uplink_refused);
    EXPECT_EQ(parsed.log_records_written, 65536u);
    EXPECT_EQ(parsed.log_records_lost, 7u);
    EXPECT_EQ(parsed.links, expected.links);
    EXPECT_EQ(parsed.systems, expected.systems);
}

// The payload is 58 fixed bytes, then 22 for each link and 39 for each system. The worked example
// has one of each: 58 + 22 + 39 = 119 bytes, with the system block starting at 80.
TEST(PayloadTelemetryWire, StatusSizeFollowsItsCounts) {
    // Five links and ten systems, the flight configuration: one packet
    // within a 1024-byte datagram.
    telemetry::Status status;
    status.links.resize(5);
    status.systems.resize(10);
    // 58 + 110 + 390 = 558 bytes. A field added to a block costs its size times the number of
    // blocks.
    EXPECT_EQ(telemetry::status_payload(status).size(), 58u + 5 * 22 + 10 * 39);
    // The 8 is the packet header that report_packet puts in front of the payload, so the whole
    // packet is 566 bytes.
    EXPECT_LE(8 + telemetry::status_payload(status).size(), 1024u);
}

// The fixed part is 17 bytes: the reply length stands at 12 to 15, the number of excerpt bytes at
// 16, and the excerpt follows. The detail is not set, so its zero byte comes from the default.
TEST(PayloadTelemetryWire, VerifyBuildsAndParsesTheWorkedExample) {
    telemetry::Verify verify;
    verify.time_stamp = 256;
    verify.sequence = 65535;
    verify.stage = VERIFY_STAGE::COMPLETED;
    verify.system_code = 0x02;
    verify.command_code = 0x84;
    verify.command_number = 42;
    verify.reply_length = 3;
    verify.reply_excerpt = {0x0A, 0x1B, 0x2C};
    EXPECT_EQ(telemetry::verify_payload(verify), VERIFY_EXAMPLE);

    telemetry::Verify parsed;
    ASSERT_TRUE(telemetry::parse_verify(VERIFY_EXAMPLE, parsed));
    EXPECT_EQ(parsed.stage, VERIFY_STAGE::COMPLETED);
    EXPECT_EQ(parsed.sequence, 65535);
    EXPECT_EQ(parsed.system_code, 0x02);
    EXPECT_EQ(parsed.command_code, 0x84);
    EXPECT_EQ(parsed.command_number, 42);
    EXPECT_EQ(parsed.detail, 0);
    EXPECT_EQ(parsed.reply_length, 3u);
    EXPECT_EQ(parsed.reply_excerpt, verify.reply_excerpt);
}

// Reply length and excerpt length are separate fields, so the ground can tell that a reply was
// longer than what it was sent: here 300 bytes announced, 64 carried.
TEST(PayloadTelemetryWire, VerifyKeepsTheFirst64ReplyBytesAndTheFullLength) {
    telemetry::Verify verify;
    verify.stage = VERIFY_STAGE::COMPLETED;
    verify.reply_length = 300;
    // Each byte holds its own index modulo 256, which shows below which part was kept: the first
    // 64 bytes run from 0 to 63, while the last 64 would run from 236 to 43.
    for (int i = 0; i < 300; ++i) verify.reply_excerpt.push_back(static_cast<uint8_t>(i));
    const std::vector<uint8_t> payload = telemetry::verify_payload(verify);
    ASSERT_EQ(payload.size(), 17u + 64);
    // The excerpt's length byte must give the number of bytes kept, not the 300 passed in.
    EXPECT_EQ(payload[16], 64);
    EXPECT_EQ(payload[17], 0);
    EXPECT_EQ(payload.back(), 63);
    telemetry::Verify parsed;
    ASSERT_TRUE(telemetry::parse_verify(payload, parsed));
    EXPECT_EQ(parsed.reply_length, 300u);
    EXPECT_EQ(parsed.reply_excerpt.size(), 64u);
}

TEST(PayloadTelemetryWire, EventBuildsAndParsesTheWorkedExample) {
    // Positional: time stamp, sequence count, severity, system code, text. On the wire the text
    // follows 9 fixed bytes, the last of which is its length.
    telemetry::Event event{5, 7, telemetry::SEVERITY_WARNING, 0x0E, "link up"};
    EXPECT_EQ(telemetry::event_payload(event), EVENT_EXAMPLE);

    telemetry::Event parsed;
    ASSERT_TRUE(telemetry::parse_event(EVENT_EXAMPLE, parsed));
    EXPECT_EQ(parsed.time_stamp, 5u);
    EXPECT_EQ(parsed.sequence, 7);
    EXPECT_EQ(parsed.severity, 4);
    EXPECT_EQ(parsed.system_code, 0x0E);
    EXPECT_EQ(parsed.text, "link up");
}

// The text length travels in a single byte, which could not hold 500. The builder cuts the text
// itself, so a caller may pass one of any length.
TEST(PayloadTelemetryWire, EventTextIsCutAt200Bytes) {
    telemetry::Event event;
    event.text = std::string(500, 'x');
    const std::vector<uint8_t> payload = telemetry::event_payload(event);
    ASSERT_EQ(payload.size(), 9u + 200);
    // The length byte has to match the cut text, as the parser refuses a payload whose announced
    // and actual text differ.
    EXPECT_EQ(payload[8], 200);
}

// The counts inside a payload fix its exact size, so each shorter prefix, from the empty one to
// one byte less than the whole, must be refused without reading past its end.
TEST(PayloadTelemetryWire, TruncatedLongerAndCorruptedPayloadsAreRefused) {
    telemetry::Status status;
    telemetry::Verify verify;
    telemetry::Event event;
    for (std::size_t size = 0; size < STATUS_EXAMPLE.size(); ++size) {
        EXPECT_FALSE(telemetry::parse_status(cut(STATUS_EXAMPLE, size), status)) << size;
    }
    for (std::size_t size = 0; size < VERIFY_EXAMPLE.size(); ++size) {
        EXPECT_FALSE(telemetry::parse_verify(cut(VERIFY_EXAMPLE, size), verify)) << size;
    }
    for (std::size_t size = 0; size < EVENT_EXAMPLE.size(); ++size) {
        EXPECT_FALSE(telemetry::parse_event(cut(EVENT_EXAMPLE, size), event)) << size;
    }

    using Parse = bool (*)(const std::vector<uint8_t>&);
    // The three parsers take different result types. Each lambda supplies a throwaway result and,
    // capturing nothing, converts to a plain function pointer, so one table can hold them all.
    const Parse status_parse = [](const std::vector<uint8_t>& b) { telemetry::Status s; return telemetry::parse_status(b, s); };
    const Parse verify_parse = [](const std::vector<uint8_t>& b) { telemetry::Verify v; return telemetry::parse_verify(b, v); };
    const Parse event_parse = [](const std::vector<uint8_t>& b) { telemetry::Event e; return telemetry::parse_event(b, e); };
    // One way to spoil a good payload by a single byte, so that a refusal has one possible cause.
    struct Spoilt {
        const char* what;
        Parse parse;
        std::vector<uint8_t> bytes;
        std::size_t at;  // the byte changed, or the size for one byte more
        uint8_t value;
    };
    // Offsets are those of the worked examples. Two links and one system would need 58 + 44 + 39 =
    // 141 bytes where 119 are given; byte 59 is the state in the link block at 58; byte 15 is the
    // low byte of the reply length, and 2 there is less than the 3 excerpt bytes. A change to the
    // layout moves these offsets.
    const std::vector<Spoilt> spoilt = {
        {"status: one byte more", status_parse, STATUS_EXAMPLE, STATUS_EXAMPLE.size(), 0},
        {"status: two links announced, one given", status_parse, STATUS_EXAMPLE, 9, 2},
        {"status: link state neither up nor down", status_parse, STATUS_EXAMPLE, 59, 2},
        {"verify: stage 0", verify_parse, VERIFY_EXAMPLE, 6, 0},
        {"verify: stage 6", verify_parse, VERIFY_EXAMPLE, 6, 6},
        {"verify: more excerpt announced than given", verify_parse, VERIFY_EXAMPLE, 16, 4},
        {"verify: excerpt longer than the reply", verify_parse, VERIFY_EXAMPLE, 15, 2},
        {"verify: one byte more", verify_parse, VERIFY_EXAMPLE, VERIFY_EXAMPLE.size(), 0},
        {"event: less text announced than given", event_parse, EVENT_EXAMPLE, 8, 6},
        {"event: one byte more", event_parse, EVENT_EXAMPLE, EVENT_EXAMPLE.size(), '!'},
    };
    // Taken by value, because the table is const and the bytes are changed below.
    for (Spoilt copy : spoilt) {
        // The example must parse before it is spoilt, or the refusal below would prove nothing
        // about the changed byte.
        ASSERT_TRUE(copy.parse(copy.bytes)) << copy.what << ": the unspoilt example";
        // Writing at the index equal to the size would be out of range, so that value means
        // append.
        if (copy.at == copy.bytes.size()) {
            copy.bytes.push_back(copy.value);
        } else {
            copy.bytes[copy.at] = copy.value;
        }
        EXPECT_FALSE(copy.parse(copy.bytes)) << copy.what;
    }

    // A refused parse leaves the result alone.
    event.text = "kept";
    // Ten bytes hold the complete fixed part and one of the seven text bytes, so the parser could
    // have read most fields before finding the text short. It must still not have touched the
    // caller's event.
    EXPECT_FALSE(telemetry::parse_event(cut(EVENT_EXAMPLE, 10), event));
    EXPECT_EQ(event.text, "kept");
}

// The 8-byte header carries the packets per frame and the packet index as two bytes each, high
// byte first. Both are 1, and the payload follows unchanged.
TEST(PayloadTelemetryWire, PacketIsASinglePacketFrameOfTheProgramsOwnSystem) {
    const std::vector<uint8_t> packet = telemetry::report_packet(0x01, REPORT_TYPE::EVENT, EVENT_EXAMPLE);
    const std::vector<uint8_t> header = {
        0x01, 0x00, 0x01, 0x00,  // formatter's code, 1 packet per frame, index high byte
        0x01, 0x22, 0x00, 0x00,  // index 1, type EVENT, spare
    };
    EXPECT_EQ(cut(packet, 8), header);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 8, packet.end()), EVENT_EXAMPLE);
}

TEST(PayloadTelemetryWire, EachTypeCountsItsOwnSequenceAndWraps) {
    telemetry::SequenceCounts counts;
    EXPECT_EQ(counts.next(REPORT_TYPE::STATUS), 0);
    EXPECT_EQ(counts.next(REPORT_TYPE::STATUS), 1);
    EXPECT_EQ(counts.next(REPORT_TYPE::EVENT), 0);
    // These calls return 0 to 65534, so the next one gives the highest 16-bit count and the one
    // after it starts again at 0.
    for (int i = 0; i < 65535; ++i) counts.next(REPORT_TYPE::VERIFY);
    EXPECT_EQ(counts.next(REPORT_TYPE::VERIFY), 65535);
    EXPECT_EQ(counts.next(REPORT_TYPE::VERIFY), 0);
    // Still 2 after more than 65536 VERIFY counts: the ground can look for gaps in each type
    // separately.
    EXPECT_EQ(counts.next(REPORT_TYPE::STATUS), 2);
}

// The list of problems is shared by all three calls, so the later checks that it is empty cover
// the earlier calls too.
TEST(TelemetrySettings, KeysAreOptionalAndOffWhenAbsent) {
    std::vector<std::string> problems;
    // No "telemetry" object at all: nothing is switched on, the event limit still has its default
    // of 8, and the unrelated "name" key is no problem.
    const TelemetrySettings none = telemetry_settings_from(nlohmann::json{{"name", "formatter"}}, problems);
    EXPECT_FALSE(none.any());
    EXPECT_EQ(none.events_per_cycle, 8u);

    const TelemetrySettings some = telemetry_settings_from(
        nlohmann::json::parse(R"({"telemetry": {"events": true, "events_per_cycle": 8}})"), problems);
    EXPECT_FALSE(some.status);
    EXPECT_FALSE(some.command_reports);
    EXPECT_TRUE(some.events);
    EXPECT_EQ(some.events_per_cycle, 8u);
    EXPECT_TRUE(problems.empty());

    const TelemetrySettings all = telemetry_settings_from(
        nlohmann::json::parse(R"({"telemetry": {"status": true, "command_reports": true, "events": false}})"),
        problems);
    // The default limit also applies when the object is there but lacks this key.
    EXPECT_EQ(all.events_per_cycle, 8u);
    EXPECT_TRUE(all.status);
    EXPECT_TRUE(all.command_reports);
    EXPECT_FALSE(all.events);
    EXPECT_TRUE(problems.empty());
}

// Each case must give exactly one problem and leave all reports off; the wrong values are not
// converted or clamped into something usable.
TEST(TelemetrySettings, WrongValuesAndUnknownKeysAreProblems) {
    // 2.5 must not be rounded to 2, and 18446744073709551615 is the largest unsigned 64-bit
    // number, which would turn into -1 if read as signed. The key "event" must not pass for
    // "events".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"telemetry": true})", "must be an object"},
        {R"({"telemetry": {"status": 1}})", "\"status\" must be true or false"},
        {R"({"telemetry": {"events_per_cycle": 0}})", "from 1 to 1000"},
        {R"({"telemetry": {"events_per_cycle": -3}})", "from 1 to 1000"},
        {R"({"telemetry": {"events_per_cycle": 2.5}})", "from 1 to 1000"},
        {R"({"telemetry": {"events_per_cycle": 18446744073709551615}})", "from 1 to 1000"},
        {R"({"telemetry": {"event": true}})", "unknown key \"event\""},
    };
    for (const auto& [text, wanted] : cases) {
        std::vector<std::string> problems;
        const TelemetrySettings settings = telemetry_settings_from(nlohmann::json::parse(text), problems);
        // Fatal on failure, because problems[0] is read next and an empty list has no such
        // element.
        ASSERT_EQ(problems.size(), 1u) << text;
        EXPECT_NE(problems[0].find(wanted), std::string::npos) << problems[0];
        EXPECT_FALSE(settings.any()) << text;
    }
}
