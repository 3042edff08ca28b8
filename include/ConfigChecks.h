// The checks a loaded configuration must pass before any link is opened:
// the rules across systems and fields that the file's schema cannot state.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "LineInterface.h"
#include "Systems.h"
#include "Timing.h"

namespace assembly {

// The eleven systems the program knows by name.
extern const std::vector<std::string> REQUIRED_SYSTEMS;

// The only write-pointer width the readout can read.
inline constexpr uint32_t WRITE_POINTER_WIDTH_BYTES = 4;
// A frame is held whole in its framer: the bound keeps one configured size
// from costing gigabytes.
inline constexpr uint32_t MAX_RING_FRAME_BYTES = 4 * 1024 * 1024;

// What keeps a configuration from running, one message per fault; empty
// when it can run. Checked before any link is opened: every required
// system is defined, timepix and uplink have a serial line, gse, cdte1
// and housekeeping have an Ethernet endpoint, the local address and those
// endpoints are IPv4 addresses, the managed systems' periods are not all 0
// (a system without timing counts as 0), no two systems share a name or a
// code, every ring buffer has a 4-byte write pointer and a frame of 1 to
// MAX_RING_FRAME_BYTES bytes, and every managed system reads with at least
// one attempt and a time-out no longer than its scaled slice.
std::vector<std::string> configuration_problems(const std::vector<System>& systems,
                                                const std::unordered_map<System, Timing>& system_timing,
                                                const std::string& local_address);

// What lets a configuration run but loses data, one message each: a
// system with code 0x05, the code that ends a downlink batch, never has a
// packet sent to the ground.
std::vector<std::string> configuration_warnings(const std::vector<System>& systems);

// Everything that keeps a loaded configuration from running, one line
// each, in this order: the loader's and the command tables' faults,
// program_problems (the program's own settings, such as "log_files", read
// by main), configuration_problems, and last the faults only the schema
// finds: a schema fault of an entry and key that an earlier line already
// names is left out, so that no fault is told twice.
std::vector<std::string> configuration_refusals(const LineInterface& line,
                                                const std::vector<std::string>& program_problems);

}  // namespace assembly
