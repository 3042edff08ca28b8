// A system's frame sizes, per buffer type.
#include "Systems.h"

#include "Utilities.h"

System::System(std::string name, uint8_t hex) : name(std::move(name)), hex(hex) {}

// The command type sets where the fallback starts: ETHERNET tries ethernet, spacewire, then uart;
// SPW skips ethernet; UART takes uart alone. An ETHERNET system with just uart set therefore
// reports the uart size. 0 means that no usable interface is set.
uint32_t System::get_frame_size() const {
    switch (type) {
        case COMMAND_TYPE_OPTIONS::ETHERNET:
            if (ethernet) return ethernet->frame_size_bytes;
            if (spacewire) return spacewire->frame_size_bytes;
            if (uart) return uart->frame_size_bytes;
            return 0;
        case COMMAND_TYPE_OPTIONS::SPW:
            if (spacewire) return spacewire->frame_size_bytes;
            if (uart) return uart->frame_size_bytes;
            return 0;
        case COMMAND_TYPE_OPTIONS::UART:
            return uart ? uart->frame_size_bytes : 0;
        default:
            return 0;
    }
}

uint32_t System::get_frame_size(RING_BUFFER_TYPE_OPTIONS t) const {
    // A lookup with find adds no entry for an absent type; callers get 0 for it and must not take
    // that as a real size.
    const auto found = ring_params.find(t);
    if (found == ring_params.end()) {
        // at() throws std::out_of_range for a type without a name.
        utilities::error_print("System does not contain requested buffer type: " + RING_BUFFER_TYPE_OPTIONS_NAMES.at(t) +
                               "!\n");
        return 0;
    }
    return found->second.frame_size_bytes;
}
