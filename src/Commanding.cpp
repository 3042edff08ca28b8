// Reading the command tables into commands and the command deck, and building each command's bytes.
#include "Commanding.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/fmt/bin_to_hex.h>

#include "InputFiles.h"
#include "RmapReply.h"
#include "Utilities.h"

using json = nlohmann::json;

// ---------------------------------------------------------------- command record

Command::Command(std::string name, uint8_t hex, bool read, COMMAND_TYPE_OPTIONS type)
    : name(std::move(name)), hex(hex), read(read) {
    // Goes through set_type() so that an unsupported type is reported here as well.
    set_type(type);
}

// The type is stored before it is checked: a type outside the four cases is reported but still
// kept.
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

// A mismatch of type, direction or data is only logged, and the values are stored anyway. The
// exception is an empty address, which leaves the earlier address in place.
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

// Bit 3 of an RMAP instruction asks the target for a reply. For 0x4D, 0x4D >> 3 is 9, whose lowest
// bit is 1, so a reply is due; 0x45 gives 8 and thus 0.
uint8_t Command::check_spw_replies() const { return (spw_instruction >> 3) & 0x01; }

// ---------------------------------------------------------------- command tables

namespace {

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Reads the values of one table entry, keeping the first fault: an entry
// with a fault is not stored, and its fault is the one line that names it.
class EntryReader {
public:
    // Keeps a reference, not a copy, so the entry must outlive the reader.
    explicit EntryReader(const json& entry) : entry(entry) {}

    // Empty as long as all is well. Once it is set, text() returns an empty string and the other
    // readers do no parsing, so a caller can read every field in a row and test this once at the
    // end.
    std::string fault;

    std::string text(const char* key) {
        if (!fault.empty()) return {};
        if (!entry.contains(key)) {
            fault = "key " + in_quotes(key) + " is missing";
            return {};
        }
        if (!entry.at(key).is_string()) {
            fault = in_quotes(key) + " must be a string, not " + input_files::excerpt(entry.at(key));
            return {};
        }
        return entry.at(key).get<std::string>();
    }

    // The cast loses nothing, as number() accepts at most 0xFF. After a fault the result is 0,
    // which is not to be used.
    uint8_t byte(const char* key) { return static_cast<uint8_t>(number(key, 0xFF, "a hexadecimal byte (00 to FF)")); }

    std::vector<uint8_t> bytes(const char* key) {
        const std::string value = text(key);
        std::vector<uint8_t> result;
        // The fault test comes first, so a missing key is not reported a second time as bad
        // hexadecimal digits.
        if (fault.empty() && !utilities::parse_hex_bytes(value, result)) {
            fault = in_quotes(key) + " must be hexadecimal digits, not " + in_quotes(cut(value));
        }
        return result;
    }

    // The text is hexadecimal: "10" asks for 16 bytes, not 10.
    uint32_t reply_length() {
        return number("reply.length [B]", CommandDeck::MAX_REPLY_BYTES,
                      "a hexadecimal byte count of at most " + hex_text(CommandDeck::MAX_REPLY_BYTES));
    }

    // Only "1" (a read) and "0" (a write): any other text could send a
    // write as a read or the reverse.
    bool read_flag() {
        const std::string value = text("R=1/W=0");
        if (fault.empty() && value != "0" && value != "1") {
            fault = "\"R=1/W=0\" must be \"1\" or \"0\", not " + in_quotes(cut(value));
        }
        // Also false after a fault, which would look like a write; the caller must check fault
        // before it uses the command.
        return value == "1";
    }

    static std::string hex_text(uint32_t value) { return fmt::format("0x{:X}", value); }

private:
    const json& entry;

    // Shared by byte() and reply_length(). The text of kind ends up in the fault line, so it
    // should state the same limit as max.
    uint32_t number(const char* key, uint32_t max, const std::string& kind) {
        const std::string value = text(key);
        uint32_t result = 0;
        if (fault.empty() && !utilities::parse_hex(value, max, result)) {
            fault = in_quotes(key) + " must be " + kind + ", not " + in_quotes(cut(value));
        }
        return result;
    }

