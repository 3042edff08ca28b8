// The configuration loader, in process: what each part of a system object
// turns into, and what it skips.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "LineInterface.h"
#include "Utilities.h"
#include "support/CommandingFixtures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using commanding_fixtures::config_file;

namespace {

// Table paths in these configurations are relative to the test data.
class InDirectory {
public:
    // The initialiser list runs before the body, so the old directory is saved before the change.
    explicit InDirectory(const std::string& dir) : previous(fs::current_path()) { fs::current_path(dir); }
    // Restores the directory on every way out of the scope, including an exception from the
    // loader.
    ~InDirectory() { fs::current_path(previous); }

private:
    fs::path previous;
};

// The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
// closed before the path is handed to the loader. The caller removes the directory.
std::string write_config(const std::string& text) {
    const fs::path path = fs::path(test_support::make_temp_dir("loader")) / "config.json";
    std::ofstream(path) << text;
    return path.string();
}

// Holds stdout only. Tests that expect messages on stderr set up their own capture before calling
// load.
struct Loaded {
    std::string out;
    LineInterface line;
};

// Loads text as a configuration with the test data as working directory,
// keeping what the loader printed.
Loaded load(const std::string& text, bool verbose = false) {
    const std::string path = write_config(text);
    const InDirectory data(FORMATTER_TEST_DATA);
    // Has to exist before the LineInterface, whose constructor does the printing.
    test_support::CaptureStdout out;
    LineInterface line(path, verbose);
    // The constructor has read the file by now, so the temporary directory can go before the
    // result is used.
    fs::remove_all(fs::path(path).parent_path());
    // Braced initialisers are evaluated from left to right, and the text is fetched while the
    // capture is still in scope.
    return {out.text(), std::move(line)};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The four phases add up to the allocation: 100 + 20 + 50 + 30 = 200. The timeout of 100.7 and the
// spacing of 5.9 carry fractions so that CompleteTiming can tell dropping from rounding.
const char* const FULL_TIMING = R"("timing": {"total_allocation": 200, "command": 100, "request": 20, "reply": 50,
    "idle": 30, "receive_timeout_millis": 100.7, "retry_max_count": 3, "intercommand_spacing_millis": 5.9})";

// A complete SpaceWire interface object; extra goes inside it.
std::string spw_link(const std::string& extra = "") {
    // The extra text lands right after the last value and before the closing brace, so it must
    // begin with a comma to keep the JSON valid.
    return R"("spacewire_interface": {"target_path_address": [3, 4], "reply_path_address": [0, 0, 0, 2],
    "target_logical_address": "0xFE", "source_logical_address": "0x40", "key": "A2", "crc_draft": "f",
    "mean_speed_bps": 100, "max_payload_bytes": 1024, "static_header_size": 24, "static_footer_size": 1)" +
           extra + "}";
}

// The argument is a whole member with its trailing comma, so passing an empty string removes the
// key and leaves valid JSON. By default the ring has 16 frames (0x10) of 4096 bytes (0x1000). The
// numbers are strings, as the loader expects.
std::string ring(const char* frames_per_ring = R"("frames_per_ring": "0x10",)") {
    return std::string(R"({"ring_frame_size_bytes": "0x1000", "ring_start_address": "0x00100000", )") +
           frames_per_ring + R"( "ring_write_pointer_address": "0x1000", "ring_write_pointer_width": "4"})";
}

}  // namespace

TEST(ConfigLoader, EmptyArrayGivesNothing) {
    const Loaded loaded = load("[]", true);
    // An exact comparison: even in verbose mode an empty list may print nothing beyond this line.
    EXPECT_EQ(loaded.out, "finding systems...\n");
    EXPECT_TRUE(loaded.line.systems.empty());
    EXPECT_TRUE(loaded.line.system_timing.empty());
    EXPECT_TRUE(loaded.line.command_files.empty());
    EXPECT_TRUE(loaded.line.local_address.empty());
    EXPECT_TRUE(loaded.line.command_deck.systems.empty());
    EXPECT_TRUE(loaded.line.command_deck.commands.empty());
}

