// Derives a runnable configuration from the example payload configuration,
// so that a test or a demo run gets ports of its own (tests run in
// parallel), absolute command-table paths, and serial lines under its own
// run directory. The document's structure is kept; only three kinds of
// value change wherever they appear:
//   "port"      number  -> number + port_offset
//   "commands"  string  -> made absolute against repo_dir when relative
//   "tty_path"  string  -> run_dir + "/tty/" + the path's last component
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

namespace sim {

nlohmann::json derive_config(const nlohmann::json& example, const std::string& repo_dir, const std::string& run_dir,
                             int port_offset);

// Turns every one of the program's own reports on in the "formatter" entry
// of config (STATUS, VERIFY, EVENT; TELEMETRY_EVENTS_PER_CYCLE events per
// cycle). False when config has no such entry.
inline constexpr int TELEMETRY_EVENTS_PER_CYCLE = 8;
bool enable_telemetry(nlohmann::json& config);

// Reads example_path, writes the derived document to out_path and creates
// run_dir/tty; with telemetry, the reports are turned on as well. False,
// with the reason in *error, when anything fails.
bool derive_config_file(const std::string& example_path, const std::string& repo_dir, const std::string& run_dir,
                        int port_offset, const std::string& out_path, std::string* error = nullptr,
                        bool telemetry = false);

// Where every process on this machine records which port blocks it holds.
inline const std::string PORT_BLOCK_DIR = "/tmp/formatter-port-blocks";

// Claims the block at offset for the process owner, recorded in
// lock_dir/<offset>.lock (the directory is made when missing). False when a
// live process holds it (owner itself included), when another process is
// claiming it at this moment, or when the file cannot be opened.
bool reserve_port_block(const std::string& lock_dir, int offset, pid_t owner);

// A port offset under which every (address, port) of the example's
// Ethernet interfaces, and the same ports on the program's local address,
// can be bound for TCP and UDP right now, reserved for owner until owner
// exits so that parallel callers never get the same block. A short-lived
// program picking for its parent passes getppid(). -1 when no free block
// was found.
int pick_port_offset(const std::string& example_path, pid_t owner = getpid(),
                     const std::string& lock_dir = PORT_BLOCK_DIR);

}  // namespace sim
