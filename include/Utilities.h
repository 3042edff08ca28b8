// Conversions between numbers, bytes and hexadecimal text, the coloured
// console prints and the two per-run log files. Wire numbers are big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "Parameters.h"

namespace utilities {

inline const std::string DEBUG_COLOUR = "\x1b[1;34m";
inline const std::string ERROR_COLOUR = "\x1b[1;31m";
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

// "auto_" and the UTC time as %F_%T.
std::string get_now_string();
// Creates the main and the pre log under prefix (for instance "log/").
// Returns false, with the reason on standard error, when a log cannot be
// created; nothing has been started then and the caller should stop.
bool setup_logs_nowtime(std::string prefix);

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
