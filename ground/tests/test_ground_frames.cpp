// The ground tool's frame check: the stream of one system's packets is put
// back into frames, each judged by its structure (and, when asked, by the
// simulator's content), and faults of the stream (corrupted, missing,
// reordered, duplicated packets) end up as bad or incomplete frames. Then
// the recorder: what it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "Circle.h"
#include "FrameTracker.h"
#include "View.h"
#include "LineInterface.h"
#include "Recorder.h"
#include "SimContentCheck.h"
#include "support/Ground.h"

using ground::FrameOutcome;
using ground::FrameTracker;
using ground_test::frame_packets;
using ground_test::packet;

namespace {

constexpr uint8_t CDTE1 = 0x04;
constexpr uint8_t PC = 0;
constexpr uint8_t HK = 16;
constexpr std::size_t FRAME = 2048;
// A packet adds 8 header bytes to this payload, 1000 bytes in all. The last payload is what
// remains: 2048 - 2 * 992 = 64.
constexpr std::size_t CHUNK = 992;  // three packets per frame: 992, 992, 64
// 1048576, far above the size of the frames built here, so these tests do not run into it.
constexpr std::size_t BOUND = 1 << 20;
// Trackers get the address of this object, so it has to outlive them; at namespace scope it does.
const ground::ContentCheck SIM = sim::ground_content_check();

using Packets = std::vector<std::vector<uint8_t>>;

// Plays a whole stream into the tracker and gathers outcomes in the order in which frames close.
// One push may close no frame at all, so the result does not line up with the packets. Each
// datagram must hold a full header, or the expectation in the loop fails.
std::vector<FrameOutcome> feed(FrameTracker& tracker, const Packets& packets, bool flush = true) {
    std::vector<FrameOutcome> closed;
    for (const auto& datagram : packets) {
        DownlinkHeader header;
        EXPECT_TRUE(parse_downlink_header(datagram, header));
        tracker.push(header, datagram.data(), datagram.size(), closed);
    }
    // Closes a frame that still waits for packets. Without this a run that ends on packets 1 and 2
    // of 3 would give no outcome at all.
    if (flush) tracker.flush(closed);
    return closed;
}

// Joins streams in the order given, by copy, so the same frame can be used again in other cases.
Packets concat(std::initializer_list<Packets> parts) {
    Packets all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Keeps the order and the number of outcomes, so one comparison also catches a frame too many or
// too few.
std::vector<std::string> statuses(const std::vector<FrameOutcome>& outcomes) {
    std::vector<std::string> result;
    for (const auto& outcome : outcomes) result.push_back(outcome.status);
    return result;
}

}  // namespace

TEST(GroundFrameCheck, GoodFramesInARow) {
    FrameTracker tracker(CDTE1, PC, BOUND, &SIM);
    const auto closed = feed(tracker, concat({frame_packets(CDTE1, PC, 7, FRAME, CHUNK),
                                              frame_packets(CDTE1, PC, 8, FRAME, CHUNK)}));
    // An assertion rather than an expectation, because the lines below index both outcomes.
    ASSERT_EQ(statuses(closed), (std::vector<std::string>{"good", "good"}));
    EXPECT_EQ(closed[0].counter, 7u);
    EXPECT_EQ(closed[1].counter, 8u);
    EXPECT_EQ(closed[0].frame, sim::make_frame(CDTE1, PC, 7, FRAME));
    EXPECT_EQ(closed[0].size, FRAME);
    EXPECT_FALSE(closed[0].reordered);
    EXPECT_FALSE(tracker.frame_open());
}

TEST(GroundFrameCheck, CatchesStreamFaults) {
    const Packets a = frame_packets(CDTE1, PC, 1, FRAME, CHUNK);
    const Packets b = frame_packets(CDTE1, PC, 2, FRAME, CHUNK);
    Packets corrupted = a;
    // Skips the 8 header bytes and flips one bit of payload byte 100 in packet 2. Packet 1 brought
    // 992 bytes, so the fault lies at frame byte 992 + 100 = 1092, the number the problem text
    // must name.
    corrupted[1][8 + 100] ^= 0x01;
    Packets wrong_system = frame_packets(0x05, PC, 1, FRAME, CHUNK);
    // Byte 0 of a datagram is the system code. With it rewritten the tracker accepts the packets
    // as its own, and the content check alone can tell that the frame belongs elsewhere.
    for (auto& datagram : wrong_system) datagram[0] = CDTE1;  // content of cdte2 under cdte1's header
    // The payloads of packets 2 and 3 under each other's index, arriving in index order.
    Packets swapped_payloads = a;
    // Byte 4 carries the packet index at these small values. The first swap relabels the payloads
    // and the second puts the packets back in index order, so nothing looks reordered. Index 2 now
    // holds 64 bytes and index 3 holds 992, which breaks the rule that just the last packet may be
    // short.
    std::swap(swapped_payloads[1][4], swapped_payloads[2][4]);
    std::swap(swapped_payloads[1], swapped_payloads[2]);

    // The middle packet one byte short: not one frame cut at one size.
    Packets cut_unevenly = a;
    // Leaves 991 bytes where packet 1 has 992. The indices are complete, so the sizes are the sole
    // sign that something is wrong.
    cut_unevenly[1].pop_back();

    // Judged by structure alone (what a real payload guarantees) and with
    // the simulator's content check; a problem part of "" only when both
    // columns are good throughout.
    struct Case {
        const char* what;
        Packets stream;
        // Statuses in closing order. Take the late packet: b[0] has index 1, so it closes frame 1,
        // which lacks packet 3. Then a[2] fills place 3 of frame 2 and b[1] completes it: good by
        // structure, bad by content, as its last 64 bytes are of frame 1. The real b[2] is left
        // over, opens a frame of its own and ends incomplete.
        std::vector<std::string> by_structure;
        std::vector<std::string> with_content;
        // A part of the text is enough, so the rest of the message can change without breaking the
        // test.
        const char* problem_part;  // in the first frame that is not good, with the content check
    };
    // Some results rest on how a frame ends. With packet 1 missing, b[0] could fill the gap, yet
    // index 1 begins a new frame, hence incomplete and then good. A changed count ends the open
    // frame as bad and starts another: 3 to 4, then 4 back to 3, gives two bad frames and a lone
    // a[2] that stays incomplete. A duplicate or an index of zero spoils the open frame but does
    // not split it, so the packets that follow are still collected into it.
    const Case cases[] = {
        {"corrupted payload byte", concat({corrupted, b}), {"good", "good"}, {"bad", "good"}, "differs at byte 1092"},
        {"content of another system", wrong_system, {"good"}, {"bad"}, "expected system 4"},
        {"payloads under exchanged indices", swapped_payloads, {"bad"}, {"bad"}, "packet 2 of 3 holds 64 bytes"},
        {"a packet cut one byte short", cut_unevenly, {"bad"}, {"bad"}, "packet 2 of 3 holds 991 bytes"},
        {"middle packet missing", concat({{a[0], a[2]}, b}), {"incomplete", "good"}, {"incomplete", "good"},
         "missing packets 2 of 3"},
        {"last packet missing at the end of the run", {a[0], a[1]}, {"incomplete"}, {"incomplete"},
         "missing packets 3 of 3"},
        {"first packet missing", concat({{a[1], a[2]}, b}), {"incomplete", "good"}, {"incomplete", "good"},
         "missing packets 1 of 3"},
        {"duplicated packet", concat({{a[0], a[1], a[1], a[2]}, b}), {"bad", "good"}, {"bad", "good"},
         "duplicate index 2"},
        {"packet of frame 1 late, inside frame 2", {a[0], a[1], b[0], a[2], b[1], b[2]},
         {"incomplete", "good", "incomplete"}, {"incomplete", "bad", "incomplete"}, "missing packets 3 of 3"},
        {"count changes inside a frame", {a[0], packet(CDTE1, 4, 2, PC, {1, 2}), a[2]},
         {"bad", "bad", "incomplete"}, {"bad", "bad", "incomplete"}, "packet count changed from 3 to 4"},
        {"index zero", concat({{a[0], packet(CDTE1, 3, 0, PC, {1}), a[1], a[2]}}), {"bad"}, {"bad"},
         "packet index 0 outside 1..3"},
    };
    for (const Case& c : cases) {
        // Each case gets new trackers, so a frame left open by one case cannot leak into the next.
        // Without the last argument no content is judged.
        FrameTracker structure_only(CDTE1, PC, BOUND);
        EXPECT_EQ(statuses(feed(structure_only, c.stream)), c.by_structure) << c.what << " (by structure)";
        FrameTracker tracker(CDTE1, PC, BOUND, &SIM);
        const auto closed = feed(tracker, c.stream);
        EXPECT_EQ(statuses(closed), c.with_content) << c.what;
        // Looks at the first outcome that is not good and stops there. Later ones may have another
        // problem, as the lone b[2] of the late packet case does.
        for (const auto& outcome : closed) {
            if (outcome.status == "good") continue;
            EXPECT_NE(outcome.problem.find(c.problem_part), std::string::npos) << c.what << ": " << outcome.problem;
            break;
        }
    }
}

// Order of arrival alone is no fault: payloads are placed by index, the frame passes the content
// check, and a flag records that packets came out of turn.
TEST(GroundFrameCheck, PacketsOutOfOrderWithinAFrameAreReassembledAndNoted) {
    const Packets a = frame_packets(CDTE1, PC, 3, FRAME, CHUNK);
    FrameTracker tracker(CDTE1, PC, BOUND, &SIM);
    // Packet 1 stays in front, because an index of 1 starts a new frame; packets 2 and 3 are the
    // ones exchanged.
    const auto closed = feed(tracker, {a[0], a[2], a[1]});
    ASSERT_EQ(statuses(closed), (std::vector<std::string>{"good"}));
    EXPECT_TRUE(closed[0].reordered);
    EXPECT_EQ(closed[0].frame, sim::make_frame(CDTE1, PC, 3, FRAME));
}

// A frame with a gap still has to be identifiable in the records, although its bytes are withheld.
TEST(GroundFrameCheck, IncompleteFrameKeepsItsCounterAndSize) {
    const Packets a = frame_packets(CDTE1, PC, 99, FRAME, CHUNK);
    FrameTracker tracker(CDTE1, PC, BOUND, &SIM);
    const auto closed = feed(tracker, {a[0], a[2]});
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].counter, 99u);
    // The size counts the bytes that arrived, 992 + 64 = 1056, not the 2048 of the whole frame.
    EXPECT_EQ(closed[0].size, CHUNK + (FRAME - 2 * CHUNK));
    EXPECT_EQ(closed[0].packets_received, 2);
    // No bytes are handed on, so a frame with a hole cannot be taken for a whole one.
    EXPECT_TRUE(closed[0].frame.empty());
}

