#include "Buffers.h"

// ---------------------------------------------------------------- uplink command element

#include <stdexcept>

UplinkBufferElement::UplinkBufferElement(std::vector<uint8_t> message, CommandDeck& deck) {
    if (message.size() < 2) {
        throw std::out_of_range("uplink message of " + std::to_string(message.size()) +
                                " bytes has no system and command code");
    }
    system = &deck.get_sys_for_code(message[0]);
    command = &deck.get_command_for_sys_for_code(message[0], message[1]);
    varargs.assign(message.begin() + 2, message.end());
}


// ---------------------------------------------------------------- downlink framing

// ---------------------------------------------------------------- system manager
