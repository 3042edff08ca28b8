// Decoding and checking RMAP commands, and encoding the replies, as the simulated targets do.
#include "Rmap.h"

#include "Parameters.h"

namespace sim::rmap {

namespace {
// Turns the bytes of a SpaceWire packet into a Command, judges it and builds the reply.
// decode_command() walks the packet with a ByteReader and discards what has no usable header;
// check_command() gives the rest a status, which the encoders put into a reply along with the
// addresses and transaction identifier of the request. The bridge functions deal with the outer
// frame, one writing it and the other reading its header.
constexpr std::size_t ADDRESS_WIDTH = 4;
constexpr std::size_t LENGTH_WIDTH = 3;
}  // namespace

uint8_t crc(const uint8_t* bytes, std::size_t size) {
    uint8_t value = 0;
    // The running value XORed with the next byte indexes the table. It starts at 0, so empty input
    // gives 0.
    for (std::size_t i = 0; i < size; ++i) value = config::spw::RMAPCRCTable[value ^ bytes[i]];
    return value;
}

uint8_t crc(const std::vector<uint8_t>& bytes) { return crc(bytes.data(), bytes.size()); }

uint8_t ByteReader::u8() { return static_cast<uint8_t>(be(1)); }

uint64_t ByteReader::be(std::size_t width) {
    // A read that does not fit consumes nothing, and failed stays set, so every later read fails
    // too. Callers can therefore do a run of reads and test failed once at the end.
    if (failed || width > remaining()) {
        failed = true;
        return 0;
    }
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data[offset + i];
    offset += width;
    return value;
}

std::vector<uint8_t> ByteReader::bytes(std::size_t count) {
    // Tested before the vector is built, so an oversized count neither allocates nor reads past
    // the end.
    if (failed || count > remaining()) {
        failed = true;
        return {};
    }
    std::vector<uint8_t> out(data + offset, data + offset + count);
    offset += count;
    return out;
}

std::string discard_text(DISCARD reason) {
    switch (reason) {
        case DISCARD::NONE: return "";
        case DISCARD::TOO_SHORT: return "packet shorter than an RMAP command header";
        case DISCARD::BAD_PROTOCOL: return "protocol identifier is not RMAP";
        case DISCARD::NOT_A_COMMAND: return "packet type is not a command (a reply or reserved)";
        case DISCARD::BAD_HEADER_CRC: return "bad header CRC";
    }
    return "";
}

Decoded decode_command(const std::vector<uint8_t>& packet) {
    Decoded result;
    Command& c = result.command;
    ByteReader in(packet.data(), packet.size());
    c.target_logical_address = in.u8();
    c.protocol = in.u8();
    c.instruction = in.u8();
    // Must come before the protocol test: a one-byte packet yields protocol 0 and would otherwise
    // be reported as a wrong protocol instead of too short.
    if (in.failed) {
        result.discard = DISCARD::TOO_SHORT;
        return result;
    }
    if (c.protocol != PROTOCOL_ID) {
        result.discard = DISCARD::BAD_PROTOCOL;
        return result;
    }
    // A reserved packet type is no command a target may answer: a reply
    // would carry a reserved type itself.
    if ((c.instruction & INSTR_PACKET_TYPE) != INSTR_COMMAND) {
        result.discard = DISCARD::NOT_A_COMMAND;
        return result;
    }
    // Instruction 0x4D has low bits 01, so 4 reply address bytes follow the key and the header
    // grows from 16 to 20 bytes.
    const std::size_t reply_address_size = 4 * (c.instruction & INSTR_REPLY_ADDRESS_LENGTH);
    c.key = in.u8();
    c.reply_address = in.bytes(reply_address_size);
    c.initiator_logical_address = in.u8();
    c.transaction_id = static_cast<uint16_t>(in.be(2));
    c.extended_address = in.u8();
    c.address = static_cast<uint32_t>(in.be(ADDRESS_WIDTH));
    c.data_length = static_cast<uint32_t>(in.be(LENGTH_WIDTH));
    // Taken before the CRC byte is read, so it counts just the bytes that CRC covers: 15 without a
    // reply address, 19 with 4 bytes of it.
    const std::size_t crc_covered = in.position();
    c.header_crc = in.u8();
    if (in.failed) {
        result.discard = DISCARD::TOO_SHORT;
        return result;
    }
    if (crc(packet.data(), crc_covered) != c.header_crc) {
        result.discard = DISCARD::BAD_HEADER_CRC;
        return result;
    }
    // Takes whatever follows the header without comparing it to data_length; check_command() does
    // that, and for writes only.
    c.payload = in.bytes(in.remaining());
    return result;
}

uint8_t check_command(const Command& command, uint8_t logical_address, uint8_t key) {
    if (command.target_logical_address != logical_address) return STATUS_INVALID_TARGET_LA;
    if (command.is_read_modify_write()) {
        // Only the read-modify-write code itself (reply and increment set)
        // is a defined command; the targets do not implement it.
        const bool defined = command.wants_reply() && command.increment();
        return defined ? STATUS_NOT_IMPLEMENTED : STATUS_UNUSED_COMMAND;
    }
    if (!command.is_write() && !command.wants_reply()) return STATUS_UNUSED_COMMAND;
    if (command.key != key) return STATUS_INVALID_KEY;
    if (!command.is_write()) return STATUS_OK;
    // The extra byte is the data CRC: a data_length of 4 needs a payload of 5, and a write of no
    // data still needs its CRC byte. Both size tests must precede the CRC test, which reads
    // data_length bytes and takes the last one as the CRC.
    const std::size_t expected = static_cast<std::size_t>(command.data_length) + 1;
    if (command.payload.size() < expected) return STATUS_EARLY_EOP;
    if (command.payload.size() > expected) return STATUS_TOO_MUCH_DATA;
    if (crc(command.payload.data(), command.data_length) != command.payload.back()) return STATUS_INVALID_DATA_CRC;
    return STATUS_OK;
}

std::vector<uint8_t> write_data(const Command& command) {
    // Keeps the copy inside the payload when this is called on an unchecked command. The empty
    // result looks the same as that of a write of length 0.
    if (command.payload.size() < static_cast<std::size_t>(command.data_length) + 1) return {};
    return std::vector<uint8_t>(command.payload.begin(), command.payload.begin() + command.data_length);
}

namespace {
void put_be(std::vector<uint8_t>& out, uint64_t value, std::size_t width) {
    // The decrement sits in the condition because i is unsigned and would never fall below 0.
    // Value 0x0102 at width 3 gives 00 01 02.
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> reply_start(const Command& command, uint8_t status) {
    return {command.initiator_logical_address,
            PROTOCOL_ID,
            reply_instruction(command.instruction),
            status,
            command.target_logical_address,
            static_cast<uint8_t>(command.transaction_id >> 8),
            static_cast<uint8_t>(command.transaction_id)};
}
}  // namespace

std::vector<uint8_t> encode_write_reply(const Command& command, uint8_t status) {
    std::vector<uint8_t> out = reply_start(command, status);
    out.push_back(crc(out));
    return out;
}

std::vector<uint8_t> encode_read_reply(const Command& command, uint8_t status, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = reply_start(command, status);
    out.push_back(0x00);
    // The length is that of the data actually sent, not the one requested, so a refused read
    // reports 0 and its reply is 13 bytes long, ending in a data CRC of 0.
    put_be(out, data.size(), LENGTH_WIDTH);
    out.push_back(crc(out));
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(crc(data));
    return out;
}

std::vector<uint8_t> bridge_frame(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> out(4, 0x00);
    // The length counts the packet alone: 8 bytes of packet give a frame of 20.
    put_be(out, packet.size(), 8);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

BridgeHeader decode_bridge_header(const uint8_t* header12) {
    // The caller must supply 12 readable bytes, as the size is assumed here. The length is filled
    // in even when the marker is wrong, so marker_ok has to be tested first.
    ByteReader in(header12, BRIDGE_HEADER_SIZE);
    BridgeHeader header;
    header.marker_ok = in.be(4) == 0;
    header.length = in.be(8);
    return header;
}

}  // namespace sim::rmap
