// The command line and the configuration file, read and checked before anything starts.
#include "LineInterface.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>

#include <boost/program_options.hpp>

#include "InputFiles.h"
#include "Parameters.h"
#include "Utilities.h"

namespace po = boost::program_options;
using json = nlohmann::json;

// The text is kept by hand, apart from the option table in parse_command_line, so an option added
// there appears in --help only once it is added here too.
const std::string LineInterface::USAGE_TEXT =
    "usage: formatter [options]\n"
    "    \n"
    "    Launch Formatter with set global options.\n"
    "    \n"
    "    General options:\n"
    "        --help,         -h                  Display help message.\n"
    "        --version,                          Check software version.\n"
    "        --verbose,      -v                  Verbose output.\n"
    "        --uart,         -u                  Do not use UART interfaces.\n"
    "        --config,       -c                  Provide a systems configuration JSON file.\n"
    "    ";

// Parsing has to come first: it fills config_path and verbose, which the loading step reads.
// --help and --version end the process inside parse_command_line, so both work without a
// configuration file. Once the path is known, load_configuration either fills the members or
// exits.
LineInterface::LineInterface(int argc, char** argv, boost::asio::io_context& /*context*/) {
    parse_command_line(argc, argv);
    if (config_path.empty()) {
        // Every address, link and command comes from the file: there is
        // nothing to run without one.
        std::cerr << "formatter: no configuration file given; name one with --config.\n"
                  << "see 'formatter --help' for the options.\n";
        std::exit(EXIT_BAD_CONFIG);
    }
    load_configuration();
}

// Skips the option parser and takes the path and verbosity directly, so nothing here sets do_uart
// or test_system. verbose must be set before load_configuration, which prints its progress through
// verbose_print. A file that cannot be used still ends the process, as it does with the other
// constructor.
LineInterface::LineInterface(const std::string& path, bool verbose_on) {
    version = std::to_string(MAJOR_VERSION) + "." + std::to_string(MINOR_VERSION) + "." +
              std::to_string(PATCH_VERSION);
    usage = USAGE_TEXT;
    verbose = verbose_on;
    config_path = path;
    load_configuration();
}

