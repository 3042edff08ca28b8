// Byte and hexadecimal conversions, the CRC tables, the console prints and the run's two log files.
#include "Utilities.h"

#include "Console.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>

#include <spdlog/async.h>
#include <spdlog/fmt/bin_to_hex.h>
#include <spdlog/pattern_formatter.h>

#include "LogSink.h"

// ---------------------------------------------------------------- shared vocabulary

SUBSYSTEM_ORDER& operator++(SUBSYSTEM_ORDER& order) {
    const uint16_t next = static_cast<uint16_t>(static_cast<uint16_t>(order) + 1);
    order = static_cast<SUBSYSTEM_ORDER>(next >= 8 ? 0 : next);
    return order;
}

SUBSYSTEM_ORDER operator++(SUBSYSTEM_ORDER& order, int) {
    const SUBSYSTEM_ORDER before = order;
    ++order;
    return before;
}

STATE_ORDER& operator++(STATE_ORDER& state) {
    const uint16_t next = static_cast<uint16_t>(static_cast<uint16_t>(state) + 1);
    state = static_cast<STATE_ORDER>(next >= 3 ? 0 : next);
    return state;
}

STATE_ORDER operator++(STATE_ORDER& state, int) {
    const STATE_ORDER before = state;
    ++state;
    return before;
}

const std::unordered_map<RING_BUFFER_TYPE_OPTIONS, std::string> RING_BUFFER_TYPE_OPTIONS_NAMES = {
    {RING_BUFFER_TYPE_OPTIONS::PC, "pc"},       {RING_BUFFER_TYPE_OPTIONS::QL, "ql"},
    {RING_BUFFER_TYPE_OPTIONS::TPX, "tpx"},     {RING_BUFFER_TYPE_OPTIONS::HK, "hk"},
    {RING_BUFFER_TYPE_OPTIONS::POW, "pow"},     {RING_BUFFER_TYPE_OPTIONS::RTD, "rtd"},
    {RING_BUFFER_TYPE_OPTIONS::INTRO, "intro"}, {RING_BUFFER_TYPE_OPTIONS::NONE, "none"},
};

const std::unordered_map<std::string, RING_BUFFER_TYPE_OPTIONS> RING_BUFFER_TYPE_OPTIONS_INV_NAMES = {
    {"pc", RING_BUFFER_TYPE_OPTIONS::PC},       {"ql", RING_BUFFER_TYPE_OPTIONS::QL},
    {"tpx", RING_BUFFER_TYPE_OPTIONS::TPX},     {"hk", RING_BUFFER_TYPE_OPTIONS::HK},
    {"pow", RING_BUFFER_TYPE_OPTIONS::POW},     {"rtd", RING_BUFFER_TYPE_OPTIONS::RTD},
    {"intro", RING_BUFFER_TYPE_OPTIONS::INTRO}, {"none", RING_BUFFER_TYPE_OPTIONS::NONE},
};

// ---------------------------------------------------------------- RMAP CRC

