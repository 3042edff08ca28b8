// The transport against the payload simulator, built from the example
// configuration the way the program builds it: ring-buffer readout of whole
// frames, the CMOS pointer byte order, faults of the detector, and command
// transactions on the bridge, the housekeeping board and the Timepix line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "Buffers.h"
#include "ConfigGen.h"
#include "FrameContent.h"
#include "LineInterface.h"
#include "PayloadSim.h"
#include "TransportLayer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using RB = RING_BUFFER_TYPE_OPTIONS;
using test_support::CaptureStdout;


// Holds one payload simulator and one transport machine per test, both configured from the same
// file. A test calls start() before any other helper, because the deck and the machine are null
// until then. readout() sends a real exchange to the simulator and leaves the resulting packets in
// downlink, where downlinked_frame() collects them.
class SimulatedPayload : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("transport-sim");
    std::string config_path = dir + "/payload.json";
    std::unique_ptr<sim::PayloadSimulator> simulator;
    std::unique_ptr<LineInterface> line;
    std::shared_ptr<CommandDeck> deck;
    boost::asio::io_context context;
    std::shared_ptr<UplinkBufferMap> uplink = std::make_shared<UplinkBufferMap>();
    std::shared_ptr<DownlinkQueue> downlink = std::make_shared<DownlinkQueue>();
    std::unique_ptr<TransportLayerMachine> machine;
    // These two vectors own the framers and packetizers, and the managers receive raw pointers to
    // them. They are declared before managers so that they are destroyed after it; growing a
    // vector moves only the unique_ptr, so the pointers handed out stay valid.
    std::vector<std::unique_ptr<PacketFramer>> framers;
    std::vector<std::unique_ptr<FramePacketizer>> packetizers;
    std::map<std::string, std::unique_ptr<SystemManager>> managers;
    Timing timing;  // every read: 2 attempts of 200 ms

    // edit may change the derived configuration before anything starts.
    void start(std::vector<std::string> faults = {}, std::function<void(nlohmann::json&)> edit = nullptr) {
        ASSERT_EQ(test_support::derived_config(dir), config_path);
        if (edit) {
            nlohmann::json config = test_support::read_json_file(config_path);
            edit(config);
            // The temporary stream closes at the end of this statement, so the edited file is
            // complete before the simulator and LineInterface open it below.
            std::ofstream(config_path) << config.dump(2);
        }
        sim::SimulatorOptions options;
        options.config_path = config_path;
        options.frame_period_ms = 600000;  // frames are written by the tests
        options.fault_options = std::move(faults);
        options.quiet_load = true;
        simulator = std::make_unique<sim::PayloadSimulator>(options);
        std::string error;
        ASSERT_TRUE(simulator->start(&error)) << error;

        CaptureStdout quiet;
        line = std::make_unique<LineInterface>(config_path);
        // The fixture keeps a deck of its own, and sys() returns references into it, so it has to
        // be filled before the lookups that follow.
        deck = std::make_shared<CommandDeck>(line->get_command_deck());
        using boost::asio::ip::make_address;
        const System& gse = sys("gse");
        // The address and port of cdte1 serve for the whole bridge: cmos1 is read through the same
        // machine, with no endpoint of its own passed in.
        const System& bridge = sys("cdte1");
        const System& hk = sys("housekeeping");
        const auto local = make_address(line->local_address);
        // Three local endpoints come first, then three remote ones, both in the order ground,
        // bridge, housekeeping. Local and remote share their types, so a swapped pair would still
        // compile. Each local endpoint pairs the line's local address with the port of its remote
        // peer. Of the two UARTs, timepix precedes uplink.
        machine = std::make_unique<TransportLayerMachine>(
            boost::asio::ip::udp::endpoint(local, gse.ethernet->port),
            boost::asio::ip::tcp::endpoint(local, bridge.ethernet->port),
            boost::asio::ip::tcp::endpoint(local, hk.ethernet->port),
            boost::asio::ip::udp::endpoint(make_address(gse.ethernet->address), gse.ethernet->port),
            boost::asio::ip::tcp::endpoint(make_address(bridge.ethernet->address), bridge.ethernet->port),
            boost::asio::ip::tcp::endpoint(make_address(hk.ethernet->address), hk.ethernet->port), uplink, downlink,
            std::make_shared<UART>(*sys("timepix").uart), std::make_shared<UART>(*sys("uplink").uart), context);
        machine->add_commands(deck);
        timing.retry_max_count = 2;
        timing.timeout = 200;
    }

    void TearDown() override {
        // The machine goes first, while the simulator it talks to is still running. The null check
        // covers a start() that gave up before creating the simulator.
        machine.reset();
        if (simulator) simulator->stop();
    }

    System& sys(const std::string& name) { return deck->get_sys_for_name(name); }

    // Builds a system's manager on first use and returns the same one afterwards, so counters and
    // partly collected frames carry over from one readout to the next, which the lost-block test
    // depends on. Only buffer types listed in ring_params get a framer and a packetizer; cdte1
    // therefore has none for QL.
    SystemManager& manager(const std::string& name) {
        auto& slot = managers[name];
        if (!slot) {
            slot = std::make_unique<SystemManager>(sys(name));
            // All managers get the address of the one fixture member, so a test can change the
            // retry count for managers that already exist.
            slot->add_timing(&timing);
            for (const auto& [type, params] : sys(name).ring_params) {
                framers.push_back(std::make_unique<PacketFramer>(sys(name), type));
                packetizers.push_back(std::make_unique<FramePacketizer>(sys(name), sys("gse"), type));
                slot->add_packet_framer(type, framers.back().get());
                slot->add_frame_packetizer(type, packetizers.back().get());
            }
        }
        return *slot;
    }

    // Runs one readout and returns the write pointer to pass as last next time. An unchanged
    // pointer, a refused buffer type or a failed read gives last back, so the return value alone
    // does not tell these apart; the captured text does.
    uint32_t readout(const std::string& name, RB type, uint32_t last, std::string* text = nullptr) {
        CaptureStdout out;
        const uint32_t result = machine->sync_remote_buffer_transaction(manager(name), type, last);
        if (text) *text = out.text();
        return result;
    }

    // The queued packets put back together; empty when none were queued.
    Bytes downlinked_frame() {
        // Draining the queue completely keeps packets of one readout from being mixed into the
        // frame of the next, and lets a second call prove that nothing new was queued.
        std::vector<Bytes> packets;
        DownlinkBufferElement element;
        while (downlink->try_dequeue(element)) packets.push_back(element.get_packet());
        Bytes frame;
        std::string problem;
        if (!packets.empty()) {
            EXPECT_TRUE(reassemble_frame(packets, frame, &problem)) << problem;
        }
        return frame;
    }

    uint32_t ring_start(const std::string& name, RB type) { return sys(name).ring_params.at(type).start_address; }
    uint32_t frame_size(const std::string& name, RB type) {
        return sys(name).ring_params.at(type).frame_size_bytes;
    }
};