TEST(ConfigLoader, GroundStationEndpoint) {
    const Loaded loaded = load(R"([{"name": "gse", "hex": "0x0F", "ethernet_interface":
        {"address": "127.0.0.4", "port": 9999, "protocol": "UDP", "max_payload_bytes": 2000}}])");
    ASSERT_EQ(loaded.line.systems.size(), 1u);
    const System& gse = loaded.line.systems[0];
    EXPECT_EQ(gse.hex, 15);
    // Without a command_type the system is not commanded, yet it still gets its endpoint.
    EXPECT_EQ(gse.type, COMMAND_TYPE_OPTIONS::NONE);
    ASSERT_NE(gse.ethernet, nullptr);
    // The configuration says "UDP" and the descriptor prints "udp", so the protocol is accepted in
    // capitals too.
    EXPECT_EQ(gse.ethernet->to_string(), "(udp)127.0.0.4:9999");
    EXPECT_EQ(gse.ethernet->max_payload_bytes, 2000u);
    // The key is absent from the text and left at zero. A system with command_type "ethernet" is
    // treated more strictly and gets no endpoint without it, as EthernetSystemNeedsEveryKey shows.
    EXPECT_EQ(gse.ethernet->frame_size_bytes, 0u);
    EXPECT_TRUE(loaded.line.command_files.empty());
    // An address that comes with a port belongs to the other side and must not become the
    // program's own.
    EXPECT_TRUE(loaded.line.local_address.empty());
    EXPECT_TRUE(contains(loaded.out, "\tno timing info provided for commanded system gse\n"));
}

TEST(ConfigLoader, AddressOnlyIsTheProgramsOwnEndAndTheLastOneWins) {
    const Loaded loaded = load(R"([{"name": "one", "hex": "1", "ethernet_interface": {"address": "127.0.0.8"}},
        {"name": "two", "hex": "2", "ethernet_interface": {"address": "127.0.0.9"}}])",
                               true);
    EXPECT_EQ(loaded.line.local_address, "127.0.0.9");
    EXPECT_EQ(loaded.line.systems[0].ethernet, nullptr);
    EXPECT_EQ(loaded.line.systems[1].ethernet, nullptr);
    // The first address is still announced, which shows that it was taken and then replaced rather
    // than skipped.
    EXPECT_TRUE(contains(loaded.out, "local endpoint: 127.0.0.8\n"));
}

