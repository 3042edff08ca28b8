// What the ground station takes from the payload configuration: where it
// listens and where the program listens for commands, the systems' names,
// and the command tables (command names and housekeeping reply lengths).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Commanding.h"
#include "Decode.h"
#include "Dictionary.h"
#include "LineInterface.h"

namespace ground {

struct Setup {
    // The gse system's own endpoint: downlink arrives here, uplink leaves from here.
    std::string gse_address;
    uint16_t gse_port = 0;
    // The program's end: uplink goes to local_address, gse_port.
    std::string local_address;
    // Code -> name, first configured system of each code.
    std::map<uint8_t, std::string> system_names;
    // Names in configuration order, for the live view.
    std::vector<std::string> system_order;
    HousekeepingLayouts layouts;
    CommandDeck deck;
    // The largest frame any configured system's ring buffers or links hold:
    // what the bound on an open frame is derived from.
    std::size_t largest_frame_bytes = 0;
    // The program reports every ground command's verification stages
    // (the "telemetry" object's "command_reports").
    bool command_reports = false;
    // ... its own STATUS once a cycle, and its events ("status", "events").
    bool status_reports = false;
    bool event_reports = false;
    // Every system has its slice once per cycle: how often a polled stream
    // is expected.
    double cycle_period_s = 0;
    // "system/type" of every configured ring buffer.
    std::vector<std::string> frame_streams;
    // (system code, command code) of the commands their tables mark
    // "hazardous": sent only when confirmed.
    std::set<std::pair<uint8_t, uint8_t>> hazardous;
    // The telemetry dictionary, when one was given (use_dictionary).
    std::optional<Dictionary> dictionary;
};

// False, with the reason in *error, when the configuration lacks a gse
// system with an Ethernet descriptor.
bool make_setup(const LineInterface& line_interface, Setup& setup, std::string* error);

// Reads the "hazardous" marks of the command tables the configuration at
// config_path names (the program itself does not need them). False with
// *error for a table it cannot read or a mark that is not true or false.
bool read_hazardous(Setup& setup, const std::string& config_path, std::string* error);

// Loads the dictionary at path and checks it against setup's tables; false
// with the problem in *error (the part named).
bool use_dictionary(Setup& setup, const std::string& path, std::string* error);

// The configured name of code, or "0x7f" for a code no system has.
std::string system_name(const Setup& setup, uint8_t code);
// "pc", "hk", ...; "0x42" for a value that names no type.
std::string type_name(uint8_t type);

}  // namespace ground
