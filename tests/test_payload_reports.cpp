// The reports on their way down: only what the settings turn on is sent,
// each a single-packet frame of the program's own system with the slice's
// time and its type's count; events within the flood limit; nothing that
// does not fit a packet.
#include <gtest/gtest.h>

#include "PayloadReports.h"
#include "support/TestSupport.h"
#include "support/TransportRig.h"

namespace {

struct Downlink {
    std::vector<std::vector<uint8_t>> packets;
    PayloadReports::Sink sink() {
        return [this](DownlinkBufferElement&& element) { packets.push_back(element.get_packet()); };
    }
};

TelemetrySettings all_on(unsigned events_per_cycle = 2) {
    TelemetrySettings settings;
    settings.status = settings.command_reports = settings.events = true;
    settings.events_per_cycle = events_per_cycle;
    return settings;
}

std::vector<uint8_t> payload_of(const std::vector<uint8_t>& packet) { return {packet.begin() + 8, packet.end()}; }

// What reached the downlink in one cycle, parsed.
struct Cycle {
    std::vector<telemetry::Verify> refused, other_stages;
    std::vector<telemetry::Event> events;
};
Cycle parse_cycle(const std::vector<std::vector<uint8_t>>& packets) {
    Cycle cycle;
    for (const auto& packet : packets) {
        telemetry::Verify verify;
        telemetry::Event event;
        if (packet[5] == 0x21 && telemetry::parse_verify(payload_of(packet), verify)) {
            (verify.stage == VERIFY_STAGE::REFUSED ? cycle.refused : cycle.other_stages).push_back(verify);
        } else if (packet[5] == 0x22 && telemetry::parse_event(payload_of(packet), event)) {
            cycle.events.push_back(event);
        } else {
            ADD_FAILURE() << "packet of type " << int(packet[5]) << " is no report";
        }
    }
    return cycle;
}

}  // namespace

TEST(PayloadReports, NothingIsSentThatTheSettingsLeaveOff) {
    System own("formatter", 0x01);
    Downlink downlink;
    PayloadReports reports(TelemetrySettings{}, own, 1024, downlink.sink());
    EXPECT_FALSE(reports.status({}));
    EXPECT_FALSE(reports.verify({}));
    EXPECT_FALSE(reports.event(3, 0x08, "link down\n"));
    reports.cycle_done();
    EXPECT_TRUE(downlink.packets.empty());
}

TEST(PayloadReports, EachReportIsAStampedCountedPacketOfTheProgramsSystem) {
    System own("formatter", 0x01);
    Downlink downlink;
    PayloadReports reports(all_on(), own, 1024, downlink.sink());
    reports.set_time_stamp(0x01020304);
    ASSERT_TRUE(reports.status({}));
    ASSERT_TRUE(reports.verify(reports.commands.accept(0x02, 0x84, 0x02)));
    ASSERT_TRUE(reports.event(3, 0x08, "bridge 127.0.0.1:1: link down\n"));
    ASSERT_TRUE(reports.status({}));
    ASSERT_EQ(downlink.packets.size(), 4u);

    const std::vector<std::pair<uint8_t, uint16_t>> type_and_count = {{0x20, 0}, {0x21, 0}, {0x22, 0}, {0x20, 1}};
    for (std::size_t i = 0; i < downlink.packets.size(); ++i) {
        const auto& packet = downlink.packets[i];
        const std::vector<uint8_t> header = {0x01, 0x00, 0x01, 0x00, 0x01, type_and_count[i].first, 0x00, 0x00};
        EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 8), header) << i;
        EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 8, packet.begin() + 12),
                  (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
        EXPECT_EQ(packet[12] << 8 | packet[13], type_and_count[i].second) << i;
    }
    telemetry::Event event;
    ASSERT_TRUE(telemetry::parse_event(payload_of(downlink.packets[2]), event));
    EXPECT_EQ(event.text, "bridge 127.0.0.1:1: link down");  // without the console's line end
    EXPECT_EQ(event.system_code, 0x08);
}

TEST(PayloadReports, AFloodGoesDownAsTheLimitThenOneNotice) {
    System own("formatter", 0x01);
    Downlink downlink;
    PayloadReports reports(all_on(3), own, 1024, downlink.sink());
    for (int i = 0; i < 10000; ++i) reports.event(3, 0x0F, "rejected uplink datagram");
    EXPECT_EQ(downlink.packets.size(), 3u);
    reports.cycle_done();
    ASSERT_EQ(downlink.packets.size(), 4u);
    telemetry::Event notice;
    ASSERT_TRUE(telemetry::parse_event(payload_of(downlink.packets[3]), notice));
    EXPECT_EQ(notice.text, "9997 events suppressed");
    EXPECT_EQ(notice.severity, telemetry::SEVERITY_WARNING);
    EXPECT_EQ(notice.system_code, 0x01);
    EXPECT_EQ(notice.sequence, 3);
    // The notice took one of this cycle's three places.
    for (int i = 0; i < 5; ++i) reports.event(3, 0x0F, "again");
    EXPECT_EQ(downlink.packets.size(), 6u);
    EXPECT_EQ(reports.events_suppressed(), 9997u + 3u);
}