TEST(ConfigLoader, HexCodesAreWholeHexadecimalBytes) {
    // The prefix is optional and may be 0x or 0X, digits may be of either case, and leading zeros
    // do not count against the size: "0x0000A" is 10.
    const std::pair<const char*, int> valid[] = {{"0x0f", 15}, {"0F", 15}, {"0X1a", 26}, {"ff", 255}, {"0x0000A", 10}};
    for (const auto& [text, code] : valid) {
        const Loaded loaded = load(std::string(R"([{"name": "s", "hex": ")") + text + R"("}])");
        EXPECT_EQ(loaded.line.systems.at(0).hex, code) << text;
        EXPECT_TRUE(loaded.line.problems.empty()) << text;
    }
    // Each was once read as a number (strtol-like: "1FF" as 0xFF, "zz" as 0).
    for (const char* text : {"1FF", "zz", " 0X1a", "0x", "", "-1", "0x1g", "+a"}) {
        const Loaded loaded = load(std::string(R"([{"name": "s", "hex": ")") + text + R"("}])");
        // Fatal, because the next check reads element 0.
        ASSERT_EQ(loaded.line.problems.size(), 1u) << text;
        // The message quotes the value exactly as written, including the leading blank of " 0X1a"
        // and the empty string.
        EXPECT_EQ(loaded.line.problems[0], std::string("system s: \"hex\" must be a hexadecimal byte string (00 to FF), "
                                                       "not \"") + text + "\"");
    }
}

TEST(ConfigLoader, CommandTypeAndCommandFile) {
    // Two outcomes are tracked separately: whether the table path is recorded and whether a
    // failure is printed. An unknown value such as "SpaceWire", wrong only in its capitals, or the
    // number 5 does both and leaves the type NONE. A null does neither, just like a missing key.
    const struct {
        const char* type;
        COMMAND_TYPE_OPTIONS expected;
        bool recorded;
        bool reported;
    } cases[] = {
        {R"("ethernet")", COMMAND_TYPE_OPTIONS::ETHERNET, true, false},
        {R"("spacewire")", COMMAND_TYPE_OPTIONS::SPW, true, false},
        {R"("uart")", COMMAND_TYPE_OPTIONS::UART, true, false},
        {R"("SpaceWire")", COMMAND_TYPE_OPTIONS::NONE, true, true},
        {"5", COMMAND_TYPE_OPTIONS::NONE, true, true},
        {"null", COMMAND_TYPE_OPTIONS::NONE, false, false},
    };
    for (const auto& c : cases) {
        test_support::CaptureStderr err;  // the table path does not exist
        const Loaded loaded = load(std::string(R"([{"name": "s", "hex": "3", "command_type": )") + c.type +
                                   R"(, "commands": "no-such-table.json"}])");
        EXPECT_EQ(loaded.line.systems.at(0).type, c.expected) << c.type;
        EXPECT_EQ(loaded.line.command_files.size(), c.recorded ? 1u : 0u) << c.type;
        EXPECT_EQ(contains(loaded.out, "failed to find System command type!\n"), c.reported) << c.type;
    }
    // Without a command_type, the "commands" key alone records nothing.
    const Loaded absent = load(R"([{"name": "s", "hex": "3", "commands": "no-such-table.json"}])");
    EXPECT_TRUE(absent.line.command_files.empty());
}

TEST(ConfigLoader, CommandFileKeyHasNoDescriptors) {
    const Loaded loaded = load(std::string(R"([{"name": "s", "hex": "3", "command_type": "spacewire",
        "commands": "commanding/spw_table.json", )") + spw_link() + "}]");
    ASSERT_EQ(loaded.line.command_files.size(), 1u);
    // The key is a copy of the system without its link descriptors. Code that needs the link has
    // to start from line.systems or the deck, not from this map.
    const System& key = loaded.line.command_files.begin()->first;
    EXPECT_EQ(key.name, "s");
    EXPECT_EQ(key.type, COMMAND_TYPE_OPTIONS::SPW);
    EXPECT_EQ(key.spacewire, nullptr);
    EXPECT_NE(loaded.line.systems[0].spacewire, nullptr);
    // The deck was built from the table.
    EXPECT_EQ(loaded.line.command_deck.commands.at(3).size(), 4u);
    // The pointers themselves are compared: the deck's system refers to the same descriptor as the
    // one in line.systems, not to an equal copy.
    EXPECT_EQ(loaded.line.get_command_deck().get_sys_for_code(3).spacewire, loaded.line.systems[0].spacewire);
}

TEST(ConfigLoader, EthernetSystemNeedsEveryKey) {
    // Everything but frame_size_bytes. The first load adds that key and the second leaves it out,
    // so the difference in outcome comes from it alone.
    const std::string endpoint = R"("address": "127.0.0.3", "port": 17002, "protocol": "tcp", "mean_speed_bps": 10,
        "max_payload_bytes": 512, "static_header_size": 2, "static_footer_size": 3)";
    const Loaded full = load(R"([{"name": "hk", "hex": "2", "command_type": "ethernet", "ethernet_interface": {)" +
                             endpoint + R"(, "frame_size_bytes": 64}}])");
    const Ethernet* link = full.line.systems[0].ethernet;
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->to_string(), "(tcp)127.0.0.3:17002");
    EXPECT_EQ(link->mean_speed_bps, 10u);
    EXPECT_EQ(link->max_payload_bytes, 512u);
    EXPECT_EQ(link->frame_size_bytes, 64u);
    EXPECT_EQ(link->static_header_size, 2u);
    EXPECT_EQ(link->static_footer_size, 3u);

    const Loaded partial = load(R"([{"name": "hk", "hex": "2", "command_type": "ethernet", "ethernet_interface": {)" +
                                endpoint + "}}]");
    EXPECT_EQ(partial.line.systems[0].ethernet, nullptr);
    EXPECT_TRUE(partial.line.local_address.empty());
    // Only the last problem is compared, so this test does not fix how many are recorded.
    EXPECT_EQ(partial.line.problems.back(), "system hk: ethernet_interface: key \"frame_size_bytes\" is missing");
}

