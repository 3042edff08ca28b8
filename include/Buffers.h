// Records that carry data through the program: ground commands on their
// way up, downlink packets, frame assembly and packetization, and the
// run-time record of each system.
#pragma once

// ---------------------------------------------------------------- uplink command element

#include <cstdint>
#include <vector>

#include "Commanding.h"

// A decoded ground command: the addressed system and command inside the
// deck that decoded it (or the deck's sentinels), and the argument bytes.
// Uplink message layout:
//   offset 0  1 byte   system code
//   offset 1  1 byte   command code
//   offset 2  n bytes  arguments (varargs)
// The deck must outlive every element made from it.
class UplinkBufferElement {
public:
    System* system = nullptr;
    Command* command = nullptr;
    std::vector<uint8_t> varargs;

    // Both pointers null; the queues fill such an element when handing one out.
    UplinkBufferElement() = default;
    // Throws std::out_of_range for a message shorter than two bytes.
    UplinkBufferElement(std::vector<uint8_t> message, CommandDeck& deck);
    UplinkBufferElement(const UplinkBufferElement& other) = default;
    UplinkBufferElement& operator=(const UplinkBufferElement& other) = default;

    System* get_system() const { return system; }
    Command* get_command() const { return command; }
    std::vector<uint8_t> get_varargs() const { return varargs; }
};


// ---------------------------------------------------------------- downlink framing

// ---------------------------------------------------------------- system manager