TEST(GroundFrameCheck, OverLongFrameEndsGoodAndItsExcessPacketsAreStray) {
    // A frame of 2 * CHUNK + 10 bytes packetized with a count of 2: the
    // third packet carries index 3 of 2.
    const std::vector<uint8_t> frame = sim::make_frame(CDTE1, PC, 5, 2 * CHUNK);
    // Packets 1 and 2 carry 992 bytes each, and together they are a valid simulator frame of 1984
    // bytes. Packet 2 therefore completes the frame before the excess arrives.
    const Packets stream = {packet(CDTE1, 2, 1, PC, {frame.begin(), frame.begin() + CHUNK}),
                            packet(CDTE1, 2, 2, PC, {frame.begin() + CHUNK, frame.end()}),
                            packet(CDTE1, 2, 3, PC, std::vector<uint8_t>(10, 0))};
    FrameTracker tracker(CDTE1, PC, BOUND, &SIM);
    const auto closed = feed(tracker, stream);
    // The excess packet finds no open frame, so it becomes an outcome of its own and leaves the
    // good one untouched.
    ASSERT_EQ(statuses(closed), (std::vector<std::string>{"good", "bad"}));
    EXPECT_NE(closed[1].problem.find("stray packet: packet index 3 outside 1..2"), std::string::npos);
}

