// Commands and the command deck: the catalogue of configured systems and of
// the commands each accepts, read from one JSON table per system, and the
// builders that turn a command into the bytes that go on its wire.
//
// Bridge frame around every SpaceWire packet (big-endian):
//   offset 0   4 bytes  0x00 0x00 0x00 0x00
//   offset 4   8 bytes  length N of the SpaceWire packet
//   offset 12  N bytes  target path, RMAP header, [data, data CRC]
//
// RMAP command header as built (P path, R reply path, A address lengths):
//   P  target path address (no CRC covers it)
//   1  target logical address      <- header CRC starts here
//   1  protocol identifier 0x01
//   1  instruction
//   1  key
//   R  reply path address
//   1  initiator logical address
//   2  transaction identifier 0x0000 (the bridge exchange stamps its own as it sends)
//   1  extended address 0x00
//   A  address
//   3  data length, low 24 bits   <- header CRC ends here
//   1  header CRC
//   D  data        (writes only)
//   1  data CRC    (writes only)
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Parameters.h"
#include "Systems.h"

// One entry of a system's command table. Only the fields of the command's
// own type are filled; the rest stay empty or zero.
class Command {
public:
    std::string name;
    uint8_t hex = 0x00;
    bool read = false;
    COMMAND_TYPE_OPTIONS type = COMMAND_TYPE_OPTIONS::NONE;

    uint8_t spw_instruction = 0x00;
    std::vector<uint8_t> spw_address;
    std::vector<uint8_t> spw_write_data;
    uint32_t spw_reply_length = 0;

    std::vector<uint8_t> uart_instruction;
    uint32_t uart_reply_length = 0;

    std::vector<uint8_t> eth_packet;
    uint32_t eth_reply_length = 0;

    // The empty command that failed lookups return: type NONE, code 0x00.
    Command() = default;
    Command(std::string name, uint8_t hex, bool read, COMMAND_TYPE_OPTIONS type);

    // Stores type; a value that is no commandable link is reported on
    // standard error and stored anyway.
    void set_type(COMMAND_TYPE_OPTIONS type);
    // The setters report inconsistent data through the debug print and store
    // it anyway; only an empty SpaceWire address is not stored.
    void set_spw_options(uint8_t instruction, std::vector<uint8_t> address, std::vector<uint8_t> write_data,
                         unsigned long reply_length);
    void set_uart_options(std::vector<uint8_t> instruction, unsigned long reply_length);
    void set_eth_options(std::vector<uint8_t> packet, unsigned int reply_length);

    uint8_t get_spw_instruction() const { return spw_instruction; }
    std::vector<uint8_t> get_spw_address() const { return spw_address; }
    std::vector<uint8_t> get_spw_write_data() const { return spw_write_data; }
    uint32_t get_spw_reply_length() const { return spw_reply_length; }
    std::vector<uint8_t> get_uart_instruction() const { return uart_instruction; }
    uint32_t get_uart_reply_length() const { return uart_reply_length; }
    std::vector<uint8_t> get_eth_packet() const { return eth_packet; }
    uint32_t get_eth_reply_length() const { return eth_reply_length; }

    // 1 when the RMAP instruction asks the target for a reply (bit 0x08).
    uint8_t check_spw_replies() const;
};

class CommandDeck {
public:
    std::vector<System> systems;
    // system code -> command code -> command
    std::unordered_map<uint8_t, std::unordered_map<uint8_t, Command>> commands;

    // What keeps the tables from being used as written, one line each naming
    // the system, the file and the entry and key: a table that cannot be
    // read or parsed, an entry missing a key or holding a value that is not
    // what the key needs, a duplicate command code, a table for a system
    // without a commandable type. Faulty entries are not stored; the program
    // refuses to start while any line is here.
    std::vector<std::string> problems;
    // Entries that load but look wrong, one line each: an RMAP address that
    // is not 4 bytes, a read asking for no reply bytes.
    std::vector<std::string> warnings;

    CommandDeck() = default;
    // Reads every table of command_files; a fault goes to problems (a
    // missing file also to standard error) and loading goes on.
    CommandDeck(std::vector<System> systems, std::unordered_map<System, std::string> command_files);

    // Lookups never fail: an unknown name or code prints a message and
    // returns a read-only sentinel (System "null" 0xFF, or the empty Command).
    System& get_sys_for_name(std::string name);
    System& get_sys_for_code(uint8_t code);
    uint8_t get_sys_code_for_name(std::string name);
    std::string get_sys_name_for_code(uint8_t code);
    Command& get_command_for_sys_for_code(uint8_t sys, uint8_t cmd);

    // Four zero bytes and the size of packet, 8 bytes big-endian.
    std::vector<uint8_t> get_spw_ether_header(std::vector<uint8_t> packet);
    // Target path and RMAP header with its CRC; empty after a message when
    // sys has no SpaceWire descriptor.
    std::vector<uint8_t> make_spw_header_(System sys, Command cmd);
    // The whole bridge frame; empty when sys has no SpaceWire descriptor.
    std::vector<uint8_t> make_spw_packet_for_sys_for_command(System sys, Command cmd);
    // cmd's packet for the housekeeping (timepix) system; the single byte
    // 0x00 after a message for any other system.
    std::vector<uint8_t> make_eth_packet_for_sys_for_command(System sys, Command cmd);
    std::vector<uint8_t> make_uart_packet_for_sys_for_command(System sys, Command cmd);
    // Wire bytes of stored command (sys, cmd); the single byte 0x00 for an
    // unknown command.
    std::vector<uint8_t> get_command_bytes_for_sys_for_code(uint8_t sys, uint8_t cmd);
    // The stored read command's frame with address and data length replaced
    // and the header CRC recomputed. Throws std::out_of_range when the stored
    // frame is too short for those fields or address has fewer than 4 bytes.
    std::vector<uint8_t> get_read_command_from_template(uint8_t sys, uint8_t cmd, std::vector<uint8_t> address,
                                                        unsigned int length);
    // A fresh RMAP read (instruction 0x4D) of length bytes at address, in a
    // bridge frame; empty after a message when sys has no SpaceWire descriptor.
    std::vector<uint8_t> get_read_command_for_sys_at_address(uint8_t sys, std::vector<uint8_t> address,
                                                             unsigned int length);

    // Adds the commands of one table document, read from path (named in
    // problems only); what a file read would do after reading the file.
    void load_table_text(const System& system, const std::string& path, const std::string& text);

    // The longest reply any command may ask for. Every exchange reads into a
    // buffer of its command's reply length, so the bound keeps one table
    // value from costing gigabytes per exchange.
    static constexpr uint32_t MAX_REPLY_BYTES = 0x10000;

private:
    void load_table(const System& system, const std::string& path);
    void add_entry(const System& system, const std::string& where, const nlohmann::json& entry);
};
