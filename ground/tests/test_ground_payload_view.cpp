// What the operator is shown of the payload's reports on itself, from the
// packets the program builds: the live view's and the page's link states
// and counters of the latest STATUS, each command's stages tied to the
// command sent, the latest events, and plain words when no such reports come.
#include <gtest/gtest.h>

#include "Recorder.h"
#include "ReportBoard.h"
#include "View.h"
#include "WebData.h"
#include "support/Ground.h"

namespace {

// Feeds packets built with the telemetry library into a recorder and checks what the operator
// would read, as terminal lines and as the page's JSON. A Station joins one recorder to one report
// board through the board's hooks, so reports reach the board by way of record_datagram().
// Commands enter beside it through board.sent(), which has to come before their verification
// packets if the two are to be joined. Times are plain numbers given by the tests, so ages come
// out the same on each run.
constexpr uint8_t FORMATTER = 0x01;
constexpr uint8_t HOUSEKEEPING = 0x02;
constexpr uint8_t CDTE1 = 0x04;
constexpr uint8_t CMOS1 = 0x08;

// One flag switches all three kinds of report, because an empty section is worded differently when
// the program sends no reports and when none has come yet.
ground::Setup report_setup(bool reports_on) {
    ground::Setup setup;
    setup.system_names = {{FORMATTER, "formatter"}, {HOUSEKEEPING, "housekeeping"}, {CDTE1, "cdte1"},
                          {CMOS1, "cmos1"}, {0x0C, "gse"}};
    setup.system_order = {"formatter", "housekeeping", "cdte1", "cmos1", "gse"};
    setup.gse_address = "127.0.0.4";
    setup.gse_port = 9999;
    setup.cycle_period_s = 2;
    setup.layouts = ground::make_layouts(setup.deck);
    setup.command_reports = setup.status_reports = setup.event_reports = reports_on;
    return setup;
}

// The values reappear in the literal lines expected below: the refusals {0, 2, 0, 1, 0} as their
// sum 3, the uptime of 3600 s as 01:00:00 and patch 4 as v0.0.4.
std::vector<uint8_t> status_packet(uint16_t sequence, uint32_t cycles, bool bridge_up) {
    telemetry::Status status;
    status.sequence = sequence;
    status.version_patch = 4;
    status.uptime_s = 3600;
    status.cycles = cycles;
    status.downlink_queue_depth = 3;
    status.uplink_accepted = 17;
    status.uplink_refused = {0, 2, 0, 1, 0};
    // All five links start as up for 600 s without faults; entry 0 is then replaced, so the bridge
    // alone shows 12 s in its state and one failure.
    for (uint8_t link = 0; link < 5; ++link) status.links.push_back({link, true, 600, 0, 0, 0, 0});
    status.links[0] = {0, bridge_up, 12, 1, 0, 0, 0};
    status.systems.push_back({HOUSEKEEPING, 0, 0, 0, 0, 0, 0, 0, 900, 0, 1});
    status.systems.push_back({CDTE1, 100, 0, 2, 0, 0, 0, 0, 900, 0, 12});
    return telemetry::report_packet(FORMATTER, REPORT_TYPE::STATUS, telemetry::status_payload(status));
}

std::vector<uint8_t> verify_packet(VERIFY_STAGE stage, uint8_t system, uint8_t command, uint16_t number,
                                   uint8_t detail = 0, std::vector<uint8_t> reply = {}) {
    // The count is shared by the tests for as long as the program runs, so a new Station may see
    // its first VERIFY at any number. Within a test it rises by one per packet, also in a braced
    // list, which is evaluated left to right.
    static uint16_t sequence = 0;
    telemetry::Verify verify;
    verify.sequence = sequence++;
    verify.stage = stage;
    verify.system_code = system;
    verify.command_code = command;
    verify.command_number = number;
    verify.detail = detail;
    // Read before the reply is moved away on the next line; swapped, this could measure an emptied
    // vector.
    verify.reply_length = static_cast<uint32_t>(reply.size());
    verify.reply_excerpt = std::move(reply);
    return telemetry::report_packet(FORMATTER, REPORT_TYPE::VERIFY, telemetry::verify_payload(verify));
}

std::vector<uint8_t> event_packet(uint16_t sequence, uint8_t severity, uint8_t system, const std::string& text) {
    return telemetry::report_packet(FORMATTER, REPORT_TYPE::EVENT,
                                    telemetry::event_payload({0, sequence, severity, system, text}));
}

// The line of the view that starts with prefix; "" when there is none.
std::string line_of(const std::vector<std::string>& view, const std::string& prefix) {
    for (const auto& line : view) {
        // Searching back from position 0 can match only at the start of the line, so this is a
        // prefix test. The first match wins.
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

// Members are built in the order they are declared: setup comes first because recorder, board and
// data are given it, and data comes last because it also takes the recorder and the board's
// address.
struct Station {
    ground::Setup setup;
    std::string dir = test_support::make_temp_dir("ground-payload-view");
    ground::Recorder recorder{setup, dir};
    ground::ReportBoard board{setup};
    ground::WebData data{recorder, setup, &board};

    explicit Station(bool reports_on) : setup(report_setup(reports_on)) {
        // Without the hooks the board would know of commands sent but of no report, so they go in
        // before a datagram is recorded.
        recorder.hooks.push_back(board.hooks());
        EXPECT_TRUE(recorder.open(nullptr));
    }
    std::vector<std::string> view(double now) const {
        return ground::render_view(recorder, "127.0.0.4:9999", 0, "", nullptr, &board, now);
    }
    nlohmann::json payload(double now) const { return data.status("", 0, "", now)["payload"]; }
};

}  // namespace

TEST(GroundPayloadView, ShowsTheLatestStatusEachCommandsStagesAndTheLatestEvents) {
    Station station(true);
    const std::size_t height = station.view(100).size();
    station.board.sent(HOUSEKEEPING, 0x84, "control", 100.0);
    // The second STATUS has to replace the first: cycle 1800 and a bridge that is down, not 1799
    // and up.
    for (const auto& datagram : {status_packet(1, 1799, true), status_packet(2, 1800, false),
                                 verify_packet(VERIFY_STAGE::ACCEPTED, HOUSEKEEPING, 0x84, 5, HOUSEKEEPING),
                                 verify_packet(VERIFY_STAGE::FORWARDED, HOUSEKEEPING, 0x84, 5),
                                 verify_packet(VERIFY_STAGE::COMPLETED, HOUSEKEEPING, 0x84, 5, 0, {0x0A, 0x1B, 0x2C}),
                                 event_packet(0, 3, CDTE1, "bridge 127.0.0.1:1: link down"),
                                 event_packet(1, 4, FORMATTER, "bridge 127.0.0.1:1: link up")}) {
        station.recorder.record_datagram(datagram, 101.0);
    }

    const auto view = station.view(101.5);
    EXPECT_EQ(view.size(), height);  // the terminal region keeps its place
    EXPECT_EQ(line_of(view, "payload: "), "payload: STATUS 2 (0.5 s ago)  v0.0.4  up 01:00:00  cycle 1800  downlink "
                                          "queue 3 dropped 0  uplink accepted 17 refused 3  log lost 0");
    EXPECT_EQ(line_of(view, "  link bridge"),
              "  link bridge        DOWN for      12 s  failures 1  reconnects 0  refused 0  dropped 0");
    EXPECT_NE(line_of(view, "  link downlink").find(" up   for     600 s"), std::string::npos);
    EXPECT_EQ(line_of(view, "payload faults: "), "payload faults: cdte1: time-outs 2");
    // The number 5 comes from the packets and the word control from sent(), so one line with both
    // shows that they were joined.
    EXPECT_EQ(line_of(view, "  #5 "),
              "  #5 housekeeping (02 84) from control: accepted, forwarded, completed: reply 3 bytes 0a 1b 2c");
    EXPECT_EQ(line_of(view, "events: "), "events: 2 (latest first)");
    // Latest first: the warning, then the error.
    const auto events_at = std::find(view.begin(), view.end(), "events: 2 (latest first)");
    ASSERT_LT(events_at + 2, view.end());
    EXPECT_EQ(events_at[1].substr(11), "warning formatter: bridge 127.0.0.1:1: link up");
    EXPECT_EQ(events_at[2].substr(11), "error   cdte1: bridge 127.0.0.1:1: link down");

    const nlohmann::json payload = station.payload(101.5);
    const nlohmann::json& status = payload["status"];
    EXPECT_EQ(status["sequence"], 2);
    EXPECT_EQ(status["cycles"], 1800);
    EXPECT_EQ(status["stale"], false);
    EXPECT_EQ(status["links"][0], (nlohmann::json{{"link", "bridge"}, {"up", false}, {"seconds_in_state", 12},
                                                  {"failures", 1}, {"reconnects", 0}, {"datagrams_refused", 0},
                                                  {"packets_dropped", 0}}));
    EXPECT_EQ(status["systems"][1]["system"], "cdte1");
    EXPECT_EQ(status["systems"][1]["timeouts"], 2);
    EXPECT_EQ(payload["status_note"], "");
    ASSERT_EQ(payload["commands"].size(), 1u);
    const nlohmann::json& command = payload["commands"][0];
    EXPECT_EQ(command["state"], "completed");
    EXPECT_EQ(command["number"], 5);
    EXPECT_EQ(command["source"], "control");
    ASSERT_EQ(command["stages"].size(), 3u);
    EXPECT_EQ(command["stages"][2]["text"], "completed: reply 3 bytes 0a 1b 2c");
    EXPECT_EQ(payload["events_total"], 2);
    EXPECT_EQ(payload["events"][0]["severity_name"], "warning");
    EXPECT_EQ(payload["events"][1]["system"], "cdte1");

    // A payload that stopped reporting shows its last STATUS as stale.
    EXPECT_EQ(line_of(station.view(108), "payload: ").rfind("payload: STATUS 2 (7.0 s ago, STALE)  v0.0.4", 0), 0u);
    EXPECT_EQ(station.payload(108)["status"]["stale"], true);
}

// Each case sends one command and no packets. The section texts are compared as beginnings, so
// more may follow them, but the command row must match whole.
TEST(GroundPayloadView, SectionsSayWhyTheyAreEmptyInsteadOfShowingZeros) {
    struct Case {
        bool reports_on;
        std::string status;
        std::string commands;
        std::string command_row;
        std::string events;
    };
    const Case cases[] = {
        {false, "no STATUS reports: the configuration has the program send none",
         "no verification reports: the configuration has the program send none",
         "sent (the program sends no verification)", "no EVENT reports: the configuration has the program send none"},
        {true, "no STATUS report has come yet", "no verification report has come yet",
         "sent, waiting for its verification", "no event reported"},
    };
    for (const Case& c : cases) {
        Station station(c.reports_on);
        // The command is listed even with reports off. With them on, one second of waiting, from
        // 100 to 101, leaves it pending.
        station.board.sent(CMOS1, 0x0A, "terminal", 100.0);
        const auto view = station.view(101);
        EXPECT_EQ(line_of(view, "payload: ").rfind("payload: " + c.status, 0), 0u) << line_of(view, "payload: ");
        EXPECT_EQ(line_of(view, "  link "), "") << "no link rows without a STATUS";
        EXPECT_EQ(line_of(view, "payload faults"), "");
        EXPECT_EQ(line_of(view, "commands: ").rfind("commands: " + c.commands, 0), 0u) << line_of(view, "commands: ");
        EXPECT_EQ(line_of(view, "  cmos1 (08 0a) from terminal: "), "  cmos1 (08 0a) from terminal: " + c.command_row);
        EXPECT_EQ(line_of(view, "events: ").rfind("events: " + c.events, 0), 0u) << line_of(view, "events: ");

        const nlohmann::json payload = station.payload(101);
        // A null keeps "no STATUS yet" apart from a STATUS whose counts are all zero.
        EXPECT_TRUE(payload["status"].is_null());
        EXPECT_EQ(payload["status_note"].get<std::string>().rfind(c.status, 0), 0u);
        EXPECT_EQ(payload["commands_note"].get<std::string>().rfind(c.commands, 0), 0u);
        EXPECT_EQ(payload["commands"][0]["state"], "sent");
        EXPECT_EQ(payload["commands"][0]["text"], c.command_row);
        EXPECT_EQ(payload["events"], nlohmann::json::array());
        EXPECT_EQ(payload["events_note"].get<std::string>().rfind(c.events, 0), 0u);
    }
    // Reports waited for that never came say so.
    Station late(true);
    late.board.sent(CMOS1, 0x0A, "terminal", 100.0);
    // Nothing arrives in between: the passing of PENDING_SECONDS alone turns the row from waiting
    // to giving up.
    EXPECT_EQ(line_of(late.view(100 + ground::ReportBoard::PENDING_SECONDS + 1), "  cmos1"),
              "  cmos1 (08 0a) from terminal: sent; no verification came");
}

// A command's number is first learnt from its stages. A new number goes to the oldest unnumbered
// command with the same system and command code, and later stages follow the number. So 7 goes to
// the first 02 84 and 8 to the second, even when their stages arrive mixed.
TEST(GroundPayloadView, StagesTieToTheCommandTheyBelongTo) {
    Station station(true);
    ground::ReportBoard& board = station.board;
    const auto take = [&](const std::vector<uint8_t>& datagram, double t) { station.recorder.record_datagram(datagram, t); };
    // A late stage of a command sent before this station started.
    take(verify_packet(VERIFY_STAGE::COMPLETED, HOUSEKEEPING, 0x84, 4, 0, {0xFF}), 9);
    // Sent after stage number 4 came in, so that stage must not be tied to it although both codes
    // agree.
    const uint64_t first = board.sent(HOUSEKEEPING, 0x84, "terminal", 10);
    const uint64_t second = board.sent(HOUSEKEEPING, 0x84, "web", 11);
    const uint64_t refused = board.sent(CMOS1, 0x0A, "control", 12);
    take(verify_packet(VERIFY_STAGE::ACCEPTED, HOUSEKEEPING, 0x84, 7, HOUSEKEEPING), 13);
    take(verify_packet(VERIFY_STAGE::ACCEPTED, HOUSEKEEPING, 0x84, 8, HOUSEKEEPING), 13);
    take(verify_packet(VERIFY_STAGE::ACCEPTED, HOUSEKEEPING, 0x85, 9, HOUSEKEEPING), 13);  // another sender's
    take(verify_packet(VERIFY_STAGE::REFUSED, CMOS1, 0x0A, 10, 0x04), 13);
    take(verify_packet(VERIFY_STAGE::FORWARDED, HOUSEKEEPING, 0x84, 8), 14);
    take(verify_packet(VERIFY_STAGE::COMPLETED, HOUSEKEEPING, 0x84, 7, 0, {0x01}), 14);
    take(verify_packet(VERIFY_STAGE::FAILED, HOUSEKEEPING, 0x84, 8, 0x10), 15);

    const auto stages_of = [&](uint64_t id) {
        const ground::ReportBoard::Command* command = board.find(id);
        return command ? board.stages_text(*command, 15) : std::string("(gone)");
    };
    // No FORWARDED came for number 7, and the text does not fill the gap.
    EXPECT_EQ(stages_of(first), "accepted, completed: reply 1 bytes 01");
    EXPECT_TRUE(board.find(first)->completed);
    EXPECT_EQ(stages_of(second), "accepted, forwarded, failed: time-out");
    // A failure finishes a command too; completed is kept for success.
    EXPECT_TRUE(board.find(second)->finished);
    EXPECT_FALSE(board.find(second)->completed);
    EXPECT_EQ(stages_of(refused), "refused: unknown command");
    const auto& commands = board.commands();
    // The late stage, the three commands sent and the 0x85 one; the other packets added stages to
    // entries already there.
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands.front().source, "");  // the late stage, on its own
    EXPECT_EQ(board.stages_text(commands.front(), 15), "completed: reply 1 bytes ff");
    EXPECT_EQ(commands.back().command_code, 0x85);
    EXPECT_EQ(commands.back().source, "");

    // Bounded: the oldest entries go, and their ids find nothing.
    for (std::size_t i = 0; i < ground::ReportBoard::COMMANDS_KEPT; ++i) board.sent(CMOS1, 0x0A, "web", 20);
    // Five entries were there before COMMANDS_KEPT more were sent, so exactly those five have to
    // go, first among them.
    EXPECT_EQ(board.commands().size(), ground::ReportBoard::COMMANDS_KEPT);
    EXPECT_EQ(board.find(first), nullptr);
    EXPECT_NE(board.find(board.commands().front().id), nullptr);
}
