#include "LineInterface.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <iterator>

#include <boost/program_options.hpp>

#include "Parameters.h"
#include "Utilities.h"

namespace po = boost::program_options;
using json = nlohmann::json;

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

LineInterface::LineInterface(const std::string& path, bool verbose_on) {
    version = std::to_string(MAJOR_VERSION) + "." + std::to_string(MINOR_VERSION) + "." +
              std::to_string(PATCH_VERSION);
    usage = USAGE_TEXT;
    verbose = verbose_on;
    config_path = path;
    load_configuration();
}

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

    if (vm.count("help")) {
        std::cout << usage << "\n" << std::flush;
        std::exit(0);
    }
    if (vm.count("version")) {
        std::cout << "version: " << version << "\n" << std::flush;
        std::exit(0);
    }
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
// The loader is lenient: past the file itself and each system's "name" and
// "hex", a missing or malformed part of an entry is skipped and the system
// is still added with what could be read.

namespace {

// Descriptors live until the program ends and are shared by every copy of
// a System; the store itself is never destroyed, so no copy can dangle.
template <typename Descriptor>
Descriptor* keep_for_program(Descriptor descriptor) {
    static auto* store = new std::deque<Descriptor>();
    store->push_back(std::move(descriptor));
    return &store->back();
}

// Nothing has started yet; a file the loader cannot use stops the program.
[[noreturn]] void fail_config(const std::string& path, const std::string& reason) {
    std::cerr << "formatter: configuration file \"" << path << "\": " << reason << "\n";
    std::exit(LineInterface::EXIT_BAD_CONFIG);
}

uint32_t hex_number(const json& object, const char* key) {
    return static_cast<uint32_t>(std::strtoul(object.at(key).get<std::string>().c_str(), nullptr, 16));
}

uint8_t hex_byte(const json& object, const char* key) {
    return utilities::string_to_byte(object.at(key).get<std::string>());
}

bool present(const json& entry, const char* key) { return entry.contains(key) && !entry.at(key).is_null(); }

COMMAND_TYPE_OPTIONS command_type_of(const json& value) {
    if (value == "ethernet") return COMMAND_TYPE_OPTIONS::ETHERNET;
    if (value == "spacewire") return COMMAND_TYPE_OPTIONS::SPW;
    if (value == "uart") return COMMAND_TYPE_OPTIONS::UART;
    utilities::error_print("failed to find System command type!\n");
    return COMMAND_TYPE_OPTIONS::NONE;
}

}  // namespace

