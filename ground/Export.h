// The ground definitions as an XTCE document (`ground export --xtce`),
// written from the same configuration and command tables the program
// loads, so that a ground system's database cannot drift from the flight
// definitions:
//
//   telemetry  the downlink packet: its 8-byte header (system code, packets
//              per frame, packet index, type, two spare bytes), then per
//              payload a container restricted by system code and type (and
//              prefix): housekeeping packets (prefix, time stamp, each named
//              reply part with its length), Timepix packets, detector HK
//              replies, the packets of each ring-buffer frame, and the
//              payload's STATUS, VERIFY and EVENT reports;
//   commands   per commanded system a SpaceSystem whose MetaCommands are its
//              table's entries (name, code, the bytes the program sends to
//              the device), each issued from the ground as the two-byte
//              uplink message (system code, command code).
//
// XTCE names may not hold spaces, '/', '.', ':' or brackets: such
// characters become '_', and the table's own name is the shortDescription.
#pragma once

#include <string>

#include "Setup.h"

namespace ground {

// The document; source names the configuration file it came from.
std::string make_xtce(const Setup& setup, const std::string& source);

// name with every character XTCE names refuse replaced by '_'.
std::string xtce_name(const std::string& name);

}  // namespace ground
