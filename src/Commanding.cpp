#include "Commanding.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Utilities.h"

using json = nlohmann::json;

// ---------------------------------------------------------------- command record

Command::Command(std::string name, uint8_t hex, bool read, COMMAND_TYPE_OPTIONS type)
    : name(std::move(name)), hex(hex), read(read) {
    set_type(type);
}

void Command::set_type(COMMAND_TYPE_OPTIONS new_type) {
    type = new_type;
    switch (new_type) {
        case COMMAND_TYPE_OPTIONS::SPW:
        case COMMAND_TYPE_OPTIONS::UART:
        case COMMAND_TYPE_OPTIONS::SPI:
        case COMMAND_TYPE_OPTIONS::ETHERNET:
            return;
        default:
            std::cerr << "switch/case in Command::set_type fell through\n";
    }
}

void Command::set_spw_options(uint8_t instruction, std::vector<uint8_t> address, std::vector<uint8_t> write_data,
                              unsigned long reply_length) {
    if (type != COMMAND_TYPE_OPTIONS::SPW) {
        utilities::debug_print(
            "\tthis Command was not initialized as a SpaceWire command, but is being provided SpaceWire field data. "
            "May need to change Command::type later\n");
    }
    spw_instruction = instruction;
    if (!address.empty()) {
        spw_address = std::move(address);
    } else {
        utilities::debug_print("input SpaceWire address field must have nonzero length\n");
    }
    if (read) {
        if (!write_data.empty()) {
            utilities::debug_print("\tthis Command was initialized as a read-command, but has been given data to write\n");
        }
        if (reply_length == 0) {
            utilities::debug_print(
                "\tthis Command was initialized as a read-command, but expects a zero-length reply\n");
        }
    } else if (write_data.empty()) {
        utilities::debug_print("\tthis Command was initialized as a write-command, but has been given no data to write\n");
    }
    spw_write_data = std::move(write_data);
    spw_reply_length = static_cast<uint32_t>(reply_length);
}

void Command::set_uart_options(std::vector<uint8_t> instruction, unsigned long reply_length) {
    if (type != COMMAND_TYPE_OPTIONS::UART) {
        utilities::debug_print(
            "\tthis Command was not initialized as a UART command, but is being provided UART field data.\n");
    }
    uart_instruction = std::move(instruction);
    uart_reply_length = static_cast<uint32_t>(reply_length);
}

void Command::set_eth_options(std::vector<uint8_t> packet, unsigned int reply_length) {
    if (type != COMMAND_TYPE_OPTIONS::ETHERNET) {
        utilities::debug_print(
            "\tthis Command was not initialized as an Ethernet command, but is being provided Ethernet field data.\n");
    }
    eth_packet = std::move(packet);
    eth_reply_length = reply_length;
}

uint8_t Command::check_spw_replies() const { return (spw_instruction >> 3) & 0x01; }

// ---------------------------------------------------------------- command tables