void LineInterface::load_configuration() {
    std::error_code ignored;
    if (std::filesystem::is_directory(config_path, ignored)) {
        fail_config(config_path, "is a directory, not a configuration file");
    }
    std::ifstream file(config_path);
    if (!file.is_open()) {
        fail_config(config_path, std::string("cannot be opened: ") + std::strerror(errno));
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    json document;
    try {
        // Strict: no comments, nothing after the document.
        document = json::parse(text, nullptr, true, false);
    } catch (const json::exception& e) {
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
        fail_config(config_path, (blank ? "the file is empty: " : "") + std::string(e.what()));
    }
    if (!document.is_array() && !document.is_object()) {
        fail_config(config_path, "the top level must be an array or an object of system objects, not " +
                                     std::string(document.type_name()));
    }
    verbose_print("finding systems...");
    // Object members come in ascending key order, array elements in order.
    for (const json& entry : document) {
        if (!entry.is_object()) {
            fail_config(config_path, "top-level item " + entry.dump() + " is a " + entry.type_name() +
                                         ", not a system object");
        }
        add_system(entry);
    }
    command_deck = CommandDeck(systems, command_files);
}

void LineInterface::add_system(const json& entry) {
    std::string name;
    uint8_t hex = 0;
    try {
        name = entry.at("name").get<std::string>();
        hex = utilities::string_to_byte(entry.at("hex").get<std::string>());
    } catch (const json::exception& e) {
        fail_config(config_path, "system " + entry.dump() + " needs the strings \"name\" and \"hex\": " + e.what());
    }
    if (name == "formatter") {
        program_entry = entry;
    }
    verbose_print("adding new System:");
    verbose_print("\tname:    " + name);
    verbose_print("\tid code: " + std::to_string(hex));

    System system(name, hex);
    if (present(entry, "command_type")) {
        system.type = command_type_of(entry.at("command_type"));
        if (entry.contains("commands") && entry.at("commands").is_string()) {
            command_files.emplace(system, entry.at("commands").get<std::string>());
        }
    }
    // The command-file key is the system before its descriptors exist.
    const System key = system;
    add_ethernet_interface(system, entry);
    add_spacewire_interface(system, entry);
    if (present(entry, "spi_interface")) {
        std::cout << "Warning: SPI interface NOT IMPLEMENTED" << "\n";
        const json& spi = entry.at("spi_interface");
        if (spi.contains("commands") && spi.at("commands").is_string()) {
            command_files.emplace(key, spi.at("commands").get<std::string>());
        }
    }
    add_uart_interface(system, entry);
    add_timing(system, entry);
    systems.push_back(system);
}

void LineInterface::add_ethernet_interface(System& system, const json& entry) {
    if (!present(entry, "ethernet_interface")) return;
    const json& ethernet = entry.at("ethernet_interface");
    if (!ethernet.contains("address") || !ethernet.at("address").is_string()) return;
    const std::string address = ethernet.at("address").get<std::string>();

    try {
        const auto port = ethernet.at("port").get<uint16_t>();
        const auto protocol = ethernet.at("protocol").get<std::string>();
        const auto max_payload = ethernet.at("max_payload_bytes").get<uint32_t>();
        if (system.type == COMMAND_TYPE_OPTIONS::ETHERNET) {
            system.ethernet = keep_for_program(Ethernet(
                address, port, protocol, ethernet.at("mean_speed_bps").get<uint32_t>(), max_payload,
                ethernet.at("frame_size_bytes").get<uint32_t>(), ethernet.at("static_header_size").get<uint32_t>(),
                ethernet.at("static_footer_size").get<uint32_t>()));
        } else {
            system.ethernet = keep_for_program(Ethernet(address, port, protocol, 0, max_payload, 0, 0, 0));
        }
        verbose_print("\tadded an endpoint: " + system.ethernet->to_string());
    } catch (const json::exception&) {
        // Only an address: this is the program's own end.
        if (system.type != COMMAND_TYPE_OPTIONS::ETHERNET) {
            local_address = address;
            verbose_print("local endpoint: " + address);
        }
    }
    add_ring_buffers_to_system(system, ethernet);
}

void LineInterface::add_spacewire_interface(System& system, const json& entry) {
    if (!present(entry, "spacewire_interface")) return;
    const json& spacewire = entry.at("spacewire_interface");
    try {
        const auto target_path = spacewire.at("target_path_address").get<std::vector<uint8_t>>();
        const auto reply_path = spacewire.at("reply_path_address").get<std::vector<uint8_t>>();
        const uint8_t target_logical = hex_byte(spacewire, "target_logical_address");
        const uint8_t source_logical = hex_byte(spacewire, "source_logical_address");
        const uint8_t key = hex_byte(spacewire, "key");
        const auto max_payload = spacewire.at("max_payload_bytes").get<uint32_t>();
        if (system.type == COMMAND_TYPE_OPTIONS::SPW) {
            const auto draft = spacewire.at("crc_draft").get<std::string>();
            system.spacewire = keep_for_program(SpaceWire(
                target_path, reply_path, target_logical, source_logical, key, draft.empty() ? '\0' : draft[0],
                spacewire.at("mean_speed_bps").get<uint32_t>(), max_payload, 0,
                spacewire.at("static_header_size").get<uint32_t>(), spacewire.at("static_footer_size").get<uint32_t>()));
        } else {
            const auto draft = static_cast<char>(spacewire.at("crc_draft").get<int>());
            system.spacewire = keep_for_program(
                SpaceWire(target_path, reply_path, target_logical, source_logical, key, draft, 0, max_payload, 0, 0, 0));
        }
    } catch (const json::exception&) {
        utilities::debug_print("\texception while adding spacewire interface\n");
        return;
    }
    add_ring_buffers_to_system(system, spacewire);
}

void LineInterface::add_uart_interface(System& system, const json& entry) {
    if (!present(entry, "uart_interface")) return;
    const json& uart = entry.at("uart_interface");
    std::cout << "\thas uart!\n";
    try {
        if (system.type == COMMAND_TYPE_OPTIONS::UART || system.type == COMMAND_TYPE_OPTIONS::NONE) {
            try {
                system.uart = keep_for_program(UART(
                    uart.at("tty_path").get<std::string>(), uart.at("baud_rate").get<uint32_t>(),
                    uart.at("parity_bits").get<uint8_t>(), uart.at("stop_bits").get<uint8_t>(),
                    uart.at("data_bits").get<uint8_t>(), 0, uart.at("max_payload_bytes").get<uint32_t>(), 0, 0, 0));
            } catch (const json::exception&) {
                // An incomplete serial line is skipped without a word.
            }
        }
        add_ring_buffers_to_system(system, uart);
    } catch (const std::exception&) {
        utilities::debug_print("exception while adding a UART interface\n");
    }
}

void LineInterface::add_timing(const System& system, const json& entry) {
    static const char* const KEYS[] = {"total_allocation",       "command",         "request",
                                       "reply",                  "idle",            "receive_timeout_millis",
                                       "retry_max_count",        "intercommand_spacing_millis"};
    const json* timing = present(entry, "timing") ? &entry.at("timing") : nullptr;
    bool complete = timing != nullptr && timing->is_object();
    // A value no unsigned 32-bit millisecond count can hold (negative, or
    // 2^32 and more) cannot be converted safely: it is as good as missing.
    const auto usable = [&](const char* key) {
        if (!timing->contains(key) || !timing->at(key).is_number()) return false;
        const double value = timing->at(key).get<double>();
        return value >= 0.0 && value < 4294967296.0;
    };
    for (const char* key : KEYS) {
        complete = complete && usable(key);
    }
    if (!complete) {
        std::cout << "\tno timing info provided for commanded system " << system.name << "\n";
        return;
    }
    const auto milliseconds = [&](const char* key) { return timing->at(key).get<double>(); };
    Timing record;
    record.add_times_seconds(milliseconds("total_allocation") / 1000.0, milliseconds("command") / 1000.0,
                             milliseconds("request") / 1000.0, milliseconds("reply") / 1000.0,
                             milliseconds("idle") / 1000.0);
    record.timeout = static_cast<uint32_t>(milliseconds("receive_timeout_millis"));
    record.retry_max_count = timing->at("retry_max_count").get<uint32_t>();
    record.intercommand_space = static_cast<uint32_t>(milliseconds("intercommand_spacing_millis"));
    system_timing.emplace(system, record);
}

bool LineInterface::add_ring_buffers_to_system(System& system, json interface) {
    if (!interface.is_object() || !interface.contains("ring_buffer_interface") ||
        !interface.at("ring_buffer_interface").is_object()) {
        return false;
    }
    // Members come in ascending key order; the first bad one ends the block.
    for (const auto& [type_name, ring] : interface.at("ring_buffer_interface").items()) {
        utilities::debug_print("found item: " + type_name + "\n");
        try {
            const RingBufferParameters params(hex_number(ring, "ring_frame_size_bytes"), hex_number(ring, "ring_start_address"),
                                              hex_number(ring, "frames_per_ring"),
                                              hex_number(ring, "ring_write_pointer_address"),
                                              hex_number(ring, "ring_write_pointer_width"),
                                              RING_BUFFER_TYPE_OPTIONS_INV_NAMES.at(type_name));
            system.ring_params.emplace(params.type, params);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}
