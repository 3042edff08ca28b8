// One simulated SpaceWire target: matching a request to its table and answering it from memory.
#include "RmapTarget.h"

namespace sim {

// Names a request from the command table and carries it out on the target's memory. handle()
// decodes, matches, checks, executes and encodes in that order; a status other than OK skips the
// memory access but still goes into the reply. The match only labels the outcome, so a request
// absent from the table is executed all the same.
std::optional<int> RmapTarget::match_code(uint8_t instruction, uint32_t address) const {
    for (const TableEntry& entry : table) {
        if (entry.instruction == instruction && entry.address == address) return entry.code;
    }
    for (const TableEntry& entry : table) {
        if (entry.address == address) return entry.code;
    }
    return std::nullopt;
}

RmapTarget::Outcome RmapTarget::handle(const std::vector<uint8_t>& packet, std::optional<uint8_t> forced_status) {
    Outcome out;
    rmap::Decoded decoded = rmap::decode_command(packet);
    out.discard = decoded.discard;
    out.command = std::move(decoded.command);
    if (out.discard != rmap::DISCARD::NONE) return out;
    const rmap::Command& c = out.command;
    out.code = match_code(c.instruction, c.address);
    out.status = rmap::check_command(c, logical_address, key);
    // Applies only to reads that passed every other check; the refusal carries no data.
    if (out.status == rmap::STATUS_OK && !c.is_write() && c.data_length > MAX_READ) {
        out.status = rmap::STATUS_GENERAL_ERROR;
    }
    // Replaces only an OK status, so a genuine error is reported as it is.
    if (out.status == rmap::STATUS_OK && c.is_write() && c.wants_reply() && forced_status) {
        out.status = *forced_status;
    }
    std::vector<uint8_t> data;
    if (out.status == rmap::STATUS_OK) {
        out.executed = true;
        if (c.is_write()) {
            memory.write(c.address, rmap::write_data(c));
        } else {
            data = memory.read(c.address, c.data_length);
        }
    }
    // A write that wants no reply has already been executed or refused by now, and the outcome
    // alone tells which.
    if (!c.wants_reply()) return out;
    out.reply = c.is_write() ? rmap::encode_write_reply(c, out.status) : rmap::encode_read_reply(c, out.status, data);
    return out;
}

}  // namespace sim
