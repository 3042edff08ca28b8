// Reading the files the program is given (the configuration and its command
// tables): regular files only, bounded in size and in JSON nesting, and no
// error of the file system or the parser escaping as an exception.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace input_files {

// Far above any real configuration or table (tens of kilobytes); a larger
// file is a wrong path or a device, not something to hold in memory.
inline constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;
// The deepest real document nests five levels; the limit keeps hostile
// nesting from reaching any recursive walk of the parsed value.
inline constexpr std::size_t MAX_JSON_DEPTH = 32;
// Untrusted values quoted in a message are cut to this many characters.
inline constexpr std::size_t MAX_EXCERPT_CHARS = 80;

// The whole content of the regular file at path. False, with the reason in
// error, when it cannot be opened or read, is no regular file (a directory,
// device, pipe or socket), lies in /proc or /sys (whose sizes say nothing
// and whose reads can block or fail), or is larger than max_bytes.
bool read_regular_file(const std::string& path, std::string& text, std::string& error,
                       std::size_t max_bytes = MAX_FILE_BYTES);

// Parses text strictly (no comments, nothing after the document). False,
// with the parser's description or the nesting limit in error, when the
// text is no such document or nests deeper than max_depth.
bool parse_document(const std::string& text, nlohmann::json& document, std::string& error,
                    std::size_t max_depth = MAX_JSON_DEPTH);

// The value as compact JSON text, cut to max_chars with "..." appended;
// never throws, whatever the value holds.
std::string excerpt(const nlohmann::json& value, std::size_t max_chars = MAX_EXCERPT_CHARS);

}  // namespace input_files
