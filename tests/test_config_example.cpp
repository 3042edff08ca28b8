// The example payload configuration: everything the program, the
// simulator and the end-to-end runs rely on it to hold.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "LineInterface.h"
#include "Utilities.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using RB = RING_BUFFER_TYPE_OPTIONS;

namespace {

// Keeps the loader's stdout and stderr beside the loaded configuration, because some findings
// appear only as printed lines and leave no trace in the LineInterface.
struct Example {
    std::string out;
    std::string err;
    LineInterface line;
};

// Table paths in the example are relative to the repository root.
Example& example() {
    // The lambda runs once, on the first call, and later tests read the same object. It is
    // allocated with new and not deleted, so references taken from it stay good until the process
    // ends.
    static Example* loaded = [] {
        const fs::path previous = fs::current_path();
        // The directory must change before the LineInterface is built, since its constructor opens
        // the tables by relative path. It is put back straight afterwards so that other tests in
        // the process are not affected.
        fs::current_path(FORMATTER_SOURCE_DIR);
        // Both captures have to start before the constructor below, otherwise its messages would
        // escape to the terminal and LoadsWithoutErrors would have nothing to search.
        test_support::CaptureStderr err;
        test_support::CaptureStdout out;
        LineInterface line(std::string(FORMATTER_SOURCE_DIR) + "/config/payload.json");
        fs::current_path(previous);
        return new Example{out.text(), err.text(), std::move(line)};
    }();
    return *loaded;
}

// Goes through the command deck rather than line.systems, so a test using it also needs the deck
// to know the system.
const System& sys(const std::string& name) { return example().line.command_deck.get_sys_for_name(name); }

// Looks up twice with at(), first by the system's code and then by the command code. A missing
// entry at either level throws, which is what DeckHoldsEveryCommandTheProgramSends tests for.
const Command& cmd(const std::string& name, uint8_t code) {
    return example().line.command_deck.commands.at(sys(name).hex).at(code);
}

bool is_loopback(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// The number of distinct routes expected below is taken from this array, so a name added here must
// bring a route of its own.
const char* const SPW_SYSTEMS[] = {"cdtede", "cdte1", "cdte2", "cdte3", "cdte4", "cmos1", "cmos2"};
// The systems whose periods must add up to the full cycle. The order has no effect on the sum; gse
// takes no share.
const char* const SCHEDULED[] = {"cdte1", "cdte2", "cdte3", "cdte4", "cdtede",
                                 "cmos1", "cmos2", "housekeeping", "timepix", "uplink"};

}  // namespace

TEST(ExampleConfig, LoadsWithoutErrors) {
    EXPECT_EQ(example().err, "");
    // Stderr alone is not enough, as the loader also reports on stdout. A missing timing block,
    // for one, gives a printed line and no recorded problem, so the text itself has to be
    // searched.
    EXPECT_FALSE(example().out.find(utilities::ERROR_COLOUR) != std::string::npos) << example().out;
    EXPECT_FALSE(example().out.find("exception") != std::string::npos) << example().out;
    EXPECT_FALSE(example().out.find("no timing info") != std::string::npos) << example().out;
}

TEST(ExampleConfig, ElevenSystemsAndTheLocalEnd) {
    std::set<std::string> names;
    std::set<uint8_t> codes;
    for (const System& system : example().line.systems) {
        names.insert(system.name);
        codes.insert(system.hex);
    }
    // Checks presence only, so further entries, such as the one giving the local address, do not
    // fail the loop.
    for (const char* name : {"housekeeping", "cdtede", "cdte1", "cdte2", "cdte3", "cdte4", "cmos1", "cmos2",
                             "timepix", "uplink", "gse"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    // A set drops repeats, so two systems sharing a code would make it smaller than the list:
    // twelve entries with one shared code give eleven. Commands and timing are found by code, so a
    // shared one would mix two systems up.
    EXPECT_EQ(codes.size(), example().line.systems.size()) << "every code its own";
    EXPECT_EQ(example().line.local_address, "127.0.0.1");
}

TEST(ExampleConfig, EndpointsOnDistinctLoopbackAddresses) {
    const Ethernet* bridge = sys("cdte1").ethernet;
    const Ethernet* housekeeping = sys("housekeeping").ethernet;
    const Ethernet* gse = sys("gse").ethernet;
    // Fatal, because the three pointers are dereferenced from here on and a system without an
    // endpoint holds null.
    ASSERT_TRUE(bridge && housekeeping && gse);
    EXPECT_EQ(bridge->protocol, TransportLayerProtocol::TCP);
    EXPECT_EQ(housekeeping->protocol, TransportLayerProtocol::TCP);
    EXPECT_EQ(gse->protocol, TransportLayerProtocol::UDP);
    EXPECT_EQ(gse->max_payload_bytes, 2000u);
    const std::set<std::string> addresses = {example().line.local_address, bridge->address, housekeeping->address,
                                             gse->address};
    // Any two equal addresses would collapse into one element and give three. The ports are
    // compared in the same way below.
    EXPECT_EQ(addresses.size(), 4u);
    const std::set<uint16_t> ports = {bridge->port, housekeeping->port, gse->port};
    EXPECT_EQ(ports.size(), 3u);
    for (const System& system : example().line.systems) {
        if (!system.ethernet) continue;
        EXPECT_TRUE(is_loopback(system.ethernet->address)) << system.name;
        // Ports above 1024 can be bound without special privileges, so the simulator can run as an
        // ordinary user.
        EXPECT_GT(system.ethernet->port, 1024) << system.name;
    }
    EXPECT_EQ(sys("housekeeping").type, COMMAND_TYPE_OPTIONS::ETHERNET);
}

TEST(ExampleConfig, SpaceWireSystemsBehindTheBridge) {
    // The pair is what has to be unique: two systems may share a path or a logical address, but
    // not both.
    std::set<std::pair<Bytes, uint8_t>> routes;
    for (const char* name : SPW_SYSTEMS) {
        const System& system = sys(name);
        EXPECT_EQ(system.type, COMMAND_TYPE_OPTIONS::SPW) << name;
        ASSERT_NE(system.spacewire, nullptr) << name;
        ASSERT_NE(system.ethernet, nullptr) << name;
        // cdte1 stands as the reference for the shared endpoint. With address and port equal for
        // all seven, only the SpaceWire route tells the systems apart.
        EXPECT_EQ(system.ethernet->address, sys("cdte1").ethernet->address) << name;
        EXPECT_EQ(system.ethernet->port, sys("cdte1").ethernet->port) << name;
        // The ring buffer test divides frame sizes by the Ethernet limit, so the SpaceWire limit
        // has to be the same number for that result to hold for both links.
        EXPECT_EQ(system.ethernet->max_payload_bytes, system.spacewire->max_payload_bytes) << name;
        EXPECT_EQ(system.spacewire->static_header_size, 24u) << name;
        EXPECT_EQ(system.spacewire->static_footer_size, 1u) << name;
        EXPECT_EQ(system.spacewire->crc_draft, 'f') << name;
        // Agrees with the low instruction bits checked in SpaceWireCommandsAreSelfConsistent,
        // which announce a 4-byte reply address.
        EXPECT_EQ(system.spacewire->reply_path_address.size(), 4u) << name;
        routes.insert({system.spacewire->target_path_address, system.spacewire->target_logical_address});
    }
    EXPECT_EQ(routes.size(), std::size(SPW_SYSTEMS)) << "the bridge routes by path and logical address";
}

TEST(ExampleConfig, RingBuffersOfTheReadoutTable) {
    // An empty set is a requirement too: cdtede must have no ring at all.
    const std::map<std::string, std::set<RB>> expected = {
        {"cdte1", {RB::PC, RB::HK}}, {"cdte2", {RB::PC}},         {"cdte3", {RB::PC}}, {"cdte4", {RB::PC}},
        {"cmos1", {RB::PC, RB::QL, RB::HK}}, {"cmos2", {RB::PC, RB::QL}}, {"cdtede", {}},
    };
    for (const auto& [name, types] : expected) {
        const System& system = sys(name);
        std::set<RB> found;
        for (const auto& [type, ring] : system.ring_params) {
            found.insert(type);
            // The type is held twice, as the map key and inside the parameters, and the two must
            // not disagree.
            EXPECT_EQ(ring.type, type);
            EXPECT_EQ(ring.write_pointer_width_bytes, 4u) << name;
            EXPECT_GT(ring.frame_size_bytes, 0u) << name;
            // A frame must divide into whole payloads with no short one at the end. With a payload
            // of 1024 bytes, for example, 4096 gives exactly four.
            EXPECT_EQ(ring.frame_size_bytes % system.ethernet->max_payload_bytes, 0u) << name;
            EXPECT_GT(ring.frames_per_ring, 0u) << name;
        }
        // Comparing whole sets catches an unexpected ring as well as a missing one.
        EXPECT_EQ(found, types) << name;
    }
    EXPECT_EQ(sys("cmos1").ring_params.at(RB::PC).frame_size_bytes, 4096u);
    EXPECT_EQ(sys("cdte1").ring_params.at(RB::HK).frame_size_bytes, 1024u);
}

TEST(ExampleConfig, SerialLinesUnderTheRunDirectory) {
    const std::pair<const char*, const char*> lines[] = {{"timepix", "run/tty/timepix"}, {"uplink", "run/tty/uplink"}};
    for (const auto& [name, path] : lines) {
        const UART* uart = sys(name).uart;
        ASSERT_NE(uart, nullptr) << name;
        EXPECT_EQ(uart->tty_path, path);
        EXPECT_EQ(uart->baud_rate, 115200u);
        EXPECT_EQ(uart->parity, 0);
        EXPECT_EQ(uart->stop_bits, 1);
        EXPECT_EQ(uart->data_bits, 8);
    }
    EXPECT_EQ(sys("timepix").type, COMMAND_TYPE_OPTIONS::UART);
}

TEST(ExampleConfig, TimingMakesATwoSecondCycle) {
    uint32_t total = 0;
    for (const char* name : SCHEDULED) {
        // Timing is keyed by System, and keys match by code rather than by name.
        const auto found = example().line.system_timing.find(sys(name));
        ASSERT_NE(found, example().line.system_timing.end()) << name;
        const Timing& timing = found->second;
        total += timing.period;
        // One non-zero phase is enough here; the phases are not compared with the period.
        EXPECT_GT(timing.command + timing.reply + timing.idle, 0u) << name;
        EXPECT_GT(timing.timeout, 0u) << name;
        EXPECT_LE(timing.timeout, 300u) << name;
        EXPECT_GE(timing.retry_max_count, 1u) << name;
        EXPECT_LE(timing.retry_max_count, 3u) << name;
    }
    // The periods share one fixed cycle, so lengthening one system's period by 50 means taking 50
    // from the others.
    EXPECT_EQ(total, 2000u);
}

TEST(ExampleConfig, DeckHoldsEveryCommandTheProgramSends) {
    // Kept by hand: a command newly sent by the program is covered only once its code is added
    // here.
    const std::map<std::string, std::vector<uint8_t>> sent = {
        {"housekeeping", {0x04, 0x05, 0x06, 0x07, 0x28, 0x84, 0x85, 0xA0, 0x8E, 0xF0, 0x8F}},
        {"timepix", {0x80, 0x81, 0x88, 0x8A}},
        {"cdtede", {0x8A, 0x09, 0x0A, 0x0B, 0x11, 0x13, 0x19}},
        {"cdte1", {0xBF}},
        {"cmos1", {0xA0, 0x88}},
        {"cmos2", {0xA0, 0x88}},
    };
    for (const auto& [name, codes] : sent) {
        // The code is printed through int because a uint8_t would be streamed as a character.
        for (uint8_t code : codes) EXPECT_NO_THROW(cmd(name, code)) << name << " " << int{code};
    }
    // Replies the start-up sequences and the cycle look into.
    EXPECT_TRUE(cmd("cdtede", 0x8A).read);
    EXPECT_GE(cmd("cdtede", 0x8A).spw_reply_length, 4u);
    // For whole numbers, more than 3 is the same bound as the "at least 4" above.
    for (const char* cmos : {"cmos1", "cmos2"}) EXPECT_GT(cmd(cmos, 0xA0).spw_reply_length, 3u) << cmos;
    EXPECT_TRUE(cmd("cdte1", 0xBF).read);
    EXPECT_TRUE(cmd("cmos1", 0x88).read);
    EXPECT_TRUE(cmd("timepix", 0x80).read);
    for (uint8_t code : {0x84, 0x85, 0xA0, 0x8E, 0xF0, 0x8F}) {
        EXPECT_TRUE(cmd("housekeeping", code).read) << int{code};
        EXPECT_GT(cmd("housekeeping", code).eth_reply_length, 0u) << int{code};
    }
    for (uint8_t code : {0x81, 0x88, 0x8A}) EXPECT_GT(cmd("timepix", code).uart_reply_length, 0u) << int{code};
}

TEST(ExampleConfig, SpaceWireCommandsAreSelfConsistent) {
    for (const char* name : SPW_SYSTEMS) {
        // Starts afresh for each system, so an address must be unique within one table but may
        // recur in another.
        std::set<Bytes> addresses;
        bool write_with_reply = false, write_without_reply = false, read = false;
        for (const auto& [code, command] : example().line.command_deck.commands.at(sys(name).hex)) {
            const std::string what = std::string(name) + " " + std::to_string(code);
            const uint8_t instruction = command.spw_instruction;
            // The instruction byte is tested in three fields. 0x4D, for example, gives 0x40 under
            // 0xC0, 0x01 under 0x03 and 0 under 0x20, so it passes as a read; 0x6D differs in the
            // 0x20 bit and must be a write.
            EXPECT_EQ(instruction & 0xC0, 0x40) << what << ": a command packet";
            EXPECT_EQ(instruction & 0x03, 0x01) << what << ": 4-byte reply address";
            EXPECT_EQ((instruction & 0x20) == 0, command.read) << what << ": write bit matches the direction";
            EXPECT_EQ(command.spw_address.size(), 4u) << what;
            EXPECT_TRUE(addresses.insert(command.spw_address).second) << what << ": address of its own";
            if (command.read) {
                read = true;
                EXPECT_EQ(command.check_spw_replies(), 1) << what;
                EXPECT_GT(command.spw_reply_length, 0u) << what;
            } else {
                EXPECT_FALSE(command.spw_write_data.empty()) << what;
                // The conditional below picks which of the two flags is set, so one assignment
                // records the kind of write that was seen.
                const bool replies = command.check_spw_replies() == 1;
                (replies ? write_with_reply : write_without_reply) = true;
                EXPECT_EQ(command.spw_reply_length, replies ? 8u : 0u) << what;
            }
        }
        EXPECT_TRUE(read && write_with_reply && write_without_reply) << name << ": ground commands of each kind";
    }
}

TEST(ExampleConfig, HousekeepingPacketForms) {
    // The command code is not itself the packet: 0x84 goes out as 01 10, and lengths run from two
    // to four bytes.
    const std::pair<uint8_t, Bytes> cases[] = {
        {0x84, {0x01, 0x10}},       {0x04, {0x03, 0x50, 0x01}}, {0x06, {0x07, 0xE0, 0x00, 0x00}},
        {0x07, {0x07, 0xF0, 0x01}}, {0x30, {0x07, 0x30}},
    };
    for (const auto& [code, packet] : cases) {
        EXPECT_EQ(example().line.command_deck.get_command_bytes_for_sys_for_code(sys("housekeeping").hex, code),
                  packet)
            << int{code};
    }
    // The same call serves a serial system, whose bytes are kept in another field of the command.
    EXPECT_EQ(example().line.command_deck.get_command_bytes_for_sys_for_code(sys("timepix").hex, 0x80),
              (Bytes{0x50, 0x0D}));
}

// The board and the detector tell packets apart in the byte stream by the
// table alone: no packet may be a prefix of another.
TEST(ExampleConfig, RawPacketTablesArePrefixFree) {
    for (const char* name : {"housekeeping", "timepix"}) {
        std::vector<Bytes> packets;
        for (const auto& [code, command] : example().line.command_deck.commands.at(sys(name).hex)) {
            // The bytes to send lie in a different field for each link type, so both tables are
            // first reduced to plain packets.
            packets.push_back(command.type == COMMAND_TYPE_OPTIONS::UART ? command.uart_instruction
                                                                          : command.eth_packet);
        }
        for (std::size_t i = 0; i < packets.size(); ++i) {
            // Every ordered pair is needed because being a prefix works one way: 01 10 starts 01
            // 10 05, but not the reverse. Skipping by index instead of by value still catches two
            // identical packets.
            for (std::size_t j = 0; j < packets.size(); ++j) {
                if (i == j) continue;
                const Bytes& a = packets[i];
                const Bytes& b = packets[j];
                // The size test must come first, since std::equal reads a.size() bytes from b. An
                // empty packet counts as a prefix of everything and fails.
                EXPECT_FALSE(a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin()))
                    << name << ": " << utilities::bytes_to_string(a) << " starts " << utilities::bytes_to_string(b);
            }
        }
    }
}