TEST(GroundFrameCheck, SinglePacketFramesCloseAtOnce) {
    FrameTracker tracker(CDTE1, HK, BOUND, &SIM);
    // 500 bytes fit in one packet. The flush is turned off so that the outcome can come from the
    // push alone; with it, a frame closed late would pass unnoticed.
    const auto closed = feed(tracker, frame_packets(CDTE1, HK, 1, 500, CHUNK), false);
    ASSERT_EQ(statuses(closed), (std::vector<std::string>{"good"}));
    EXPECT_FALSE(tracker.frame_open());
}

// ---------------------------------------------------------------- recorder

namespace {

// Builds by hand the little that the recorder tests need, with no config file. Four systems have
// names and a place in the order, but the deck holds just two of them.
ground::Setup recorder_setup() {
    ground::Setup setup;
    setup.system_names = {{0x02, "housekeeping"}, {CDTE1, "cdte1"}, {0x0A, "timepix"}, {0x0C, "gse"}};
    setup.system_order = {"housekeeping", "cdte1", "timepix", "gse"};
    setup.deck.systems = {System("housekeeping", 0x02), System("cdte1", CDTE1)};
    // Has to follow the deck, since the layouts are derived from its systems.
    setup.layouts = ground::make_layouts(setup.deck);
    return setup;
}

}  // namespace

