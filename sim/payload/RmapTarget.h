// One SpaceWire system behind the bridge: its RMAP addressing, its memory,
// and the index of its command table that names what a request was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Memory.h"
#include "Rmap.h"

namespace sim {

class RmapTarget {
public:
    std::string name;
    uint8_t code = 0;
    std::vector<uint8_t> path;
    uint8_t logical_address = 0;
    uint8_t key = 0;
    Memory memory;

    struct TableEntry {
        uint8_t code = 0;
        uint8_t instruction = 0;
        uint32_t address = 0;
        bool read = false;
        uint32_t length = 0;
    };
    std::vector<TableEntry> table;

    // Reads longer than this are refused: no command of ours asks for more,
    // and a garbled length must not make the simulator allocate gigabytes.
    static constexpr uint32_t MAX_READ = 1u << 20;

    struct Outcome {
        rmap::DISCARD discard = rmap::DISCARD::NONE;
        rmap::Command command;
        uint8_t status = rmap::STATUS_OK;
        bool executed = false;
        std::vector<uint8_t> reply;  // the RMAP reply, empty when none is due
        std::optional<int> code;     // table entry the request matches
    };

    // Decodes, checks and executes a command that starts at the target
    // logical address. forced_status, when given and the command is a sound
    // write that wants a reply, is answered instead and the write not done.
    Outcome handle(const std::vector<uint8_t>& packet, std::optional<uint8_t> forced_status = std::nullopt);

    // Table entry matching (instruction, address), else address alone.
    std::optional<int> match_code(uint8_t instruction, uint32_t address) const;
};

}  // namespace sim