TEST(ConfigLoader, SpaceWireDescriptor) {
    const Loaded loaded = load(std::string(R"([{"name": "s", "hex": "4", "command_type": "spacewire", )") + spw_link() +
                               "}]");
    const SpaceWire* link = loaded.line.systems[0].spacewire;
    ASSERT_NE(link, nullptr);
    // Path addresses are given as arrays of plain numbers, while logical addresses and the key are
    // hexadecimal strings, with or without 0x: "A2" becomes 0xA2.
    EXPECT_EQ(link->target_path_address, (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(link->reply_path_address, (std::vector<uint8_t>{0, 0, 0, 2}));
    EXPECT_EQ(link->target_logical_address, 0xFE);
    EXPECT_EQ(link->source_logical_address, 0x40);
    EXPECT_EQ(link->key, 0xA2);
    EXPECT_EQ(link->crc_draft, 'f');
    EXPECT_EQ(link->mean_speed_bps, 100u);
    EXPECT_EQ(link->max_payload_bytes, 1024u);
    // spw_link gives no frame size. The descriptor is made all the same, with zero in that field.
    EXPECT_EQ(link->frame_size_bytes, 0u);
    EXPECT_EQ(link->static_header_size, 24u);
    EXPECT_EQ(link->static_footer_size, 1u);
}

TEST(ConfigLoader, SpaceWireOfAnotherTypeTakesTheCrcAsACharacterCode) {
    const Loaded loaded = load(R"([{"name": "s", "hex": "4", "spacewire_interface": {"target_path_address": [],
        "reply_path_address": [], "target_logical_address": "FE", "source_logical_address": "FE", "key": "0",
        "crc_draft": 102, "max_payload_bytes": 1024, "static_header_size": 24}}])");
    const SpaceWire* link = loaded.line.systems[0].spacewire;
    ASSERT_NE(link, nullptr);
    // 102 is the character code of 'f'. A system with command_type "spacewire" writes the letter
    // itself as a string.
    EXPECT_EQ(link->crc_draft, 'f');
    // The text gives 24, but for a system that is not of the SpaceWire type the header size is not
    // taken over. The speed and the footer size may be missing here, and the path addresses may be
    // empty.
    EXPECT_EQ(link->static_header_size, 0u);
}

TEST(ConfigLoader, BadSpaceWireGivesNoDescriptorAndNoRings) {
    const Loaded loaded = load(R"([{"name": "s", "hex": "4", "command_type": "spacewire", "spacewire_interface":
        {"target_path_address": [3], "reply_path_address": [0], "target_logical_address": 254,
         "source_logical_address": "FE", "key": "0", "crc_draft": "f", "mean_speed_bps": 0, "max_payload_bytes": 1,
         "static_header_size": 24, "static_footer_size": 1, "ring_buffer_interface": {"pc": )" +
                               ring() + "}}}]");
    // One value is at fault: target_logical_address is the number 254 instead of a string such as
    // "FE". That is enough to refuse the whole descriptor.
    EXPECT_EQ(loaded.line.systems[0].spacewire, nullptr);
    // The ring inside is well formed but is dropped with the interface that holds it.
    EXPECT_TRUE(loaded.line.systems[0].ring_params.empty());
    EXPECT_TRUE(contains(loaded.out, "\texception while adding spacewire interface\n"));
    EXPECT_EQ(loaded.line.problems.back(), "system s: spacewire_interface.target_logical_address "
                                           "must be a hexadecimal byte string (00 to FF), not 254");
}

TEST(ConfigLoader, RingBuffersInKeyOrderUntilTheFirstBadMember) {
    // An empty configuration serves only to get an object on which the ring method can be called
    // directly.
    Loaded base = load("[]");
    LineInterface& line = base.line;
    // "complete" is the method's return value and "kept" lists the rings added up to the first
    // failure. The parsed JSON object is walked in sorted key order (hk, pc, ql, zz), so the order
    // in the text does not matter. In the third case hk and pc are in place before the unknown
    // "zz" stops the block, and they are not taken back.
    const struct {
        std::string rings;
        bool complete;
        std::vector<RING_BUFFER_TYPE_OPTIONS> kept;
    } cases[] = {
        {R"({"ql": )" + ring() + R"(, "hk": )" + ring() + R"(, "pc": )" + ring() + "}", true,
         {RING_BUFFER_TYPE_OPTIONS::HK, RING_BUFFER_TYPE_OPTIONS::PC, RING_BUFFER_TYPE_OPTIONS::QL}},
        // "hk" sorts first, fails, and stops the block.
        {R"({"pc": )" + ring() + R"(, "hk": )" + ring("") + "}", false, {}},
        {R"({"hk": )" + ring() + R"(, "pc": )" + ring() + R"(, "zz": )" + ring() + "}", false,
         {RING_BUFFER_TYPE_OPTIONS::HK, RING_BUFFER_TYPE_OPTIONS::PC}},
        {R"({"HK": )" + ring() + "}", false, {}},
        {R"({"pc": {"ring_frame_size_bytes": 4096}})", false, {}},
    };
    for (const auto& c : cases) {
        // A new system for each case, since rings added before a failure stay and would spoil the
        // next count.
        System system("s", 1);
        test_support::CaptureStdout out;
        EXPECT_EQ(line.add_ring_buffers_to_system(system, nlohmann::json::parse(R"({"ring_buffer_interface": )" +
                                                                                 c.rings + "}")),
                  c.complete)
            << c.rings;
        EXPECT_EQ(system.ring_params.size(), c.kept.size()) << c.rings;
        // Together with the equal sizes above, finding each expected type proves that nothing else
        // was added.
        for (const auto type : c.kept) EXPECT_EQ(system.ring_params.count(type), 1u) << c.rings;
    }
    System system("s", 1);
    // A missing ring_buffer_interface is also reported as false, so the return value alone does
    // not tell absent from faulty.
    EXPECT_FALSE(line.add_ring_buffers_to_system(system, nlohmann::json::object()));
}

TEST(ConfigLoader, RingBufferFieldsAndFirstDefinitionWins) {
    const Loaded loaded = load(
        R"([{"name": "s", "hex": "4", "command_type": "spacewire",
             "ethernet_interface": {"address": "127.0.0.2", "port": 17001, "protocol": "tcp", "max_payload_bytes": 1024,
                "ring_buffer_interface": {"pc": {"ring_frame_size_bytes": "0x800", "ring_start_address": "0x0",
                   "frames_per_ring": "2", "ring_write_pointer_address": "0x10", "ring_write_pointer_width": "0x4"}}},)" +
        spw_link(R"(, "ring_buffer_interface": {"pc": )" + ring() + R"(, "ql": )" + ring() + "}") + "}]");
    const auto& rings = loaded.line.systems[0].ring_params;
    // Three definitions are given, but pc appears twice, so two rings remain.
    ASSERT_EQ(rings.size(), 2u);
    // These are the values from ethernet_interface: a frame of 0x800 bytes against 0x1000 in the
    // SpaceWire block. The later definition is ignored as a whole, not merged field by field.
    EXPECT_EQ(rings.at(RING_BUFFER_TYPE_OPTIONS::PC),
              RingBufferParameters(0x800, 0x0, 2, 0x10, 4, RING_BUFFER_TYPE_OPTIONS::PC));
    // ql appears only in the SpaceWire block, so it is added from there next to the earlier pc.
    EXPECT_EQ(rings.at(RING_BUFFER_TYPE_OPTIONS::QL),
              RingBufferParameters(0x1000, 0x00100000, 0x10, 0x1000, 4, RING_BUFFER_TYPE_OPTIONS::QL));
    EXPECT_TRUE(contains(loaded.out, "found item: pc\n"));
}

