// Ground command datagrams as the uplink receiver takes them: decoded
// against the example's deck, the frame-read rule applied, and the
// command's wire bytes built as the slice would send them.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Buffers.h"
#include "FuzzSupport.h"
#include "TransportLayer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_streams();
    fuzz_support::example();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static CommandDeck deck = fuzz_support::example().get_command_deck();
    const std::vector<uint8_t> datagram(data, data + size);
    try {
        const UplinkBufferElement element(datagram, deck);
        const UplinkBufferElement copy = element;
        (void)TransportLayerMachine::check_frame_read_cmd(copy.get_system()->hex, copy.get_command()->hex);
        (void)deck.get_command_bytes_for_sys_for_code(copy.get_system()->hex, copy.get_command()->hex);
        (void)copy.get_varargs();
    } catch (const std::out_of_range&) {
        // Shorter than a system and a command code: dropped, as documented.
    }
    return 0;
}