// Sends one run with a sample of each kind of datagram through the recorder, then compares the
// files, the summary and the live view, which must all tell the same story.
TEST(GroundRecorder, SavesEveryDatagramFrameAndHousekeepingRecord) {
    const std::string dir = test_support::make_temp_dir("ground-recorder");
    const ground::Setup setup = recorder_setup();
    ground::Recorder recorder(setup, dir + "/out");
    recorder.content_check = SIM;
    std::string error;
    ASSERT_TRUE(recorder.open(&error)) << error;

    // Positions matter below: 0 to 2 are the frame, 3 and 4 the replies, 5 the RTD packet, 6 the
    // short datagram and 7 the start of the second frame.
    Packets stream = frame_packets(CDTE1, PC, 11, FRAME, CHUNK);
    stream.push_back(packet(CDTE1, 1, 1, HK, {0xDE, 0xAD}));           // a detector's HK reply
    stream.push_back(packet(CDTE1, 0, 1, HK, {0xBE, 0xEF}));           // a reply counted 0: one packet
    // The payload splits into a two-byte prefix 01 00, a four-byte time stamp 00 00 00 09 with the
    // high byte first, and the data byte 55.
    stream.push_back(packet(0x02, 1, 1, 18, {0x01, 0x00, 0, 0, 0, 9, 0x55}));  // RTD bank 1
    stream.push_back({0x04, 0x00});                                    // shorter than a header
    const Packets missing = frame_packets(CDTE1, PC, 12, FRAME, CHUNK);
    stream.push_back(missing[0]);                                      // open at the end of the run
    for (const auto& datagram : stream) recorder.record_datagram(datagram, 1000.5);
    // Closes the frame that is still open, so the files and the summary are read after this call.
    recorder.finish(1001.0);

    const auto packets = ground_test::read_jsonl(dir + "/out/packets.jsonl");
    // Datagrams that cannot be parsed get a record too: 8 lines for 8 datagrams.
    ASSERT_EQ(packets.size(), stream.size());
    EXPECT_EQ(packets[0]["system"], "cdte1");
    EXPECT_EQ(packets[0]["system_code"], CDTE1);
    EXPECT_EQ(packets[0]["type"], "pc");
    EXPECT_EQ(packets[0]["index"], 1);
    EXPECT_EQ(packets[0]["count"], 3);
    EXPECT_EQ(packets[0]["payload_length"], CHUNK);
    EXPECT_EQ(packets[0]["t"], 1000.5);
    EXPECT_EQ(packets[3]["kind"], "hk-reply");
    EXPECT_EQ(packets[4]["kind"], "hk-reply");
    EXPECT_EQ(packets[6]["kind"], "bad");

    // datagrams.bin holds each datagram behind its 4-byte length, at the offset its record names.
    const auto raw = ground_test::read_file(dir + "/out/datagrams.bin");
    // The offset points at the length field, so the datagram itself starts 4 bytes further on.
    const std::size_t offset = packets[5]["offset"];
    ASSERT_GE(raw.size(), offset + 4 + stream[5].size());
    // The length is stored with its high byte first: 8 header bytes and 7 of payload give 0, 0, 0,
    // 15.
    EXPECT_EQ((std::vector<uint8_t>(raw.begin() + offset, raw.begin() + offset + 4)),
              (std::vector<uint8_t>{0, 0, 0, static_cast<uint8_t>(stream[5].size())}));
    EXPECT_EQ((std::vector<uint8_t>(raw.begin() + offset + 4, raw.begin() + offset + 4 + stream[5].size())), stream[5]);

    const auto frames = ground_test::read_jsonl(dir + "/out/frames.jsonl");
    // The single-packet HK replies leave no trace here; they go to the housekeeping file.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["status"], "good");
    EXPECT_EQ(frames[0]["counter"], 11);
    EXPECT_EQ(frames[0]["size"], FRAME);
    // Saved frames of a stream follow each other in one file.
    EXPECT_EQ(frames[0]["file"], "cdte1/pc/frames.bin");
    EXPECT_EQ(frames[0]["offset"], 0);
    // The whole file is compared, which also shows that the incomplete frame added no bytes to it.
    EXPECT_EQ(ground_test::read_file(dir + "/out/" + frames[0]["file"].get<std::string>()),
              sim::make_frame(CDTE1, PC, 11, FRAME));
    EXPECT_EQ(frames[1]["status"], "incomplete");
    EXPECT_EQ(frames[1]["counter"], 12);
    EXPECT_TRUE(frames[1]["file"].is_null());

    const auto housekeeping = ground_test::read_jsonl(dir + "/out/housekeeping.jsonl");
    ASSERT_EQ(housekeeping.size(), 3u);
    EXPECT_EQ(housekeeping[0]["system"], "cdte1");
    EXPECT_EQ(housekeeping[0]["type"], "hk");
    EXPECT_EQ(housekeeping[0]["bytes"], "dead");
    // A detector's reply is kept whole, with no prefix or time stamp split off, while the RTD
    // record has both.
    EXPECT_TRUE(housekeeping[0]["timestamp"].is_null());
    EXPECT_EQ(housekeeping[2]["type"], "rtd");
    EXPECT_EQ(housekeeping[2]["prefix"], "0100");
    EXPECT_EQ(housekeeping[2]["timestamp"], 9);
    EXPECT_EQ(housekeeping[2]["bytes"], "55");
    // Counts the data that is left after prefix and time stamp, 7 - 2 - 4 = 1.
    EXPECT_EQ(housekeeping[2]["length"], 1);

    const auto summary = nlohmann::json::parse(std::ifstream(dir + "/out/summary.json"));
    EXPECT_EQ(summary, recorder.summary());
    // 7, one less than the lines of packets.jsonl, because the short datagram is counted apart.
    EXPECT_EQ(summary["packets"], stream.size() - 1);
    EXPECT_EQ(summary["datagrams_bad"], 1);
    EXPECT_EQ(summary["frames"]["cdte1/pc"], (nlohmann::json{{"good", 1}, {"bad", 0}, {"incomplete", 1}}));
    // The reply counted 0 came second, so its bytes are the latest ones.
    EXPECT_EQ(summary["housekeeping"]["cdte1/hk"], (nlohmann::json{{"count", 2}, {"last", "beef"}}));
    EXPECT_EQ(summary["housekeeping"]["housekeeping/rtd"]["count"], 1);
    EXPECT_EQ(summary["commands_sent"], 0);
    EXPECT_EQ(summary["errors"].size(), 2u);  // the short datagram, the incomplete frame

    // The live view shows the same, one row per system.
    const auto view = ground::render_view(recorder, "127.0.0.4:9999", 61, "");
    // Finds the line that starts with the name and a space; the space keeps a name from matching a
    // longer one. With no such line it returns an empty string, and the expectation on it fails.
    const auto row = [&view](const std::string& system) {
        for (const auto& line : view) {
            if (line.rfind(system + " ", 0) == 0) return line;
        }
        return std::string();
    };
    EXPECT_NE(view[0].find("127.0.0.4:9999  up 00:01:01  packets 7  bad datagrams 1"), std::string::npos) << view[0];
    // The three numbers are good, bad and incomplete frames.
    EXPECT_NE(row("cdte1").find("pc 1/0/1"), std::string::npos) << row("cdte1");
    EXPECT_NE(row("cdte1").find("hk#2 beef"), std::string::npos) << row("cdte1");
    EXPECT_NE(row("housekeeping").find("rtd#1 55"), std::string::npos) << row("housekeeping");
    // A recorder that has seen nothing gives a view of the same height, so the display does not
    // jump as data comes in.
    EXPECT_EQ(view.size(), ground::render_view(ground::Recorder(setup, dir), "", 0, "").size());
    EXPECT_EQ(row("alarms:"), "alarms: none");
    // Open alarms take the same one line: here the board's streams, silent since the start.
    ground::Setup timed = setup;
    timed.cycle_period_s = 2;
    // Started at 0 with a period of 2 and checked at 7, three and a half periods pass without a
    // packet.
    ground::Telemetry telemetry(nullptr, timed, 0);
    telemetry.check_streams(7);
    const auto alarmed = ground::render_view(recorder, "", 0, "", &telemetry);
    EXPECT_EQ(alarmed.size(), view.size());
    std::string line;
    for (const auto& text : alarmed) {
        if (text.rfind("alarms:", 0) == 0) line = text;
    }
    EXPECT_EQ(line.rfind("alarms: 4 open:  housekeeping/pow los !  housekeeping/rtd los !", 0), 0u) << line;
}

