// Start-up with bad input: files the program must not read, and values of
// the example configuration and its tables spoiled one at a time. Each is
// refused with one line and status 1 before any link opens; none crashes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const fs::path SOURCE = FORMATTER_SOURCE_DIR;

// A configuration that can run is stopped once its cycle is about to start:
// with no device answering the program no longer ends by itself.
test_support::ProgramResult run_formatter(const std::string& config, const fs::path& dir) {
    // "setup done" is the output at which a good run is stopped. A refused run has to end by
    // itself before that, within the 60 seconds, and expect_refused checks that it did.
    return test_support::run_program_until(test_support::built_program("formatter"), {"-c", config}, dir.string(),
                                           "setup done\n", std::chrono::seconds(60));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A missing or malformed file makes the parse throw, so a broken input fails the test at once
// instead of passing on an empty document.
json read_json(const fs::path& path) {
    std::ifstream file(path);
    return json::parse(file);
}

// Returns a reference into the caller's document, so a change made through it changes that
// configuration. The first match wins, and an entry without a name makes at() throw.
json& system_named(json& config, const std::string& name) {
    for (json& system : config) {
        if (system.at("name") == name) return system;
    }
    // An unknown name must not pass quietly: a case that spoilt nothing would be testing the plain
    // example.
    throw std::runtime_error("no system " + name);
}

// The example as a run uses it (loopback ports of its own, absolute table
// paths), derived once per test program.
json example() {
    static const json derived =
        test_support::read_json_file(test_support::derived_config(test_support::make_temp_dir("refusal-example")));
    // Returned by value, so each caller spoils a copy and the next one starts from the unspoilt
    // example.
    return derived;
}

// Gives system `name` a copy of its table, spoilt by `spoil`, inside dir.
void spoil_table(json& config, const std::string& name, const fs::path& dir, const std::function<void(json&)>& spoil) {
    json& system = system_named(config, name);
    // Only read here: the table the example names stays as it is, and the changes go into the
    // copy. The get throws if the system has no "commands" string.
    json table = read_json(system.at("commands").get<std::string>());
    spoil(table);
    // The file name carries the system's name, which is why some cases below can expect
    // "cdte1-table.json" in the message.
    const fs::path path = dir / (name + "-table.json");
    // The temporary stream closes at the end of this statement, so the whole table is on disk
    // before any run starts.
    std::ofstream(path) << table.dump(2);
    // Without this the program would go on reading the good table and nothing would be refused.
    system["commands"] = path.string();
}

// What every refusal has in common. All checks are EXPECTs, so one bad case does not hide the
// later ones in a loop, and `what` tells which case failed. The wanted line may be on either
// stream, because unusable files and refused values are not reported in the same place.
void expect_refused(const test_support::ProgramResult& result, const fs::path& dir, const std::string& what,
                    const std::string& line) {
    EXPECT_FALSE(result.timed_out) << what;
    EXPECT_EQ(result.status, 1) << what << "\n" << result.out << result.err;
    EXPECT_TRUE(contains(result.out + result.err, line)) << what << ": wanted\n" << line << "\n" << result.out << result.err;
    // Refused before anything starts: no links, no log files.
    EXPECT_FALSE(contains(result.out, "machine: ")) << what;
    // This holds only if dir was new for the run; a log from an earlier one would look like a
    // start.
    EXPECT_FALSE(fs::exists(dir / "log")) << what;
}

}  // namespace

// The ground for the tests below: if the plain example were refused, their refusals would prove
// nothing about the value they spoil.
TEST(StartupRefusals, ExampleStillPassesTheChecks) {
    const fs::path dir = test_support::make_temp_dir("refusal");
    std::ofstream(dir / "config.json") << example().dump(2);
    const auto result = run_formatter((dir / "config.json").string(), dir);
    EXPECT_FALSE(contains(result.out, "configuration refused")) << result.out;
    EXPECT_FALSE(contains(result.out, "configuration warning")) << result.out;
    // Shows that a good run does print "machine: ", which gives meaning to its absence in
    // expect_refused.
    EXPECT_TRUE(contains(result.out, "machine: ")) << result.out;
}