TEST(ConfigLoader, SerialLineForUartAndUncommandedSystemsOnly) {
    const std::string line = R"("uart_interface": {"tty_path": "run/tty/timepix", "baud_rate": 115200,
        "parity_bits": 2, "stop_bits": 1, "data_bits": 8, "max_payload_bytes": 64, "mean_speed_bps": 9})";
    // A null type stands for a system that is not commanded, and it gets its serial line just as a
    // UART system does.
    const struct {
        const char* type;
        bool made;
    } cases[] = {{R"("uart")", true}, {"null", true}, {R"("spacewire")", false}, {R"("ethernet")", false}};
    for (const auto& c : cases) {
        const Loaded loaded = load(std::string(R"([{"name": "s", "hex": "9", "command_type": )") + c.type + ", " +
                                   line + "}]");
        // Printed whenever the key is present, even for the types that get no descriptor, so this
        // line does not prove that a serial line was made.
        EXPECT_TRUE(contains(loaded.out, "\thas uart!\n")) << c.type;
        const UART* uart = loaded.line.systems[0].uart;
        // Fatal on a mismatch. The field checks below then run only in the cases that have a
        // descriptor.
        ASSERT_EQ(uart != nullptr, c.made) << c.type;
        if (uart) {
            EXPECT_EQ(uart->tty_path, "run/tty/timepix");
            EXPECT_EQ(uart->baud_rate, 115200u);
            EXPECT_EQ(uart->parity, 2);
            EXPECT_EQ(uart->stop_bits, 1);
            EXPECT_EQ(uart->data_bits, 8);
            EXPECT_EQ(uart->max_payload_bytes, 64u);
            // The text says 9, but the speed is not read for serial lines and stays at zero,
            // unlike max_payload_bytes just above.
            EXPECT_EQ(uart->mean_speed_bps, 0u);
        }
    }
    const Loaded incomplete = load(R"([{"name": "s", "hex": "9", "uart_interface": {"tty_path": "x"}}])");
    EXPECT_EQ(incomplete.line.systems[0].uart, nullptr);
    // Several keys are missing, yet only the first, baud_rate, is named: the check stops there,
    // and the whole list is compared.
    EXPECT_EQ(incomplete.line.problems,
              (std::vector<std::string>{"system s: uart_interface: key \"baud_rate\" is missing"}));
}