TEST(PayloadReports, AReportTooBigForAPacketIsCountedNotCut) {
    System own("formatter", 0x01);
    Downlink downlink;
    // Room for the fixed part and two system blocks, not three.
    const uint32_t max = 8 + 58 + 2 * 39;
    PayloadReports reports(all_on(), own, max, downlink.sink());
    telemetry::Status status;
    status.systems.resize(2);
    EXPECT_TRUE(reports.status(status));
    status.systems.resize(3);
    EXPECT_FALSE(reports.status(status));
    EXPECT_EQ(reports.too_big, 1u);
    EXPECT_EQ(downlink.packets.size(), 1u);
    EXPECT_EQ(downlink.packets[0].size(), max);
}

TEST(PayloadReports, AnEventRaisedWhileOneIsBuiltIsDropped) {
    System own("formatter", 0x01);
    PayloadReports* self = nullptr;
    std::size_t sent = 0;
    PayloadReports reports(all_on(8), own, 1024, [&](DownlinkBufferElement&&) {
        ++sent;
        // As a failing downlink would, reporting its failure while an event goes down.
        self->event(3, 0x01, "downlink failed");
    });
    self = &reports;
    EXPECT_TRUE(reports.event(3, 0x08, "link down"));
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(reports.events_reentered, 1u);
}

// A flood of garbage from the ground station's address, through the real
// uplink socket: each cycle reports a bounded few refusals and one notice
// of the rest, while a command in the middle of the flood gets its every
// stage; the uplink record keeps the full count.
TEST(PayloadReports, RefusalsOfAFloodGoDownBoundedPerCycleWithOneNoticeAndAcceptedCommandsStillReported) {
    using namespace transport_test;
    const unsigned bound = PayloadReports::REFUSAL_REPORTS_PER_CYCLE;
    TransportRig rig;
    System own("formatter", 0x01);
    Downlink downlink;
    PayloadReports reports(all_on(8), own, 1024, downlink.sink());
    rig.machine->set_reports(&reports);
    SystemManager& uplink = rig.manager(UPLINK, 1, 50);
    const auto send = [&](const std::vector<Bytes>& datagrams) {
        for (const Bytes& d : datagrams) rig.ground.send_to(rig.machine_udp(), d);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    test_support::CaptureStdout out;

    // Within the slice bound, so every datagram is looked at.
    std::vector<Bytes> flood(30, Bytes{CDTE});
    flood.push_back({CDTE, 0x10});
    flood.insert(flood.end(), 20, Bytes{0x7F, 0x10});
    send(flood);
    rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    reports.cycle_done();
    const Cycle first = parse_cycle(downlink.packets);
    ASSERT_EQ(first.refused.size(), bound);
    for (const auto& verify : first.refused) EXPECT_EQ(verify.detail, static_cast<uint8_t>(REASON::WRONG_LENGTH));
    ASSERT_EQ(first.other_stages.size(), 1u);
    EXPECT_EQ(first.other_stages[0].stage, VERIFY_STAGE::ACCEPTED);
    EXPECT_EQ(first.other_stages[0].command_code, 0x10);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0].text, std::to_string(50 - bound) + " refusal reports suppressed");
    EXPECT_EQ(first.events[0].system_code, 0x01);
    EXPECT_EQ(reports.refusals_suppressed(), 50u - bound);
    // No report's count was spent on a suppressed one: the ground sees no gap.
    std::vector<uint16_t> sequences;
    for (const auto& packet : downlink.packets) {
        if (packet[5] == 0x21) sequences.push_back(static_cast<uint16_t>(packet[12] << 8 | packet[13]));
    }
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i);

    // The next cycle has its whole bound again, and a quiet one no notice.
    downlink.packets.clear();
    send({Bytes{CDTE}, Bytes{CDTE, 0x99}, Bytes{}});
    rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    reports.cycle_done();
    const Cycle second = parse_cycle(downlink.packets);
    EXPECT_EQ(second.refused.size(), 3u);
    EXPECT_TRUE(second.events.empty());

    EXPECT_EQ(uplink.counters.uplink_wrong_length, 32u);
    EXPECT_EQ(uplink.counters.uplink_unknown_system, 20u);
    EXPECT_EQ(uplink.counters.uplink_unknown_command, 1u);
}