namespace {

// A table error leaves the deck without commands the start-up sequences
// rely on; nothing has started yet, so the program stops here.
[[noreturn]] void fail_table(const std::string& path, const std::string& reason) {
    std::cerr << "formatter: command table \"" << path << "\": " << reason << "\n";
    std::exit(CommandDeck::EXIT_BAD_TABLE);
}

std::string text_of(const json& entry, const char* key) { return entry.at(key).get<std::string>(); }

// A direction that is not a number reads as 0: a write command.
bool read_flag_of(const json& entry) { return std::strtol(text_of(entry, "R=1/W=0").c_str(), nullptr, 10) != 0; }

uint32_t reply_length_of(const json& entry) {
    return static_cast<uint32_t>(std::strtoul(text_of(entry, "reply.length [B]").c_str(), nullptr, 16));
}

Command uart_command(const json& entry, const std::string& name, uint8_t hex, bool read) {
    const std::vector<uint8_t> instruction = utilities::string_to_chars(text_of(entry, "write_value"));
    const uint32_t reply_length = reply_length_of(entry);
    Command command(name, hex, read, COMMAND_TYPE_OPTIONS::UART);
    command.set_uart_options(instruction, read ? reply_length : 0);
    return command;
}

Command spw_command(const json& entry, const std::string& name, uint8_t hex, bool read) {
    const uint8_t instruction = utilities::string_to_byte(text_of(entry, "instruction"));
    std::vector<uint8_t> address = utilities::string_to_chars(text_of(entry, "address"));
    std::vector<uint8_t> data = utilities::string_to_chars(text_of(entry, "write_value"));
    const uint32_t reply_length = reply_length_of(entry);
    Command command(name, hex, read, COMMAND_TYPE_OPTIONS::SPW);
    command.set_spw_options(instruction, std::move(address), read ? std::vector<uint8_t>{} : std::move(data),
                            reply_length);
    return command;
}

// Housekeeping packets: instruction and address, and for some writes a
// value byte or two zero bytes, as the board expects them.
Command eth_command(const json& entry, const std::string& name, uint8_t hex, bool read) {
    const uint8_t instruction = utilities::string_to_byte(text_of(entry, "instruction"));
    const uint8_t address = utilities::string_to_byte(text_of(entry, "address"));
    const uint8_t value = utilities::string_to_byte(text_of(entry, "write_value"));
    const uint32_t reply_length = reply_length_of(entry);
    std::vector<uint8_t> packet{instruction, address};
    if (!read) {
        if (instruction == 0x03) {
            packet.push_back(value);
        } else if (instruction == 0x07 && address == 0xE0) {
            packet.insert(packet.end(), {0x00, 0x00});
        } else if (instruction == 0x07 && address == 0xF0) {
            packet.push_back(value);
        }
    }
    Command command(name, hex, read, COMMAND_TYPE_OPTIONS::ETHERNET);
    command.set_eth_options(std::move(packet), reply_length);
    return command;
}

}  // namespace