// Checks that the content belongs to this system and buffer type as well as to the expected frame
// number, so a frame read from the wrong ring or detector fails even if it is intact.
void expect_frame(const Bytes& frame, const System& system, RB type, uint32_t counter) {
    const sim::FrameCheck check = sim::check_frame(frame, system.hex, static_cast<uint8_t>(type));
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.counter, counter);
}

}  // namespace

TEST_F(SimulatedPayload, ReadsEachNewFrameOnceAndSkipsAnUnchangedPointer) {
    start();
    for (const char* name : {"cdte1", "cmos1"}) {
        // Names the system in any failure message of this pass, since both passes run the same
        // checks.
        SCOPED_TRACE(name);
        // Frame 0 sits at the ring's start; the CMOS keeps its pointer least
        // significant byte first, so a wrong byte order reads elsewhere.
        const uint32_t first = readout(name, RB::PC, 0);
        // A last pointer of 0 differs from the ring's start address, so the frame already waiting
        // there counts as new.
        EXPECT_EQ(first, ring_start(name, RB::PC));
        const Bytes frame = downlinked_frame();
        EXPECT_EQ(frame.size(), frame_size(name, RB::PC));
        expect_frame(frame, sys(name), RB::PC, 0);

        std::string text;
        EXPECT_EQ(readout(name, RB::PC, first, &text), first);
        EXPECT_NE(text.find("write pointer has not advanced, skipping\n"), std::string::npos);
        EXPECT_TRUE(downlinked_frame().empty());

        // The return value is the new frame's counter. The pointer must then move by exactly one
        // frame: for cdte1, with 4096-byte frames, from the ring's start to start + 4096.
        ASSERT_EQ(simulator->write_next_frame(name, RB::PC), 1);
        EXPECT_EQ(readout(name, RB::PC, first), first + frame_size(name, RB::PC));
        expect_frame(downlinked_frame(), sys(name), RB::PC, 1);
    }
}

