// The verification record of ground commands: which command a queue hands
// out next, and the VERIFY report of each stage it goes through.
//
// Every datagram that reaches the program gets a command number (16 bits,
// wrapping) when it is accepted or refused; every later stage of an
// accepted command carries the same number, so the ground ties each report
// to what it sent. The uplink queues hand commands out in the order they
// were filed, so the record keeps, per queue, the accepted commands in the
// same order: taking a command off a queue takes its record off too. The
// record is bounded: a queue holding PENDING_PER_QUEUE commands refuses
// more ("queue full"), so neither it nor the queue grows without end.
//
// The reports carry no time stamp or sequence count yet: those are the
// sender's, given when the report goes down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "PayloadTelemetry.h"

class CommandVerification {
public:
    static constexpr std::size_t PENDING_PER_QUEUE = 256;

    // One accepted command, from its acceptance until its last stage.
    struct Pending {
        uint8_t system_code = 0;
        uint8_t command_code = 0;
        uint8_t queue = 0;
        uint16_t number = 0;
    };

    // True when queue holds PENDING_PER_QUEUE commands: refuse the next.
    bool queue_full(uint8_t queue) const;

    // A command filed in queue: ACCEPTED, and its record kept for later.
    telemetry::Verify accept(uint8_t system_code, uint8_t command_code, uint8_t queue);
    // A datagram turned away: REFUSED with the reason; nothing is kept.
    telemetry::Verify refuse(uint8_t system_code, uint8_t command_code, REASON reason);

    // The next command of queue was taken off it. Nothing when the record
    // has none for that queue (a command filed while reports were off).
    std::optional<Pending> take(uint8_t queue);

    // The later stages of a command that was taken.
    static telemetry::Verify forwarded(const Pending& command);
    // The device's whole reply; the report carries its length and the
    // first VERIFY_EXCERPT_MAX bytes.
    static telemetry::Verify completed(const Pending& command, const std::vector<uint8_t>& reply);
    static telemetry::Verify failed(const Pending& command, REASON reason);

    // Commands accepted and not yet taken, over all queues.
    std::size_t pending() const;

private:
    uint16_t next_number = 0;
    std::unordered_map<uint8_t, std::deque<Pending>> queues;
};