// Turns the options into members and may not return: help and version exit with 0, and a rejected
// command line exits with EXIT_USAGE. A missing --config is not an error here; config_path just
// stays empty and the constructor decides what that means.
void LineInterface::parse_command_line(int argc, char** argv) {
    po::options_description options("options");
    options.add_options()
        ("help,h", "output help message")
        ("version", "output software version number")
        ("verbose,v", "output verbosely")
        ("uart,u", "run without uart interfaces")
        ("config,c", po::value<std::string>(), "config file with options")
        ("system", po::value<std::string>(), "name of system to test");

    po::variables_map vm;
    try {
        // No positional arguments are declared, so any stray word is rejected.
        const po::positional_options_description no_positionals;
        // An unknown option, or --config without its value, throws a type derived from po::error,
        // so the one handler below covers them together with stray words.
        po::store(po::command_line_parser(argc, argv).options(options).positional(no_positionals).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        // Nothing has started yet; do not run with partial options.
        std::cerr << "formatter: " << e.what() << "\n"
                  << "see 'formatter --help' for the options.\n";
        std::exit(EXIT_USAGE);
    }

    version = std::to_string(MAJOR_VERSION) + "." + std::to_string(MINOR_VERSION) + "." +
              std::to_string(PATCH_VERSION);
    usage = USAGE_TEXT;

    // Help is tested before version, so a command line with both prints only the usage text. Both
    // exit before any option that changes members is looked at.
    if (vm.count("help")) {
        std::cout << usage << "\n" << std::flush;
        std::exit(0);
    }
    if (vm.count("version")) {
        std::cout << "version: " << version << "\n" << std::flush;
        std::exit(0);
    }
    // Handled ahead of --config so that the message about the file path below is already subject
    // to the new setting.
    if (vm.count("verbose")) {
        verbose = true;
        verbose_print("verbose printing on");
    }
    if (vm.count("system")) {
        test_system = vm["system"].as<std::string>();
        std::cout << "testing system " << test_system << "\n";
    }
    if (vm.count("uart")) {
        do_uart = true;
        std::cout << "UART interfaces are enabled.\n";
    } else {
        do_uart = false;
        std::cout << "running without UART interfaces.\n";
    }
    if (vm.count("config")) {
        config_path = vm["config"].as<std::string>();
        verbose_print("reading file from " + config_path);
    }
}

void LineInterface::verbose_print(std::string text) const {
    if (verbose) {
        std::cout << text << "\n";
    }
}

// ---------------------------------------------------------------- configuration file
//
// Every value is checked before use. What the loader cannot read at all
// (the file, its top level, a system's "name" and "hex" strings) stops the
// program at once; any other fault is one line in `problems`, naming the
// system and the key, so that a run shows every fault of the file at once
// and main refuses to start. The system is still added with what could be
// read, so that later checks can name it.

namespace {

// Descriptors live until the program ends and are shared by every copy of
// a System; the store itself is never destroyed, so no copy can dangle.
struct DescriptorStore {
    std::deque<Ethernet> ethernet;
    std::deque<SpaceWire> spacewire;
    std::deque<UART> uart;
};

// The store is created on the first call and held through a plain pointer that is never deleted.
// No destructor runs for it at program exit, so static objects that still hold descriptor pointers
// can be torn down in any order.
DescriptorStore& descriptor_store() {
    static auto* store = new DescriptorStore();
    return *store;
}

// Moves the descriptor into the deque that matches its type and returns a pointer the caller does
// not own. A deque leaves its existing elements in place when one is added at the end, so pointers
// handed out earlier stay valid; a vector could move them when it grows.
Ethernet* keep_for_program(Ethernet descriptor) {
    return &descriptor_store().ethernet.emplace_back(std::move(descriptor));
}
SpaceWire* keep_for_program(SpaceWire descriptor) {
    return &descriptor_store().spacewire.emplace_back(std::move(descriptor));
}
UART* keep_for_program(UART descriptor) { return &descriptor_store().uart.emplace_back(std::move(descriptor)); }

// Nothing has started yet; a file the loader cannot use stops the program.
[[noreturn]] void fail_config(const std::string& path, const std::string& reason) {
    std::cerr << "formatter: configuration file \"" << path << "\": " << reason << "\n";
    std::exit(LineInterface::EXIT_BAD_CONFIG);
}

// A key set to null counts as absent, so "timing": null has the same effect as leaving timing out.
// The object test comes first because at() throws on any other kind of value.
bool present(const json& entry, const char* key) {
    return entry.is_object() && entry.contains(key) && !entry.at(key).is_null();
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// The comparison is exact, so "Ethernet" with a capital or a number gives NONE. The caller reports
// that as a warning, not as a problem.
COMMAND_TYPE_OPTIONS command_type_of(const json& value) {
    if (value == "ethernet") return COMMAND_TYPE_OPTIONS::ETHERNET;
    if (value == "spacewire") return COMMAND_TYPE_OPTIONS::SPW;
    if (value == "uart") return COMMAND_TYPE_OPTIONS::UART;
    utilities::error_print("failed to find System command type!\n");
    return COMMAND_TYPE_OPTIONS::NONE;
}

constexpr uint32_t ANY_U32 = 0xFFFFFFFF;

// Reads the values of one object of a system entry ("ethernet_interface",
// a ring buffer, ...), keeping the first fault with the key it concerns.
class ObjectReader {
public:
    // Only a reference to the object is kept, so the JSON value must outlive the reader. The text
    // in where is the prefix of each fault, such as "timing".
    ObjectReader(const json& object, std::string where) : object(object), where(std::move(where)) {}

    // Empty means that everything read so far was good. Once it is set, value() returns nullptr
    // for every later key and the typed readers hand back zero or empty placeholders. Callers can
    // therefore read all their keys in a row, but must test this before using any of the results.
    std::string fault;

    // Lets a caller ask for an optional key without recording a fault when it is absent.
    bool has(const char* key) const { return object.contains(key); }

    // Returns nullptr after an earlier fault as well as for a missing key, which is how the first
    // fault survives. A key that holds null does exist here, so it is reported by the typed reader
    // as the wrong kind of value and not as missing.
    const json* value(const char* key) {
        if (!fault.empty()) return nullptr;
        if (!object.contains(key)) {
            fault = where + ": key " + in_quotes(key) + " is missing";
            return nullptr;
        }
        return &object.at(key);
    }

    std::string text(const char* key) {
        const json* v = value(key);
        if (v == nullptr) return {};
        // The comma expression records the fault and then yields the placeholder result; the other
        // typed readers use the same form.
        if (!v->is_string()) return wrong(key, "a string", *v), std::string();
        return v->get<std::string>();
    }

    // A JSON whole number from min to max.
    uint32_t count(const char* key, uint32_t min, uint32_t max) {
        const json* v = value(key);
        if (v == nullptr) return 0;
        // The sign is settled before the value is read as unsigned, and the range is compared in
        // 64 bits before narrowing. With a maximum of 65535, 8080 passes, while -1, 8080.0 and
        // "8080" are refused. 4294967297 is refused too, where an early cast to 32 bits would have
        // turned it into 1.
        const bool whole = v->is_number_unsigned() || (v->is_number_integer() && v->get<long long>() >= 0);
        if (!whole || v->get<unsigned long long>() < min || v->get<unsigned long long>() > max) {
            return wrong(key, "a whole number from " + std::to_string(min) + " to " + std::to_string(max), *v), 0;
        }
        return static_cast<uint32_t>(v->get<unsigned long long>());
    }

    // A string of hexadecimal digits, optionally after "0x", up to max.
    uint32_t hex(const char* key, uint32_t max) {
        const json* v = value(key);
        if (v == nullptr) return 0;
        uint32_t result = 0;
        // Only strings are accepted: "FE" gives 254, but the bare number 254 is a fault even
        // though it would fit.
        if (!v->is_string() || !utilities::parse_hex(v->get<std::string>(), max, result)) {
            return wrong(key, max == 0xFF ? "a hexadecimal byte string (00 to FF)" : "a hexadecimal string", *v), 0;
        }
        return result;
    }

    // An array of whole numbers, each a byte.
    std::vector<uint8_t> path(const char* key) {
        const json* v = value(key);
        std::vector<uint8_t> bytes;
        if (v == nullptr) return bytes;
        // An empty array passes, because all_of is true for an empty range, and gives an empty
        // path without a fault. Each element is checked before the narrowing below, so 256 is
        // refused and does not wrap to 0.
        const bool byte_array = v->is_array() && std::all_of(v->begin(), v->end(), [](const json& b) {
            return b.is_number_integer() && b.get<long long>() >= 0 && b.get<long long>() <= 0xFF;
        });
        if (!byte_array) return wrong(key, "an array of byte values (0 to 255)", *v), bytes;
        for (const json& b : *v) bytes.push_back(static_cast<uint8_t>(b.get<int>()));
        return bytes;
    }

private:
    const json& object;
    std::string where;

    void wrong(const char* key, const std::string& kind, const json& v) {
        // Joins prefix and key with a dot. For the prefix "ethernet_interface" and the key "port"
        // the message starts with "ethernet_interface.port must be a whole number from 1 to
        // 65535".
        fault = where + "." + key + " must be " + kind + ", not " + input_files::excerpt(v);
    }
};

}  // namespace

// Destroys every descriptor, so each ethernet, spacewire and uart pointer handed out before this
// call becomes invalid. Call it only when no System from an earlier load, nor any copy of one,
// will be used again.
void LineInterface::release_descriptors() {
    DescriptorStore& store = descriptor_store();
    store.ethernet.clear();
    store.spacewire.clear();
    store.uart.clear();
}

// Only records the problem. Control goes back to the caller, which must itself return or skip the
// part it could not read.
void LineInterface::refuse(const System& system, const std::string& what) {
    problems.push_back("system " + system.name + ": " + what);
}

// Turns an unreadable file or an UnusableConfiguration into an exit with EXIT_BAD_CONFIG. Faults
// gathered in problems do not stop the program here; they are left for the code that called the
// constructor.
void LineInterface::load_configuration() {
    std::string text;
    std::string error;
    if (!input_files::read_regular_file(config_path, text, error)) {
        fail_config(config_path, error);
    }
    try {
        load_configuration_text(text);
    } catch (const UnusableConfiguration& e) {
        fail_config(config_path, e.what());
    }
}

// Works on text alone and throws where load_configuration would exit, so it does not depend on a
// file. Systems, problems and warnings are appended to the members and not cleared first, and
// entries added before an exception stay in place.
void LineInterface::load_configuration_text(const std::string& text) {
    json document;
    std::string error;
    if (!input_files::parse_document(text, document, error)) {
        throw UnusableConfiguration(error);
    }
    if (!document.is_array() && !document.is_object()) {
        throw UnusableConfiguration("the top level must be an array or an object of system objects, not " +
                                    std::string(document.type_name()));
    }
    // The schema findings are kept in their own list and do not influence the loading below, which
    // goes on and makes its own checks.
    schema_faults = config_schema::faults(document);
    verbose_print("finding systems...");
    // Object members come in ascending key order, array elements in order.
    for (const json& entry : document) {
        if (!entry.is_object()) {
            throw UnusableConfiguration("top-level item " + input_files::excerpt(entry) + " is a " +
                                        entry.type_name() + ", not a system object");
        }
        add_system(entry);
    }
    // The deck is built from the complete list of systems and their command files, so this must
    // follow the loop. Its problems and warnings are then added behind the loader's own, so that
    // one list of each kind covers both stages.
    command_deck = CommandDeck(systems, command_files);
    problems.insert(problems.end(), command_deck.problems.begin(), command_deck.problems.end());
    warnings.insert(warnings.end(), command_deck.warnings.begin(), command_deck.warnings.end());
}

// Builds one System in a local variable and appends it at the end. The command type has to be
// settled before the interface methods run, because they use system.type to decide which keys are
// required and how some values are written.
void LineInterface::add_system(const json& entry) {
    std::string name;
    std::string code_text;
    try {
        // A missing key and a value that is not a string throw different exceptions, but both
        // derive from json::exception, so one handler covers them.
        name = entry.at("name").get<std::string>();
        code_text = entry.at("hex").get<std::string>();
    } catch (const json::exception& e) {
        throw UnusableConfiguration("system " + input_files::excerpt(entry) + " needs the strings \"name\" and \"hex\": " +
                                    e.what());
    }
    uint32_t code = 0;
    // The limit of 0xFF makes the narrowing to a byte lossless: "1F" becomes 31, while "1FF" is
    // over the limit and is refused. For a refused code string_to_byte supplies a value, so that a
    // System exists for refuse to name.
    const bool code_ok = utilities::parse_hex(code_text, 0xFF, code);
    System system(name, code_ok ? static_cast<uint8_t>(code) : utilities::string_to_byte(code_text));
    if (!code_ok) {
        refuse(system, "\"hex\" must be a hexadecimal byte string (00 to FF), not " +
                           input_files::excerpt(entry.at("hex")));
    }
    // This entry describes the program itself, so a copy of it is kept and its telemetry settings
    // are read in addition to the usual system handling. The name must match exactly, and a later
    // entry with the same name replaces both values.
    if (name == "formatter") {
        program_entry = entry;
        std::vector<std::string> faults;
        telemetry = telemetry_settings_from(entry, faults);
        for (const std::string& fault : faults) refuse(system, fault);
    }
    verbose_print("adding new System:");
    verbose_print("\tname:    " + name);
    verbose_print("\tid code: " + std::to_string(system.hex));

    if (present(entry, "command_type")) {
        system.type = command_type_of(entry.at("command_type"));
        if (system.type == COMMAND_TYPE_OPTIONS::NONE) {
            warnings.push_back("system " + name + ": \"command_type\" " + input_files::excerpt(entry.at("command_type")) +
                               " is none of \"spacewire\", \"ethernet\", \"uart\": the system is not commanded");
        }
        // A command table is registered even when the type was not recognised. Its absence is a
        // problem only for a recognised type, since an unrecognised one has already produced a
        // warning.
        if (entry.contains("commands") && entry.at("commands").is_string()) {
            command_files.emplace(system, entry.at("commands").get<std::string>());
        } else if (system.type != COMMAND_TYPE_OPTIONS::NONE) {
            // Its start-up sequences and ground commands would have nothing to send.
            refuse(system, "\"command_type\" " + input_files::excerpt(entry.at("command_type")) +
                               " needs a \"commands\" string naming its command table");
        }
    }
    // The command-file key is the system before its descriptors exist.
    const System key = system;
    add_ethernet_interface(system, entry);
    add_spacewire_interface(system, entry);
    // No descriptor is made for SPI. Only its "commands" path is used, registered under the key
    // copied above and not under system, which may have gained a descriptor since.
    if (present(entry, "spi_interface")) {
        std::cout << "Warning: SPI interface NOT IMPLEMENTED" << "\n";
        warnings.push_back("system " + name + ": spi_interface is not implemented");
        const json& spi = entry.at("spi_interface");
        if (spi.is_object() && spi.contains("commands") && spi.at("commands").is_string()) {
            command_files.emplace(key, spi.at("commands").get<std::string>());
        }
    }
    add_uart_interface(system, entry);
    add_timing(system, entry);
    // Real-time settings apply to the whole process, so only the program's own entry is read for
    // them; in another system this branch passes over the key.
    if (name == "formatter" && present(entry, "realtime")) {
        read_realtime(system, entry.at("realtime"));
    }
    // The list receives a copy, so every change to system has to come before this line. The copy
    // shares its descriptors with the original through pointers. A system with refused parts is
    // added as well.
    systems.push_back(system);
}

// "realtime": {"sched_fifo_priority": 1..99, "lock_memory": true|false},
// both keys optional.
void LineInterface::read_realtime(const System& system, const json& object) {
    if (!object.is_object()) {
        refuse(system, "realtime must be an object, not " + input_files::excerpt(object));
        return;
    }
    ObjectReader reader(object, "realtime");
    // A mistyped key would leave the real-time scheduling off unnoticed.
    for (const auto& item : object.items()) {
        if (item.key() != "sched_fifo_priority" && item.key() != "lock_memory") {
            refuse(system, "realtime: unknown key " + in_quotes(item.key()) +
                               "; the keys are \"sched_fifo_priority\" and \"lock_memory\"");
            return;
        }
    }
    // Values are collected in a local and reach realtime only when the whole object is good. A
    // priority of 50 next to a lock_memory of "yes" therefore changes neither setting.
    RealtimeSettings settings;
    // The presence test is needed because count() records a missing key as a fault, and this key
    // is optional.
    if (reader.has("sched_fifo_priority")) {
        settings.sched_fifo_priority = static_cast<int>(reader.count("sched_fifo_priority", 1, 99));
    }
    if (reader.has("lock_memory")) {
        const json& lock = object.at("lock_memory");
        if (!lock.is_boolean()) {
            reader.fault = "realtime: key \"lock_memory\" must be true or false, not " + input_files::excerpt(lock);
        } else {
            settings.lock_memory = lock.get<bool>();
        }
    }
    if (!reader.fault.empty()) {
        refuse(system, reader.fault);
        return;
    }
    realtime = settings;
}

// An interface object either names the program's own address or describes a complete endpoint.
// Ring buffers are read in both cases, but not when the object or its address is unusable.
void LineInterface::add_ethernet_interface(System& system, const json& entry) {
    if (!present(entry, "ethernet_interface")) return;
    const json& ethernet = entry.at("ethernet_interface");
    if (!ethernet.is_object() || !ethernet.contains("address") || !ethernet.at("address").is_string()) {
        refuse(system, "ethernet_interface must be an object with an \"address\" string, not " +
                           input_files::excerpt(ethernet));
        return;
    }
    const std::string address = ethernet.at("address").get<std::string>();
    const bool ethernet_type = system.type == COMMAND_TYPE_OPTIONS::ETHERNET;
    // Only an address, in a system not commanded over Ethernet: the
    // program's own end. Any endpoint key makes it an endpoint that must
    // be complete, so a mistyped one cannot move the program's own end.
    const bool endpoint =
        ethernet_type || ethernet.contains("port") || ethernet.contains("protocol") || ethernet.contains("max_payload_bytes");
    // An object with only "address" comes in here, and a later one of the same form replaces the
    // address. Adding just "port" leads past this branch to the reader, which then reports the
    // missing "protocol".
    if (!endpoint) {
        local_address = address;
        verbose_print("local endpoint: " + address);
        add_ring_buffers_to_system(system, ethernet);
        return;
    }
    ObjectReader reader(ethernet, "ethernet_interface");
    // The range keeps the cast to 16 bits lossless. After a fault the result is 0, which is below
    // the allowed minimum and is thrown away with the other values.
    const auto port = static_cast<uint16_t>(reader.count("port", 1, 65535));
    const std::string protocol = reader.text("protocol");
    const uint32_t max_payload = reader.count("max_payload_bytes", 0, CommandDeck::MAX_REPLY_BYTES);
    uint32_t mean_speed = 0, frame_size = 0, header = 0, footer = 0;
    // These four keys are required only for systems commanded over Ethernet. For other endpoints
    // they are not looked at and the values stay 0.
    if (ethernet_type) {
        mean_speed = reader.count("mean_speed_bps", 0, ANY_U32);
        frame_size = reader.count("frame_size_bytes", 0, ANY_U32);
        header = reader.count("static_header_size", 0, CommandDeck::MAX_REPLY_BYTES);
        footer = reader.count("static_footer_size", 0, CommandDeck::MAX_REPLY_BYTES);
    }
    // A fault leaves the system without a new Ethernet descriptor but does not return, so the ring
    // buffers below are still checked and their faults show up in the same run.
    if (!reader.fault.empty()) {
        refuse(system, reader.fault);
    } else {
        system.ethernet = keep_for_program(Ethernet(address, port, protocol, mean_speed, max_payload, frame_size,
                                                    header, footer));
        // The reader accepts any string as protocol, and an unknown one shows only in the finished
        // descriptor. The descriptor is kept and the operator gets a warning.
        if (system.ethernet->protocol == TransportLayerProtocol::NONE) {
            warnings.push_back("system " + system.name + ": ethernet_interface.protocol " + in_quotes(protocol) +
                               " is neither \"tcp\" nor \"udp\"");
        }
        verbose_print("\tadded an endpoint: " + system.ethernet->to_string());
    }
    add_ring_buffers_to_system(system, ethernet);
}

// Reads the paths, the addresses and the sizes into locals and creates the descriptor only when
// all of them are good.
void LineInterface::add_spacewire_interface(System& system, const json& entry) {
    if (!present(entry, "spacewire_interface")) return;
    const json& spacewire = entry.at("spacewire_interface");
    if (!spacewire.is_object()) {
        utilities::debug_print("\texception while adding spacewire interface\n");
        refuse(system, "spacewire_interface must be an object, not " + input_files::excerpt(spacewire));
        return;
    }
    ObjectReader reader(spacewire, "spacewire_interface");
    const auto target_path = reader.path("target_path_address");
    const auto reply_path = reader.path("reply_path_address");
    const auto target_logical = static_cast<uint8_t>(reader.hex("target_logical_address", 0xFF));
    const auto source_logical = static_cast<uint8_t>(reader.hex("source_logical_address", 0xFF));
    const auto key = static_cast<uint8_t>(reader.hex("key", 0xFF));
    const bool spacewire_type = system.type == COMMAND_TYPE_OPTIONS::SPW;
    // Only the CRC variant f exists; any other gives every packet CRC 0.
    char draft = '\0';
    // The form depends on the system: a string for one commanded over SpaceWire, a character code
    // for the others, where 102 equals 'f'. Any other value leaves draft at '\0' and is refused
    // below. After an earlier fault value() returns nullptr, so this check cannot overwrite the
    // first message.
    if (const json* value = reader.value("crc_draft")) {
        if (spacewire_type && value->is_string() && !value->get<std::string>().empty()) {
            draft = value->get<std::string>()[0];
        } else if (!spacewire_type && value->is_number_integer()) {
            draft = static_cast<char>(value->get<long long>() == 'f' ? 'f' : '\0');
        }
        if (draft != 'f') {
            reader.fault = "spacewire_interface.crc_draft must be " +
                           std::string(spacewire_type ? "\"f\"" : "102 (the character f)") + ", not " +
                           input_files::excerpt(*value);
        }
    }
    // The block stride of a ring readout: 0 would read block 0 again and again.
    const uint32_t max_payload = reader.count("max_payload_bytes", 1, CommandDeck::MAX_REPLY_BYTES);
    uint32_t mean_speed = 0, header = 0, footer = 0;
    if (spacewire_type) {
        mean_speed = reader.count("mean_speed_bps", 0, ANY_U32);
        header = reader.count("static_header_size", 0, CommandDeck::MAX_REPLY_BYTES);
        footer = reader.count("static_footer_size", 0, CommandDeck::MAX_REPLY_BYTES);
    }
    // Unlike the Ethernet case this returns before the ring buffers, so their faults are reported
    // only once the interface itself reads without one.
    if (!reader.fault.empty()) {
        utilities::debug_print("\texception while adding spacewire interface\n");
        refuse(system, reader.fault);
        return;
    }
    system.spacewire = keep_for_program(SpaceWire(target_path, reply_path, target_logical, source_logical, key, draft,
                                                  mean_speed, max_payload, 0, header, footer));
    add_ring_buffers_to_system(system, spacewire);
}

void LineInterface::add_uart_interface(System& system, const json& entry) {
    if (!present(entry, "uart_interface")) return;
    const json& uart = entry.at("uart_interface");
    std::cout << "\thas uart!\n";
    if (!uart.is_object()) {
        refuse(system, "uart_interface must be an object, not " + input_files::excerpt(uart));
        return;
    }
    // In an "ethernet" or "spacewire" system the port settings are passed over with a warning and
    // no descriptor is made, but the ring buffers at the end of the method are still read.
    if (system.type != COMMAND_TYPE_OPTIONS::UART && system.type != COMMAND_TYPE_OPTIONS::NONE) {
        warnings.push_back("system " + system.name +
                           ": uart_interface is read only for \"uart\" systems and systems without a command type");
    } else {
        ObjectReader reader(uart, "uart_interface");
        const std::string tty = reader.text("tty_path");
        const uint32_t baud = reader.count("baud_rate", 1, ANY_U32);
        // The upper limits here and in the next two lines are far below 256, so the casts to a
        // byte lose nothing.
        const auto parity = static_cast<uint8_t>(reader.count("parity_bits", 0, 2));
        const auto stop_bits = static_cast<uint8_t>(reader.count("stop_bits", 1, 2));
        const auto data_bits = static_cast<uint8_t>(reader.count("data_bits", 5, 8));
        const uint32_t max_payload = reader.count("max_payload_bytes", 0, CommandDeck::MAX_REPLY_BYTES);
        if (!reader.fault.empty()) {
            refuse(system, reader.fault);
        } else {
            system.uart = keep_for_program(UART(tty, baud, parity, stop_bits, data_bits, 0, max_payload, 0, 0, 0));
        }
    }
    add_ring_buffers_to_system(system, uart);
}

// Missing timing is not a problem: a line is printed and system_timing gets no entry, so code that
// looks a system up there must allow for its absence.
void LineInterface::add_timing(const System& system, const json& entry) {
    if (!present(entry, "timing")) {
        std::cout << "\tno timing info provided for commanded system " << system.name << "\n";
        return;
    }
    const json& timing = entry.at("timing");
    if (!timing.is_object()) {
        refuse(system, "timing must be an object, not " + input_files::excerpt(timing));
        return;
    }
    // A timing object is all or nothing: a value of the wrong kind or sign
    // is refused, never replaced by the defaults.
    ObjectReader reader(timing, "timing");
    // Returns 0.0 both for a real zero and after a fault, so the results mean something only once
    // reader.fault has been found empty. The upper bound is exactly 2^32 and excluded, which keeps
    // the later casts to 32 bits defined: 4294967295.5 passes and is cut to 4294967295.
    const auto milliseconds = [&](const char* key) {
        const json* value = reader.value(key);
        if (value == nullptr) return 0.0;
        // The slices and limits are unsigned 32-bit millisecond counts.
        if (!value->is_number() || !(value->get<double>() >= 0.0 && value->get<double>() < 4294967296.0)) {
            reader.fault = "timing." + std::string(key) + " must be a number of milliseconds from 0 to 2^32-1, not " +
                           input_files::excerpt(*value);
            return 0.0;
        }
        return value->get<double>();
    };
    const double total = milliseconds("total_allocation");
    const double command = milliseconds("command");
    const double request = milliseconds("request");
    const double reply = milliseconds("reply");
    const double idle = milliseconds("idle");
    const double timeout = milliseconds("receive_timeout_millis");
    const uint32_t retries = reader.count("retry_max_count", 0, ANY_U32);
    const double spacing = milliseconds("intercommand_spacing_millis");
    if (!reader.fault.empty()) {
        refuse(system, reader.fault);
        return;
    }
    Timing record;
    // The five slices are converted from milliseconds to seconds, so 250 becomes 0.25. The timeout
    // and the spacing stay in milliseconds and lose any fraction: 12.7 is stored as 12.
    record.add_times_seconds(total / 1000.0, command / 1000.0, request / 1000.0, reply / 1000.0, idle / 1000.0);
    record.timeout = static_cast<uint32_t>(timeout);
    record.retry_max_count = retries;
    record.intercommand_space = static_cast<uint32_t>(spacing);
    system_timing.emplace(system, record);
}

// Returns true only when every ring in the block was added. False can also mean that there is no
// ring block, which is no fault. The callers here ignore the result because faults are already in
// problems. The interface is a copy, so the references taken from it below are valid only until
// the method returns.
bool LineInterface::add_ring_buffers_to_system(System& system, json interface) {
    if (!interface.is_object() || !interface.contains("ring_buffer_interface")) {
        return false;
    }
    const json& rings = interface.at("ring_buffer_interface");
    if (!rings.is_object()) {
        refuse(system, "ring_buffer_interface must be an object, not " + input_files::excerpt(rings));
        return false;
    }
    // Members come in ascending key order; the first bad one ends the block.
    for (const auto& [type_name, ring] : rings.items()) {
        utilities::debug_print("found item: " + type_name + "\n");
        const std::string where = "ring_buffer_interface." + type_name;
        const auto type = RING_BUFFER_TYPE_OPTIONS_INV_NAMES.find(type_name);
        if (type == RING_BUFFER_TYPE_OPTIONS_INV_NAMES.end()) {
            refuse(system, where + " is no buffer type (pc, ql, tpx, hk, pow, rtd, intro, none)");
            return false;
        }
        if (!ring.is_object()) {
            refuse(system, where + " must be an object, not " + input_files::excerpt(ring));
            return false;
        }
        ObjectReader reader(ring, where);
        // All five values are hexadecimal strings, so "1000" means 4096. C++ does not fix the
        // order in which these arguments are evaluated, so when several keys are bad, which one is
        // reported is open.
        const RingBufferParameters params(
            reader.hex("ring_frame_size_bytes", ANY_U32), reader.hex("ring_start_address", ANY_U32),
            reader.hex("frames_per_ring", ANY_U32), reader.hex("ring_write_pointer_address", ANY_U32),
            reader.hex("ring_write_pointer_width", ANY_U32), type->second);
        if (!reader.fault.empty()) {
            refuse(system, reader.fault);
            return false;
        }
        // Reached only without a fault, so the zero placeholders of a failed read never get into
        // the ring parameters.
        system.ring_params.emplace(params.type, params);
    }
    return true;
}