TEST_F(SimulatedPayload, CmosQuickLookBufferIsReadLikeItsPhotonBuffer) {
    start();
    // The QL ring has its own start address and its own frame counter, so its first frame is
    // number 0 whatever happens in the PC ring.
    EXPECT_EQ(readout("cmos1", RB::QL, 0), ring_start("cmos1", RB::QL));
    expect_frame(downlinked_frame(), sys("cmos1"), RB::QL, 0);
}

TEST_F(SimulatedPayload, BufferTypeTheSystemDoesNotHaveIsRefused) {
    start();
    std::string text;
    // The 42 is an arbitrary marker that must come back untouched. The exchange count of 0 below
    // shows that the refusal happens before anything is sent to the detector.
    EXPECT_EQ(readout("cdte1", RB::QL, 42, &text), 42u);
    EXPECT_NE(text.find("System::ring_params does not contain the requested buffer type.\n"), std::string::npos);
    EXPECT_EQ(simulator->exchange_count("cdte1"), 0u);
}

TEST_F(SimulatedPayload, LostBlockRepliesAreReadAgainOrCostTheWholeFrame) {
    // Every third reply never comes: replies 3 and 6 are blocks 1 and 3.
    start({"cdte1:drop_every=3"});
    std::string text;
    // Reply 1 is the pointer and 2 is block 0; block 1 takes replies 3 (lost) and 4, block 2 takes
    // 5, and block 3 takes 6 (lost) and 7. Two attempts per read are enough to complete the frame,
    // with two timeouts counted.
    const uint32_t first = readout("cdte1", RB::PC, 0, &text);
    EXPECT_EQ(first, ring_start("cdte1", RB::PC)) << text;
    expect_frame(downlinked_frame(), sys("cdte1"), RB::PC, 0);
    EXPECT_EQ(manager("cdte1").counters.timeouts, 2u);
    EXPECT_EQ(manager("cdte1").counters.frames_dropped, 0u);

    // With one attempt a lost block is read once more, once a frame; a
    // second lost block costs the frame: what was read of it is dropped,
    // never kept for the next readout. Two pointer reads (replies 8 and 9,
    // the second lost) bring the lost replies onto blocks 1 (12, read again
    // as 13) and 3 (15).
    timing.retry_max_count = 1;
    // Both calls return first for different reasons: reply 8 shows an unchanged pointer, while
    // reply 9 is lost and leaves no pointer to compare.
    EXPECT_EQ(readout("cdte1", RB::PC, first), first);
    EXPECT_EQ(readout("cdte1", RB::PC, first), first);
    ASSERT_EQ(simulator->write_next_frame("cdte1", RB::PC), 1);
    // Reply 10 is the pointer and 11 is block 0. Blocks 0 to 2 arrive, 3 x 1024 = 3072 bytes,
    // before block 3 is lost. The old pointer is returned, so the dropped frame is not recorded as
    // read.
    EXPECT_EQ(readout("cdte1", RB::PC, first, &text), first);
    // The first and last positions differ only when the message occurs at least twice, once for
    // each lost block; if it were absent, both searches would return npos and the check would
    // fail.
    EXPECT_NE(text.find("expected 1049 bytes but received 0\n"), text.rfind("expected 1049 bytes but received 0\n")) << text;
    EXPECT_NE(text.find("block 1 of a frame of cdte1 failed; reading it once more\n"), std::string::npos) << text;
    EXPECT_NE(text.find("dropped pc frame of cdte1 (3072 of 4096 bytes): block 3 failed\n"), std::string::npos)
        << text;
    EXPECT_TRUE(downlinked_frame().empty());
    PacketFramer& framer = *manager("cdte1").get_packet_framer(RB::PC);
    EXPECT_TRUE(framer.get_frame().empty());
    EXPECT_EQ(manager("cdte1").counters.frames_dropped, 1u);
}

