// Checks that an RMAP reply from the bridge answers the command it was read
// for: the reply echoes the command's instruction (as a reply), logical
// addresses and transaction identifier, and both its CRCs hold.
//
// Read reply, bridge-framed (L data bytes):     Write reply, bridge-framed:
//   0   4  0x00 0x00 0x00 0x00                    0   4  0x00 0x00 0x00 0x00
//   4   8  length of what follows                 4   8  length of what follows (8)
//   12  1  initiator logical address              12  1  initiator logical address
//   13  1  protocol identifier 0x01               13  1  protocol identifier 0x01
//   14  1  instruction                            14  1  instruction
//   15  1  status                                 15  1  status
//   16  1  target logical address                 16  1  target logical address
//   17  2  transaction identifier                 17  2  transaction identifier
//   19  1  reserved                               19  1  header CRC over 12..18
//   20  3  data length L
//   23  1  header CRC over 12..22
//   24  L  data
//   24+L 1 data CRC
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rmap {

// Offsets of the table above. The bridge header also leads every command.
inline constexpr std::size_t BRIDGE_HEADER_BYTES = 12;
inline constexpr std::size_t REPLY_INITIATOR = 12;
inline constexpr std::size_t REPLY_PROTOCOL = 13;
inline constexpr std::size_t REPLY_INSTRUCTION = 14;
inline constexpr std::size_t REPLY_STATUS = 15;
inline constexpr std::size_t REPLY_TARGET = 16;
inline constexpr std::size_t REPLY_TRANSACTION = 17;
inline constexpr std::size_t READ_REPLY_DATA_LENGTH = 20;
inline constexpr std::size_t READ_REPLY_HEADER_CRC = 23;
inline constexpr std::size_t WRITE_REPLY_HEADER_CRC = 19;
inline constexpr std::size_t READ_REPLY_DATA = 24;
inline constexpr std::size_t READ_REPLY_OVERHEAD = 25;  // bridge header, reply header, data CRC
inline constexpr std::size_t WRITE_REPLY_BYTES = 20;
// The instruction bit that marks a command; a reply carries it cleared.
inline constexpr uint8_t INSTRUCTION_COMMAND = 0x40;
inline constexpr uint8_t INSTRUCTION_WRITE = 0x20;

// What a reply must echo of its command, taken from the command's own bridge
// frame, so the check agrees with what went on the wire.
struct ReplyExpectation {
    uint8_t initiator = 0;
    uint8_t target = 0;
    uint8_t instruction = 0;  // the command's, command bit cleared
    uint16_t transaction = 0;
    bool write = false;
    uint32_t data_length = 0;  // reads: the length asked for

    // Bytes of the whole bridge-framed reply.
    std::size_t reply_size() const;
};

// False when the frame is too short to be a command with these path lengths.
bool expectation_for(const std::vector<uint8_t>& command_frame, std::size_t target_path_bytes,
                     std::size_t reply_path_bytes, ReplyExpectation& out);

struct ReplyCheck {
    bool answers = false;  // the reply is whole, intact and answers the command
    uint8_t status = 0;    // valid when answers; 0 is success
    std::string problem;   // why not, when it does not
};

// Every field but the status; a caller decides what a status means.
ReplyCheck check_reply(const uint8_t* reply, std::size_t size, const ReplyExpectation& expected);

// A reply meant for this initiator and target, intact as far as its header
// goes (protocol, a reply's instruction, the header CRC of its own kind),
// that carries another transaction identifier than the one expected: the
// answer to an earlier command, come late. Only the header is judged
// (`size` may end there): the reply may answer another kind of command and
// be of any length.
bool is_stale_reply(const uint8_t* reply, std::size_t size, const ReplyExpectation& expected);

// Writes `transaction` into a command frame built for these path lengths
// and recomputes its header CRC with `crc`. The frame must be one the deck
// built: its header CRC is found where the layout puts it (the end of a
// read; before the data of a write, whose data length it follows) and must
// hold before the stamp. False, and the frame unchanged, otherwise.
bool stamp_transaction(std::vector<uint8_t>& command_frame, std::size_t target_path_bytes,
                       std::size_t reply_path_bytes, uint16_t transaction);

}  // namespace rmap
