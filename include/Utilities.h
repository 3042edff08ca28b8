// Conversions between numbers, bytes and hexadecimal text, the coloured
// console prints and the two per-run log files. Wire numbers are big-endian.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Parameters.h"

namespace utilities {

inline const std::string DEBUG_COLOUR = "\x1b[1;34m";
inline const std::string ERROR_COLOUR = "\x1b[1;31m";
inline const std::string WARNING_COLOUR = "\x1b[1;33m";
inline const std::string RESET_COLOUR = "\x1b[0m";

// Low 8*n bits of value, most significant byte first.
std::vector<uint8_t> splat_to_nbytes(unsigned n, unsigned long long value);
// First four bytes, most significant first; 0 and a message when shorter.
uint32_t unsplat_from_4bytes(std::vector<uint8_t> bytes);
// The first four bytes reversed; throws std::out_of_range when shorter.
std::vector<uint8_t> swap_endian4(std::vector<uint8_t> bytes);
// Base-16 text read like strtol(s, nullptr, 16), low 8 bits kept.
uint8_t string_to_byte(std::string text);
// Hex digit pairs to bytes, optional 0x, odd length padded in front.
std::vector<uint8_t> string_to_chars(std::string text);
// Strict forms for values read from files: an optional "0x" or "0X", then
// one or more hexadecimal digits and nothing else (no blanks, no sign).
// False, leaving the result alone, for any other text; parse_hex also when
// the value is above max.
bool parse_hex(const std::string& text, uint32_t max, uint32_t& value);
// Digit pairs, first pair first; an odd count gets a leading 0.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& bytes);
// "0x" then two lowercase digits per byte, no separators.
std::string bytes_to_string(std::vector<uint8_t> bytes);
// "0x" then "hh " per byte and a newline, uncoloured, whatever DEBUG says.
void hex_print(const std::vector<uint8_t>& bytes);

// Bold blue when DEBUG is set; no newline added.
void debug_print(std::string text);
// Bold red to standard output, always; no newline added. Once the logs are
// set up, also one error record in the main log (without the final "\n").
void error_print(std::string text);

// Bold yellow to standard output, always; no newline added. For what is
// doubtful but not a fault (a configuration value only reported).
void warning_print(std::string text);

// Colour sequences on the console; main turns them off when standard
// output is not a terminal or NO_COLOR is set, so files, pipes and the
// journal get plain text (Console.h).
extern bool console_colour;

// "auto_" and the UTC time as %F_%T.
std::string get_now_string();

// Size bounds of each of the two logs: it rotates to NAME.1.log,
// NAME.2.log, ... and keeps at most files_per_log files (the current one
// included) of about max_bytes_per_file each, so a log never holds much
// more than their product. Default 64 MiB x 8: 512 MiB per log, 1 GiB for
// both, about six hours at the rate of a full cycle's hex records.
struct LogCaps {
    static constexpr std::size_t DEFAULT_MAX_BYTES_PER_FILE = std::size_t{64} << 20;
    static constexpr std::size_t DEFAULT_FILES_PER_LOG = 8;
    static constexpr std::size_t MIN_BYTES_PER_FILE = 4096;
    static constexpr std::size_t MAX_FILES_PER_LOG = 10000;
    std::size_t max_bytes_per_file = DEFAULT_MAX_BYTES_PER_FILE;
    std::size_t files_per_log = DEFAULT_FILES_PER_LOG;
};
// The optional "log_files" object of the program's own configuration entry
// ({"max_bytes_per_file": N, "files_per_log": N}, either key optional);
// defaults for what is absent. A value that is not a whole number in range
// is appended to problems and the default kept.
LogCaps log_caps_from(const nlohmann::json& program_entry, std::vector<std::string>& problems);

// Creates the main and the pre log under prefix (for instance "log/").
// Returns false, with the reason on standard error, when a log cannot be
// created; nothing has been started then and the caller should stop.
// Records reach the files every LOG_FLUSH_INTERVAL, at once for an error
// record, and at flush_logs() or spdlog::shutdown().
bool setup_logs_nowtime(std::string prefix, const LogCaps& caps = LogCaps{});
inline constexpr std::chrono::seconds LOG_FLUSH_INTERVAL{1};
// Has the writer hand every record logged so far to the files.
void flush_logs();

// Prints each change of a log's state since the last call (records being
// lost, written again) as one console line, and writes it to the other
// log (and, once written again, to its own). Only at the start of a line:
// the console prints call it themselves; main calls it before "exiting".
void report_log_notices();

extern std::shared_ptr<spdlog::logger> logger;
extern std::shared_ptr<spdlog::logger> prelogger;

// One record each; text is written literally, bytes as continuous hex.
// Before set-up they do nothing: logging never throws into its caller.
void debug_log(std::string text);
void info_log(std::string text);
void trace_log(std::string text);
void error_log(std::string text);
void trace_prelog(std::string text);
void debug_log(std::vector<uint8_t> bytes);
void info_log(std::vector<uint8_t> bytes);
void trace_log(std::vector<uint8_t> bytes);
void error_log(std::vector<uint8_t> bytes);
void trace_prelog(std::vector<uint8_t> bytes);

}  // namespace utilities