TEST(ConfigLoader, CompleteTiming) {
    const Loaded loaded = load(std::string(R"([{"name": "s", "hex": "9", )") + FULL_TIMING + "}]");
    const Timing& timing = loaded.line.system_timing.at(loaded.line.systems[0]);
    EXPECT_EQ(timing.period, 200u);
    EXPECT_EQ(timing.command, 100u);
    EXPECT_EQ(timing.request, 20u);
    EXPECT_EQ(timing.reply, 50u);
    EXPECT_EQ(timing.idle, 30u);
    EXPECT_EQ(timing.timeout, 100u);  // fraction dropped
    EXPECT_EQ(timing.retry_max_count, 3u);
    // 5.9 becomes 5. Rounding would have given 6.
    EXPECT_EQ(timing.intercommand_space, 5u);
}

TEST(ConfigLoader, TimingIsWholeOrRefused) {
    // Each case has one thing wrong, and none may leave a partly filled Timing behind. The limit
    // of 2^32-1 is 4294967295, so 1e12 is refused instead of being cut down to fit, and so is -5.
    // retry_max_count is a count rather than a time and has its own wording.
    const struct {
        const char* timing;
        const char* problem;  // empty: no timing, and the message
    } cases[] = {
        {R"("timing": null)", ""},
        {R"("timing": {"total_allocation": 200, "command": 100, "request": 20, "reply": 50,
            "receive_timeout_millis": 100, "retry_max_count": 3, "intercommand_spacing_millis": 5})",
         "system cdte2: timing: key \"idle\" is missing"},
        {R"("timing": {"total_allocation": 200, "command": 100, "request": 20, "reply": 50, "idle": "30",
            "receive_timeout_millis": 100, "retry_max_count": 3, "intercommand_spacing_millis": 5})",
         "system cdte2: timing.idle must be a number of milliseconds from 0 to 2^32-1, not \"30\""},
        // Values that no millisecond count can hold are refused, not wrapped.
        {R"("timing": {"total_allocation": 200, "command": 100, "request": 20, "reply": 50, "idle": 30,
            "receive_timeout_millis": -5, "retry_max_count": 3, "intercommand_spacing_millis": 5})",
         "system cdte2: timing.receive_timeout_millis must be a number of milliseconds from 0 to 2^32-1, not -5"},
        {R"("timing": {"total_allocation": 200, "command": 100, "request": 20, "reply": 50, "idle": 30,
            "receive_timeout_millis": 100, "retry_max_count": 3, "intercommand_spacing_millis": 1e12})",
         "system cdte2: timing.intercommand_spacing_millis must be a number of milliseconds from 0 to 2^32-1"},
        {R"("timing": {"total_allocation": 200, "command": 100, "request": 20, "reply": 50, "idle": 30,
            "receive_timeout_millis": 100, "retry_max_count": 1e12, "intercommand_spacing_millis": 5})",
         "system cdte2: timing.retry_max_count must be a whole number from 0 to 4294967295, not 1000000000000.0"},
        {R"("timing": [200])", "system cdte2: timing must be an object, not [200]"},
    };
    for (const auto& c : cases) {
        const Loaded loaded = load(std::string(R"([{"name": "cdte2", "hex": "9", )") + c.timing + "}]");
        EXPECT_TRUE(loaded.line.system_timing.empty()) << c.timing;
        // An empty problem text marks the null case, which is treated like a missing block: a
        // printed notice and no recorded problem.
        const bool absent = std::string(c.problem).empty();
        // Works in both directions: the notice must appear for the absent block and must not
        // appear for a faulty one.
        EXPECT_EQ(contains(loaded.out, "\tno timing info provided for commanded system cdte2\n"), absent) << c.timing;
        if (absent) {
            EXPECT_TRUE(loaded.line.problems.empty()) << c.timing;
        } else {
            ASSERT_EQ(loaded.line.problems.size(), 1u) << c.timing;
            // rfind from position 0 tests for a prefix, so a case may leave out the end of the
            // message, as the 1e12 spacing does with the quoted value.
            EXPECT_EQ(loaded.line.problems[0].rfind(c.problem, 0), 0u) << loaded.line.problems[0];
        }
    }
}

