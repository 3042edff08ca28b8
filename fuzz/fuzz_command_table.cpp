// Command tables on arbitrary documents, read as the table of a SpaceWire,
// a serial and an Ethernet system alike; the commands that load are built
// into wire bytes as the program sends them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Commanding.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_streams();
    fuzz_support::example();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Real systems of the example, so that the builders find their links.
    for (const char* name : {"cdte1", "timepix", "housekeeping"}) {
        CommandDeck deck = fuzz_support::example().get_command_deck();
        const System system = deck.get_sys_for_name(name);
        deck.commands.erase(system.hex);
        deck.load_table_text(system, "fuzz", text);
        const auto table = deck.commands.find(system.hex);
        if (table == deck.commands.end()) continue;
        for (const auto& [code, command] : table->second) {
            (void)deck.get_command_bytes_for_sys_for_code(system.hex, code);
            if (command.type == COMMAND_TYPE_OPTIONS::SPW && command.read) {
                try {
                    (void)deck.get_read_command_from_template(system.hex, code, {0x00, 0x10, 0x00, 0x00}, 0x400);
                } catch (const std::out_of_range&) {
                    // A stored address shorter than 4 bytes: refused, as documented.
                }
            }
        }
    }
    return 0;
}