TEST_F(SimulatedPayload, TruncatedPointerReplyIsNeverTaken) {
    // Every reply two bytes short: the pointer reply never comes whole. In
    // both builds, and for a CMOS too, whose pointer could not be swapped.
    start({"cdte1:truncate=2", "cmos1:truncate=2"});
    for (const char* name : {"cdte1", "cmos1"}) {
        for (BUILD_VARIANT variant : {BUILD_VARIANT::FIRST, BUILD_VARIANT::SECOND}) {
            SCOPED_TRACE(std::string(name) + (variant == BUILD_VARIANT::FIRST ? " first" : " second"));
            // The variant is switched on the live machine, so both passes share one simulator and
            // one manager per system.
            machine->variant = variant;
            std::string text;
            uint32_t result = 0;
            // The result starts at 0 and last is 7, so getting 7 back proves that the call
            // returned the old pointer.
            ASSERT_NO_THROW(result = readout(name, RB::PC, 7, &text));
            EXPECT_EQ(result, 7u);
            EXPECT_NE(text.find("All TransportLayerMachine::read() attempts failed!\n"), std::string::npos) << text;
            EXPECT_NE(text.find("received only 0 of data"), std::string::npos);
            // This message must be absent: the short reply has to be discarded by the read itself,
            // before its bytes are treated as a pointer.
            EXPECT_EQ(text.find("bad write pointer length"), std::string::npos);
            EXPECT_TRUE(downlinked_frame().empty());
        }
    }
}

// ---------------------------------------------------------------- transactions with the devices

TEST_F(SimulatedPayload, RefusedWritesAreRetriedUntilTheDetectorConfirms) {
    start({"cdte1:error_writes=3,error_status=3"});
    const auto& commands = deck->commands.at(sys("cdte1").hex);
    // Picks the first write command whose reply is checked and is 8 bytes long, the length of an
    // RMAP write reply, so the test does not depend on a particular command code.
    const auto write = std::find_if(commands.begin(), commands.end(), [](const auto& entry) {
        return !entry.second.read && entry.second.check_spw_replies() && entry.second.spw_reply_length == 8;
    });
    ASSERT_NE(write, commands.end());
    CaptureStdout out;
    const Bytes reply = machine->sync_send_command_to_system(manager("cdte1"), write->second);
    // Twelve bytes precede the 8-byte RMAP reply, giving 20. The status is the reply's fourth
    // byte, at index 12 + 3 = 15, and 0 means success.
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply[15], 0x00);
    const std::string text = out.text();
    std::size_t statuses = 0;
    for (auto at = text.find("(status == 3)"); at != std::string::npos; at = text.find("(status == 3)", at + 1)) {
        ++statuses;
    }
    // Three refusals and one confirmation make the four exchanges below. Refused writes are thus
    // repeated beyond the two attempts that timing sets for reads.
    EXPECT_EQ(statuses, 3u);
    EXPECT_EQ(simulator->exchange_count("cdte1"), 4u);
}

TEST_F(SimulatedPayload, HousekeepingAndTimepixReadsGetTheirReplyLengths) {
    start();
    for (const char* name : {"housekeeping", "timepix"}) {
        SCOPED_TRACE(name);
        const auto& commands = deck->commands.at(sys(name).hex);
        const auto read = std::find_if(commands.begin(), commands.end(), [](const auto& entry) {
            return entry.second.read && (entry.second.eth_reply_length > 0 || entry.second.uart_reply_length > 0);
        });
        ASSERT_NE(read, commands.end());
        // The reply length is in the Ethernet or the UART field depending on the link. The search
        // above guarantees that at least one is above zero, and the maximum selects it without a
        // branch per system.
        const uint32_t expected = std::max(read->second.eth_reply_length, read->second.uart_reply_length);
        CaptureStdout out;
        EXPECT_EQ(machine->sync_send_command_to_system(manager(name), read->second).size(), expected);
    }
}
