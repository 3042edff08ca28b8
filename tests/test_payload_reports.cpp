// The reports on their way down: only what the settings turn on is sent,
// each a single-packet frame of the program's own system with the slice's
// time and its type's count; events within the flood limit; nothing that
// does not fit a packet.
#include <gtest/gtest.h>

#include "PayloadReports.h"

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