TEST(ConfigLoader, DuplicateCodesKeepTheFirstEntries) {
    // Neither table exists in the test data, so complaints about opening them are kept out of the
    // test output.
    test_support::CaptureStderr err;
    const Loaded loaded = load(std::string(R"([{"name": "first", "hex": "7", "command_type": "uart",
        "commands": "first.json", )") + FULL_TIMING + R"(}, {"name": "second", "hex": "0x07",
        "command_type": "uart", "commands": "second.json", "timing": {"total_allocation": 1, "command": 1,
        "request": 0, "reply": 0, "idle": 0, "receive_timeout_millis": 1, "retry_max_count": 1,
        "intercommand_spacing_millis": 0}}])");
    // "7" and "0x07" are the same code. Both entries stay in the list of systems; only the maps
    // keyed by code hold a single one.
    ASSERT_EQ(loaded.line.systems.size(), 2u);
    EXPECT_EQ(loaded.line.systems[1].name, "second");
    // The name "any" belongs to no system. The lookup still succeeds because keys are compared by
    // code.
    EXPECT_EQ(loaded.line.command_files.at(System("any", 7)), "first.json");
    // 200 comes from the first entry; the second would have given 1.
    EXPECT_EQ(loaded.line.system_timing.at(System("any", 7)).period, 200u);
}

TEST(ConfigLoader, ObjectOfSystemsIsReadInKeyOrder) {
    const Loaded loaded = load(R"({"b": {"name": "second", "hex": "2"}, "a": {"name": "first", "hex": "1"}})");
    // The parsed object is sorted by member name, so "a" comes before "b" although it is written
    // later. The member names only set the order; the systems take their own "name".
    ASSERT_EQ(loaded.line.systems.size(), 2u);
    EXPECT_EQ(loaded.line.systems[0].name, "first");
    EXPECT_EQ(loaded.line.systems[1].name, "second");
}

TEST(ConfigLoader, SpiInterfaceWarnsAndRecordsItsTable) {
    test_support::CaptureStderr err;
    const Loaded loaded = load(R"([{"name": "s", "hex": "5", "command_type": "uart",
        "spi_interface": {"commands": "commanding/uart_table.json"}}])");
    EXPECT_TRUE(contains(loaded.out, "Warning: SPI interface NOT IMPLEMENTED\n"));
    // The path sits inside spi_interface and not under the system's own "commands", yet it is
    // filed in the same map.
    EXPECT_EQ(loaded.line.command_files.at(System("s", 5)), "commanding/uart_table.json");
    // The table is then loaded like any other, so the warning does not stop the commands from
    // reaching the deck.
    EXPECT_EQ(loaded.line.command_deck.commands.at(5).size(), 2u);
}

TEST(ConfigLoader, VerboseProgressOnlyWhenAsked) {
    std::ifstream file(config_file("progress.json"));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The file is read as text so that it can go through load, which captures the
    // output.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const Loaded quiet = load(text, false);
    EXPECT_FALSE(contains(quiet.out, "finding systems"));
    EXPECT_FALSE(contains(quiet.out, "adding new System"));
    EXPECT_FALSE(contains(quiet.out, "added an endpoint"));
    // A notice about the configuration is not progress, so it appears without the verbose flag as
    // well.
    EXPECT_TRUE(contains(quiet.out, "\tno timing info provided for commanded system gse\n"));
    const Loaded verbose = load(text, true);
    EXPECT_TRUE(contains(verbose.out, "adding new System:\n\tname:    gse\n\tid code: 12\n"));
}

// A string port once made cdtede the program's own end.
TEST(ConfigLoader, AnyEndpointKeyMakesAnEndpointThatMustBeComplete) {
    const Loaded loaded = load(R"([{"name": "own", "hex": "1", "ethernet_interface": {"address": "127.0.0.1"}},
        {"name": "cdtede", "hex": "8", "ethernet_interface": {"address": "127.0.0.2", "port": "17001",
         "protocol": "tcp", "max_payload_bytes": 1024}}])");
    // The faulty endpoint comes after the entry that sets the own address and must leave it as it
    // was.
    EXPECT_EQ(loaded.line.local_address, "127.0.0.1");
    EXPECT_EQ(loaded.line.systems[1].ethernet, nullptr);
    // The port is a string, and a numeric text is not converted. Comparing the whole list shows
    // that this one fault gives one problem.
    EXPECT_EQ(loaded.line.problems, (std::vector<std::string>{"system cdtede: ethernet_interface.port must be a whole "
                                                              "number from 1 to 65535, not \"17001\""}));
}

