// RMAP as the simulated targets see it: the bridge frame around every
// packet, the decoding of a command addressed to a target, and the encoding
// of its replies. Written independently of the program's packet builders,
// so that a fault in those shows up as a failed exchange.
//
// Bridge frame (big-endian):
//   0   4  0x00 0x00 0x00 0x00
//   4   8  length N of the SpaceWire packet
//   12  N  the SpaceWire packet
//
// Command, as it reaches a target once the path address is taken off
// (R = reply address length, 4 x the low two instruction bits):
//   0        1  target logical address     <- header CRC covers 0 .. 14+R
//   1        1  protocol identifier 0x01
//   2        1  instruction
//   3        1  key
//   4        R  reply address
//   4+R      1  initiator logical address
//   5+R      2  transaction identifier
//   7+R      1  extended address
//   8+R      4  address
//   12+R     3  data length
//   15+R     1  header CRC
//   16+R     L  data        (writes)
//   16+R+L   1  data CRC    (writes)
//
// Instruction bits: 0xC0 packet type (0x40 command, 0x00 reply, 0x80 and
// 0xC0 reserved), 0x20 write, 0x10 verify, 0x08 reply requested, 0x04
// increment, 0x03 reply address length code.
//
// Write reply (8 bytes): initiator LA, 0x01, instruction, status, target LA,
// transaction id (2), header CRC over the first 7.
// Read reply (12 + L + 1): initiator LA, 0x01, instruction, status, target
// LA, transaction id (2), reserved 0x00, data length (3), header CRC over
// the first 11, data, data CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::rmap {

inline constexpr std::size_t BRIDGE_HEADER_SIZE = 12;
inline constexpr uint8_t PROTOCOL_ID = 0x01;

inline constexpr uint8_t INSTR_PACKET_TYPE = 0xC0;
inline constexpr uint8_t INSTR_COMMAND = 0x40;
inline constexpr uint8_t INSTR_WRITE = 0x20;
inline constexpr uint8_t INSTR_VERIFY = 0x10;
inline constexpr uint8_t INSTR_REPLY = 0x08;
inline constexpr uint8_t INSTR_INCREMENT = 0x04;
inline constexpr uint8_t INSTR_REPLY_ADDRESS_LENGTH = 0x03;

// Reply status codes of the standard that the targets use.
inline constexpr uint8_t STATUS_OK = 0;
inline constexpr uint8_t STATUS_GENERAL_ERROR = 1;
inline constexpr uint8_t STATUS_UNUSED_COMMAND = 2;
inline constexpr uint8_t STATUS_INVALID_KEY = 3;
inline constexpr uint8_t STATUS_INVALID_DATA_CRC = 4;
inline constexpr uint8_t STATUS_EARLY_EOP = 5;
inline constexpr uint8_t STATUS_TOO_MUCH_DATA = 6;
inline constexpr uint8_t STATUS_NOT_IMPLEMENTED = 10;
inline constexpr uint8_t STATUS_INVALID_TARGET_LA = 12;

uint8_t crc(const uint8_t* bytes, std::size_t size);
uint8_t crc(const std::vector<uint8_t>& bytes);

// Reads big-endian fields and never past the end: a read that does not fit
// sets failed and yields 0.
class ByteReader {
public:
    ByteReader(const uint8_t* data, std::size_t size) : data(data), size(size) {}
    uint8_t u8();
    uint64_t be(std::size_t width);
    std::vector<uint8_t> bytes(std::size_t count);
    std::size_t position() const { return offset; }
    std::size_t remaining() const { return size - offset; }
    bool failed = false;

private:
    const uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;
};

// Why a packet is not even answered.
enum class DISCARD { NONE, TOO_SHORT, BAD_PROTOCOL, NOT_A_COMMAND, BAD_HEADER_CRC };
std::string discard_text(DISCARD reason);

struct Command {
    uint8_t target_logical_address = 0;
    uint8_t protocol = 0;
    uint8_t instruction = 0;
    uint8_t key = 0;
    std::vector<uint8_t> reply_address;
    uint8_t initiator_logical_address = 0;
    uint16_t transaction_id = 0;
    uint8_t extended_address = 0;
    uint32_t address = 0;
    uint32_t data_length = 0;
    uint8_t header_crc = 0;
    // Writes: what followed the header, data and data CRC as received.
    std::vector<uint8_t> payload;

    bool is_write() const { return instruction & INSTR_WRITE; }
    bool wants_reply() const { return instruction & INSTR_REPLY; }
    bool verify() const { return instruction & INSTR_VERIFY; }
    bool increment() const { return instruction & INSTR_INCREMENT; }
    // A read with the verify bit: the read-modify-write of the standard.
    bool is_read_modify_write() const { return !is_write() && verify(); }
};

struct Decoded {
    DISCARD discard = DISCARD::NONE;
    Command command;
};

// Decodes a command that starts at the target logical address.
Decoded decode_command(const std::vector<uint8_t>& packet);

// The status a target answers for a well-formed header: checks of logical
// address, command code, key, data length and data CRC, in that order.
uint8_t check_command(const Command& command, uint8_t logical_address, uint8_t key);

// The write data of a checked write command.
std::vector<uint8_t> write_data(const Command& command);

// The reply instruction: the command's, with the packet type set to reply.
inline uint8_t reply_instruction(uint8_t command_instruction) {
    return command_instruction & static_cast<uint8_t>(~INSTR_COMMAND);
}

std::vector<uint8_t> encode_write_reply(const Command& command, uint8_t status);
std::vector<uint8_t> encode_read_reply(const Command& command, uint8_t status, const std::vector<uint8_t>& data);

std::vector<uint8_t> bridge_frame(const std::vector<uint8_t>& packet);

// Bridge header fields.
struct BridgeHeader {
    bool marker_ok = false;  // the first four bytes are zero
    uint64_t length = 0;
};
BridgeHeader decode_bridge_header(const uint8_t* header12);

}  // namespace sim::rmap