namespace config::spw {

// CRC-8 with generator x^8 + x^2 + x + 1, bits least significant first,
// initial value 0, no final inversion.
const uint8_t RMAPCRCTable[256] = {
    0x00, 0x91, 0xE3, 0x72, 0x07, 0x96, 0xE4, 0x75,
    0x0E, 0x9F, 0xED, 0x7C, 0x09, 0x98, 0xEA, 0x7B,
    0x1C, 0x8D, 0xFF, 0x6E, 0x1B, 0x8A, 0xF8, 0x69,
    0x12, 0x83, 0xF1, 0x60, 0x15, 0x84, 0xF6, 0x67,
    0x38, 0xA9, 0xDB, 0x4A, 0x3F, 0xAE, 0xDC, 0x4D,
    0x36, 0xA7, 0xD5, 0x44, 0x31, 0xA0, 0xD2, 0x43,
    0x24, 0xB5, 0xC7, 0x56, 0x23, 0xB2, 0xC0, 0x51,
    0x2A, 0xBB, 0xC9, 0x58, 0x2D, 0xBC, 0xCE, 0x5F,
    0x70, 0xE1, 0x93, 0x02, 0x77, 0xE6, 0x94, 0x05,
    0x7E, 0xEF, 0x9D, 0x0C, 0x79, 0xE8, 0x9A, 0x0B,
    0x6C, 0xFD, 0x8F, 0x1E, 0x6B, 0xFA, 0x88, 0x19,
    0x62, 0xF3, 0x81, 0x10, 0x65, 0xF4, 0x86, 0x17,
    0x48, 0xD9, 0xAB, 0x3A, 0x4F, 0xDE, 0xAC, 0x3D,
    0x46, 0xD7, 0xA5, 0x34, 0x41, 0xD0, 0xA2, 0x33,
    0x54, 0xC5, 0xB7, 0x26, 0x53, 0xC2, 0xB0, 0x21,
    0x5A, 0xCB, 0xB9, 0x28, 0x5D, 0xCC, 0xBE, 0x2F,
    0xE0, 0x71, 0x03, 0x92, 0xE7, 0x76, 0x04, 0x95,
    0xEE, 0x7F, 0x0D, 0x9C, 0xE9, 0x78, 0x0A, 0x9B,
    0xFC, 0x6D, 0x1F, 0x8E, 0xFB, 0x6A, 0x18, 0x89,
    0xF2, 0x63, 0x11, 0x80, 0xF5, 0x64, 0x16, 0x87,
    0xD8, 0x49, 0x3B, 0xAA, 0xDF, 0x4E, 0x3C, 0xAD,
    0xD6, 0x47, 0x35, 0xA4, 0xD1, 0x40, 0x32, 0xA3,
    0xC4, 0x55, 0x27, 0xB6, 0xC3, 0x52, 0x20, 0xB1,
    0xCA, 0x5B, 0x29, 0xB8, 0xCD, 0x5C, 0x2E, 0xBF,
    0x90, 0x01, 0x73, 0xE2, 0x97, 0x06, 0x74, 0xE5,
    0x9E, 0x0F, 0x7D, 0xEC, 0x99, 0x08, 0x7A, 0xEB,
    0x8C, 0x1D, 0x6F, 0xFE, 0x8B, 0x1A, 0x68, 0xF9,
    0x82, 0x13, 0x61, 0xF0, 0x85, 0x14, 0x66, 0xF7,
    0xA8, 0x39, 0x4B, 0xDA, 0xAF, 0x3E, 0x4C, 0xDD,
    0xA6, 0x37, 0x45, 0xD4, 0xA1, 0x30, 0x42, 0xD3,
    0xB4, 0x25, 0x57, 0xC6, 0xB3, 0x22, 0x50, 0xC1,
    0xBA, 0x2B, 0x59, 0xC8, 0xBD, 0x2C, 0x5E, 0xCF,
};

namespace {

// The CRC is linear, so eight bytes fold in at once: entry [k][x] is the CRC
// of byte x followed by k zero bytes. A byte at a time the table lookups
// chain one after another; sliced, eight of them are independent.
struct SlicedCrcTables {
    uint8_t entry[8][256];
};

const SlicedCrcTables& sliced_crc_tables() {
    static const SlicedCrcTables tables = [] {
        SlicedCrcTables t{};
        for (unsigned x = 0; x < 256; ++x) {
            t.entry[0][x] = RMAPCRCTable[x];
            for (unsigned k = 1; k < 8; ++k) t.entry[k][x] = RMAPCRCTable[t.entry[k - 1][x]];
        }
        return t;
    }();
    return tables;
}

}  // namespace

uint8_t spw_calculate_crc_uint_F(const uint8_t* bytes, std::size_t size) {
    const auto& t = sliced_crc_tables().entry;
    uint8_t crc = 0;
    for (; size >= 8; bytes += 8, size -= 8) {
        crc = t[7][crc ^ bytes[0]] ^ t[6][bytes[1]] ^ t[5][bytes[2]] ^ t[4][bytes[3]] ^ t[3][bytes[4]] ^
              t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    }
    for (; size > 0; ++bytes, --size) crc = RMAPCRCTable[crc ^ *bytes];
    return crc;
}

uint8_t spw_calculate_crc_uint_F(const std::vector<uint8_t>& bytes) {
    return spw_calculate_crc_uint_F(bytes.data(), bytes.size());
}

}  // namespace config::spw