TEST(ConfigLoader, ValuesThatAreOnlyReportedBecomeWarnings) {
    test_support::CaptureStderr err;
    const Loaded loaded = load(R"([{"name": "gse", "hex": "6", "ethernet_interface": {"address": "127.0.0.4",
        "port": 17003, "protocol": "sctp", "max_payload_bytes": 1000}},
        {"name": "odd", "hex": "7", "command_type": "SpaceWire"},
        {"name": "spi", "hex": "5", "spi_interface": {}}])");
    // The streamed front() is evaluated only when the expectation fails, and then the list is not
    // empty.
    EXPECT_TRUE(loaded.line.problems.empty()) << loaded.line.problems.front();
    // Warnings come in the order of the document, not of the codes: spi has the lowest code, 5,
    // and is last.
    EXPECT_EQ(loaded.line.warnings,
              (std::vector<std::string>{
                  "system gse: ethernet_interface.protocol \"sctp\" is neither \"tcp\" nor \"udp\"",
                  "system odd: \"command_type\" \"SpaceWire\" is none of \"spacewire\", \"ethernet\", \"uart\": the "
                  "system is not commanded",
                  "system spi: spi_interface is not implemented"}));
    ASSERT_NE(loaded.line.systems[0].ethernet, nullptr);
    // The endpoint is kept despite the unknown protocol, so code that uses it must be ready for
    // NONE.
    EXPECT_EQ(loaded.line.systems[0].ethernet->protocol, TransportLayerProtocol::NONE);
}

// The schema's faults name the entry (by "name", else by position or
// member name) and the key below it, one line each.
TEST(ConfigLoader, SchemaFaultsNameEntryAndKey) {
    const std::string long_text(5000, '0');
    // Shows how an entry is named. With a usable "name" it is that; in an object it is the member
    // name, here "b"; in an array it is the position counted from zero, so the second entry is
    // "item 1". A name of the wrong type, such as 7, does not count as usable.
    const struct {
        std::string document;
        std::vector<std::string> faults;
    } cases[] = {
        {R"([{"name": "s", "hex": "1", "realtime": {"priority": 1}}])",
         {"system s: realtime.priority is no key here (mistyped?)"}},
        {R"({"b": {"hex": "1", "log_files": {"files": 1}}})",
         {"system b: log_files.files is no key here (mistyped?)", "system b: name is missing"}},
        {R"([{"name": "s", "hex": "1"}, {"name": 7, "hex": "2"}])",
         {"system item 1: name breaks the schema: Value type not permitted by 'type' constraint. (the value is 7)"}},
        // Too long for the schema's patterns to be run on at all.
        {R"([{"name": "s", "hex": ")" + long_text + R"("}])",
         {"system s: hex holds a text longer than 4096 characters"}},
    };
    for (const auto& c : cases) {
        // The schema check is called directly on the parsed document, without a LineInterface, so
        // only its own faults are seen.
        nlohmann::json document = nlohmann::json::parse(c.document);
        std::vector<std::string> texts;
        for (const auto& fault : config_schema::faults(document)) texts.push_back(fault.text);
        // The order of the faults is left open. Both sides are compared sorted, so the expected
        // lists above must be in alphabetical order, as "log_files" before "name" is.
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, c.faults) << c.document;
    }
}

TEST(ConfigLoader, TelemetryIsTheProgramsOwnAndOffWithoutIt) {
    const Loaded none = load(R"([{"name": "formatter", "hex": "1"}])");
    // The program's own entry may leave the block out, and then nothing is switched on.
    EXPECT_FALSE(none.line.telemetry.any());

    const Loaded on = load(R"([{"name": "formatter", "hex": "1",
        "telemetry": {"status": true, "command_reports": true, "events": true, "events_per_cycle": 5}}])");
    EXPECT_TRUE(on.line.problems.empty());
    EXPECT_TRUE(on.line.telemetry.status && on.line.telemetry.command_reports && on.line.telemetry.events);
    // The event limit is a number and is checked apart from the three switches.
    EXPECT_EQ(on.line.telemetry.events_per_cycle, 5u);

    // Only the program's own entry carries it.
    const Loaded elsewhere = load(R"([{"name": "cdte1", "hex": "8", "telemetry": {"status": true}}])");
    // The block under cdte1 is valid in itself but has no effect, because the entry is not named
    // formatter.
    EXPECT_FALSE(elsewhere.line.telemetry.any());

    const Loaded bad = load(R"([{"name": "formatter", "hex": "1", "telemetry": {"status": "yes"}}])");
    // "yes" is a string, not a JSON boolean. It is refused with a problem rather than read as
    // true, and element 0 is needed below, so the count is fatal.
    ASSERT_EQ(bad.line.problems.size(), 1u);
    EXPECT_TRUE(contains(bad.line.problems[0], "system formatter: \"telemetry\": \"status\" must be true or false"))
        << bad.line.problems[0];
}