    // Keeps a very long value from filling the fault line; the dots show that something was left
    // out.
    static std::string cut(const std::string& value) {
        return value.size() > input_files::MAX_EXCERPT_CHARS ? value.substr(0, input_files::MAX_EXCERPT_CHARS) + "..."
                                                              : value;
    }
};

Command uart_command(EntryReader& reader, const std::string& name, uint8_t hex, bool read) {
    const std::vector<uint8_t> instruction = reader.bytes("write_value");
    const uint32_t reply_length = reader.reply_length();
    Command command(name, hex, read, COMMAND_TYPE_OPTIONS::UART);
    // A write must still have a valid reply length in the table, but the command is stored as
    // expecting no reply.
    command.set_uart_options(instruction, read ? reply_length : 0);
    return command;
}

Command spw_command(EntryReader& reader, const std::string& name, uint8_t hex, bool read) {
    const uint8_t instruction = reader.byte("instruction");
    std::vector<uint8_t> address = reader.bytes("address");
    // A read sends no data: its "write_value" must be there but is not read.
    std::vector<uint8_t> data;
    if (read) {
        // Called just for its checks: a missing or non-string value becomes the fault, and the
        // text itself is dropped.
        reader.text("write_value");
    } else {
        data = reader.bytes("write_value");
    }
    const uint32_t reply_length = reader.reply_length();
    Command command(name, hex, read, COMMAND_TYPE_OPTIONS::SPW);
    // After a fault the fields are empty or zero, and setting them would log misleading remarks
    // about addresses and data. The bare command returned then is thrown away by add_entry().
    if (reader.fault.empty()) {
        command.set_spw_options(instruction, std::move(address), std::move(data), reply_length);
    }
    return command;
}

// Housekeeping packets: instruction and address, and for some writes a
// value byte or two zero bytes, as the board expects them.
Command eth_command(EntryReader& reader, const std::string& name, uint8_t hex, bool read) {
    const uint8_t instruction = reader.byte("instruction");
    const uint8_t address = reader.byte("address");
    // Read for every entry, so the key must be there and hold a valid byte even where the packet
    // leaves it out.
    const uint8_t value = reader.byte("write_value");
    const uint32_t reply_length = reader.reply_length();
    // A read stays at these two bytes. A write with instruction 03, address 10 and value 05
    // becomes 03 10 05; 07 with address E0 becomes 07 E0 00 00 whatever the value; 07 with F0 gets
    // the value as its third byte. Other writes keep two bytes.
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

// Faults in a table are collected in problems and warnings, and loading goes on with the next
// entry or table. The caller has to look at these lists to learn whether the deck is complete.
CommandDeck::CommandDeck(std::vector<System> systems_in, std::unordered_map<System, std::string> command_files)
    : systems(std::move(systems_in)) {
    // Tables load in configuration order, so the progress text reads like
    // the configuration file; systems the list does not hold come last.
    std::vector<std::pair<System, std::string>> tables(command_files.begin(), command_files.end());
    // The sort key is the place in systems, then the code. A system not in the list gets the place
    // systems.size(), for example 3 with three systems, and so sorts after the others. The map's
    // own iteration order is unspecified, so without this the order of messages could vary.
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
    std::string text;
    std::string error;
    if (!input_files::read_regular_file(path, text, error)) {
        // Tests whether the error begins with these words. Such a failure goes to the error stream
        // as well; every read failure is added to problems.
        if (error.rfind("cannot be opened", 0) == 0) {
            std::cerr << "couldn't open file \"" << path << "\" in CommandDeck\n";
        }
        problems.push_back("system " + system.name + ": command table " + in_quotes(path) + " " + error);
        return;
    }
    load_table_text(system, path, text);
}

// Works on text already read, apart from load_table(), and needs the path only for its messages. A
// document that does not parse or has the wrong top level adds one problem and no commands.
void CommandDeck::load_table_text(const System& system, const std::string& path, const std::string& text) {
    const std::string where = "system " + system.name + ": command table " + in_quotes(path);
    json table;
    std::string error;
    if (!input_files::parse_document(text, table, error)) {
        problems.push_back(where + ": " + error);
        return;
    }
    if (!table.is_object() && !table.is_array()) {
        problems.push_back(where + ": the top level must be an object or an array of command entries, not " +
                           table.type_name());
        return;
    }
    // SPI passes here although no SPI command gets built: add_entry() reports each such entry
    // instead. Any type outside the four rejects the table as a whole.
    switch (system.type) {
        case COMMAND_TYPE_OPTIONS::UART:
        case COMMAND_TYPE_OPTIONS::SPW:
        case COMMAND_TYPE_OPTIONS::ETHERNET:
        case COMMAND_TYPE_OPTIONS::SPI:
            break;
        default:
            // Commands of a system without a link could never be sent: a
            // configuration fault, not a success.
            std::cerr << "unknown file for " << system.name << " found in CommandDeck constructor.\n";
            problems.push_back(where + ": its system has no command type (\"command_type\") to build commands for");
            return;
    }
    utilities::debug_print("\tadding commands for " + system.name + ", " + std::to_string(system.hex) + "...\n");

    // Objects iterate in ascending key order, arrays in file order.
    std::size_t index = 0;
    // The index advances for objects too but is used only to label array entries, counted from 0.
    // Objects are labelled by their key.
    for (auto item = table.begin(); item != table.end(); ++item, ++index) {
        const std::string label = table.is_object() ? "entry " + input_files::excerpt(json(item.key()))
                                                    : "entry " + std::to_string(index);
        add_entry(system, where + ": " + label, *item);
    }
    // Leaves no empty table behind, so that a system without commands is reported by
    // get_command_for_sys_for_code() as having no table.
    if (commands.count(system.hex) != 0 && commands.at(system.hex).empty()) {
        commands.erase(system.hex);
    }
    utilities::debug_print("\tadded system commands to deck\n");
}

// Turns one entry into a stored command, or into one line in problems. The order of the checks
// matters: the fault is tested before the fields are used, then the packet is compared with those
// of other codes, and the command is stored last.
void CommandDeck::add_entry(const System& system, const std::string& where, const json& entry) {
    if (!entry.is_object()) {
        problems.push_back(where + ": must be an object, not " + input_files::excerpt(entry));
        return;
    }
    if (system.type == COMMAND_TYPE_OPTIONS::SPI) {
        utilities::error_print("SPI commands are unimplemented!\n");
        return;
    }
    EntryReader reader(entry);
    // These reads and the ones in the builders run without checks in between. Their order decides
    // which fault is named if an entry has several: hex, name, direction, then the fields of the
    // command type.
    const uint8_t hex = reader.byte("hex");
    const std::string name = reader.text("name");
    const bool read = reader.read_flag();
    Command command;
    if (system.type == COMMAND_TYPE_OPTIONS::UART) {
        command = uart_command(reader, name, hex, read);
    } else if (system.type == COMMAND_TYPE_OPTIONS::SPW) {
        command = spw_command(reader, name, hex, read);
    } else {
        command = eth_command(reader, name, hex, read);
    }
    // Must come before anything is stored: after a fault the code may be 0 and would take the
    // place of a real command 0x00.
    if (!reader.fault.empty()) {
        problems.push_back(where + ": " + reader.fault);
        return;
    }
    if (command.type == COMMAND_TYPE_OPTIONS::SPW) {
        // Only a warning, and the command is still stored. get_read_command_from_template() relies
        // on the 4-byte address, since it finds its fields by counting back from the end of the
        // frame.
        if (command.spw_address.size() != config::spw::SPACEWIRE_ADDRESS_LENGTH) {
            warnings.push_back(where + ": \"address\" has " + std::to_string(command.spw_address.size()) +
                               " bytes; RMAP addresses here are 4 (8 hex digits)");
        }
        if (command.read && command.spw_reply_length == 0) {
            warnings.push_back(where + ": a read that asks for no reply bytes");
        }
    }
    // The board and the Timepix line carry no command code: the device
    // knows a command by its bytes alone, so two commands with one packet
    // would get each other's replies.
    const auto packet_of = [](const Command& c) {
        return c.type == COMMAND_TYPE_OPTIONS::UART ? c.uart_instruction : c.eth_packet;
    };
    if (command.type == COMMAND_TYPE_OPTIONS::ETHERNET || command.type == COMMAND_TYPE_OPTIONS::UART) {
        for (const auto& [other_hex, other] : commands[system.hex]) {
            // An equal code is passed over here, because the insert below reports it as already
            // taken. The comparison stays within one system, so two systems may use the same
            // packet.
            if (other_hex != hex && packet_of(other) == packet_of(command)) {
                problems.push_back(where + ": command code " + fmt::format("0x{:02X}", hex) + " (" + in_quotes(name) +
                                   ") has the packet " + fmt::format("{:spn}", spdlog::to_hex(packet_of(command))) +
                                   " of command " + fmt::format("0x{:02X}", other_hex) + " (" +
                                   in_quotes(other.name) + "); the device could not tell them apart");
                return;
            }
        }
    }
    // The first entry with a code stays; a second one would be shadowed
    // and never sent, so it is a fault of the table.
    if (!commands[system.hex].emplace(hex, command).second) {
        if (system.type == COMMAND_TYPE_OPTIONS::UART) {
            utilities::error_print("failed to add command!\n");
        }
        // emplace() did not overwrite anything, so the name read back here is that of the earlier
        // command.
        problems.push_back(where + ": command code " + fmt::format("0x{:02X}", hex) + " (" + in_quotes(name) +
                           ") is already taken by " + in_quotes(commands[system.hex].at(hex).name));
    }
}

// ---------------------------------------------------------------- lookups

System& CommandDeck::get_sys_for_name(std::string name) {
    // Takes the first match, so with two systems of one name the later one is not found.
    for (System& system : systems) {
        if (system.name == name) {
            return system;
        }
    }
    // An unknown name gives a placeholder with the code 0xFF, not an error, and
    // get_sys_code_for_name() passes that code on. It is static so that the returned reference
    // stays valid; all failed searches share it, so it should not be modified.
    static System unknown_by_name("null", 0xFF);
    utilities::error_print("found no system with name " + name + "\n");
    return unknown_by_name;
}

// Searches like get_sys_for_name() and has a placeholder of its own, which get_sys_name_for_code()
// turns into the name "null".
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

// Tells a system without a table from a code missing in its table, with a message for each. Both
// cases return a default-constructed command instead of failing, so the caller can't see a miss
// from the call alone.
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
    // Refers to the deck's own entry: a change made through it alters what is sent from then on.
    return command->second;
}

// ---------------------------------------------------------------- packet builders

namespace {

constexpr uint8_t RMAP_PROTOCOL_ID = 0x01;
// Command, read, no verify, reply, incrementing address, 4-byte reply address.
constexpr uint8_t RMAP_ADDRESSED_READ = 0x4D;
// Three bytes carry lengths up to 16777215 (0xFFFFFF).
constexpr unsigned RMAP_DATA_LENGTH_SIZE = 3;

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Logical address through data length: the bytes the header CRC covers.
std::vector<uint8_t> rmap_header(const SpaceWire& link, uint8_t instruction, const std::vector<uint8_t>& address,
                                 unsigned long long data_length) {
    // Field order is fixed by RMAP. The three zeros after the source address are the two-byte
    // transaction identifier and the extended address. With an empty reply path and a 4-byte
    // address the header has 4 + 4 + 4 + 3 = 15 bytes; a 4-byte reply path makes it 19. The CRC is
    // left to the caller.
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

// Builds the 12 bytes that go before a packet: four zeros and the packet size in eight bytes. The
// size counts path address, header, data and CRCs but not these 12 bytes, so the packet must be
// complete before this is called.
std::vector<uint8_t> CommandDeck::get_spw_ether_header(std::vector<uint8_t> packet) {
    std::vector<uint8_t> header{0x00, 0x00, 0x00, 0x00};
    append(header, utilities::splat_to_nbytes(8, packet.size()));
    return header;
}

std::vector<uint8_t> CommandDeck::make_spw_header_(System sys, Command cmd) {
    // A wrong type is only printed. What stops the build is a missing SpaceWire link, which gives
    // an empty result.
    if (sys.type != COMMAND_TYPE_OPTIONS::SPW) {
        std::cout << "future exception in CommandDeck::make_spw_header_()\n";
    }
    if (sys.spacewire == nullptr) {
        report_missing_spacewire(sys);
        return {};
    }
    const SpaceWire& link = *sys.spacewire;
    // The length field means the bytes wanted back for a read, and the bytes sent along for a
    // write.
    const unsigned long long data_length = cmd.read ? cmd.spw_reply_length : cmd.spw_write_data.size();
    std::vector<uint8_t> header = rmap_header(link, cmd.spw_instruction, cmd.spw_address, data_length);
    header.push_back(link.crc(header));

    // The path goes in front after the CRC has been taken, because routers strip path bytes on the
    // way and the target checks the CRC without them.
    std::vector<uint8_t> result = link.target_path_address;
    append(result, header);
    return result;
}

std::vector<uint8_t> CommandDeck::make_spw_packet_for_sys_for_command(System sys, Command cmd) {
    std::vector<uint8_t> packet = make_spw_header_(sys, cmd);
    // Empty means there is no link, which is already reported. Returning here also keeps the use
    // of sys.spacewire below from following a null pointer.
    if (packet.empty()) {
        return {};
    }
    // A write carries its data and a second CRC over the data alone; a read ends with the header
    // CRC. With one path byte, no reply path and a 4-byte address, a read frame has 12 + 1 + 16 =
    // 29 bytes, and a write of 4 bytes has 29 + 4 + 1 = 34.
    if (!cmd.read) {
        append(packet, cmd.spw_write_data);
        packet.push_back(sys.spacewire->crc(cmd.spw_write_data));
    }
    std::vector<uint8_t> frame = get_spw_ether_header(packet);
    append(frame, packet);
    return frame;
}

std::vector<uint8_t> CommandDeck::make_eth_packet_for_sys_for_command(System sys, Command cmd) {
    // The table already holds the finished packet, so nothing is added. For another system the
    // result is a single zero byte, not an empty vector, so a test for empty does not show the
    // failure.
    if (get_sys_for_name("housekeeping") == sys) {
        return cmd.eth_packet;
    }
    utilities::error_print("Ethernet commanding only implemented for housekeeping system!");
    return {0x00};
}

std::vector<uint8_t> CommandDeck::make_uart_packet_for_sys_for_command(System sys, Command cmd) {
    // Same pattern as for Ethernet: the stored bytes go out as they are, and a system other than
    // timepix gets a single zero byte.
    if (get_sys_for_name("timepix") == sys) {
        return cmd.uart_instruction;
    }
    utilities::error_print("UART commanding only implemented for timepix system!");
    return {0x00};
}

// The builder is chosen by the type of the command, not of the system. Results differ on failure:
// SpaceWire without a link gives an empty vector, while NONE and SPI give one zero byte.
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
    // Reached only if type holds a value outside the enumerators handled above, as each case
    // returns.
    throw std::runtime_error("command selection fell through!\n");
}

// Offsets counted from the end of a stored read frame (4-byte address):
//   n-9 extended address, n-8..n-5 address, n-4..n-2 data length, n-1 CRC.
std::vector<uint8_t> CommandDeck::get_read_command_from_template(uint8_t sys, uint8_t cmd,
                                                                 std::vector<uint8_t> address, unsigned int length) {
    // Reuses a stored read frame for another address and length. The command must be a read, since
    // a write frame ends with data and its CRC, and the offsets from the end would hit the wrong
    // bytes.
    std::vector<uint8_t> frame = get_command_bytes_for_sys_for_code(sys, cmd);
    const System& system = get_sys_for_code(sys);
    const std::size_t path_length = system.spacewire ? system.spacewire->target_path_address.size() : 0;
    const std::size_t n = frame.size();
    // The CRC runs from the logical address after the path to the length.
    const std::size_t crc_start = rmap::BRIDGE_HEADER_BYTES + path_length;
    // Makes sure that n - 9 is not before the RMAP header, so the rewrite can't touch the path or
    // the bridge bytes. Without a link the path length is 0 and the frame is empty, so that case
    // throws here too.
    if (n < crc_start + 9 || address.size() < 4) {
        throw std::out_of_range("read command template too short to rewrite address and length");
    }
    // For a 29-byte frame with 12 bridge bytes and one path byte, index 20 is the extended
    // address, 21 to 24 the address, 25 to 27 the length and 28 the CRC, which covers 13 to 27.
    frame.at(n - 9) = 0x00;
    // Only the first four bytes are used; a longer address is cut without notice.
    std::copy(address.begin(), address.begin() + 4, frame.begin() + static_cast<std::ptrdiff_t>(n - 8));
    const std::vector<uint8_t> data_length = utilities::splat_to_nbytes(RMAP_DATA_LENGTH_SIZE, length);
    std::copy(data_length.begin(), data_length.end(), frame.begin() + static_cast<std::ptrdiff_t>(n - 4));
    // Must be taken after the address and length are in place, and leaves out the old CRC in the
    // last byte. With a stale CRC the target would reject the header.
    const std::vector<uint8_t> covered(frame.begin() + static_cast<std::ptrdiff_t>(crc_start), frame.end() - 1);
    frame.at(n - 1) = config::spw::spw_calculate_crc_uint_F(covered);
    return frame;
}

std::vector<uint8_t> CommandDeck::get_read_command_for_sys_at_address(uint8_t sys, std::vector<uint8_t> address,
                                                                      unsigned int length) {
    const System& system = get_sys_for_code(sys);
    // Unlike get_read_command_from_template(), which throws, this reports a missing link and
    // returns an empty frame.
    if (system.spacewire == nullptr) {
        report_missing_spacewire(system);
        return {};
    }
    const SpaceWire& link = *system.spacewire;
    // Needs no table entry, just the link. The low two bits of 0x4D are 01, which in RMAP means
    // one 4-byte word of reply address, so reply_path_address must have four bytes. The given
    // address is not checked and should have four bytes as well.
    std::vector<uint8_t> header = rmap_header(link, RMAP_ADDRESSED_READ, address, length);
    header.push_back(link.crc(header));

    std::vector<uint8_t> packet = link.target_path_address;
    append(packet, header);
    std::vector<uint8_t> frame = get_spw_ether_header(packet);
    append(frame, packet);
    return frame;
}