// The packet count, not the type, tells a frame from a reply: 1500 bytes make two packets, 992 and
// 508, so HK data is handled as frames here.
TEST(GroundRecorder, HkFramesOfManyPacketsAreFramesNotReplies) {
    const std::string dir = test_support::make_temp_dir("ground-recorder-hk");
    const ground::Setup setup = recorder_setup();
    ground::Recorder recorder(setup, dir);
    recorder.frame_files = true;
    ASSERT_TRUE(recorder.open(nullptr));
    for (uint32_t counter : {4u, 5u}) {
        for (const auto& datagram : frame_packets(CDTE1, HK, counter, 1500, CHUNK)) {
            recorder.record_datagram(datagram, 1.0);
        }
    }
    recorder.finish(2.0);
    EXPECT_EQ(recorder.summary()["frames"]["cdte1/hk"]["good"], 2);
    EXPECT_FALSE(recorder.summary()["housekeeping"].contains("cdte1/hk"));
    // Asked for, each frame gets a file of its own.
    EXPECT_EQ(ground_test::read_file(dir + "/cdte1/hk/frame-000002.bin"), sim::make_frame(CDTE1, HK, 5, 1500));
}

// ---------------------------------------------------------------- the program's own packets

TEST(GroundRecorder, TakesThePacketsThatTheProgramBuilds) {
    const std::string dir = test_support::make_temp_dir("ground-builders");
    const std::string config = ground_test::write_config(dir);
    ASSERT_FALSE(config.empty());
    LineInterface line_interface(config);
    ground::Setup setup;
    ASSERT_TRUE(ground::make_setup(line_interface, setup, nullptr));
    System& cdte1 = setup.deck.get_sys_for_name("cdte1");
    System& cmos1 = setup.deck.get_sys_for_name("cmos1");
    System& gse = setup.deck.get_sys_for_name("gse");
    ground::Recorder recorder(setup, dir + "/out");
    recorder.content_check = SIM;
    ASSERT_TRUE(recorder.open(nullptr));

    // Ring-buffer frames cut by the program's packetizer.
    FramePacketizer packetizer(cdte1, gse, RING_BUFFER_TYPE_OPTIONS::PC);
    for (uint32_t counter : {1u, 2u}) {
        // The frame takes its size from the configured system, and is popped packet by packet
        // until the packetizer reports it empty; then the next one may be set.
        packetizer.set_frame(sim::make_frame(CDTE1, PC, counter, cdte1.get_frame_size(RING_BUFFER_TYPE_OPTIONS::PC)));
        while (!packetizer.frame_emptied()) recorder.record_datagram(packetizer.pop_buffer_element().get_packet(), 1.0);
    }
    // Replies as the management cycle packs them. The fixture's HK ring
    // frame (1024 bytes) would need two 1000-byte packets; a reply is one.
    const auto reply = payloads::single_packet(cdte1, gse, RING_BUFFER_TYPE_OPTIONS::HK,
                                               {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    // A count of 2 would make the recorder treat the reply as the first part of a frame and wait
    // for the rest.
    EXPECT_EQ(reply.get_packets_per_frame(), 1);
    recorder.record_datagram(reply.get_packet(), 1.0);
    recorder.record_datagram(
        payloads::single_packet(cmos1, gse, RING_BUFFER_TYPE_OPTIONS::HK, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06})
            .get_packet(),
        1.0);
    // The board has no ring buffer: its packets are counted 0.
    System& board = setup.deck.get_sys_for_name("housekeeping");
    const auto power = payloads::single_packet(board, gse, RING_BUFFER_TYPE_OPTIONS::POW,
                                               payloads::housekeeping(0x04, 7, {{1, 2, 3, 4, 5, 6}}));
    // Index 1 of 0 looks inconsistent, yet the recorder must accept it as one complete packet.
    EXPECT_EQ(power.get_packets_per_frame(), 0);
    EXPECT_EQ(power.get_this_packet_index(), 1);
    recorder.record_datagram(power.get_packet(), 1.0);
    recorder.finish(2.0);

    const nlohmann::json summary = recorder.summary();
    // Both frames pass the content check, so the packetizer's cuts and indices agree with how the
    // tracker joins them.
    EXPECT_EQ(summary["frames"]["cdte1/pc"], (nlohmann::json{{"good", 2}, {"bad", 0}, {"incomplete", 0}}));
    EXPECT_EQ(summary["housekeeping"]["cdte1/hk"]["last"], "1122334455667788");
    EXPECT_EQ(summary["housekeeping"]["cmos1/hk"]["last"], "010203040506");
    EXPECT_EQ(summary["housekeeping"]["housekeeping/pow"]["count"], 1);
    EXPECT_TRUE(summary["errors"].empty()) << summary.dump();
}