TEST(StartupRefusals, FilesThatAreNotConfigurations) {
    const fs::path dir = test_support::make_temp_dir("badfiles");
    // One bracket, 1048576 spaces and one bracket make 1048578 bytes, two over the limit. It is
    // otherwise a valid empty array, so only its size can be the reason.
    std::ofstream(dir / "big.json") << "[" << std::string(1024 * 1024, ' ') << "]";
    // 100,000 nested arrays once crashed the message that quoted them.
    std::ofstream(dir / "deep.json") << std::string(100000, '[');
    // Well-formed, unlike the one above, so depth is its only fault. At 200,000 bytes it stays
    // under the size limit, which would otherwise refuse it first.
    std::ofstream(dir / "deep-closed.json") << std::string(100000, '[') << std::string(100000, ']');
    // Nothing ever writes to this pipe, so a program that simply opened it for reading would wait
    // until the time limit. Asserted because without the pipe its case would only test a missing
    // file.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // /dev/zero has no end, so its kind must be found out before its content is read. Under /proc,
    // "self" is whichever process opens the path, here the formatter itself.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {"/dev/zero", "is a character device, not a regular file"},
        {"/proc/self/mem", "is a file of /proc or /sys"},
        {"/proc/self/status", "is a file of /proc or /sys"},
        {dir.string(), "is a directory, not a regular file"},
        {(dir / "fifo").string(), "is a pipe, not a regular file"},
        {(dir / "big.json").string(), "is 1048578 bytes, more than the 1048576 allowed"},
        {(dir / "deep.json").string(), "nesting deeper than 32 levels"},
        {(dir / "deep-closed.json").string(), "nesting deeper than 32 levels"},
    };
    for (const auto& c : cases) {
        // Apart from dir, which holds the bad files, so that each run is checked for a log of its
        // own.
        const fs::path run = test_support::make_temp_dir("badfile");
        // The whole start of the line is wanted here, program name included, with a colon between
        // the quoted path and the reason.
        expect_refused(run_formatter(c.path, run), run, c.path,
                       "formatter: configuration file \"" + c.path + "\": " + c.reason);
    }
}

TEST(StartupRefusals, TablePathsThatAreNotTables) {
    const fs::path dir = test_support::make_temp_dir("badtables");
    // The same 1048578 bytes as in the test above: a command table is held to the same size limit
    // as a configuration.
    std::ofstream(dir / "big.json") << "[" << std::string(1024 * 1024, ' ') << "]";
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.string(), "is a directory, not a regular file"},
        {"/dev/zero", "is a character device"},
        {"/proc/self/mem", "is a file of /proc or /sys"},
        {(dir / "big.json").string(), "is 1048578 bytes, more than the 1048576 allowed"},
        {(dir / "none.json").string(), "cannot be opened: No such file or directory"},
    };
    for (const auto& c : cases) {
        const fs::path run = test_support::make_temp_dir("badtable");
        // A new copy for each case, in which only the table path of cdte2 is changed.
        json config = example();
        system_named(config, "cdte2")["commands"] = c.path;
        std::ofstream(run / "config.json") << config.dump(2);
        // The line names the system as well as the path, and here no colon stands between the path
        // and the reason.
        expect_refused(run_formatter((run / "config.json").string(), run), run, c.path,
                       "configuration refused: system cdte2: command table \"" + c.path + "\" " + c.reason);
    }
}