// ---------------------------------------------------------------- bytes and text

namespace utilities {

std::vector<uint8_t> splat_to_nbytes(unsigned n, unsigned long long value) {
    std::vector<uint8_t> bytes(n);
    for (unsigned k = 0; k < n; ++k) {
        const unsigned shift = 8 * (n - 1 - k);
        bytes[k] = shift >= 64 ? 0 : static_cast<uint8_t>((value >> shift) & 0xFF);
    }
    return bytes;
}

uint32_t unsplat_from_4bytes(std::vector<uint8_t> bytes) {
    if (bytes.size() < 4) {
        error_print("data too short to unsplat 4 bytes!\n");
        return 0;
    }
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

std::vector<uint8_t> swap_endian4(std::vector<uint8_t> bytes) {
    return {bytes.at(3), bytes.at(2), bytes.at(1), bytes.at(0)};
}

uint8_t string_to_byte(std::string text) {
    return static_cast<uint8_t>(std::strtol(text.c_str(), nullptr, 16) & 0xFF);
}

std::vector<uint8_t> string_to_chars(std::string text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.erase(0, 2);
    }
    if (text.size() % 2 != 0) {
        text.insert(text.begin(), '0');
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(string_to_byte(text.substr(i, 2)));
    }
    return bytes;
}

namespace {

// The digits after an optional "0x"; empty when there are none or when any
// character is not a hexadecimal digit.
std::string strict_hex_digits(const std::string& text) {
    const std::size_t start = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    std::string digits = text.substr(start);
    for (const char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
    }
    return digits;
}

uint8_t digit_value(char c) {
    return static_cast<uint8_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
}

}  // namespace

bool parse_hex(const std::string& text, uint32_t max, uint32_t& value) {
    const std::string digits = strict_hex_digits(text);
    if (digits.empty()) {
        return false;
    }
    uint64_t number = 0;
    for (const char c : digits) {
        number = (number << 4) | digit_value(c);
        // Leading zeros may run on; a value past max cannot come back.
        if (number > max) {
            return false;
        }
    }
    value = static_cast<uint32_t>(number);
    return true;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& bytes) {
    std::string digits = strict_hex_digits(text);
    if (digits.empty()) {
        return false;
    }
    if (digits.size() % 2 != 0) {
        digits.insert(digits.begin(), '0');
    }
    std::vector<uint8_t> result;
    result.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        result.push_back(static_cast<uint8_t>(digit_value(digits[i]) << 4 | digit_value(digits[i + 1])));
    }
    bytes = std::move(result);
    return true;
}

std::string bytes_to_string(std::vector<uint8_t> bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text = "0x";
    text.reserve(2 + 2 * bytes.size());
    for (uint8_t byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0F]);
    }
    return text;
}

void hex_print(const std::vector<uint8_t>& bytes) {
    const console::Priority priority(console::debug_priority());
    // Leave the stream as we found it, so later decimal output stays decimal.
    const std::ios_base::fmtflags flags = std::cout.flags();
    const char fill = std::cout.fill();
    std::cout << "0x" << std::hex << std::setfill('0');
    for (uint8_t byte : bytes) {
        std::cout << std::setw(2) << static_cast<unsigned>(byte) << " ";
    }
    std::cout << "\n";
    std::cout.flags(flags);
    std::cout.fill(fill);
}

// ---------------------------------------------------------------- console

bool console_colour = true;

