// Checks of RMAP replies against the commands they answer.
#include "RmapReply.h"

#include <cstdio>

#include "Parameters.h"

namespace rmap {

namespace {

// Reply offsets are the header's, beside its table.
constexpr uint8_t RMAP_PROTOCOL = 0x01;

// Offsets of a command, counted from the end of the target path (P bytes
// after the bridge header) and of the reply path (R bytes after the key).
constexpr std::size_t COMMAND_TARGET = 0;
constexpr std::size_t COMMAND_INSTRUCTION = 2;
// The initiator logical address follows the reply path, so the functions below find it at start +
// 4 + the reply path's length, and the transaction identifier in the two bytes after it.
constexpr std::size_t COMMAND_REPLY_PATH = 4;
// From the end of the frame of a read command: data length (3), header CRC.
constexpr std::size_t READ_LENGTH_FROM_END = 4;

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Builds the text for ReplyCheck::problem; differs("header CRC", 10, 27) gives "header CRC 0x0A
// where 0x1B was expected".
std::string differs(const char* field, unsigned got, unsigned wanted, int digits = 2) {
    return std::string(field) + " " + hex(got, digits) + " where " + hex(wanted, digits) + " was expected";
}

// High byte first: 0x12 then 0x34 gives 0x1234. The caller must already know that the reply
// reaches past both bytes.
uint16_t transaction_of(const uint8_t* reply) {
    return static_cast<uint16_t>((reply[REPLY_TRANSACTION] << 8) | reply[REPLY_TRANSACTION + 1]);
}

uint8_t header_crc(const uint8_t* bytes, std::size_t size) { return config::spw::spw_calculate_crc_uint_F(bytes, size); }

// The offset of a command frame's header CRC, 0 when none holds: a read's
// is its last byte; a write's follows its data length field, which counts
// the bytes between that CRC and the data CRC at the end.
std::size_t command_header_crc(const std::vector<uint8_t>& frame, std::size_t start, std::size_t initiator) {
    // Initiator, transaction (2), extended address, then at least the data length (3).
    const std::size_t first = initiator + 7;
    // Covers the instruction byte and the three length bytes before `first`, so the reads below
    // stay inside the frame. As `first` is at least 7, a returned 0 cannot be mistaken for a real
    // offset.
    if (frame.size() < first + 1) {
        return 0;
    }
    const bool write = (frame[start + COMMAND_INSTRUCTION] & INSTRUCTION_WRITE) != 0;
    const auto holds = [&](std::size_t at) { return frame[at] == header_crc(frame.data() + start, at - start); };
    if (!write) {
        return holds(frame.size() - 1) ? frame.size() - 1 : 0;
    }
    // Tries each offset as the CRC's place and takes the first where the three bytes before it,
    // read as a length, account exactly for the rest of the frame and the CRC holds too. In a 40
    // byte frame with 8 data bytes that is offset 30: 30 + 1 + 8 + 1 = 40. The loop bound leaves
    // room for the data CRC, so a write of no data is found as well.
    for (std::size_t at = first; at + 2 <= frame.size(); ++at) {
        const std::size_t data = (std::size_t{frame[at - 3]} << 16) | (std::size_t{frame[at - 2]} << 8) | frame[at - 1];
        if (at + 1 + data + 1 == frame.size() && holds(at)) {
            return at;
        }
    }
    return 0;
}

}  // namespace

std::size_t ReplyExpectation::reply_size() const {
    return write ? WRITE_REPLY_BYTES : READ_REPLY_OVERHEAD + data_length;
}

// Reads the fields out of the command as sent, so it has to run on the stamped frame for the
// transaction identifier to match the reply's. No CRC is checked here, and `out` is left untouched
// when the frame is too short.
bool expectation_for(const std::vector<uint8_t>& frame, std::size_t target_path_bytes, std::size_t reply_path_bytes,
                     ReplyExpectation& out) {
    const std::size_t start = BRIDGE_HEADER_BYTES + target_path_bytes;
    const std::size_t initiator = start + COMMAND_REPLY_PATH + reply_path_bytes;
    if (frame.size() < initiator + 3 || frame.size() < READ_LENGTH_FROM_END) {
        return false;
    }
    out.target = frame[start + COMMAND_TARGET];
    // A reply carries its command's instruction with the command bit cleared, so check_reply can
    // compare the whole byte.
    out.instruction = static_cast<uint8_t>(frame[start + COMMAND_INSTRUCTION] & ~INSTRUCTION_COMMAND);
    out.write = (out.instruction & INSTRUCTION_WRITE) != 0;
    out.initiator = frame[initiator];
    out.transaction = static_cast<uint16_t>((frame[initiator + 1] << 8) | frame[initiator + 2]);
    // A read command ends in its length and header CRC: last bytes 00 01 10 and the CRC ask for
    // 272 bytes. A write's reply brings no data, hence 0.
    const std::size_t length = frame.size() - READ_LENGTH_FROM_END;
    out.data_length = out.write ? 0
                                : (uint32_t{frame[length]} << 16) | (uint32_t{frame[length + 1]} << 8) |
                                      uint32_t{frame[length + 2]};
    return true;
}

// The size is settled first, so the header offsets used after it lie inside the reply, and the
// header CRC comes before the fields, so a damaged header is reported as such and not as a wrong
// address. The first mismatch ends the check with its reason in `problem`.
ReplyCheck check_reply(const uint8_t* reply, std::size_t size, const ReplyExpectation& expected) {
    ReplyCheck check;
    const std::size_t wanted = expected.reply_size();
    if (size != wanted) {
        check.problem = std::to_string(size) + " bytes where " + std::to_string(wanted) + " were expected";
        return check;
    }
    uint64_t bridge_length = 0;
    for (std::size_t i = 4; i < BRIDGE_HEADER_BYTES; ++i) bridge_length = (bridge_length << 8) | reply[i];
    if (reply[0] != 0 || reply[1] != 0 || reply[2] != 0 || reply[3] != 0 ||
        bridge_length != size - BRIDGE_HEADER_BYTES) {
        check.problem = "bridge header does not frame the reply";
        return check;
    }
    const std::size_t header_crc_at = expected.write ? WRITE_REPLY_HEADER_CRC : READ_REPLY_HEADER_CRC;
    const uint8_t header_crc_wanted = rmap::header_crc(reply + REPLY_INITIATOR, header_crc_at - REPLY_INITIATOR);
    if (reply[header_crc_at] != header_crc_wanted) {
        check.problem = differs("header CRC", reply[header_crc_at], header_crc_wanted);
        return check;
    }
    const uint16_t transaction = transaction_of(reply);
    if (reply[REPLY_PROTOCOL] != RMAP_PROTOCOL) {
        check.problem = differs("protocol identifier", reply[REPLY_PROTOCOL], RMAP_PROTOCOL);
    } else if (reply[REPLY_INSTRUCTION] != expected.instruction) {
        check.problem = differs("instruction", reply[REPLY_INSTRUCTION], expected.instruction);
    } else if (reply[REPLY_INITIATOR] != expected.initiator) {
        check.problem = differs("initiator logical address", reply[REPLY_INITIATOR], expected.initiator);
    } else if (reply[REPLY_TARGET] != expected.target) {
        check.problem = differs("target logical address", reply[REPLY_TARGET], expected.target);
    } else if (transaction != expected.transaction) {
        check.problem = differs("transaction identifier", transaction, expected.transaction, 4);
    }
    if (!check.problem.empty()) {
        return check;
    }
    if (!expected.write) {
        const uint32_t length = (uint32_t{reply[READ_REPLY_DATA_LENGTH]} << 16) |
                                (uint32_t{reply[READ_REPLY_DATA_LENGTH + 1]} << 8) |
                                uint32_t{reply[READ_REPLY_DATA_LENGTH + 2]};
        // The size check vouches only for the expected length. The received one must equal it
        // before it serves as a CRC range and an index, or a wrong length would read past the
        // buffer.
        if (length != expected.data_length) {
            check.problem = differs("data length", length, expected.data_length, 6);
            return check;
        }
        const uint8_t data_crc_wanted = config::spw::spw_calculate_crc_uint_F(reply + READ_REPLY_DATA, length);
        if (reply[READ_REPLY_DATA + length] != data_crc_wanted) {
            check.problem = differs("data CRC", reply[READ_REPLY_DATA + length], data_crc_wanted);
            return check;
        }
    }
    // An error status still counts as an answer; callers must look at `status` separately before
    // taking the command as done.
    check.answers = true;
    check.status = reply[REPLY_STATUS];
    return check;
}

// Recognises an intact reply to another command, which await_reply drops before it would call
// check_reply. The reply's own instruction decides where its CRC lies, since a late write reply
// may turn up while a read is awaited. `size` may cover just the front of a longer reply, so
// neither the framed length nor the data CRC is judged.
bool is_stale_reply(const uint8_t* reply, std::size_t size, const ReplyExpectation& expected) {
    if (size < WRITE_REPLY_BYTES || reply[0] != 0 || reply[1] != 0 || reply[2] != 0 || reply[3] != 0) {
        return false;
    }
    const bool write = (reply[REPLY_INSTRUCTION] & INSTRUCTION_WRITE) != 0;
    const std::size_t crc_at = write ? WRITE_REPLY_HEADER_CRC : READ_REPLY_HEADER_CRC;
    // A read reply's header CRC may lie beyond the minimum size tested above.
    if (size <= crc_at) {
        return false;
    }
    // A reply with the awaited identifier is never stale, whatever else is wrong with it; it is
    // left to be accepted or refused.
    return reply[REPLY_PROTOCOL] == RMAP_PROTOCOL && (reply[REPLY_INSTRUCTION] & INSTRUCTION_COMMAND) == 0 &&
           reply[REPLY_INITIATOR] == expected.initiator && reply[REPLY_TARGET] == expected.target &&
           reply[crc_at] == header_crc(reply + REPLY_INITIATOR, crc_at - REPLY_INITIATOR) &&
           transaction_of(reply) != expected.transaction;
}

bool stamp_transaction(std::vector<uint8_t>& frame, std::size_t target_path_bytes, std::size_t reply_path_bytes,
                       uint16_t transaction) {
    const std::size_t start = BRIDGE_HEADER_BYTES + target_path_bytes;
    const std::size_t initiator = start + COMMAND_REPLY_PATH + reply_path_bytes;
    // Must come before the identifier is written, because the search relies on the old CRC still
    // holding. On failure the frame is unchanged.
    const std::size_t crc_at = command_header_crc(frame, start, initiator);
    if (crc_at == 0) {
        return false;
    }
    frame[initiator + 1] = static_cast<uint8_t>(transaction >> 8);
    frame[initiator + 2] = static_cast<uint8_t>(transaction);
    // The identifier lies within the header CRC's range, so the CRC is computed anew; a write's
    // data CRC covers none of the changed bytes and stays.
    frame[crc_at] = header_crc(frame.data() + start, crc_at - start);
    return true;
}

}  // namespace rmap