TEST(StartupRefusals, ValuesThatWereOnceAcceptedSilently) {
    // `spoil` gets the configuration to change and the directory of the run; `line` is the part of
    // the message that tells this refusal from the others.
    struct Case {
        std::string what;
        std::function<void(json&, const fs::path&)> spoil;
        std::string line;
    };
    // For changes within one system's entry; the directory is not needed. Name and change are
    // captured by value because the returned function is called long after these parameters are
    // gone.
    const auto in = [](const std::string& name, std::function<void(json&)> change) {
        return [name, change](json& config, const fs::path&) { change(system_named(config, name)); };
    };
    // For changes within a command table. These need the directory, because the spoilt copy is
    // written there and the entry is pointed at it.
    const auto table_of = [](const std::string& name, std::function<void(json&)> change) {
        return [name, change](json& config, const fs::path& dir) { spoil_table(config, name, dir, change); };
    };
    // Each case spoils one thing, so the message can only be about that. Numbers show how a value
    // was read: "0xFFFFFFFF" is reported as 4294967295, and "0x09" clashes with cdte1 as code 9.
    // Table entries are counted from 0, so a change to t[3] is reported as entry 3. A line may
    // stop early where the rest depends on the example's own values.
    const std::vector<Case> cases = {
        {"code not hexadecimal", in("cdtede", [](json& s) { s["hex"] = "0xZZ"; }),
         "system cdtede: \"hex\" must be a hexadecimal byte string (00 to FF), not \"0xZZ\""},
        {"port as a string", in("cdtede", [](json& s) { s["ethernet_interface"]["port"] = "17001"; }),
         "system cdtede: ethernet_interface.port must be a whole number from 1 to 65535, not \"17001\""},
        {"port too large", in("gse", [](json& s) { s["ethernet_interface"]["port"] = 70000; }),
         "system gse: ethernet_interface.port must be a whole number from 1 to 65535, not 70000"},
        {"port negative", in("housekeeping", [](json& s) { s["ethernet_interface"]["port"] = -1; }),
         "system housekeeping: ethernet_interface.port must be a whole number from 1 to 65535, not -1"},
        {"duplicate name", in("cdte2", [](json& s) { s["name"] = "cdte1"; }),
         "system cdte1: \"name\" is taken by an earlier system"},
        {"duplicate code", in("cdte3", [](json& s) { s["hex"] = "0x09"; }),
         "system cdte3: \"hex\" 9 is the code of system cdte1"},
        {"retry count 0", in("housekeeping", [](json& s) { s["timing"]["retry_max_count"] = 0; }),
         "system housekeeping: timing.retry_max_count is 0"},
        {"time-out of 10^9 ms", in("timepix", [](json& s) { s["timing"]["receive_timeout_millis"] = 1e9; }),
         "system timepix: timing.receive_timeout_millis 1000000000 is longer than its slice of"},
        {"ring frame of 4 GiB",
         in("cdte1", [](json& s) { s["spacewire_interface"]["ring_buffer_interface"]["pc"]["ring_frame_size_bytes"] = "0xFFFFFFFF"; }),
         "system cdte1: ring_buffer_interface.pc.ring_frame_size_bytes is 4294967295"},
        {"write pointer width 0",
         in("cmos1", [](json& s) { s["spacewire_interface"]["ring_buffer_interface"]["ql"]["ring_write_pointer_width"] = "0"; }),
         "system cmos1: ring_buffer_interface.ql.ring_write_pointer_width is 0; write pointers are 4 bytes wide"},
        {"ring value not hexadecimal",
         in("cdte2", [](json& s) { s["spacewire_interface"]["ring_buffer_interface"]["pc"]["frames_per_ring"] = "16 frames"; }),
         "system cdte2: ring_buffer_interface.pc.frames_per_ring must be a hexadecimal string, not \"16 frames\""},
        {"no crc_draft", in("cdte4", [](json& s) { s["spacewire_interface"].erase("crc_draft"); }),
         "system cdte4: spacewire_interface: key \"crc_draft\" is missing"},
        {"crc_draft e", in("cdte4", [](json& s) { s["spacewire_interface"]["crc_draft"] = "e"; }),
         "system cdte4: spacewire_interface.crc_draft must be \"f\", not \"e\""},
        {"target path beyond a byte", in("cmos2", [](json& s) { s["spacewire_interface"]["target_path_address"] = {300}; }),
         "system cmos2: spacewire_interface.target_path_address must be an array of byte values (0 to 255), not [300]"},
        {"no table for a commanded system", in("cmos2", [](json& s) { s.erase("commands"); }),
         "system cmos2: \"command_type\" \"spacewire\" needs a \"commands\" string naming its command table"},
        {"serial line without a speed", in("uplink", [](json& s) { s["uart_interface"].erase("baud_rate"); }),
         "system uplink: uart_interface: key \"baud_rate\" is missing"},
        {"table address not hexadecimal", table_of("cdte1", [](json& t) { t[0]["address"] = "0x0000G100"; }),
         "cdte1-table.json\": entry 0: \"address\" must be hexadecimal digits, not \"0x0000G100\""},
        {"table reply length not hexadecimal", table_of("cdte1", [](json& t) { t[3]["reply.length [B]"] = "nothex"; }),
         "entry 3: \"reply.length [B]\" must be a hexadecimal byte count of at most 0x10000, not \"nothex\""},
        {"table reply length of 4 GiB", table_of("timepix", [](json& t) { t[0]["reply.length [B]"] = "FFFFFFFF"; }),
         "timepix-table.json\": entry 0: \"reply.length [B]\" must be a hexadecimal byte count of at most 0x10000"},
        {"table code beyond a byte", table_of("housekeeping", [](json& t) { t[0]["hex"] = "0x184"; }),
         "entry 0: \"hex\" must be a hexadecimal byte (00 to FF), not \"0x184\""},
        {"table direction not 0 or 1", table_of("cdtede", [](json& t) { t[0]["R=1/W=0"] = "yes"; }),
         "entry 0: \"R=1/W=0\" must be \"1\" or \"0\", not \"yes\""},
        {"table duplicate code", table_of("cmos1", [](json& t) { t[1]["hex"] = t[0]["hex"]; }),
         "entry 1: command code 0x"},
        {"board commands with one packet", table_of("housekeeping", [](json& t) { t[1]["address"] = t[0]["address"]; }),
         "housekeeping-table.json\": entry 1: command code 0x85 (\"read RTD bank 2\") has the packet 0110 of command "
         "0x84 (\"read RTD bank 1\"); the device could not tell them apart"},
        {"block stride 0", in("cdte2", [](json& s) { s["spacewire_interface"]["max_payload_bytes"] = 0; }),
         "system cdte2: spacewire_interface.max_payload_bytes must be a whole number from 1 to 65536, not 0"},
        {"block lengths that differ", in("cdte3", [](json& s) { s["spacewire_interface"]["max_payload_bytes"] = 512; }),
         "system cdte3: spacewire_interface.max_payload_bytes 512 differs from ethernet_interface.max_payload_bytes 1024"},
        {"camera without SpaceWire", in("cmos1", [](json& s) { s.erase("spacewire_interface"); }),
         "system cmos1: spacewire_interface is needed: its ring buffers are read over it"},
        {"canister without rings", in("cdte4", [](json& s) { s["spacewire_interface"].erase("ring_buffer_interface"); }),
         "system cdte4: ring_buffer_interface has no \"pc\" buffer; the cycle reads it"},
        {"downlink packet of a header", in("gse", [](json& s) { s["ethernet_interface"]["max_payload_bytes"] = 0; }),
         "system gse: ethernet_interface.max_payload_bytes 0 leaves no room for data after the 8-byte downlink header"},
        {"time-out negative", in("cdte1", [](json& s) { s["timing"]["receive_timeout_millis"] = -5; }),
         "system cdte1: timing.receive_timeout_millis must be a number of milliseconds from 0 to 2^32-1, not -5"},
        {"time-out as text", in("cmos2", [](json& s) { s["timing"]["receive_timeout_millis"] = "100"; }),
         "system cmos2: timing.receive_timeout_millis must be a number of milliseconds from 0 to 2^32-1, not \"100\""},
        {"retry count of 10^12", in("cdte1", [](json& s) { s["timing"]["retry_max_count"] = 1e12; }),
         "system cdte1: timing.retry_max_count must be a whole number from 0 to 4294967295, not 1000000000000.0"},
        // What only the schema sees: keys the program does not know.
        {"mistyped timing key", in("cdte2", [](json& s) {
             // The right key stays beside the mistyped one, so nothing is missing and the unknown
             // key is the only fault.
             s["timing"]["total_alocation"] = s["timing"]["total_allocation"];
         }),
         "system cdte2: timing.total_alocation is no key here (mistyped?)"},
        {"mistyped retry key", in("cdte3", [](json& s) {
             // Copied before the erase below; afterwards [] would create the key again with a null
             // value.
             s["timing"]["retry_max_cuont"] = s["timing"]["retry_max_count"];
             // With the right key gone, the value exists only under the wrong name, and the
             // message must still point at the mistyped key.
             s["timing"].erase("retry_max_count");
         }),
         "system cdte3: timing.retry_max_cuont is no key here (mistyped?)"},
        {"mistyped key of the entry", in("cmos2", [](json& s) { s["comands"] = "x"; }),
         "system cmos2: comands is no key here (mistyped?)"},
        {"unknown key in log_files", in("formatter", [](json& s) { s["log_files"] = {{"files_per_lgo", 3}}; }),
         "system formatter: log_files.files_per_lgo is no key here (mistyped?)"},
        {"ring buffer of no type", in("cdte1", [](json& s) {
             // The inner braces make an object with the single key "pcx". Its value is an empty
             // object, so the name is all there is to refuse.
             s["ethernet_interface"]["ring_buffer_interface"] = {{"pcx", json::object()}};
         }),
         "system cdte1: ring_buffer_interface.pcx is no buffer type"},
        {"unknown key in a ring buffer", in("cmos1", [](json& s) {
             // Added to a buffer that is otherwise complete. The message gives the full path from
             // spacewire_interface down, where the checks of ring values above begin at
             // ring_buffer_interface.
             s["spacewire_interface"]["ring_buffer_interface"]["pc"]["frames"] = "0x10";
         }),
         "system cmos1: spacewire_interface.ring_buffer_interface.pc.frames is no key here (mistyped?)"},
    };
    for (const auto& c : cases) {
        // Holds the configuration, the spoilt table if there is one, and any log the run might
        // wrongly make.
        const fs::path dir = test_support::make_temp_dir("refusal");
        json config = example();
        // Must come before the dump: a table case also changes the path in config, and the file
        // written next has to carry it.
        c.spoil(config, dir);
        std::ofstream(dir / "config.json") << config.dump(2);
        const auto result = run_formatter((dir / "config.json").string(), dir);
        // Only the common start of the line is passed on; the text of this case is looked for
        // below, on standard output alone.
        expect_refused(result, dir, c.what, "configuration refused: ");
        EXPECT_TRUE(contains(result.out, c.line)) << c.what << ": wanted\n" << c.line << "\n" << result.out;
    }
}