CommandDeck::CommandDeck(std::vector<System> systems_in, std::unordered_map<System, std::string> command_files)
    : systems(std::move(systems_in)) {
    // Tables load in configuration order, so the progress text reads like
    // the configuration file; systems the list does not hold come last.
    std::vector<std::pair<System, std::string>> tables(command_files.begin(), command_files.end());
    const auto position = [this](const System& system) {
        const auto found = std::find(systems.begin(), systems.end(), system);
        return std::make_pair(found - systems.begin(), system.hex);
    };
    std::sort(tables.begin(), tables.end(),
              [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
    for (const auto& [system, path] : tables) {
        load_table(system, path);
    }
}

void CommandDeck::load_table(const System& system, const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) {
        std::cerr << "couldn't open file \"" << path << "\" in CommandDeck\n";
        return;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    json table;
    try {
        table = json::parse(text, nullptr, true, false);
    } catch (const json::exception& e) {
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
        fail_table(path, (blank ? "the file is empty: " : "") + std::string(e.what()));
    }
    if (!table.is_object() && !table.is_array()) {
        fail_table(path, "the top level must be an object or an array of command entries");
    }
    utilities::debug_print("\tadding commands for " + system.name + ", " + std::to_string(system.hex) + "...\n");

    // Objects iterate in ascending key order, arrays in file order.
    for (const json& entry : table) {
        try {
            const uint8_t hex = utilities::string_to_byte(text_of(entry, "hex"));
            const std::string name = text_of(entry, "name");
            const bool read = read_flag_of(entry);
            auto& table_of_system = commands[system.hex];
            switch (system.type) {
                case COMMAND_TYPE_OPTIONS::UART:
                    if (!table_of_system.emplace(hex, uart_command(entry, name, hex, read)).second) {
                        utilities::error_print("failed to add command!\n");
                    }
                    break;
                case COMMAND_TYPE_OPTIONS::SPW:
                    table_of_system.emplace(hex, spw_command(entry, name, hex, read));
                    break;
                case COMMAND_TYPE_OPTIONS::ETHERNET:
                    table_of_system.emplace(hex, eth_command(entry, name, hex, read));
                    break;
                case COMMAND_TYPE_OPTIONS::SPI:
                    utilities::error_print("SPI commands are unimplemented!\n");
                    break;
                default:
                    // Commands of a system without a link could never be
                    // sent: a configuration fault, not a success.
                    std::cerr << "unknown file for " << system.name << " found in CommandDeck constructor.\n";
                    fail_table(path, "its system has no command type to build commands for");
            }
            if (table_of_system.empty()) {
                commands.erase(system.hex);
            }
        } catch (const json::exception& e) {
            fail_table(path, "entry " + entry.dump() + ": " + e.what());
        }
    }
    utilities::debug_print("\tadded system commands to deck\n");
}

// ---------------------------------------------------------------- lookups

System& CommandDeck::get_sys_for_name(std::string name) {
    for (System& system : systems) {
        if (system.name == name) {
            return system;
        }
    }
    static System unknown_by_name("null", 0xFF);
    utilities::error_print("found no system with name " + name + "\n");
    return unknown_by_name;
}

System& CommandDeck::get_sys_for_code(uint8_t code) {
    for (System& system : systems) {
        if (system.hex == code) {
            return system;
        }
    }
    static System unknown_by_code("null", 0xFF);
    utilities::error_print("found no system with code " + std::to_string(code) + "\n");
    return unknown_by_code;
}

uint8_t CommandDeck::get_sys_code_for_name(std::string name) { return get_sys_for_name(std::move(name)).hex; }

std::string CommandDeck::get_sys_name_for_code(uint8_t code) { return get_sys_for_code(code).name; }

Command& CommandDeck::get_command_for_sys_for_code(uint8_t sys, uint8_t cmd) {
    const auto system = commands.find(sys);
    if (system == commands.end()) {
        static Command no_system_table;
        std::cout << "couldn't find " << std::to_string(sys) << " in CommandDeck.systems\n";
        return no_system_table;
    }
    const auto command = system->second.find(cmd);
    if (command == system->second.end()) {
        static Command no_command;
        utilities::error_print("couldn't find " + std::to_string(cmd) + " in CommandDeck.commands\n");
        return no_command;
    }
    return command->second;
}

// ---------------------------------------------------------------- packet builders

namespace {

constexpr std::size_t BRIDGE_HEADER_SIZE = 12;
constexpr uint8_t RMAP_PROTOCOL_ID = 0x01;
// Command, read, no verify, reply, incrementing address, 4-byte reply address.
constexpr uint8_t RMAP_ADDRESSED_READ = 0x4D;
constexpr unsigned RMAP_DATA_LENGTH_SIZE = 3;

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Logical address through data length: the bytes the header CRC covers.
std::vector<uint8_t> rmap_header(const SpaceWire& link, uint8_t instruction, const std::vector<uint8_t>& address,
                                 unsigned long long data_length) {
    std::vector<uint8_t> header{link.target_logical_address, RMAP_PROTOCOL_ID, instruction, link.key};
    append(header, link.reply_path_address);
    header.insert(header.end(), {link.source_logical_address, 0x00, 0x00, 0x00});
    append(header, address);
    append(header, utilities::splat_to_nbytes(RMAP_DATA_LENGTH_SIZE, data_length));
    return header;
}

void report_missing_spacewire(const System& system) {
    utilities::error_print("CommandDeck requires non-null System::spacewire interface for commanding.\n");
    utilities::debug_print("for system " + system.name + " with code key " + std::to_string(system.hex) + "\n");
}

}  // namespace

std::vector<uint8_t> CommandDeck::get_spw_ether_header(std::vector<uint8_t> packet) {
    std::vector<uint8_t> header{0x00, 0x00, 0x00, 0x00};
    append(header, utilities::splat_to_nbytes(8, packet.size()));
    return header;
}

std::vector<uint8_t> CommandDeck::make_spw_header_(System sys, Command cmd) {
    if (sys.type != COMMAND_TYPE_OPTIONS::SPW) {
        std::cout << "future exception in CommandDeck::make_spw_header_()\n";
    }
    if (sys.spacewire == nullptr) {
        report_missing_spacewire(sys);
        return {};
    }
    const SpaceWire& link = *sys.spacewire;
    const unsigned long long data_length = cmd.read ? cmd.spw_reply_length : cmd.spw_write_data.size();
    std::vector<uint8_t> header = rmap_header(link, cmd.spw_instruction, cmd.spw_address, data_length);
    header.push_back(link.crc(header));

    std::vector<uint8_t> result = link.target_path_address;
    append(result, header);
    return result;
}

std::vector<uint8_t> CommandDeck::make_spw_packet_for_sys_for_command(System sys, Command cmd) {
    std::vector<uint8_t> packet = make_spw_header_(sys, cmd);
    if (packet.empty()) {
        return {};
    }
    if (!cmd.read) {
        append(packet, cmd.spw_write_data);
        packet.push_back(sys.spacewire->crc(cmd.spw_write_data));
    }
    std::vector<uint8_t> frame = get_spw_ether_header(packet);
    append(frame, packet);
    return frame;
}

std::vector<uint8_t> CommandDeck::make_eth_packet_for_sys_for_command(System sys, Command cmd) {
    if (get_sys_for_name("housekeeping") == sys) {
        return cmd.eth_packet;
    }
    utilities::error_print("Ethernet commanding only implemented for housekeeping system!");
    return {0x00};
}

std::vector<uint8_t> CommandDeck::make_uart_packet_for_sys_for_command(System sys, Command cmd) {
    if (get_sys_for_name("timepix") == sys) {
        return cmd.uart_instruction;
    }
    utilities::error_print("UART commanding only implemented for timepix system!");
    return {0x00};
}

std::vector<uint8_t> CommandDeck::get_command_bytes_for_sys_for_code(uint8_t sys, uint8_t cmd) {
    const Command command = get_command_for_sys_for_code(sys, cmd);
    const System system = get_sys_for_code(sys);
    switch (command.type) {
        case COMMAND_TYPE_OPTIONS::SPW:
            return make_spw_packet_for_sys_for_command(system, command);
        case COMMAND_TYPE_OPTIONS::UART:
            return make_uart_packet_for_sys_for_command(system, command);
        case COMMAND_TYPE_OPTIONS::ETHERNET:
            return make_eth_packet_for_sys_for_command(system, command);
        case COMMAND_TYPE_OPTIONS::NONE:
            std::cout << "NONE COMMAND TYPE NOT IMPLEMENTED\n";
            return {0x00};
        case COMMAND_TYPE_OPTIONS::SPI:
            std::cout << "SPI COMMAND TYPE NOT IMPLEMENTED\n";
            return {0x00};
    }
    throw std::runtime_error("command selection fell through!\n");
}

// Offsets counted from the end of a stored read frame (4-byte address):
//   n-9 extended address, n-8..n-5 address, n-4..n-2 data length, n-1 CRC.
std::vector<uint8_t> CommandDeck::get_read_command_from_template(uint8_t sys, uint8_t cmd,
                                                                 std::vector<uint8_t> address, unsigned int length) {
    std::vector<uint8_t> frame = get_command_bytes_for_sys_for_code(sys, cmd);
    const System& system = get_sys_for_code(sys);
    const std::size_t path_length = system.spacewire ? system.spacewire->target_path_address.size() : 0;
    const std::size_t n = frame.size();
    // The CRC runs from the logical address after the path to the length.
    const std::size_t crc_start = BRIDGE_HEADER_SIZE + path_length;
    if (n < crc_start + 9 || address.size() < 4) {
        throw std::out_of_range("read command template too short to rewrite address and length");
    }
    frame.at(n - 9) = 0x00;
    std::copy(address.begin(), address.begin() + 4, frame.begin() + static_cast<std::ptrdiff_t>(n - 8));
    const std::vector<uint8_t> data_length = utilities::splat_to_nbytes(RMAP_DATA_LENGTH_SIZE, length);
    std::copy(data_length.begin(), data_length.end(), frame.begin() + static_cast<std::ptrdiff_t>(n - 4));
    const std::vector<uint8_t> covered(frame.begin() + static_cast<std::ptrdiff_t>(crc_start), frame.end() - 1);
    frame.at(n - 1) = config::spw::spw_calculate_crc_uint_F(covered);
    return frame;
}

std::vector<uint8_t> CommandDeck::get_read_command_for_sys_at_address(uint8_t sys, std::vector<uint8_t> address,
                                                                      unsigned int length) {
    const System& system = get_sys_for_code(sys);
    if (system.spacewire == nullptr) {
        report_missing_spacewire(system);
        return {};
    }
    const SpaceWire& link = *system.spacewire;
    std::vector<uint8_t> header = rmap_header(link, RMAP_ADDRESSED_READ, address, length);
    header.push_back(link.crc(header));

    std::vector<uint8_t> packet = link.target_path_address;
    append(packet, header);
    std::vector<uint8_t> frame = get_spw_ether_header(packet);
    append(frame, packet);
    return frame;
}
