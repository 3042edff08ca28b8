// RMAP exchanges on the bridge: a command sent, its reply checked against
// it, and the retry rules of reads and of confirmed writes.
//
// Every command on its way to the bridge passes through send(), the one
// place its transaction identifier is stamped on it: the link's 16-bit
// counter, one step per command sent (a read sent again gets a new one),
// with the header CRC recomputed. The deck builds every command with
// identifier 0; only the bytes on the wire carry the stamp. Each reply is
// checked against an expectation read from the very bytes that went out,
// so the stamped identifier is what it must echo. A reply with another
// identifier answers an earlier command (one that timed out, a forwarded
// ground command): it is dropped, counted and reported, and the exchange
// goes on waiting for its own reply within the same attempt.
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
    uint64_t stale_replies = 0;   // replies carrying another command's transaction identifier, dropped

    // "RmapCounters::" and one "\n\t" line per field.
    std::string to_string() const;
};

class RmapExchange {
public:
    static constexpr unsigned WRITE_MAX_ATTEMPTS = 8;

    explicit RmapExchange(StreamLink& bridge);

    StreamLink& link() { return bridge_; }
    RmapCounters counters;

    // Drains the bridge, stamps the next transaction identifier on the
    // command and sends it whole; the bytes that went out, empty when they
    // did not (the link then down or refusing bytes, or a frame that is no
    // command the deck built).
    std::vector<uint8_t> send(SystemManager& manager, const std::vector<uint8_t>& command);
    // A forwarded ground command: sent, and its reply (when `reply_owed`)
    // taken off the link whatever its status, so that it is not left for
    // the next exchange. False when the command did not go out.
    // With reply_out, what came of the reply: whether one came, whether it
    // answers the command with status 0, and its bytes.
    struct ForwardedReply {
        bool came = false;
        bool answers = false;
        std::vector<uint8_t> bytes;
    };
    bool forward(SystemManager& manager, const std::vector<uint8_t>& command, bool reply_owed,
                 ForwardedReply* reply_out = nullptr);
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
    // The identifier the next command will carry.
    uint16_t next_transaction() const { return next_transaction_; }

private:
    enum class Awaited : uint8_t { answered, timed_out, refused, closed };

    StreamLink& bridge_;
    uint16_t next_transaction_ = 1;

    // One attempt's wait for the reply `expected` describes, at most
    // `limit`: stale replies met on the way are dropped and the wait goes
    // on. answered: `reply` holds a reply that passed `check` (any status).
    Awaited await_reply(SystemManager& manager, const rmap::ReplyExpectation& expected, ReplyBuffer& reply,
                        rmap::ReplyCheck& check, std::chrono::milliseconds limit);
    bool expectation(SystemManager& manager, const std::vector<uint8_t>& sent, rmap::ReplyExpectation& expected);

    std::vector<uint8_t> confirmed_write(SystemManager& manager, const Command& command,
                                         const std::vector<uint8_t>& packet, SpaceWire* link);
};