namespace {

// Whether the console is at the start of a line, as far as our own prints
// know: a log's notice is printed only there, never inside a line.
bool at_line_start = true;

void print_coloured(const std::string& colour, const std::string& text) {
    if (console_colour) {
        std::cout << colour << text << RESET_COLOUR;
    } else {
        std::cout << text;
    }
    if (!text.empty()) at_line_start = text.back() == '\n';
}

}  // namespace

void debug_print(std::string text) {
    report_log_notices();
    if (DEBUG) {
        const console::Priority priority(console::debug_priority());
        print_coloured(DEBUG_COLOUR, text);
    }
}

void error_print(std::string text) {
    report_log_notices();
    const console::Priority priority(console::PRIORITY::ERROR);
    print_coloured(ERROR_COLOUR, text);
    // Every reported fault also goes to the main log with its time stamp;
    // the record gets its own line end, so the message's own is dropped.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    error_log(text);
}

void warning_print(std::string text) {
    report_log_notices();
    const console::Priority priority(console::PRIORITY::WARNING);
    print_coloured(WARNING_COLOUR, text);
}

// ---------------------------------------------------------------- log files

std::shared_ptr<spdlog::logger> logger;
std::shared_ptr<spdlog::logger> prelogger;

namespace {
constexpr std::size_t LOG_QUEUE_ENTRIES = 8192;
}

std::string get_now_string() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "auto_%F_%T", &utc);
    return std::string(text, length);
}

namespace {

// One whole number in [low, high] under key of object, else a problem.
void read_cap(const nlohmann::json& object, const char* key, std::size_t low, std::size_t high, std::size_t& value,
              std::vector<std::string>& problems) {
    if (!object.contains(key)) {
        return;
    }
    const nlohmann::json& item = object.at(key);
    // Signed or unsigned as the parser stored it; a value past the signed
    // range reads negative here and is refused with the rest.
    const long long number = item.is_number_integer() ? item.get<long long>() : -1;
    if (number < 0 || static_cast<unsigned long long>(number) < low || static_cast<unsigned long long>(number) > high) {
        problems.push_back("\"log_files\": \"" + std::string(key) + "\" must be a whole number from " +
                           std::to_string(low) + " to " + std::to_string(high) + ", not " + item.dump());
        return;
    }
    value = static_cast<std::size_t>(number);
}

// Byte records travel to the writer thread as their raw bytes, marked by
// this source name, and are turned into hex text there: the readout path
// copies a block once instead of formatting twice its size.
const char* const BYTES_RECORD = "bytes";

// The record's text: as it is, or for a byte record its bytes in hex.
class RecordText : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        if (msg.source.filename == BYTES_RECORD) {
            fmt::format_to(std::back_inserter(dest), "{:spn}", spdlog::to_hex(msg.payload.begin(), msg.payload.end()));
        } else {
            dest.append(msg.payload.begin(), msg.payload.end());
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<RecordText>(); }
};

std::shared_ptr<spdlog::logger> make_log(const std::string& name, const LogCaps& caps) {
    // The rotating file counts rotated files besides the one it writes.
    auto file = std::make_shared<GuardedFileSink>(name, name + ".log", caps.max_bytes_per_file, caps.files_per_log - 1);
    file->open_now();
    auto log = std::make_shared<spdlog::async_logger>(name, file, spdlog::thread_pool(),
                                                      spdlog::async_overflow_policy::block);
    // The library would print its own text on standard error, in the
    // middle of a console line; a fault of the logger is a notice instead.
    log->set_error_handler([name](const std::string& message) {
        add_log_notice({name, "log " + name + ".log: " + message, false});
    });
    // The library's default layout (time stamp, logger name, level, text),
    // with the text written by RecordText.
    auto layout = std::make_unique<spdlog::pattern_formatter>();
    layout->add_flag<RecordText>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %*");
    log->set_formatter(std::move(layout));
    log->set_level(spdlog::level::trace);
    // A fault is on disk at once; everything else waits for the periodic
    // flush, so the readout path never pays a write per block.
    log->flush_on(spdlog::level::err);
    spdlog::register_logger(log);
    return log;
}

}  // namespace

