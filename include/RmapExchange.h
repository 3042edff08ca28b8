// RMAP exchanges on the bridge: a command sent, its reply checked against
// it, and the retry rules of reads and of confirmed writes.
//
// Every command on its way to the bridge passes through send(), the one
// place a per-link transaction identifier can be stamped on it (with its
// header CRC recomputed); each reply is checked against an expectation read
// from the very bytes that went out, so a stamped identifier is what the
// reply must echo. Today commands go out as the deck built them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Buffers.h"
#include "Commanding.h"
#include "RmapReply.h"
#include "StreamLink.h"

struct RmapCounters {
    uint64_t exchanges = 0;       // checked reads that brought a valid reply
    uint64_t writes_confirmed = 0;
    uint64_t retries = 0;         // attempts after the first, reads and writes

    // "RmapCounters::" and one "\n\t" line per field.
    std::string to_string() const;
};

class RmapExchange {
public:
    static constexpr unsigned WRITE_MAX_ATTEMPTS = 8;

    explicit RmapExchange(StreamLink& bridge);

    StreamLink& link() { return bridge_; }
    RmapCounters counters;

    // Drains the bridge and sends the command whole; false when it did not
    // go out (the link then down or refusing bytes).
    bool send(SystemManager& manager, const std::vector<uint8_t>& command);
    // Sends a read command and reads its reply into `reply`, which holds the
    // last attempt's bytes after; true only for a reply that answers the
    // command (length, header, CRCs) with status 0.
    bool read(SystemManager& manager, const std::vector<uint8_t>& command, ReplyBuffer& reply);
    // A command of the deck: a read's checked reply, a write's confirmed
    // reply (a write without the reply bit is only sent); empty when none.
    std::vector<uint8_t> transaction(SystemManager& manager, const Command& command,
                                     const std::vector<uint8_t>& packet);
    // Bytes the bridge owes a command of the deck; 0 when it asks for none.
    static unsigned expected_reply_length(const Command& command, const SpaceWire* link);

private:
    StreamLink& bridge_;

    std::vector<uint8_t> confirmed_write(SystemManager& manager, const Command& command,
                                         const std::vector<uint8_t>& packet, SpaceWire* link);
};