LogCaps log_caps_from(const nlohmann::json& program_entry, std::vector<std::string>& problems) {
    LogCaps caps;
    if (!program_entry.is_object() || !program_entry.contains("log_files")) {
        return caps;
    }
    const nlohmann::json& files = program_entry.at("log_files");
    if (!files.is_object()) {
        problems.push_back("\"log_files\" must be an object, not " + files.dump());
        return caps;
    }
    read_cap(files, "max_bytes_per_file", LogCaps::MIN_BYTES_PER_FILE, std::size_t{1} << 40, caps.max_bytes_per_file,
             problems);
    read_cap(files, "files_per_log", 1, LogCaps::MAX_FILES_PER_LOG, caps.files_per_log, problems);
    return caps;
}

bool setup_logs_nowtime(std::string prefix, const LogCaps& caps) {
    const std::string now = get_now_string();
    const std::string main_name = prefix + now;
    const std::string pre_name = prefix + now + "_pre";
    debug_print("log file: " + prefix + now + ".log" + "\n");
    try {
        if (!spdlog::thread_pool()) {
            spdlog::init_thread_pool(LOG_QUEUE_ENTRIES, 1);
        }
        auto main_log = make_log(main_name, caps);
        auto pre_log = make_log(pre_name, caps);
        logger = main_log;
        prelogger = pre_log;
        spdlog::flush_every(LOG_FLUSH_INTERVAL);
    } catch (const std::exception& e) {
        std::cerr << "formatter: cannot create the log files " << main_name << ".log and " << pre_name
                  << ".log: " << e.what() << "\n";
        return false;
    }
    return true;
}

void flush_logs() {
    if (logger) logger->flush();
    if (prelogger) prelogger->flush();
}

void report_log_notices() {
    if (!at_line_start) return;
    for (const LogNotice& notice : take_log_notices()) {
        {
            const console::Priority priority(console::PRIORITY::ERROR);
            print_coloured(ERROR_COLOUR, notice.text + "\n");
        }
        // The other log keeps the record of the loss; the log that is
        // written again records its own gap as well.
        const bool main_log = logger && notice.log_name == logger->name();
        const auto& other = main_log ? prelogger : logger;
        if (other) other->log(spdlog::level::err, spdlog::string_view_t(notice.text));
        const auto& own = main_log ? logger : prelogger;
        if (notice.written_again && own) own->log(spdlog::level::err, spdlog::string_view_t(notice.text));
    }
}

namespace {

void log_text(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level, const std::string& text) {
    if (log) {
        log->log(level, spdlog::string_view_t(text));
    }
}

void log_bytes(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
               const std::vector<uint8_t>& bytes) {
    if (log) {
        log->log(spdlog::source_loc{BYTES_RECORD, 0, ""}, level,
                 spdlog::string_view_t(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
}

}  // namespace

void debug_log(std::string text) { log_text(logger, spdlog::level::debug, text); }
void info_log(std::string text) { log_text(logger, spdlog::level::info, text); }
void trace_log(std::string text) { log_text(logger, spdlog::level::trace, text); }
void error_log(std::string text) { log_text(logger, spdlog::level::err, text); }
void trace_prelog(std::string text) { log_text(prelogger, spdlog::level::trace, text); }
void debug_log(std::vector<uint8_t> bytes) { log_bytes(logger, spdlog::level::debug, bytes); }
void info_log(std::vector<uint8_t> bytes) { log_bytes(logger, spdlog::level::info, bytes); }
void trace_log(std::vector<uint8_t> bytes) { log_bytes(logger, spdlog::level::trace, bytes); }
void error_log(std::vector<uint8_t> bytes) { log_bytes(logger, spdlog::level::err, bytes); }
void trace_prelog(std::vector<uint8_t> bytes) { log_bytes(prelogger, spdlog::level::trace, bytes); }

}  // namespace utilities
